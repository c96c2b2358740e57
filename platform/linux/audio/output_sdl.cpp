// The output over SDL2's audio. SDL's own thread pulls float stereo frames
// from the render callback; a supervisor thread of ours makes every SDL call
// that can reach a sound server: the first open, pausing and closing the
// device, noticing a lost sound server and reopening once it is back. The
// caller's thread only flips atomics and wakes the supervisor, and waits for
// it with a deadline only, so a sound server that hangs (stopped, not dead)
// cannot hold the program: the supervisor and SDL's device are then left to
// the process's end, and the render callback is cut off from its context.
#include <SDL2/SDL.h>
#include <alsa/asoundlib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/output.h"
#include "platform/linux/audio/output_advice.h"
#include "platform/linux/audio/realtime.h"
#include "platform/linux/clock.h"

namespace bankplay::audio {
namespace {

using Clock = platform::MonotonicClock;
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
// How long the first open may take before the sound system counts as not
// answering: far beyond any server that works, on any busy machine.
constexpr auto kOpenWithin = 5s;
constexpr int kOpenWithinSeconds = 5;
static_assert(kOpenWithin == std::chrono::seconds(kOpenWithinSeconds));
// How long closing may take before the supervisor is left behind, stuck in a
// server that does not answer: an exit stays well within a second.
constexpr auto kCloseWithin = 300ms;

// SDL's audio is one per process: while another output, or a supervisor left
// behind in a hung server, holds it, no other output may open.
std::atomic<bool> g_sdlAudioHeld{false};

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

// What the supervisor, SDL's audio thread and the output share. The output
// and the supervisor thread own it together, so a supervisor left behind in a
// hung server keeps what it and SDL's device still use.
class Supervisor {
public:
    Supervisor(RenderCallback render, void* context) : render_(render), context_(context) {}
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // The supervisor thread: opens the output, says how that went, and then
    // keeps it as asked until told to quit.
    void run() noexcept {
        bool ok = false;
        try {
            ok = open(&openReason_);
        } catch (...) {
            openError_ = std::current_exception();
        }
        if (!ok) closeAll();
        openOk_ = ok;
        opened_.release();
        if (ok) supervise();
        closeAll();
        // SDL keeps per-thread state (its error text) for threads it did
        // not start too, and frees it only when asked.
        SDL_TLSCleanup();
        g_sdlAudioHeld.store(false);
        finished_.release();
    }

    // --- the caller's thread ---------------------------------------------

    void setActive(bool active) noexcept {
        if (wantActive_.exchange(active) != active) wake_.release();
    }

    // Waits for the first open; false when the sound system did not answer
    // within the bound.
    bool waitOpened() { return opened_.try_acquire_for(kOpenWithin); }
    bool openOk() const { return openOk_; }
    const std::string& openReason() const { return openReason_; }
    const std::exception_ptr& openError() const { return openError_; }
    // The driver tried when the sound system stopped answering.
    std::string stuckIn() const {
        const int i = trying_.load();
        return i >= 0 && i < static_cast<int>(drivers_.size()) ? drivers_[static_cast<std::size_t>(i)] : "";
    }

    // Asks the supervisor to close and end; true when it did within the
    // bound. Either way, once this returns the render callback is never
    // called again: a callback under way has finished, and later ones play
    // silence.
    bool stop() noexcept {
        quit_.store(true);
        wake_.release();
        const bool finished = finished_.try_acquire_for(kCloseWithin);
        const std::uint32_t state = callbacks_.fetch_or(kCutOff, std::memory_order_acq_rel);
        if ((state & ~kCutOff) != 0) {
            // A render takes a block's worth of mixing, never a server's time.
            while ((callbacks_.load(std::memory_order_acquire) & ~kCutOff) != 0) std::this_thread::yield();
        }
        return finished;
    }

    void setDrivers(std::vector<std::string> drivers, bool userChose) {
        drivers_ = std::move(drivers);
        userChose_ = userChose;
    }

private:
    // Bit of callbacks_ set once the render callback's context may be gone;
    // the bits below count callbacks under way.
    static constexpr std::uint32_t kCutOff = 1u << 31;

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

    // Finds a driver and opens its default device, paused. On failure, says
    // in one line what was tried and why it failed. The first open tries the
    // drivers the caller found; a reopen looks again, or tries only one.
    bool open(std::string* reason, const std::string& only = {}) {
        bool userChose = userChose_;
        std::vector<std::string> drivers;
        if (!only.empty()) drivers = {only};
        else if (reason != nullptr) drivers = drivers_;
        else drivers = candidates(userChose);
        std::string failures;
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            const std::string& driver = drivers[i];
            if (reason != nullptr) trying_.store(static_cast<int>(i));
            const std::string why = tryDriver(driver, userChose);
            if (why.empty()) return true;
            failures += (failures.empty() ? "" : "; ") + driver + ": " +
                        explainDriverFailure(driver, withoutDriverName(why, driver));
        }
        if (reason != nullptr) {
            if (drivers.empty()) failures = "SDL_AUDIODRIVER names no driver";
            *reason = "no sound output (" + failures + "). " + noOutputAdvice(available());
        }
        return false;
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
        want.callback = &Supervisor::pull;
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

