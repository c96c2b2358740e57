// Sleep and the audio layer's idle tasks (platform/linux/idle.h): the one
// link between the console and the audio layer. The console is not started
// here, so Sleep leaves the terminal and standard input alone.
#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/linux/idle.h"

namespace {

void countRun(void* runs) { ++*static_cast<int*>(runs); }

TEST(SleepIdleTask, EachSleepRunsTheTaskOnceAndNoneOnceRemoved) {
    int runs = 0;
    bankplay::platform::IdleTask task(countRun, &runs);
    task.add();
    Sleep(0);
    EXPECT_EQ(runs, 1);
    Sleep(1);
    Sleep(0);
    EXPECT_EQ(runs, 3);

    task.remove();
    Sleep(0);
    EXPECT_EQ(runs, 3);
}

TEST(SleepIdleTask, EachOwnerRemovesOnlyItsOwnTask) {
    int first = 0;
    int second = 0;
    bankplay::platform::IdleTask a(countRun, &first);
    a.add();
    {
        bankplay::platform::IdleTask b(countRun, &second);
        b.add();
        b.add();  // once
        Sleep(0);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
    }  // b goes, and takes only its own registration with it
    Sleep(0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    a.remove();
}

}  // namespace
