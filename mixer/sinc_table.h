// The band-limiting kernels of the default resampler: Kaiser-windowed sincs,
// tabulated at kPhases phases per input frame. Values between two phases are
// interpolated linearly, which keeps the tables small and their error far
// below the kernels' own stop band: 128 phases leave the images of a 10 kHz
// tone where 512 did (108 dB down; 64 phases give 98 dB), and the sixteen-tap
// level's rows and deltas take 16 KiB, which stay in the first-level cache
// beside the samples being mixed.
//
// Level 0 serves steps up to 1: sixteen taps, cut off just below the input's
// Nyquist frequency. For higher steps the kernel must cut off below the
// output's Nyquist frequency instead, so level k is stretched by 2^(k/4) with
// as many more taps; a voice uses the first level at least as wide as its
// step.
#pragma once

#include <cstdint>
#include <memory>

namespace bankplay::mixer {

struct SincLevel {
    int taps = 0;                   // a multiple of 8
    const float* rows = nullptr;    // (kPhases + 1) rows of `taps` weights
    const float* deltas = nullptr;  // kPhases rows: row p+1 minus row p
};

class SincTable {
public:
    static constexpr int kTaps = 16;
    static constexpr int kHalf = kTaps / 2;
    static constexpr int kPhaseBits = 7;
    static constexpr int kPhases = 1 << kPhaseBits;
    // How the kernels read a position's fraction (its low 32 bits): the top
    // kPhaseBits pick the phase, the bits below kPhaseShift (kPhaseMask) are
    // the way to the next phase, scaled to 0..1 by kPhaseFracScale.
    static constexpr int kPhaseShift = 32 - kPhaseBits;
    static constexpr std::uint32_t kPhaseMask = (1u << kPhaseShift) - 1;
    static constexpr float kPhaseFracScale = 1.0f / static_cast<float>(1u << kPhaseShift);
    static constexpr int kLevels = 13;  // stretches up to 8

    // Built once, before any audio thread uses it.
    static const SincTable& get();

    const SincLevel& level(int k) const { return levels_[k]; }
    // The level for a step (32.32), or -1 when the step is wider than the
    // widest level.
    static int levelFor(std::uint64_t step) noexcept;

    // For a fraction phase/kPhases of a frame past input frame n, the weights
    // of input frames n-7 .. n+8 at level 0, normalised to sum to 1.
    const float* row(int phase) const { return levels_[0].rows + phase * kTaps; }
    const float* delta(int phase) const { return levels_[0].deltas + phase * kTaps; }

    // The continuous level-0 kernel at x frames from its centre, |x| < kHalf,
    // through the table at index (x + kHalf) * kPhases.
    const float* curve() const { return curve_.get(); }
    static constexpr int kCurveSize = kTaps * kPhases + 2;

private:
    SincTable();
    SincLevel levels_[kLevels];
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<float[]> curve_;
};

}  // namespace bankplay::mixer
