// The mixer's fixed dimensions, in one place: every table the mixer holds is
// allocated once, at these sizes, when it is made.
#pragma once

#include <cstdint>

#include "bank/limits.h"

namespace bankplay::mixer {

// Voices the mixer plays at once: one per sound buffer or duplicate.
inline constexpr std::uint32_t kVoices = 4096;
// Fading tails of stopped, seeked or released voices at once; a sound that
// finds them all fading stops without one.
inline constexpr std::uint32_t kTails = kVoices;
// Commands the ring from the control thread to the audio thread holds. A
// power of two.
inline constexpr std::uint32_t kQueueCommands = 1u << 16;

// Stopping, seeking or releasing a sounding voice fades its sound out over
// this long, so nothing clicks.
inline constexpr std::uint32_t kFadeMilliseconds = 2;
// The fade in frames at an output rate, at least one.
constexpr std::uint32_t fadeFrames(std::uint32_t outputRate) {
    const std::uint32_t frames = outputRate / (1000 / kFadeMilliseconds);
    return frames > 0 ? frames : 1;
}
// The fade before the first render says the output's rate: that of 44100 Hz.
inline constexpr std::uint32_t kFadeFramesBeforeRate = fadeFrames(44100);

static_assert((kQueueCommands & (kQueueCommands - 1)) == 0, "the command ring's size is a power of two");
static_assert(1000 % kFadeMilliseconds == 0, "fadeFrames divides the rate exactly");
static_assert(kFadeFramesBeforeRate == 88);
// Every voice a full bank can make (each instrument's buffer and its
// duplicates) has a slot of its own.
static_assert(kMaxInstruments * kVoicesPerInstrument <= kVoices, "a full bank's voices fit the mixer");

}  // namespace bankplay::mixer
