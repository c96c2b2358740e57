// The SDL output, opened for real: on SDL's disk driver, which writes every
// frame the output plays to a file, and on drivers that cannot work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "tests/support/clock.h"

namespace {

using namespace std::chrono_literals;
using bankplay::audio::openOutput;

// Renders a count: frame n is (n, -n), n from 1, so every frame is told apart
// from silence and from every other frame.
struct Counter {
    std::atomic<std::uint32_t> frames{0};
    std::atomic<std::uint32_t> rate{0};

    static void render(void* self, float* out, std::uint32_t count, std::uint32_t outputRate) noexcept {
        auto* c = static_cast<Counter*>(self);
        std::uint32_t n = c->frames.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < count; ++i) {
            ++n;
            out[2 * i] = static_cast<float>(n);
            out[2 * i + 1] = -static_cast<float>(n);
        }
        c->rate.store(outputRate, std::memory_order_relaxed);
        c->frames.store(n, std::memory_order_release);
    }
};

// Polls until the condition holds, with a bound far beyond any busy machine.
bool eventually(const std::function<bool()>& condition) { return bankplay_test::waitUntil(condition, 30s, 5ms); }

// The whole frames written so far, as left-channel values.
std::vector<float> written(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> left;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) left.push_back(frame[0]);
    return left;
}

// Silent frames written after the last sounding one.
std::size_t trailingSilence(const std::vector<float>& left) {
    std::size_t n = 0;
    while (n < left.size() && left[left.size() - 1 - n] == 0.0f) ++n;
    return n;
}

class DiskOutput : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "/output_sdl." + std::to_string(getpid()) + ".raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(DiskOutput, PlaysEveryRenderedFrameAndPausesWithoutCuttingAny) {
    Counter counter;
    std::string reason;
    auto output = openOutput(&Counter::render, &counter, reason);
    ASSERT_NE(output, nullptr) << reason;

    // Inactive from the start: nothing is rendered.
    ASSERT_TRUE(eventually([&] { return written(path_).size() >= 4096; }));
    EXPECT_EQ(counter.frames.load(), 0u);

    output->setActive(true);
    ASSERT_TRUE(eventually([&] { return counter.frames.load() >= 8192; }));
    EXPECT_GT(counter.rate.load(), 0u);

    // Paused, the device goes on writing silence and the callbacks stop.
    output->setActive(false);
    ASSERT_TRUE(eventually([&] { return trailingSilence(written(path_)) >= 4096; }));
    const std::uint32_t beforePause = counter.frames.load(std::memory_order_acquire);
    const std::size_t silentSoFar = trailingSilence(written(path_));
    ASSERT_TRUE(eventually([&] { return trailingSilence(written(path_)) >= silentSoFar + 4096; }));
    EXPECT_EQ(counter.frames.load(), beforePause);

    output->setActive(true);
    ASSERT_TRUE(eventually([&] { return counter.frames.load() >= beforePause + 8192; }));
    output.reset();  // the callbacks have stopped and the file is complete

    // Every frame rendered is in the file once, in order, with silence only
    // before the first and around the pause.
    const auto left = written(path_);
    const std::uint32_t last = counter.frames.load();
    std::uint32_t expected = 1;
    for (float v : left) {
        if (v == 0.0f) continue;
        ASSERT_EQ(v, static_cast<float>(expected)) << "frame " << expected << " missing or out of order";
        ++expected;
    }
    EXPECT_EQ(expected, last + 1);
}

TEST(NoOutput, ReasonNamesWhatWasTriedAndWhatToDo) {
    struct Case {
        const char* driver;  // SDL_AUDIODRIVER, or null for the default choice
        std::vector<std::string> said;
    };
    // No sound server and no ALSA device: a runtime directory with no
    // sockets, and an ALSA configuration that defines nothing.
    const std::string dir = ::testing::TempDir() + "/no_output." + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream(dir + "/asound.conf") << "\n";
    const Case cases[] = {
        {"nonexistent", {"nonexistent", "SDL_AUDIODRIVER", "disk", "SDL_DISKAUDIOFILE"}},
        {nullptr,
         {"pipewire", "pulseaudio", "alsa", "no PipeWire server is running", "apt install", "SDL_AUDIODRIVER"}},
    };
    for (const auto& c : cases) {
        if (c.driver != nullptr) setenv("SDL_AUDIODRIVER", c.driver, 1);
        else unsetenv("SDL_AUDIODRIVER");
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + dir + "/none").c_str(), 1);
        setenv("PIPEWIRE_REMOTE", "none", 1);
        setenv("ALSA_CONFIG_PATH", (dir + "/asound.conf").c_str(), 1);
        setenv("AUDIODEV", (dir + "/nodsp").c_str(), 1);
        Counter counter;
        std::string reason;
        EXPECT_EQ(openOutput(&Counter::render, &counter, reason), nullptr) << c.driver;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        for (const auto& word : c.said)
            EXPECT_NE(reason.find(word), std::string::npos) << word << " not in: " << reason;
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
