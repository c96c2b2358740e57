/*
 * Carries out the scheduling request for the rendering thread. The constructor reads
 * BANKPLAY_REALTIME once. promote turns the thread that note published into a SCHED_FIFO request,
 * at most once per thread. forget clears that state, so the next device's thread is asked for
 * afresh.
 */
#include "platform/linux/audio/realtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bankplay::audio {

RealtimeThread::RealtimeThread() {
    const char* setting = std::getenv("BANKPLAY_REALTIME");
    // Only the value "0" disables this; leaving it unset or setting anything else enables it.
    enabled_ = setting == nullptr || std::strcmp(setting, "0") != 0;
    if (!enabled_) grant_.store(RealtimeGrant::off, std::memory_order_relaxed);
}

void RealtimeThread::promote() noexcept {
    const pthread_t thread = noted_.load(std::memory_order_acquire);
    // promoted_ is set before the request is made, so a refused thread is not asked again.
    if (!enabled_ || thread == pthread_t{} || thread == promoted_) return;
    promoted_ = thread;
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(thread, &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) {
        // Already real-time: SDL's request through rtkit was granted.
        priority_.store(param.sched_priority, std::memory_order_relaxed);
        grant_.store(RealtimeGrant::granted, std::memory_order_relaxed);
        return;
    }
    int priority = std::min(kPriority, sched_get_priority_max(SCHED_FIFO));
    param.sched_priority = priority;
    int failed = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (failed != 0) {
        // A user allowed a lower real-time priority (RLIMIT_RTPRIO) gets that.
        rlimit limit{};
        // For example, with RLIMIT_RTPRIO at 5 and kPriority at 10, the retry asks for 5; a limit
        // of 0, or of 10 or more, gets no retry.
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(priority)) {
            priority = static_cast<int>(limit.rlim_cur);
            param.sched_priority = priority;
            failed = pthread_setschedparam(thread, SCHED_FIFO, &param);
        }
    }
    priority_.store(failed == 0 ? priority : 0, std::memory_order_relaxed);
    grant_.store(failed == 0 ? RealtimeGrant::granted : RealtimeGrant::refused, std::memory_order_relaxed);
}

void RealtimeThread::forget() noexcept {
    noted_.store(pthread_t{}, std::memory_order_relaxed);
    promoted_ = pthread_t{};
    // When disabled, the grant stays off.
    if (enabled_) grant_.store(RealtimeGrant::none, std::memory_order_relaxed);
    priority_.store(0, std::memory_order_relaxed);
}

}  // namespace bankplay::audio
