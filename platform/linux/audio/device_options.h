// What a device is made with: the resampler its voices go through.
#pragma once

#include <cstdint>

#include "mixer/mixer.h"

namespace bankplay::audio {

enum class ResamplerChoice : std::uint16_t {
    environment,  // BANKPLAY_RESAMPLER, as the player's device does
    sinc,         // the windowed sinc, with the best instructions the processor has
    linear,
    sincScalar,  // the windowed sinc through its plain C++ loop
    sincSse2,
    sincAvx2,
    linearScalar,  // straight lines through their plain C++ loop
};

inline constexpr ResamplerChoice kLastResamplerChoice = ResamplerChoice::linearScalar;

// The mixer's options for a choice. `environment` reads BANKPLAY_RESAMPLER:
// "linear" chooses straight lines, anything else (or nothing) the sinc.
mixer::MixerOptions mixerOptionsFor(ResamplerChoice choice);

}  // namespace bankplay::audio
