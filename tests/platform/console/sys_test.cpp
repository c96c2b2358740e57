// The pause of Sleep over a scripted clock: a signal that interrupts it
// resumes the wait to the same absolute deadline, so handled signals do not
// stretch the 16 ms loop, and a signal that ends the run ends the wait.
#include "platform/linux/console/sys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace bankplay::console {
namespace {

using namespace std::chrono_literals;

struct ScriptedClock {
    long long nowNs = 5'999'000'000;  // the deadline's nanoseconds carry into the next second
    int interruptions = 0;            // sleeps to report as interrupted, first
    std::vector<timespec> deadlines;
    std::vector<int> flags;
};

ScriptedClock* gClock = nullptr;

int scriptedGettime(clockid_t clock, timespec* now) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    now->tv_sec = static_cast<time_t>(gClock->nowNs / 1'000'000'000);
    now->tv_nsec = static_cast<long>(gClock->nowNs % 1'000'000'000);
    return 0;
}

int scriptedNanosleep(clockid_t clock, int flags, const timespec* until, timespec*) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    gClock->deadlines.push_back(*until);
    gClock->flags.push_back(flags);
    gClock->nowNs += 3'000'000;  // a signal 3 ms into each wait
    if (gClock->interruptions > 0) {
        --gClock->interruptions;
        return EINTR;
    }
    return 0;
}

constexpr SysCalls kScriptedCalls{
    .read = nullptr,
    .write = nullptr,
    .poll = nullptr,
    .tcsetattr = nullptr,
    .tcgetattr = nullptr,
    .ttynameR = nullptr,
    .open = nullptr,
    .close = nullptr,
    .fstat = nullptr,
    .fcntl = nullptr,
    .dup2 = nullptr,
    .clockGettime = scriptedGettime,
    .clockNanosleep = scriptedNanosleep,
};

TEST(SysSleep, AnInterruptedPauseResumesToTheSameDeadlineUnlessTheSignalEndsIt) {
    for (const bool signalEndsIt : {false, true}) {
        SCOPED_TRACE(signalEndsIt ? "ends it" : "resumes");
        ScriptedClock clock;
        clock.interruptions = 2;
        gClock = &clock;
        const Sys sys{kScriptedCalls};
        EXPECT_EQ(sys.now(), 5999ms);
        sys.sleepUntil(sys.clock() + 16ms, [&] { return signalEndsIt; });
        ASSERT_EQ(clock.deadlines.size(), signalEndsIt ? 1u : 3u);
        for (std::size_t i = 0; i < clock.deadlines.size(); ++i) {
            EXPECT_EQ(clock.flags[i], TIMER_ABSTIME);
            EXPECT_EQ(clock.deadlines[i].tv_sec, 6);
            EXPECT_EQ(clock.deadlines[i].tv_nsec, 15'000'000);
        }
        gClock = nullptr;
    }
}

}  // namespace
}  // namespace bankplay::console
