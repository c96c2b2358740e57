// The output over SDL2's audio. SDL's own thread pulls float stereo frames
// from the render callback; a supervisor thread of ours makes every other SDL
// call: opening, pausing and closing the device, noticing a lost sound server
// and reopening once it is back. The caller's thread only flips an atomic and
// wakes the supervisor, so it never waits on a sound server.
#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "platform/linux/audio/realtime.h"

namespace bankplay::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a paused device stays open before it is closed. Unpausing an open
// device is immediate, reopening one costs a round trip to the sound server,
// so notes played in a run keep the device; a player left alone closes it and
// costs nothing at all. A paused SDL device still runs its thread, so this is
// kept short.
constexpr auto kCloseAfter = 1s;
// How often a playing device is checked for a lost server, and how often a
// lost one is tried again.
constexpr auto kLossCheck = 100ms;
constexpr auto kRetry = 1s;
// Some drivers never say their server went away (SDL's PipeWire driver just
// stops calling back), so a playing device whose callbacks stop for this long
// counts as lost too.
constexpr auto kStalled = 1s;
// A server that restarts comes back in a few seconds, and its session may
// come up piece by piece: for so long only the lost driver is tried again, so
// the output does not settle on a lesser way to the same server.
constexpr auto kSameDriverFor = 10s;

// Frames per callback asked of each sound system: the smallest that plays
// without underruns through its server (see the README's sound output
// figures). BANKPLAY_OUTPUT_FRAMES overrides it, for measuring.
Uint16 framesFor(const std::string& driver) {
    if (const char* forced = std::getenv("BANKPLAY_OUTPUT_FRAMES")) {
        const long n = std::strtol(forced, nullptr, 10);
        if (n >= 16 && n <= 8192) return static_cast<Uint16>(n);
    }
    if (driver == "pipewire") return 128;
    if (driver == "pulseaudio") return 128;
    if (driver == "alsa") return 128;
    return 512;
}

void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// Library messages would land in the middle of the player's status line: the
// reasons that matter are returned or said by us instead. SDL's own audio
// thread (the ALSA and PulseAudio drivers) asks for real-time scheduling, as
// PipeWire's does: with small buffers on a busy machine a merely favoured
// thread runs dry. Hints at default priority leave the user's environment the
// last word.
void prepareLibraries() {
    static const bool once = [] {
        SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
        snd_lib_error_set_handler(&ignoreAlsaMessage);
        SDL_SetHintWithPriority(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1", SDL_HINT_DEFAULT);
        SDL_SetHintWithPriority(SDL_HINT_AUDIO_DEVICE_APP_NAME, "bankplay", SDL_HINT_DEFAULT);
        return true;
    }();
    (void)once;
}

bool demandOnly(const std::string& driver) { return driver == "disk" || driver == "dummy"; }

// SDL's disk driver starts its file afresh at every open, so a recording
// keeps its device open, paused frames written as silence: the file holds the
// whole run with its timing.
bool keepsDeviceOpen(const std::string& driver) { return driver == "disk"; }

// The drivers to try, in order. The user's SDL_AUDIODRIVER is taken as it
// stands. Otherwise PipeWire's own driver comes first: SDL's order would reach
// a PipeWire desktop through its PulseAudio emulation, which adds latency.
// PipeWire is kept only when it has an output, since a PipeWire that serves
// video alone can run beside a PulseAudio server.
std::vector<std::string> candidates(bool& userChose) {
    std::vector<std::string> list;
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    userChose = chosen != nullptr && *chosen != '\0';
    if (userChose) {
        std::string all = chosen;
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(',', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) list.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return list;
    }
    list.push_back("pipewire");
    for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
        const std::string name = SDL_GetAudioDriver(i);
        if (name == "pipewire" || demandOnly(name)) continue;
        // Without a sndiod, libsndio falls back to raw devices and prints its
        // failure to the terminal itself.
        if (name == "sndio" && std::getenv("AUDIODEVICE") == nullptr && access("/tmp/sndio", F_OK) != 0) continue;
        list.push_back(name);
    }
    return list;
}

class SdlOutput final : public Output {
public:
    SdlOutput(RenderCallback render, void* context) : render_(render), context_(context) {}

