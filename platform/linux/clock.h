// The one clock of the Linux platform layer: CLOCK_MONOTONIC, which the wall
// clock's changes do not move. A std::chrono clock, so durations and time
// points carry their unit; the reader can be a test's stand-in for
// clock_gettime.
#pragma once

#include <time.h>

#include <chrono>

namespace bankplay::platform {

using ClockReader = int (*)(clockid_t clock, timespec* now);

struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    // Async-signal-safe with the system's reader.
    static time_point now(ClockReader read = ::clock_gettime) noexcept {
        timespec ts{};
        read(CLOCK_MONOTONIC, &ts);
        return time_point{std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
    }

    // The same instant as a timespec, for an absolute wait on CLOCK_MONOTONIC
    // (clock_nanosleep with TIMER_ABSTIME).
    static timespec toTimespec(time_point t) noexcept {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
        return {static_cast<time_t>(seconds.count()), static_cast<long>((t.time_since_epoch() - seconds).count())};
    }
};

}  // namespace bankplay::platform
