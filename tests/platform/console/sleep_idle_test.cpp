// Sleep and the audio layer's idle task (platform/linux/idle.h): the one link
// between the console and the audio layer. The console is not started here,
// so Sleep leaves the terminal and standard input alone.
#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/linux/idle.h"

namespace {

int gRuns = 0;
void countRun() { ++gRuns; }

TEST(SleepIdleTask, EachSleepRunsTheTaskOnceAndNoneOnceCleared) {
    gRuns = 0;
    bankplay::platform::setIdleTask(countRun);
    Sleep(0);
    EXPECT_EQ(gRuns, 1);
    Sleep(1);
    Sleep(0);
    EXPECT_EQ(gRuns, 3);

    bankplay::platform::setIdleTask(nullptr);
    Sleep(0);
    EXPECT_EQ(gRuns, 3);
}

}  // namespace
