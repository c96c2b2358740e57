// The SDL output through a real PipeWire, a private headless session with a
// null sink (tests/support/pipewire_session.h): the default choice of driver,
// and a server that dies under a playing output and comes back. Skipped where
// PipeWire is not installed.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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
    bankplay_test::SessionOptions options;
    options.sinkName = "test_sink";
    bankplay_test::PipeWireSession session(options);
    ASSERT_TRUE(session.ok()) << session.error();
    // The output opens in this process, which joins the session through its
    // environment; the driver stays the one this case chose.
    for (const std::string& entry : session.environment()) {
        const std::size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (name != "SDL_AUDIODRIVER") setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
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

// Unchosen, native PipeWire is preferred to SDL's first choice, PulseAudio,
// which PipeWire serves too.
INSTANTIATE_TEST_SUITE_P(Drivers, PipeWireOutput,
                         ::testing::Values(Choice{nullptr, "pipewire"}, Choice{"pulseaudio", "pulseaudio"}),
                         [](const auto& p) { return std::string(p.param.chosen ? p.param.chosen : "unchosen"); });

}  // namespace
