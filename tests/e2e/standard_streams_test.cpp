// The real player started with standard streams closed (`bankplay BANK <&-`,
// `>&-`, `2>&-`). The descriptors it opens later, the sound card's timer
// among them, must not take their numbers: a closed standard input is an
// input that has ended, and the prints of a closed output go nowhere. Sound
// goes to the paced virtual sound card, whose timer descriptor is what took
// the freed numbers before.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "player/player.h"
#include "tests/support/paced_card.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; each wait ends as soon as its state comes.
constexpr auto kPatience = 20s;

// One directory per test process, as ctest runs the cases side by side;
// removed when the process ends.
const bankplay_test::TempDir kDir("standard_streams");

std::string bank() {
    const auto w = bankplay_test::wav({}, bankplay_test::sine16(440, 44100, 4410));
    std::ofstream(kDir / "one.bank", std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    return kDir / "one.bank";
}

bankplay_test::ChildOptions playerOn(const bankplay_test::CardOptions& card) {
    const std::string conf = kDir / "asound.conf";
    bankplay_test::writeAsoundConf(conf, card);
    bankplay_test::ChildOptions options;
    options.argv = {BANKPLAY_PATH, bank()};
    options.env = bankplay_test::alsaEnvironment(conf);
    return options;
}

std::string target(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST(StandardStreams, ClosedInputIsTheEndOfInput) {
    auto options = playerOn({});
    options.in = bankplay_test::Redirect::closed();
    options.out = bankplay_test::Redirect::capture();
    bankplay_test::Child player(options);
    std::string out;
    player.readCaptured(&out, nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    const auto status = player.waitFor(kPatience);
    ASSERT_TRUE(status) << "still running: it reads keys from a descriptor that is not its input";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bankplay_test::describeStatus(*status);
    EXPECT_EQ(out.rfind(bankplay::kHelpText, 0), 0u) << out;
}

TEST(StandardStreams, ClosedOutputAndErrorAreTheNullDevice) {
    bankplay_test::CardOptions card;
    card.recordPath = kDir / "record";
    auto options = playerOn(card);
    int keys[2];
    ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
    options.in = bankplay_test::Redirect::descriptor(keys[0]);
    options.out = bankplay_test::Redirect::closed();
    options.err = bankplay_test::Redirect::closed();
    bankplay_test::Child player(options);
    close(keys[0]);
    // The card has started a stream, so its descriptors are open.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::error_code ec;
    while (std::filesystem::file_size(card.recordPath, ec) == 0 || ec) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the card never started";
        ASSERT_FALSE(player.poll()) << "the player ended early";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(target(player.programPid(), 1), "/dev/null");
    EXPECT_EQ(target(player.programPid(), 2), "/dev/null");
    close(keys[1]);  // end of input: Esc
    const auto status = player.waitFor(kPatience);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bankplay_test::describeStatus(*status);
}

}  // namespace
