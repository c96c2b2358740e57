// The SDL output, opened for real: on SDL's disk driver, which writes every
// frame the output plays to a file, and on drivers that cannot work; the
// signals its threads leave to the program's, and allocation and thread
// failures while it opens.
#include <SDL2/SDL.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "tests/support/clock.h"
#include "tests/support/fail_alloc.h"

// Thread starts failing on demand, on any thread: the starts let through
// before one fails; -1 lets all through. Allocations fail through the
// fail_alloc seam.
std::atomic<long> gThreadsBeforeFailure{-1};

namespace {
// True when the countdown says this one fails.
bool failNow(std::atomic<long>& countdown) {
    long left = countdown.load();
    while (left >= 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) return left == 0;
    }
    return false;
}
}  // namespace

// Every thread start of the process, ours and SDL's, comes through here.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (failNow(gThreadsBeforeFailure)) return EAGAIN;
    return real(thread, attributes, start, argument);
}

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

// The threads of this process but the calling one.
std::vector<std::string> otherThreads() {
    std::vector<std::string> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != std::to_string(gettid())) tids.push_back(name);
    }
    closedir(dir);
    return tids;
}

// A thread's blocked signals, from /proc.
std::uint64_t blockedSignals(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

bool blocks(std::uint64_t mask, int sig) { return (mask >> (sig - 1) & 1) != 0; }

// The signals that end, stop or resume the program reach its own threads
// only: the output's supervisor and SDL's audio thread, started from it,
// block them, and the caller's mask is as it was.
TEST_F(DiskOutput, ItsThreadsLeaveTheProgramsSignalsToTheProgram) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Counter counter;
    std::string reason;
    auto output = openOutput(&Counter::render, &counter, reason);
    ASSERT_NE(output, nullptr) << reason;
    output->setActive(true);
    ASSERT_TRUE(eventually([&] { return counter.frames.load() > 0; }));  // SDL's thread runs

    const auto threads = otherThreads();
    EXPECT_GE(threads.size(), 2u);
    for (const auto& tid : threads) {
        const std::uint64_t mask = blockedSignals(tid);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH})
            EXPECT_TRUE(blocks(mask, sig)) << "thread " << tid << " takes signal " << sig;
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT})
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    output.reset();
}

// Each allocation, and each thread start, of an open failing in turn: the
// failure propagates as std::bad_alloc or std::system_error (or, for SDL's
// own thread, is a failed open with its reason), and nothing is left behind:
// no thread, SDL's audio shut down, and the next open works.
TEST_F(DiskOutput, AFailureWhileOpeningPropagatesAndLeavesNothingBehind) {
    // Each sweep lets n steps through and fails the next; disarming says
    // whether that step was reached.
    struct Sweep {
        void (*arm)(long n);
        bool (*disarm)();
        const char* what;
    };
    const Sweep allocations{[](long n) { bankplay_test::fail_alloc::failNth(static_cast<std::uint64_t>(n) + 1); },
                            [] {
                                const bool reached = bankplay_test::fail_alloc::hit();
                                bankplay_test::fail_alloc::failNth(0);
                                return reached;
                            },
                            "allocation"};
    const Sweep threads{[](long n) { gThreadsBeforeFailure.store(n); },
                        [] { return gThreadsBeforeFailure.exchange(-1) < 0; }, "thread"};
    for (const Sweep& sweep : {allocations, threads}) {
        int thrown = 0;
        for (long n = 0;; ++n) {
            ASSERT_LT(n, 10000) << sweep.what;
            Counter counter;
            std::string reason;
            std::unique_ptr<bankplay::audio::Output> output;
            bool threw = false;
            sweep.arm(n);
            try {
                output = openOutput(&Counter::render, &counter, reason);
            } catch (const std::bad_alloc&) {
                threw = true;
            } catch (const std::system_error&) {
                threw = true;
            }
            const bool reached = sweep.disarm();
            thrown += threw ? 1 : 0;
            if (output != nullptr) {
                output.reset();
                if (!reached) break;  // every step of the open went through
            }
            if (threw || output == nullptr) {
                EXPECT_TRUE(threw || !reason.empty()) << sweep.what << " " << n;
                EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u) << sweep.what << " " << n;
                // A joined thread leaves /proc a moment after its join returns.
                EXPECT_TRUE(bankplay_test::waitUntil([] { return otherThreads().empty(); }, std::chrono::seconds(10)))
                    << sweep.what << " " << n;
            }
        }
        EXPECT_GT(thrown, 0) << sweep.what;
    }
    Counter counter;
    std::string reason;
    EXPECT_NE(openOutput(&Counter::render, &counter, reason), nullptr) << reason;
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
