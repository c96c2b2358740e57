// The one clock of the tests and benchmarks: CLOCK_MONOTONIC, which is also
// the clock the paced card stamps its recordings with, so that a moment taken
// here can be compared with a moment in a recording. Header-only, so that the
// card's plugin uses it too.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace bankplay_test {

inline std::int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline double monotonicSeconds() { return static_cast<double>(monotonicNs()) * 1e-9; }

// A moment some time from now, for loops that wait for something.
class Deadline {
public:
    explicit Deadline(std::chrono::nanoseconds fromNow) : endNs_(monotonicNs() + fromNow.count()) {}
    bool passed() const { return monotonicNs() >= endNs_; }
    // What is left of the time, never negative.
    std::chrono::milliseconds left() const {
        const std::int64_t ns = endNs_ - monotonicNs();
        return std::chrono::milliseconds(ns > 0 ? ns / 1'000'000 : 0);
    }

private:
    std::int64_t endNs_;
};

// Checks the condition every `step` until it holds (true) or the timeout
// passes (false). The timeout is only a bound for a fault: a passing test
// never reaches it, however busy the machine.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::nanoseconds timeout,
                      std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
    const Deadline deadline(timeout);
    for (;;) {
        if (condition()) return true;
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace bankplay_test
