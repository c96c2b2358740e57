// The player's output failing under it: a closed standard output, a pipe
// whose reader is gone, and a full pipe nobody reads. Printing errors are
// ignored; the player neither dies of SIGPIPE nor stalls in a print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/paced_card.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;

// One directory per test process, as ctest runs the cases side by side;
// removed when the process ends.
const bankplay_test::TempDir kDir("output_fault");

std::string bank() {
    const auto w = bankplay_test::wav({}, bankplay_test::sine16(440, 44100, 4410));
    std::ofstream(kDir / "one.bank", std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    bankplay_test::writeAsoundConf(kDir / "asound.conf", {});
    return kDir / "one.bank";
}

// Starts the player with the given descriptors as stdin (-1: /dev/null) and
// stdout (-1: closed).
bankplay_test::Child start(int in, int out, const std::string& path) {
    bankplay_test::ChildOptions options;
    options.argv = {BANKPLAY_PATH, path};
    options.env = bankplay_test::alsaEnvironment(kDir / "asound.conf");
    options.in = in >= 0 ? bankplay_test::Redirect::descriptor(in) : bankplay_test::Redirect::null();
    options.out = out >= 0 ? bankplay_test::Redirect::descriptor(out) : bankplay_test::Redirect::closed();
    return bankplay_test::Child(options);
}

// The wait status, or -1 when it has not ended within the patience.
int waitFor(bankplay_test::Child& player) {
    const auto status = player.waitFor(15s, 20ms);
    return status ? *status : -1;
}

TEST(OutputFaults, ClosedOutputOrGoneReaderIsIgnored) {
    const std::string path = bank();
    for (bool closedOutput : {true, false}) {
        int keys[2], out[2];
        ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);  // nobody will ever read
        auto player = start(keys[0], closedOutput ? -1 : out[1], path);
        close(keys[0]);
        close(out[1]);
        std::this_thread::sleep_for(300ms);  // prints help and status lines into the void
        close(keys[1]);                      // end of input: Esc
        const int status = waitFor(player);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "closed output " << closedOutput << ": status " << status;
    }
}

// A bank that cannot be read is reported before the console starts: that
// print into a pipe without a reader must not kill the player either.
TEST(OutputFaults, ErrorBeforeTheConsoleStartsIntoAGoneReaderEndsWithStatusOne) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    close(out[0]);
    auto player = start(-1, out[1], kDir / "no such bank");
    close(out[1]);
    const int status = waitFor(player);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << bankplay_test::describeStatus(status);
}

TEST(OutputFaults, FullPipeDoesNotStallTheLoop) {
    int keys[2], out[2];
    ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The smallest pipe: the status lines fill it within a few seconds.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    auto player = start(keys[0], out[1], bank());
    close(keys[0]);
    close(out[1]);
    std::this_thread::sleep_for(5s);
    close(keys[1]);  // Esc, which a stalled loop would never see
    const int status = waitFor(player);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(out[0]);
}

}  // namespace
