// The device over an output double: the default output is opened, set
// inactive once nothing has sounded for about a second (checked from the
// program's idle hook), and active again by the next Play; the voices are
// heard at the output's own rate, whatever it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/audio/dsound.h"
#include "platform/linux/idle.h"
#include "tests/fakes/recording_output.h"
#include "tests/support/sound_buffers.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

// A 1 kHz sine, made with the native descriptor size and filled through a
// lock of the entire buffer.
LPDIRECTSOUNDBUFFER sineBuffer(LPDIRECTSOUND8 device) {
    std::string error;
    LPDIRECTSOUNDBUFFER b = bankplay_test::makeBuffer(device, bankplay_test::formatOf(WAVE_FORMAT_PCM, 1, 44100, 16),
                                                      bankplay_test::sine16(1000, 44100, 44100, 0.5), error,
                                                      {.descSize = sizeof(DSBUFFERDESC), .lockEntireBuffer = true});
    EXPECT_EQ(error, "");
    return b;
}

std::vector<float> render(std::size_t frames, std::uint32_t rate) {
    std::vector<float> out(2 * frames);
    EXPECT_TRUE(recording_output::render(out.data(), frames, rate));
    return out;
}

TEST(DeviceOutput, GoesInactiveAfterASilentSecondAndWakesForTheNextNote) {
    auto& out = recording_output::state();
    out = {};
    LPDIRECTSOUND8 device = nullptr;
    ASSERT_EQ(DirectSoundCreate8(nullptr, &device, nullptr), DS_OK);
    EXPECT_TRUE(out.open);
    EXPECT_TRUE(out.active);
    LPDIRECTSOUNDBUFFER voice = sineBuffer(device);
    ASSERT_EQ(voice->Play(0, 0, 0), DS_OK);
    render(4800, 48000);
    bankplay::platform::runIdleTask();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    bankplay::platform::runIdleTask();
    EXPECT_TRUE(out.active) << "a voice still sounds";

    voice->Stop();
    render(4800, 48000);  // the fade and the limiter's delay run out
    bankplay::platform::runIdleTask();
    EXPECT_TRUE(out.active) << "silent for less than a second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    bankplay::platform::runIdleTask();
    EXPECT_FALSE(out.active);

    // The next note wakes the output before Play returns, and sounds from
    // the first frame rendered after.
    ASSERT_EQ(voice->Play(0, 0, 0), DS_OK);
    EXPECT_TRUE(out.active);
    const auto left = bankplay_test::channel(render(4800, 48000), 0);
    EXPECT_GT(bankplay_test::peak(left), 0.45f);
    voice->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_FALSE(out.open);
}

TEST(DeviceOutput, VoicesFollowTheOutputsRateWhenItChanges) {
    recording_output::state() = {};
    LPDIRECTSOUND8 device = nullptr;
    ASSERT_EQ(DirectSoundCreate8(nullptr, &device, nullptr), DS_OK);
    LPDIRECTSOUNDBUFFER voice = sineBuffer(device);
    ASSERT_EQ(voice->Play(0, 0, 0), DS_OK);
    // An output reopened at another rate: the pitch stays 1 kHz.
    for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
        const auto left = bankplay_test::channel(render(rate / 8, rate), 0);
        const std::vector<float> steady(left.begin() + 512, left.end());
        EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(steady, rate), 1000.0), 0.0, 0.5) << rate;
    }
    voice->Release();
    device->Release();
}

TEST(DeviceOutput, ReleasingOneDeviceLeavesAnotherItsIdleWork) {
    // Each device runs its own idle task: a second device opened and
    // released leaves the first one's in place, so the first still goes
    // inactive after its silent second.
    auto& out = recording_output::state();
    out = {};
    LPDIRECTSOUND8 first = nullptr;
    LPDIRECTSOUND8 second = nullptr;
    ASSERT_EQ(DirectSoundCreate8(nullptr, &first, nullptr), DS_OK);
    ASSERT_EQ(DirectSoundCreate8(nullptr, &second, nullptr), DS_OK);
    EXPECT_EQ(second->Release(), 0u);
    ASSERT_EQ(out.activeOf.size(), 2u);
    bankplay::platform::runIdleTask();  // silent from the start
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    bankplay::platform::runIdleTask();
    EXPECT_FALSE(out.activeOf[0]) << "the first device's idle task no longer runs";
    EXPECT_EQ(first->Release(), 0u);
    // Gone with its device: nothing of it runs any more.
    bankplay::platform::runIdleTask();
}

TEST(DeviceOutput, NoOutputFailsWithNoDriver) {
    recording_output::state() = {};
    recording_output::state().failNextOpen = true;
    LPDIRECTSOUND8 device = reinterpret_cast<LPDIRECTSOUND8>(1);
    EXPECT_EQ(DirectSoundCreate8(nullptr, &device, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(device, nullptr);
    EXPECT_FALSE(recording_output::state().open);
}

}  // namespace
