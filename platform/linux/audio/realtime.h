// Real-time scheduling for the thread that renders sound, so that a busy
// machine cannot starve it. The audio thread makes no system call: each
// callback records the thread it runs on, and another thread (the output's
// supervisor) asks the system to run that thread with SCHED_FIFO. Where the
// system refuses (an ordinary user without RLIMIT_RTPRIO, a container
// without CAP_SYS_NICE) the thread stays as it was, silently; SDL's own
// request through rtkit, made on its audio thread when the realtime hint is
// set, is the way in for such users where an rtkit daemon runs.
//
// BANKPLAY_REALTIME=0 leaves the thread's scheduling alone, for measuring
// what happens without it.
#pragma once

#include <pthread.h>

#include <atomic>

namespace bankplay::audio {

enum class RealtimeGrant : int {
    none,     // no thread to promote yet
    granted,  // the thread runs with a real-time policy
    refused,  // the system refused: the thread runs as it did
    off,      // BANKPLAY_REALTIME=0
};

class RealtimeThread {
public:
    RealtimeThread();

    // On the audio thread, at each callback: records the calling thread.
    // pthread_self reads the thread's own pointer, no system call.
    void note() noexcept {
        const pthread_t self = pthread_self();
        if (noted_.load(std::memory_order_relaxed) != self) noted_.store(self, std::memory_order_release);
    }

    // On the supervising thread: asks for real-time scheduling for a thread
    // noted since the last call, once per thread.
    void promote() noexcept;
    // The noted thread is gone (its device closed); a new one is promoted
    // afresh. Called by the thread that closed the device.
    void forget() noexcept;

    RealtimeGrant grant() const noexcept { return grant_.load(std::memory_order_relaxed); }
    // The priority given, 0 unless granted.
    int priority() const noexcept { return priority_.load(std::memory_order_relaxed); }

    // The priority asked for first: above ordinary threads and a client's
    // usual real-time threads, below a sound server's own.
    static constexpr int kPriority = 10;

private:
    std::atomic<pthread_t> noted_{};
    pthread_t promoted_{};
    bool enabled_ = true;
    std::atomic<RealtimeGrant> grant_{RealtimeGrant::none};
    std::atomic<int> priority_{0};
};

}  // namespace bankplay::audio
