// The SDL output through a real PipeWire, a private headless session with a
// null sink (tests/support/pipewire_session.h): the default choice of driver,
// a server that dies under a playing output and comes back, and one that
// hangs. Skipped where PipeWire is not installed.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "tests/support/clock.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/temp_dir.h"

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

// What a private PipeWire session needs on the machine.
constexpr const char* kSessionPrograms[] = {"pipewire", "wireplumber", "pipewire-pulse", "pactl", "dbus-daemon"};

// The output opens in this process, which joins the session through its
// environment; the driver stays the one the case chose.
void joinSession(const bankplay_test::PipeWireSession& session) {
    for (const std::string& entry : session.environment()) {
        const std::size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (name != "SDL_AUDIODRIVER") setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
}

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

// Each case starts a private session with a null sink, with the case's
// choice of driver, and joins this process to it.
class PipeWireOutput : public ::testing::TestWithParam<Choice> {
protected:
    void SetUp() override {
        for (const char* program : kSessionPrograms)
            if (!installed(program)) GTEST_SKIP() << program << " is not installed";
        if (GetParam().chosen != nullptr) setenv("SDL_AUDIODRIVER", GetParam().chosen, 1);
        else unsetenv("SDL_AUDIODRIVER");
        bankplay_test::SessionOptions options;
        options.sinkName = "test_sink";
        session_ = std::make_unique<bankplay_test::PipeWireSession>(options);
        ASSERT_TRUE(session_->ok()) << session_->error();
        joinSession(*session_);
    }

    std::unique_ptr<bankplay_test::PipeWireSession> session_;
};

TEST_P(PipeWireOutput, ReopensAfterTheServerComesBack) {
    bankplay_test::PipeWireSession& session = *session_;
    const bankplay_test::TempDir dir("output_loss");
    StderrToFile err(dir / "stderr");
    Counter counter;
    std::string reason;
    auto output = bankplay::audio::openOutput(&Counter::render, &counter, reason);
    ASSERT_NE(output, nullptr) << reason;
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), GetParam().playing);
    output->setActive(true);
    ASSERT_TRUE(eventually([&] { return counter.callbacks.load() > 20; }));

    session.stopServer();
    ASSERT_TRUE(eventually([&] { return err.text().find("was lost") != std::string::npos; })) << err.text();

    ASSERT_TRUE(session.startServer()) << session.error();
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

// A render callback that tells whether it was called once its output was
// closed, when its context may be gone.
struct Watched {
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> late{0};
    static void render(void* self, float* out, std::uint32_t frames, std::uint32_t) noexcept {
        auto* w = static_cast<Watched*>(self);
        for (std::uint32_t i = 0; i < 2 * frames; ++i) out[i] = 0.0f;
        w->callbacks.fetch_add(1, std::memory_order_relaxed);
        if (w->closed.load()) w->late.fetch_add(1);
    }
};

// Stops a daemon (SIGSTOP: hung, not dead) until continue() or the end of
// the scope, whatever the test's outcome.
class Hung {
public:
    explicit Hung(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Hung() { resume(); }
    Hung(const Hung&) = delete;
    Hung& operator=(const Hung&) = delete;
    void resume() { ::kill(pid_, SIGCONT); }

private:
    pid_t pid_;
};

// The daemon a driver talks to.
const char* daemonOf(const char* driver) { return std::string(driver) == "pulseaudio" ? "pipewire-pulse" : "pipewire"; }

// Opens (and closes) a new output once a left-behind one has let go of SDL,
// which it does once its server answers again.
bool opensAgain() {
    Counter counter;
    return eventually([&] {
        std::string reason;
        return bankplay::audio::openOutput(&Counter::render, &counter, reason) != nullptr;
    });
}

// A server that hangs holds the program neither while closing (the output
// is left behind within a bound, its callback cut off) nor while opening (a
// failure with its reason after a bounded wait).
TEST_P(PipeWireOutput, AHungServerHoldsNeitherTheCloseNorTheOpen) {
    bankplay_test::PipeWireSession& session = *session_;
    const bankplay_test::TempDir dir("output_hung");
    StderrToFile err(dir / "stderr");
    const pid_t daemon = session.pidOf(daemonOf(GetParam().playing));
    ASSERT_GT(daemon, 0);

    {
        Watched watched;
        std::string reason;
        auto output = bankplay::audio::openOutput(&Watched::render, &watched, reason);
        ASSERT_NE(output, nullptr) << reason;
        output->setActive(true);
        ASSERT_TRUE(eventually([&] { return watched.callbacks.load() > 20; }));
        Hung hung(daemon);
        // Closing while the supervisor is inside SDL, waiting on the server.
        (void)bankplay_test::waitUntil([&] { return err.text().find("was lost") != std::string::npos; }, 5s);
        // On a thread of its own, so that a close that waits on the server is
        // reported rather than waited for.
        std::atomic<double> took{-1.0};
        std::thread closer([&] {
            const double start = bankplay_test::monotonicSeconds();
            output.reset();
            watched.closed.store(true);
            took.store(bankplay_test::monotonicSeconds() - start);
        });
        const bool prompt = bankplay_test::waitUntil([&] { return took.load() >= 0; }, 5s);
        hung.resume();
        closer.join();
        ASSERT_TRUE(prompt) << "the close waited on the hung server";
        EXPECT_LT(took.load(), 1.0);
        // Once the left-behind supervisor has closed SDL's device, no callback
        // can come any more: none reached the render callback after the close.
        ASSERT_TRUE(opensAgain());
        EXPECT_EQ(watched.late.load(), 0u);
    }
    // The output opened last may still be closing, left behind by a close that
    // took longer than its bound on a busy machine; it lets go of SDL soon.
    ASSERT_TRUE(eventually([] { return SDL_WasInit(SDL_INIT_AUDIO) == 0; }));
    {
        Hung hung(daemon);
        Counter counter;
        std::string reason;
        // Tried again while that output is letting go, a matter of moments.
        std::unique_ptr<bankplay::audio::Output> output;
        double start = 0;
        ASSERT_TRUE(eventually([&] {
            start = bankplay_test::monotonicSeconds();
            output = bankplay::audio::openOutput(&Counter::render, &counter, reason);
            return output != nullptr || reason.find("still holds") == std::string::npos;
        })) << reason;
        const double took = bankplay_test::monotonicSeconds() - start;
        EXPECT_EQ(output, nullptr);
        EXPECT_NE(reason.find("no answer from the sound server"), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        EXPECT_LT(took, 10.0);
        hung.resume();
        EXPECT_TRUE(opensAgain());
    }
}

// Unchosen, native PipeWire is preferred to SDL's first choice, PulseAudio,
// which PipeWire serves too.
INSTANTIATE_TEST_SUITE_P(Drivers, PipeWireOutput,
                         ::testing::Values(Choice{nullptr, "pipewire"}, Choice{"pulseaudio", "pulseaudio"}),
                         [](const auto& p) { return std::string(p.param.chosen ? p.param.chosen : "unchosen"); });

}  // namespace