    ~SdlOutput() override {
        quit_.store(true);
        wake_.release();
        if (supervisor_.joinable()) supervisor_.join();
        closeDevice();
        if (driverUp_) SDL_AudioQuit();
    }

    void setActive(bool active) noexcept override {
        if (wantActive_.exchange(active) != active) wake_.release();
    }

    // Finds a driver and opens its default device, paused. On failure, says
    // in one line what was tried and why it failed.
    bool open(std::string* reason, const std::string& only = {}) {
        bool userChose = false;
        auto drivers = candidates(userChose);
        if (!only.empty()) drivers = {only};
        std::string failures;
        for (const auto& driver : drivers) {
            const std::string why = tryDriver(driver, userChose);
            if (why.empty()) return true;
            failures += (failures.empty() ? "" : "; ") + driver + ": " + withoutDriverName(why, driver);
        }
        if (reason != nullptr) {
            if (drivers.empty()) failures = "SDL_AUDIODRIVER names no driver";
            *reason = "no sound output (" + failures +
                      "). Start PipeWire or PulseAudio; or choose a driver with SDL_AUDIODRIVER (" + available() +
                      "); or, to test without sound, write to a file with SDL_AUDIODRIVER=disk "
                      "SDL_DISKAUDIOFILE=out.raw";
        }
        return false;
    }

