// One voice as the audio thread sees it: the sample memory it reads, its
// position in 32.32 fixed point input frames, its rate, and whether it plays.
// mixVoice resamples it into the mix.
#pragma once

#include <cstdint>

#include "mixer/kernels.h"
#include "mixer/sample_memory.h"

namespace bankplay::mixer {

enum class Interpolation : std::uint8_t { sinc, linear };

struct VoiceState {
    SampleMemory* memory = nullptr;
    std::uint64_t position = 0;  // input frames, 32 fractional bits
    std::uint64_t step = 0;      // input frames per output frame, 32 fractional bits
    std::uint32_t rate = 0;      // Hz
    bool playing = false;
    bool looping = false;
};

// Input frames per output frame, 32 fractional bits.
constexpr std::uint64_t stepFor(std::uint32_t rate, std::uint32_t outputRate) {
    return outputRate == 0 ? 0 : (static_cast<std::uint64_t>(rate) << 32) / outputRate;
}

// Room for the input frames one pass of a kernel reads; a longer stretch is
// mixed in several passes.
struct Scratch {
    static constexpr std::uint32_t kFrames = 8192;
    // The frames a kernel may read past those it uses.
    alignas(64) float left[kFrames + kReadSlack] = {};
    alignas(64) float right[kFrames + kReadSlack] = {};
};

struct Resampler {
    Interpolation interpolation = Interpolation::sinc;
    Kernel sinc = &mixSincScalar;
    Kernel linear = &mixLinear;
    S16Converter s16 = &convertS16;
};

// Mixes up to `frames` frames of a playing voice into out (interleaved
// stereo), each scaled by a gain starting at `gain` and moving by gainStep a
// frame. Returns the frames mixed: fewer than asked when a voice that plays
// once reaches its end, where it stops and its position returns to the start.
std::uint32_t mixVoice(VoiceState& voice, const Resampler& resampler, Scratch& scratch, float* out,
                       std::uint32_t frames, float gain, float gainStep) noexcept;

// Asks the processor for the sample memory the next `frames` output frames of
// a playing voice read, so that it arrives while other work is done.
void prefetchVoice(const VoiceState& voice, std::uint32_t frames) noexcept;

}  // namespace bankplay::mixer
