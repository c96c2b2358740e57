// The inner loops of the resamplers. Each mixes `frames` output frames of one
// voice into an interleaved stereo accumulator, reading the voice's samples
// from float scratch rows (one per channel) that hold every input frame the
// kernel reaches. Positions are input frames in 32.32 fixed point, relative
// to the first frame of the rows.
#pragma once

#include <cstdint>

namespace bankplay::mixer {

struct KernelJob {
    const float* left = nullptr;
    const float* right = nullptr;  // null for a mono voice: left goes to both sides
    std::uint64_t position = 0;
    std::uint64_t step = 0;
    float* out = nullptr;
    std::uint32_t frames = 0;
    float gain = 1.0f;            // at the first frame
    float gainStep = 0.0f;        // added each frame
    std::uint32_t halfWidth = 0;  // mixSincWide only: input frames reached on each side
    // The polyphase sinc: `taps` weights (a multiple of 8) per phase.
    const float* rows = nullptr;
    const float* deltas = nullptr;
    int taps = 16;
};

using Kernel = void (*)(const KernelJob&) noexcept;

// Step exactly one input frame per output frame, at a whole frame: the input
// as it is.
void mixCopy(const KernelJob& job) noexcept;
// Straight-line interpolation between neighbouring frames.
void mixLinear(const KernelJob& job) noexcept;
// The polyphase windowed sinc from the job's table: reads frames
// n-taps/2+1 .. n+taps/2.
void mixSincScalar(const KernelJob& job) noexcept;
// The windowed sinc stretched by any step above 1, beyond the widest table,
// evaluated tap by tap: reads frames n-halfWidth+1 .. n+halfWidth.
void mixSincWide(const KernelJob& job) noexcept;

// The same as mixSincScalar, vectorised across the taps. Null where the
// build or the processor lacks the instructions.
Kernel sincSse2() noexcept;
Kernel sincAvx2() noexcept;
// Sixteen taps as one AVX-512 vector (AVX-512F), the wider levels through
// sincAvx2.
Kernel sincAvx512() noexcept;
// mixLinear across eight output frames at a time, up to rounding of the
// fraction to 24 bits. At steps up to 1 it may read up to kReadSlack frames
// past the last frame it uses, whose values do not matter.
Kernel linearAvx2() noexcept;
// The same sixteen output frames at a time with AVX-512F, the same values.
Kernel linearAvx512() noexcept;
constexpr std::uint32_t kReadSlack = 16;
// The sinc and straight lines with NEON (Advanced SIMD), which every aarch64
// processor has. Null on other processors.
Kernel sincNeon() noexcept;
Kernel linearNeon() noexcept;

// Converts `frames` frames of 16-bit samples (mono, or stereo interleaved)
// to floats in -1..1, one row per channel (right unused for mono).
using S16Converter = void (*)(const std::int16_t* samples, std::uint32_t frames, std::uint32_t channels, float* left,
                              float* right) noexcept;
void convertS16(const std::int16_t* samples, std::uint32_t frames, std::uint32_t channels, float* left,
                float* right) noexcept;
// The same with AVX2; null where the build or the processor lacks it.
S16Converter convertS16Avx2() noexcept;
// The same with NEON, exactly; null on processors other than aarch64.
S16Converter convertS16Neon() noexcept;

// Input frames each side of the output position that mixSincWide reaches
// at this step (32.32).
std::uint32_t wideHalfWidth(std::uint64_t step) noexcept;

}  // namespace bankplay::mixer
