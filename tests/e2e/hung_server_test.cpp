// The real player while its sound server misbehaves, through a private
// headless PipeWire session (tests/support/pipewire_session.h): a server that
// hangs (stopped with SIGSTOP, not dead) while a note sounds, and a server
// that is gone while keys keep coming from a pipe. Either way the way out
// (Esc, the first interrupt, or the end of the input) ends the player at
// once, with the terminal as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/process.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;
// Waits for states; none is reached near this bound in a passing run.
constexpr auto kPatience = 20s;
// From the way out to the end of the process. The player needs well under a
// second; the bound leaves room for a loaded machine and still tells a
// bounded exit from one that waits on the server (30 s and more). Under
// AddressSanitizer the leak check at exit scans the sound libraries' shared
// memory too, which can take seconds of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kExitWithinSeconds = 10.0;
#else
constexpr double kExitWithinSeconds = 3.0;
#endif

const bankplay_test::TempDir kDir("hung_server_e2e");

// The end of what the player printed, for messages: its status line is
// redrawn over and over.
std::string tail(const std::string& text) { return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text; }

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A bank of one long 440 Hz note, so it still sounds when the server stops.
std::string longBank() {
    const std::string path = kDir / "long.bank";
    const auto w = bankplay_test::wav({}, bankplay_test::sine16(440, 44100, 60 * 44100));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    return path;
}

// Stops a daemon of the session while it lives, and lets it go on after, so
// that the session can end, whatever the test's outcome.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { ::kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

struct HungCase {
    const char* driver;  // SDL_AUDIODRIVER
    const char* daemon;  // the server the player talks to, stopped
    bool interrupt;      // the way out: SIGINT, as Ctrl+C sends it; else Esc
};

class HungServer : public ::testing::TestWithParam<HungCase> {};

TEST_P(HungServer, TheWayOutEndsThePlayerAtOnceWithTheTerminalRestored) {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "dbus-daemon"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    const std::string bank = longBank();
    bankplay_test::PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();

    bankplay_test::PtyOptions options;
    options.args = {BANKPLAY_PATH, bank};
    options.env = session.environment();
    options.env.push_back(std::string("SDL_AUDIODRIVER=") + GetParam().driver);
    bankplay_test::PtySession player(options);
    ASSERT_TRUE(player.waitFor("Inst:0, Pitch:64", kPatience)) << tail(player.output());
    player.write("a");
    // The note's stream runs on the server.
    ASSERT_TRUE(bankplay_test::waitUntil(
        [&] {
            std::string inputs;
            session.run({"pactl", "list", "sink-inputs"}, &inputs);
            return inputs.find("Corked: no") != std::string::npos;
        },
        kPatience, 50ms))
        << tail(player.output());

    const pid_t daemon = session.pidOf(GetParam().daemon);
    ASSERT_GT(daemon, 0);
    const Stopped hung(daemon);
    // The player finds its output stalled within a second or two and tries
    // to close it, and from then on waits inside SDL on the hung server. Esc
    // comes then, or after a while in any case: closing at exit waits on the
    // server the same way.
    const bool lost = player.waitFor("the sound output was lost", 5s);

    const double escAt = bankplay_test::monotonicSeconds();
    if (GetParam().interrupt) ::kill(player.pid(), SIGINT);
    else player.write("\x1b");
    const auto status = player.waitExit(kPatience);
    const double took = bankplay_test::monotonicSeconds() - escAt;
    ASSERT_TRUE(status) << "still running " << took << " s after the way out\n" << tail(player.output());
    if (GetParam().interrupt)
        EXPECT_TRUE((status->signaled() && status->signal() == SIGINT) || (status->exited() && status->code() == 130))
            << status->describe() << "\n"
            << tail(player.output());
    else EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << "\n" << tail(player.output());
    EXPECT_LT(took, kExitWithinSeconds);
    EXPECT_TRUE(bankplay_test::sameModes(player.modes(), player.initialModes()));
    std::printf("exit %.3f s after %s (%s)\n", took, GetParam().interrupt ? "SIGINT" : "Esc",
                lost ? "after the loss was said" : "no loss said");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HungServer,
    ::testing::Values(HungCase{"pipewire", "pipewire", false}, HungCase{"pulseaudio", "pipewire-pulse", false},
                      HungCase{"pipewire", "pipewire", true}, HungCase{"pulseaudio", "pipewire-pulse", true}),
    [](const auto& p) { return std::string(p.param.driver) + (p.param.interrupt ? "_interrupt" : "_esc"); });

// The server is gone while keys keep coming from a pipe, so nothing renders
// what they play; the end of the input still ends the player at once. (That
// the commands of a long outage overflow nothing is shown by the mixer's own
// tests, which fill its queue many times over.)
TEST(ServerGone, KeysFromAPipeThenTheEndOfInputEndThePlayerAtOnce) {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "dbus-daemon"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    const std::string bank = longBank();
    bankplay_test::PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();

    int keys[2];
    ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
    bankplay_test::ChildOptions options;
    options.argv = {BANKPLAY_PATH, bank};
    options.env = session.environment();
    options.in = bankplay_test::Redirect::descriptor(keys[0]);
    options.out = bankplay_test::Redirect::null();
    options.err = bankplay_test::Redirect::writeTo(kDir / "stderr");
    bankplay_test::Child player(options);
    close(keys[0]);
    auto said = [&] {
        std::ifstream in(kDir / "stderr");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(write(keys[1], "a", 1), 1);
    // The player is up, its note playing on the server.
    ASSERT_TRUE(bankplay_test::waitUntil(
        [&] {
            std::string inputs;
            session.run({"pactl", "list", "sink-inputs"}, &inputs);
            return inputs.find("Corked: no") != std::string::npos;
        },
        kPatience, 50ms))
        << said();

    session.stopServer();
    ASSERT_TRUE(bankplay_test::waitUntil([&] { return said().find("was lost") != std::string::npos; }, kPatience))
        << said();
    // Keys for a few seconds, as fast as the player takes them.
    const bankplay_test::Deadline keying(3s);
    const std::string pattern = "asdfqwer";
    std::string block;
    for (int i = 0; i < 64; ++i) block += pattern;
    while (!keying.passed()) {
        const ssize_t n = write(keys[1], block.data(), block.size());
        ASSERT_GT(n, 0);
        if (static_cast<std::size_t>(n) < block.size()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(player.poll()) << "the player ended before the end of its input\n" << said();

    const double endAt = bankplay_test::monotonicSeconds();
    close(keys[1]);
    const auto status = player.waitFor(20s, 5ms);
    const double took = bankplay_test::monotonicSeconds() - endAt;
    ASSERT_TRUE(status) << "still running " << took << " s after the end of input\n" << said();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bankplay_test::describeStatus(*status);
    EXPECT_LT(took, kExitWithinSeconds);
    std::printf("exit %.3f s after the end of input\n", took);
}

}  // namespace