    void start() {
        supervisor_ = std::thread([this] {
            supervise();
            // SDL keeps per-thread state (its error text) for threads it did
            // not start too, and frees it only when asked.
            SDL_TLSCleanup();
        });
    }

private:
    static std::string available() {
        std::string names;
        for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
            if (!names.empty()) names += ", ";
            names += SDL_GetAudioDriver(i);
        }
        return names;
    }

    // SDL's messages often start with the driver's name, which the reason
    // already gives.
    static std::string withoutDriverName(const std::string& why, const std::string& driver) {
        if (why.size() > driver.size() + 2 && SDL_strncasecmp(why.c_str(), driver.c_str(), driver.size()) == 0 &&
            why.compare(driver.size(), 2, ": ") == 0)
            return why.substr(driver.size() + 2);
        return why;
    }

    // Opens the driver's default device; the reason of a failure, or nothing.
    std::string tryDriver(const std::string& driver, bool userChose) {
        if (driverUp_) SDL_AudioQuit();
        driverUp_ = false;
        if (SDL_AudioInit(driver.c_str()) != 0) return SDL_GetError();
        driverUp_ = true;
        if (driver == "pipewire" && !userChose && SDL_GetNumAudioDevices(0) <= 0) {
            SDL_AudioQuit();
            driverUp_ = false;
            return "no output device";
        }
        SDL_AudioSpec want{};
        SDL_AudioSpec own{};
        char* name = nullptr;
        want.freq = 48000;
        if (SDL_GetDefaultAudioInfo(&name, &own, 0) == 0 && own.freq > 0) want.freq = own.freq;
        SDL_free(name);
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = framesFor(driver);
        want.callback = &SdlOutput::pull;
        want.userdata = this;
        SDL_AudioSpec got{};
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &got,
                                      SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
        if (device_ == 0) {
            std::string why = SDL_GetError();
            SDL_AudioQuit();
            driverUp_ = false;
            return why.empty() ? "the device did not open" : why;
        }
        rate_.store(static_cast<std::uint32_t>(got.freq), std::memory_order_relaxed);
        driver_ = driver;
        playing_ = false;
        return {};
    }

    // SDL's audio thread.
    static void SDLCALL pull(void* self, Uint8* stream, int bytes) {
        auto* output = static_cast<SdlOutput*>(self);
        output->realtime_.note();
        output->pulls_.fetch_add(1, std::memory_order_relaxed);
        const auto frames = static_cast<std::uint32_t>(static_cast<std::size_t>(bytes) / (2 * sizeof(float)));
        output->render_(output->context_, reinterpret_cast<float*>(stream), frames,
                        output->rate_.load(std::memory_order_relaxed));
    }

    void closeDevice() {
        if (device_ != 0) SDL_CloseAudioDevice(device_);
        realtime_.forget();  // its thread is gone
        device_ = 0;
        playing_ = false;
    }

    void setPlaying(bool playing) {
        if (device_ == 0 || playing_ == playing) return;
        SDL_PauseAudioDevice(device_, playing ? 0 : 1);
        playing_ = playing;
        if (!playing) pausedAt_ = Clock::now();
        lastPulls_ = pulls_.load(std::memory_order_relaxed);
        lastPullSeen_ = Clock::now();
    }

    // True when a playing device has not called back for too long.
    bool stalled(Clock::time_point now) {
        if (!playing_) return false;
        const auto pulls = pulls_.load(std::memory_order_relaxed);
        if (pulls != lastPulls_) {
            lastPulls_ = pulls;
            lastPullSeen_ = now;
            return false;
        }
        return now - lastPullSeen_ >= kStalled;
    }

    void sayLost() {
        if (lost_) return;
        lost_ = true;
        lostAt_ = Clock::now();
        lostDriver_ = driver_;
        std::fprintf(stderr, "\nbankplay: the sound output was lost (%s stopped); reopening when it is back\n",
                     driver_.empty() ? "the sound system" : driver_.c_str());
        std::fflush(stderr);
    }

    void sayBack() {
        lost_ = false;
        std::fprintf(stderr, "\nbankplay: the sound output is back (%s)\n", driver_.c_str());
        std::fflush(stderr);
    }

    // Every SDL call after the first open happens here. A lost output is
    // said once; it is back once a reopened device plays (or opens, while
    // nothing sounds), so a server that accepts streams but never runs them
    // is not announced as back.
    void supervise() {
        auto nextRetry = Clock::now();
        while (!quit_.load()) {
            const bool want = wantActive_.load();
            const auto now = Clock::now();
            if (lost_ && device_ != 0) {
                if (!want || pulls_.load(std::memory_order_relaxed) != lastPulls_) {
                    sayBack();
                } else if (stalled(now)) {
                    closeDevice();
                    nextRetry = now + kRetry;
                }
            } else if (lost_) {
                if (now >= nextRetry && !open(nullptr, now - lostAt_ < kSameDriverFor ? lostDriver_ : std::string{}))
                    nextRetry = now + kRetry;
            } else if (device_ != 0 && (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED || stalled(now))) {
                sayLost();
                closeDevice();
                nextRetry = now;
                continue;
            } else if (want && device_ == 0 && !open(nullptr)) {
                sayLost();
                nextRetry = now + kRetry;
            }

            if (want) setPlaying(true);
            else if (playing_) setPlaying(false);
            else if (!lost_ && device_ != 0 && !keepsDeviceOpen(driver_) && now - pausedAt_ >= kCloseAfter)
                closeDevice();
            // The thread that calls back, once it has: it gets real time here.
            realtime_.promote();

            // Sleep until told, or until there is something to check.
            auto wait = std::chrono::duration_cast<Clock::duration>(1h);
            if (playing_) wait = kLossCheck;
            else if (lost_ && device_ == 0) wait = nextRetry - Clock::now();
            else if (device_ != 0 && !keepsDeviceOpen(driver_)) wait = pausedAt_ + kCloseAfter - Clock::now();
            if (wait > 0s) (void)wake_.try_acquire_for(wait);
        }
    }

    const RenderCallback render_;
    void* const context_;
    std::atomic<std::uint32_t> rate_{0};
    std::atomic<std::uint64_t> pulls_{0};  // callbacks so far
    std::atomic<bool> wantActive_{false};
    std::atomic<bool> quit_{false};
    std::counting_semaphore<1 << 20> wake_{0};
    std::thread supervisor_;
    RealtimeThread realtime_;  // the thread pull() runs on

    // The supervisor's own state (the opener's, before it starts).
    bool driverUp_ = false;
    SDL_AudioDeviceID device_ = 0;
    std::string driver_;
    bool playing_ = false;
    bool lost_ = false;
    Clock::time_point lostAt_{};
    std::string lostDriver_;
    Clock::time_point pausedAt_{};
    std::uint64_t lastPulls_ = 0;
    Clock::time_point lastPullSeen_{};
};

}  // namespace

std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string& reason) {
    prepareLibraries();
    auto output = std::make_unique<SdlOutput>(render, context);
    if (!output->open(&reason)) return nullptr;
    output->start();
    return output;
}

}  // namespace bankplay::audio
