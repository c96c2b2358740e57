// Real-time scheduling for the audio thread: the thread that noted itself is
// the one promoted, once; what the system granted is what the thread has;
// a forgotten thread's successor is promoted afresh; and BANKPLAY_REALTIME=0
// leaves it alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "platform/linux/audio/realtime.h"

namespace {

using bankplay::audio::RealtimeGrant;
using bankplay::audio::RealtimeThread;

// A thread that notes itself, then sleeps until it is let go, so that its
// scheduling can be read while it lives.
class AudioThread {
public:
    explicit AudioThread(RealtimeThread& realtime)
        : thread_([this, &realtime] {
              realtime.note();
              noted_.store(true);
              done_.acquire();  // blocked, not spinning, once it may be real-time
          }) {
        while (!noted_.load()) std::this_thread::yield();
    }
    ~AudioThread() {
        done_.release();
        thread_.join();
    }
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    int policy() {
        int policy = -1;
        sched_param param{};
        EXPECT_EQ(pthread_getschedparam(thread_.native_handle(), &policy, &param), 0);
        return policy;
    }

private:
    std::atomic<bool> noted_{false};
    std::binary_semaphore done_{0};
    std::thread thread_;
};

TEST(Realtime, TheNotedThreadGetsWhatTheSystemGrantsAndASuccessorIsPromotedAfresh) {
    unsetenv("BANKPLAY_REALTIME");
    RealtimeThread realtime;
    realtime.promote();
    EXPECT_EQ(realtime.grant(), RealtimeGrant::none);  // nothing noted yet
    for (int round = 0; round < 2; ++round) {
        AudioThread audio(realtime);
        realtime.promote();
        const RealtimeGrant grant = realtime.grant();
        ASSERT_TRUE(grant == RealtimeGrant::granted || grant == RealtimeGrant::refused);
        if (grant == RealtimeGrant::granted) {
            EXPECT_EQ(audio.policy(), SCHED_FIFO);
            EXPECT_GT(realtime.priority(), 0);
        } else {
            EXPECT_EQ(audio.policy(), SCHED_OTHER);
            EXPECT_EQ(realtime.priority(), 0);
        }
        realtime.promote();  // the same thread: nothing more is asked
        EXPECT_EQ(realtime.grant(), grant);
        realtime.forget();  // as when the device closes, before its thread is gone
        EXPECT_EQ(realtime.grant(), RealtimeGrant::none);
    }
}

TEST(Realtime, OffLeavesTheThreadAlone) {
    setenv("BANKPLAY_REALTIME", "0", 1);
    RealtimeThread realtime;
    unsetenv("BANKPLAY_REALTIME");
    AudioThread audio(realtime);
    realtime.promote();
    EXPECT_EQ(realtime.grant(), RealtimeGrant::off);
    EXPECT_EQ(audio.policy(), SCHED_OTHER);
}

}  // namespace
