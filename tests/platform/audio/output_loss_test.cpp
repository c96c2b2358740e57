// The SDL output through a real PipeWire, started headless by the test in a
// private runtime directory and dbus session with a null sink: the default
// choice of driver, and a server that dies under a playing output and comes
// back. Skipped where PipeWire is not installed.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "tests/support/clock.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

struct Counter {
    std::atomic<std::uint64_t> callbacks{0};
    static void render(void* self, float* out, std::uint32_t frames, std::uint32_t) noexcept {
        for (std::uint32_t i = 0; i < 2 * frames; ++i) out[i] = 0.0f;
        static_cast<Counter*>(self)->callbacks.fetch_add(1, std::memory_order_relaxed);
    }
};

// Polls until the condition holds, with a bound far beyond any busy machine.
bool eventually(const std::function<bool()>& condition) { return bankplay_test::waitUntil(condition, 30s, 10ms); }

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A daemon with its output added to a log.
bankplay_test::Child spawn(const std::vector<std::string>& argv, const std::string& log) {
    bankplay_test::ChildOptions options;
    options.argv = argv;
    options.in = bankplay_test::Redirect::inherit();
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) options.out = options.err = bankplay_test::Redirect::descriptor(fd);
    bankplay_test::Child child(options);
    if (fd >= 0) close(fd);
    return child;
}

void stop(bankplay_test::Child& child) {
    if (!child.started()) return;
    child.signal(SIGTERM);
    child.wait();
    child = bankplay_test::Child{};
}

// PipeWire with its session manager, its PulseAudio server and a null sink.
class PipeWireSession {
public:
    explicit PipeWireSession(std::string dir) : dir_(std::move(dir)) {
        std::system(("mkdir -p " + dir_ + " && chmod 700 " + dir_).c_str());
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir_ + "/bus"},
                      dir_ + "/dbus.log");
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
        eventually([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; });
    }
    ~PipeWireSession() {
        down();
        stop(dbus_);
        std::system(("rm -rf " + dir_).c_str());
    }

    bool up() {
        pipewire_ = spawn({"pipewire"}, dir_ + "/pipewire.log");
        if (!eventually([&] { return access((dir_ + "/pipewire-0").c_str(), F_OK) == 0; })) return false;
        wireplumber_ = spawn({"wireplumber"}, dir_ + "/wireplumber.log");
        pulse_ = spawn({"pipewire-pulse"}, dir_ + "/pipewire-pulse.log");
        if (!eventually([&] { return access((dir_ + "/pulse/native").c_str(), F_OK) == 0; })) return false;
        if (!eventually([] {
                return std::system("pactl load-module module-null-sink sink_name=test_sink >/dev/null 2>&1") == 0;
            }))
            return false;
        // Streams go to the default sink, which exists once the session
        // manager has taken the new sink as the default: until then a stream
        // may find nowhere to connect.
        return eventually([] {
            return std::system("pactl set-default-sink test_sink >/dev/null 2>&1 && "
                               "pactl get-default-sink 2>/dev/null | grep -qx test_sink") == 0;
        });
    }
    void down() {
        stop(pulse_);
        stop(wireplumber_);
        stop(pipewire_);
        std::remove((dir_ + "/pipewire-0").c_str());
        std::remove((dir_ + "/pulse/native").c_str());
    }

private:
    std::string dir_;
    bankplay_test::Child dbus_, pipewire_, wireplumber_, pulse_;
};

// Standard error into a file while the object lives.
class StderrToFile {
public:
    explicit StderrToFile(std::string path) : path_(std::move(path)) {
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile() {
        dup2(saved_, 2);
        close(saved_);
    }
    std::string text() const {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
    int saved_ = -1;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The user's choice of driver, and the driver expected to play.
struct Choice {
    const char* chosen;
    const char* playing;
};

class PipeWireOutput : public ::testing::TestWithParam<Choice> {};

TEST_P(PipeWireOutput, ReopensAfterTheServerComesBack) {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "dbus-daemon"})
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    if (GetParam().chosen != nullptr) setenv("SDL_AUDIODRIVER", GetParam().chosen, 1);
    else unsetenv("SDL_AUDIODRIVER");
    const std::string dir = ::testing::TempDir() + "/output_loss." + std::to_string(getpid());
    PipeWireSession session(dir);
    ASSERT_TRUE(session.up());

    StderrToFile err(dir + "/stderr");
    Counter counter;
    std::string reason;
    auto output = bankplay::audio::openOutput(&Counter::render, &counter, reason);
    ASSERT_NE(output, nullptr) << reason;
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), GetParam().playing);
    output->setActive(true);
    ASSERT_TRUE(eventually([&] { return counter.callbacks.load() > 20; }));

    session.down();
    ASSERT_TRUE(eventually([&] { return err.text().find("was lost") != std::string::npos; })) << err.text();

    ASSERT_TRUE(session.up());
    ASSERT_TRUE(eventually([&] { return err.text().find("output is back") != std::string::npos; })) << err.text();
    const auto before = counter.callbacks.load();
    ASSERT_TRUE(eventually([&] { return counter.callbacks.load() > before + 20; }));
    output.reset();

    // Said once each, each on a line of its own, and nothing else said.
    const std::string said = err.text();
    if (std::getenv("SHOW_STDERR")) std::fprintf(stdout, "---\n%s---\n", said.c_str());
    EXPECT_EQ(count(said, "\nbankplay: the sound output was lost"), 1u) << said;
    EXPECT_EQ(count(said, "\nbankplay: the sound output is back"), 1u) << said;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        EXPECT_EQ(line.rfind("bankplay: ", 0), 0u) << "chatter: " << line;
    }
}

// Unchosen, native PipeWire is preferred to SDL's first choice, PulseAudio,
// which PipeWire serves too.
INSTANTIATE_TEST_SUITE_P(Drivers, PipeWireOutput,
                         ::testing::Values(Choice{nullptr, "pipewire"}, Choice{"pulseaudio", "pulseaudio"}),
                         [](const auto& p) { return std::string(p.param.chosen ? p.param.chosen : "unchosen"); });

}  // namespace
