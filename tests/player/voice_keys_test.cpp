// The voice keys through the player's loop, over the recording audio double.
#include "player/voice_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_audio.h"
#include "tests/fakes/fake_console.h"
#include "tests/player/player_run.h"

using namespace bankplay;
using namespace bankplay_test;

namespace {

// The table pins the result on both sides of the formula's range: 60 gives 400 * 2^5 = 12800, 72
// gives 25600 and 0 gives 400, while -100 still gives 1, -200 gives 0, and both 653 and INT32_MIN
// give 0.
TEST(PitchToFrequency, FollowsFourHundredHertzTimesTwoToTheSemitonesOverTwelve) {
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {64, 16126},        {68, 20318}, {71, 24163}, {75, 30443},    {60, 12800}, {72, 25600},
        {76, 32253},        {0, 400},    {-1, 377},   {-100, 1},      {-200, 0},   {281, 184012015},
        {652, 3020692480u}, {653, 0},    {5000, 0},   {INT32_MIN, 0},
    };
    // The semitone value goes into the failure message, so a wrong row names itself.
    for (auto [semitones, rate] : cases) EXPECT_EQ(pitchToFrequency(semitones), rate) << semitones;
}

// The frequencies are those the table gives for pitches 64, 68, 71 and 75, so A, S, D and F sit 0,
// 4, 7 and 11 semitones above the current pitch. Each fire is logged as Stop, rewind to 0,
// SetFrequency and then Play.
TEST(VoiceKeys, FireTheFirstFourVoicesAtTheChordOffsets) {
    // Instrument 1 holds voices 8 to 15.
    play({writeBank(3)}, {{{VK_RIGHT}, {}}, {{'A', 'S', 'D', 'F'}, {}}});
    EXPECT_EQ(voiceCalls(),
              (std::vector<std::string>{"Stop 8", "SetCurrentPosition 8 0", "SetFrequency 8 16126", "Play 8 0 0 0",
                                        "Stop 9", "SetCurrentPosition 9 0", "SetFrequency 9 20318", "Play 9 0 0 0",
                                        "Stop 10", "SetCurrentPosition 10 0", "SetFrequency 10 24163", "Play 10 0 0 0",
                                        "Stop 11", "SetCurrentPosition 11 0", "SetFrequency 11 30443",
                                        "Play 11 0 0 0"}));
}

TEST(VoiceKeys, StopsComeBeforeFiresAndPitchAppliesAtTheNextFire) {
    // Q and R stop voices 0 and 3 without playing them, and both stops are logged before A fires
    // voice 0 in the same frame, even though A is listed first. Up then moves the pitch to 65, but
    // the voice keeps 16126 until A is pressed again and fires at 17085.
    play({writeBank(1)}, {{{'A', 'Q', 'R'}, {}}, {{VK_UP}, {}}, {{'A'}, {}}});
    EXPECT_EQ(voiceCalls(),
              (std::vector<std::string>{"Stop 0", "SetCurrentPosition 0 0", "Stop 3", "SetCurrentPosition 3 0",
                                        "Stop 0", "SetCurrentPosition 0 0", "SetFrequency 0 16126", "Play 0 0 0 0",
                                        "Stop 0", "SetCurrentPosition 0 0", "SetFrequency 0 17085", "Play 0 0 0 0"}));
}

TEST(VoiceKeys, EmptySlotsAreSkipped) {
    fake_audio::Config noDuplicates;
    // Only voice 0 has a buffer, so S (voice 1, as in the chord test) and W log nothing, and A
    // alone fires.
    noDuplicates.emptyDuplicates = true;  // a device that hands out no duplicate
    play({writeBank(1)}, {{{'W', 'S', 'A'}, {}}}, noDuplicates);
    EXPECT_EQ(voiceCalls(),
              (std::vector<std::string>{"Stop 0", "SetCurrentPosition 0 0", "SetFrequency 0 16126", "Play 0 0 0 0"}));
}

}  // namespace
