// Measures the SDL output against a running sound server: how long a note
// takes from the moment the mixer is told to the moment the sound reaches the
// default sink, and what the output costs while playing, paused and closed.
//
//   output_bench latency SECONDS   notes every 100 ms; the sound is caught on
//                                  the default source (a null sink's monitor)
//   output_bench idle PID...       CPU of this process and of the given
//                                  server processes in each state
//
// The driver and the buffer size come from SDL_AUDIODRIVER and
// BANKPLAY_OUTPUT_FRAMES; bench/output_bench.sh starts the servers and runs
// each case.
#include <SDL2/SDL.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "platform/linux/audio/output.h"
#include "tests/support/clock.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

double nowMs() { return static_cast<double>(bankplay_test::monotonicNs()) * 1e-6; }

// A quiet ramp that never stops, so a gap anywhere on the way shows as a
// break in it, and a short loud burst from the first frame of the callback
// that sees a note.
constexpr float kRampBase = 0.1f;
constexpr float kRampStep = 0.3f / 480;
constexpr std::uint32_t kRampLength = 480;

struct Note {
    std::atomic<bool> pending{false};
    std::atomic<std::uint64_t> callbacks{0};
    std::uint32_t burstLeft = 0;
    std::uint32_t ramp = 0;

    static void render(void* self, float* out, std::uint32_t frames, std::uint32_t) noexcept {
        auto* n = static_cast<Note*>(self);
        n->callbacks.fetch_add(1, std::memory_order_relaxed);
        if (n->pending.exchange(false, std::memory_order_acq_rel)) n->burstLeft = 64;
        for (std::uint32_t i = 0; i < frames; ++i) {
            float v = kRampBase + kRampStep * static_cast<float>(n->ramp);
            n->ramp = (n->ramp + 1) % kRampLength;
            if (n->burstLeft > 0) {
                v = 0.9f;
                --n->burstLeft;
            }
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
    }
};

// When the burst reached the sink, in nowMs() time: the sink's monitor is
// read through pw-record, and each frame is dated back from the arrival of
// the read that brought it.
struct Catcher {
    static constexpr int kRate = 48000;
    std::atomic<double> heardAt{0};
    std::atomic<bool> stop{false};
    // Frames where the ramp did not go on: silence where sound was due (the
    // output ran dry), or frames missing (a buffer dropped on the way).
    std::atomic<int> silences{0};
    std::atomic<int> skips{0};
    int fd = -1;
    bankplay_test::Child recorder;
    std::thread reader;

    bool start() {
        bankplay_test::ChildOptions options;
        options.argv = {"pw-record", "--target",   "bench_sink", "-P",  "{ stream.capture.sink=true }",
                        "--latency", "2048",       "--format",   "f32", "--rate",
                        "48000",     "--channels", "2",          "-"};
        options.in = bankplay_test::Redirect::inherit();
        options.out = bankplay_test::Redirect::capture();
        try {
            recorder = bankplay_test::Child(options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "output_bench: pw-record: %s\n", e.what());
            return false;
        }
        fd = recorder.outFd();
        reader = std::thread([this] { read(); });
        return true;
    }
    void finish() {
        stop.store(true);
        recorder.signal(SIGTERM);
        recorder.wait();
        if (reader.joinable()) reader.join();
        recorder = bankplay_test::Child{};  // closes its output
    }
    void read() {
        float chunk[2 * 256];
        bool inBurst = false;
        float last = 0;  // the previous ramp frame, or 0 when there is none to follow
        while (!stop.load()) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            const double arrived = nowMs();
            const int frames = static_cast<int>(got / static_cast<ssize_t>(2 * sizeof(float)));
            for (int i = 0; i < frames; ++i) {
                const bool loud = chunk[2 * i] > 0.5f;
                if (loud && !inBurst) heardAt.store(arrived - 1000.0 * (frames - i) / kRate, std::memory_order_release);
                inBurst = loud;
                const float v = chunk[2 * i];
                if (loud) {
                    last = 0;
                    continue;
                }
                if (last != 0) {
                    const float step = v - last;
                    const bool wraps = v < kRampBase + 2 * kRampStep && last > kRampBase + 0.29f;
                    if (!wraps && std::fabs(step - kRampStep) > 1e-4f) {
                        (v == 0 ? silences : skips).fetch_add(1);
                    }
                }
                last = v;
            }
        }
    }
};