    // SDL's audio thread. Once cut off, the callback's context may be gone:
    // silence, and nothing of it touched.
    static void SDLCALL pull(void* self, Uint8* stream, int bytes) {
        auto* s = static_cast<Supervisor*>(self);
        s->realtime_.note();
        s->pulls_.fetch_add(1, std::memory_order_relaxed);
        if ((s->callbacks_.fetch_add(1, std::memory_order_acq_rel) & kCutOff) == 0) {
            const auto frames = static_cast<std::uint32_t>(static_cast<std::size_t>(bytes) / (2 * sizeof(float)));
            s->render_(s->context_, reinterpret_cast<float*>(stream), frames, s->rate_.load(std::memory_order_relaxed));
        } else {
            std::memset(stream, 0, static_cast<std::size_t>(bytes));
        }
        s->callbacks_.fetch_sub(1, std::memory_order_release);
    }

    void closeAll() {
        closeDevice();
        if (driverUp_) SDL_AudioQuit();
        driverUp_ = false;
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
            try {
                nextRetry = step(nextRetry);
            } catch (...) {
                // Out of memory in a reopen: tried again later.
                nextRetry = Clock::now() + kRetry;
                (void)wake_.try_acquire_for(kRetry);
            }
        }
    }

    // One round of the supervisor: acts on the state and sleeps until there
    // is something to do; the time of the next retry.
    Clock::time_point step(Clock::time_point nextRetry) {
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
            return now;
        } else if (want && device_ == 0 && !open(nullptr)) {
            sayLost();
            nextRetry = now + kRetry;
        }

        if (want) setPlaying(true);
        else if (playing_) setPlaying(false);
        else if (!lost_ && device_ != 0 && !keepsDeviceOpen(driver_) && now - pausedAt_ >= kCloseAfter) closeDevice();
        // The thread that calls back, once it has: it gets real time here.
        realtime_.promote();

        // Sleep until told, or until there is something to check.
        auto wait = std::chrono::duration_cast<Clock::duration>(1h);
        if (playing_) wait = kLossCheck;
        else if (lost_ && device_ == 0) wait = nextRetry - Clock::now();
        else if (device_ != 0 && !keepsDeviceOpen(driver_)) wait = pausedAt_ + kCloseAfter - Clock::now();
        if (wait > 0s) (void)wake_.try_acquire_for(wait);
        return nextRetry;
    }

    const RenderCallback render_;
    void* const context_;
    std::atomic<std::uint32_t> callbacks_{0};  // kCutOff, and callbacks under way
    std::atomic<std::uint32_t> rate_{0};
    std::atomic<std::uint64_t> pulls_{0};  // callbacks so far
    std::atomic<bool> wantActive_{false};
    std::atomic<bool> quit_{false};
    std::counting_semaphore<1 << 20> wake_{0};
    RealtimeThread realtime_;  // the thread pull() runs on

    // The first open: the drivers to try, set before the thread starts; the
    // one being tried; the outcome, written before opened_ is released.
    std::vector<std::string> drivers_;
    bool userChose_ = false;
    std::atomic<int> trying_{-1};
    std::binary_semaphore opened_{0};
    bool openOk_ = false;
    std::string openReason_;
    std::exception_ptr openError_;
    std::binary_semaphore finished_{0};  // released after the last SDL call

    // The supervisor thread's own state.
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

// The signals that end, stop or resume a program are the control thread's:
// the supervisor, and every thread SDL and the sound systems' libraries start
// from it, inherit a mask that blocks them, so their handlers run on the
// control thread only.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH})
            sigaddset(&blocked, sig);
        pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_{};
};

class SdlOutput final : public Output {
public:
    explicit SdlOutput(std::shared_ptr<Supervisor> supervisor) : supervisor_(std::move(supervisor)) {}

    // Waits for the supervisor to close within a bound; a supervisor stuck in
    // a server that does not answer is left behind with what it holds, and
    // the render callback is cut off either way.
    ~SdlOutput() override {
        if (!thread_.joinable()) return;
        if (supervisor_->stop()) thread_.join();
        else thread_.detach();
    }

    void setActive(bool active) noexcept override { supervisor_->setActive(active); }

    // Starts the supervisor; throws std::system_error when no thread can be
    // had, with nothing started.
    void start() {
        const SignalsBlocked blocked;
        thread_ = std::thread([s = supervisor_] { s->run(); });
    }

    Supervisor& supervisor() { return *supervisor_; }

private:
    std::shared_ptr<Supervisor> supervisor_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string& reason) {
    prepareLibraries();
    bool userChose = false;
    auto drivers = candidates(userChose);
    if (g_sdlAudioHeld.exchange(true)) {
        reason =
            "no sound output: another output of this program still holds SDL's audio, which plays one "
            "output at a time (one whose sound server stopped answering lets go only once it answers)";
        return nullptr;
    }
    std::unique_ptr<SdlOutput> output;
    try {
        auto supervisor = std::make_shared<Supervisor>(render, context);
        supervisor->setDrivers(std::move(drivers), userChose);
        output = std::make_unique<SdlOutput>(std::move(supervisor));
        output->start();
    } catch (...) {
        g_sdlAudioHeld.store(false);
        throw;
    }
    // From here the output's destructor ends the supervisor, or leaves it
    // behind with SDL's audio when it does not end.
    Supervisor& s = output->supervisor();
    if (!s.waitOpened()) {
        const std::string driver = s.stuckIn();
        reason = "no sound output (" + (driver.empty() ? std::string("the sound system") : driver) +
                 ": no answer from the sound server within " + std::to_string(kOpenWithinSeconds) +
                 " s). Restart PipeWire or PulseAudio; or choose another driver with SDL_AUDIODRIVER";
        return nullptr;
    }
    if (s.openError()) std::rethrow_exception(s.openError());
    if (!s.openOk()) {
        reason = s.openReason();
        return nullptr;
    }
    return output;
}

}  // namespace bankplay::audio