// The default output playing the note; nothing, with the reason said, when
// it cannot be opened.
std::unique_ptr<bankplay::audio::Output> openOutput(Note& note) {
    std::string reason;
    auto output = bankplay::audio::openOutput(&Note::render, &note, reason);
    if (!output) std::fprintf(stderr, "output_bench: %s\n", reason.c_str());
    return output;
}

int latency(int seconds) {
    Note note;
    auto output = openOutput(note);
    if (!output) return 1;
    Catcher catcher;
    if (!catcher.start()) return 1;
    output->setActive(true);
    std::this_thread::sleep_for(1s);

    std::vector<double> ms;
    int missed = 0;
    const bankplay_test::Deadline end{std::chrono::seconds(seconds)};
    while (!end.passed()) {
        catcher.heardAt.store(0);
        const double told = nowMs();
        note.pending.store(true, std::memory_order_release);
        bankplay_test::waitUntil([&] { return catcher.heardAt.load(std::memory_order_acquire) != 0; }, 500ms, 200us);
        const double heard = catcher.heardAt.load();
        if (heard == 0) ++missed;
        else ms.push_back(heard - told);
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + std::rand() % 40));
    }
    catcher.finish();
    const double median = ms.empty() ? 0 : bench::median(ms);
    const double p99 = ms.empty() ? 0 : bench::percentile(ms, 99);
    std::printf("driver=%s frames=%s notes=%zu missed=%d median_ms=%.1f p99_ms=%.1f silences=%d skips=%d\n",
                SDL_GetCurrentAudioDriver(),
                std::getenv("BANKPLAY_OUTPUT_FRAMES") ? std::getenv("BANKPLAY_OUTPUT_FRAMES") : "default", ms.size(),
                missed, median, p99, catcher.silences.load(), catcher.skips.load());
    return 0;
}

void measure(const char* state, const std::vector<pid_t>& servers, std::chrono::seconds window) {
    std::vector<double> before;
    before.push_back(bench::processCpuSeconds(getpid()));
    for (pid_t p : servers) before.push_back(bench::processCpuSeconds(p));
    std::this_thread::sleep_for(window);
    const double secs = static_cast<double>(window.count());
    std::printf("driver=%s state=%s player_pct=%.2f", SDL_GetCurrentAudioDriver(), state,
                100.0 * (bench::processCpuSeconds(getpid()) - before[0]) / secs);
    for (std::size_t i = 0; i < servers.size(); ++i)
        std::printf(" server%zu_pct=%.2f", i, 100.0 * (bench::processCpuSeconds(servers[i]) - before[i + 1]) / secs);
    std::printf("\n");
    std::fflush(stdout);
}

int idle(const std::vector<pid_t>& servers) {
    Note note;
    auto output = openOutput(note);
    if (!output) return 1;
    output->setActive(true);
    std::this_thread::sleep_for(500ms);
    measure("active", servers, 10s);
    output->setActive(false);
    std::this_thread::sleep_for(100ms);
    const auto before = note.callbacks.load();
    measure("paused", servers, 2s);
    std::printf("callbacks_while_paused=%llu\n", static_cast<unsigned long long>(note.callbacks.load() - before));
    std::this_thread::sleep_for(2s);  // past the hold: the device is closed
    measure("closed", servers, 10s);
    // The first note after a close waits for the device to reopen.
    const auto was = note.callbacks.load();
    const double t0 = nowMs();
    output->setActive(true);
    bankplay_test::waitUntil([&] { return note.callbacks.load() != was; }, 2s, 100us);
    std::printf("driver=%s reopen_to_first_callback_ms=%.1f\n", SDL_GetCurrentAudioDriver(), nowMs() - t0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "latency") return latency(argc > 2 ? std::atoi(argv[2]) : 20);
    if (mode == "idle") {
        std::vector<pid_t> servers;
        for (int i = 2; i < argc; ++i) servers.push_back(static_cast<pid_t>(std::atoi(argv[i])));
        return idle(servers);
    }
    std::fprintf(stderr, "usage: output_bench latency [SECONDS] | idle [SERVER_PID...]\n");
    return 2;
}
