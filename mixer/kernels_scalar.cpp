/*
 * Scalar mixing kernels that resample deinterleaved float channels and add each output frame,
 * scaled by a gain ramp, into interleaved stereo output. Positions and steps are 32.32 fixed
 * point: the high word indexes a source frame and the low word is the fraction. The copy, linear
 * and sinc variants share this layout, and the wide sinc takes its half width from wideHalfWidth.
 * A null right channel means mono, and its left signal goes to both outputs.
 */
#include <algorithm>
#include <cmath>

#include "mixer/kernels.h"
#include "mixer/sinc_table.h"

namespace bankplay::mixer {
namespace {

// Turns the low 32-bit fraction of a position into a float in [0, 1).
constexpr float kFracScale = 1.0f / 4294967296.0f;
// The widest kernel: beyond this step, high notes may alias rather than cost
// without bound.
constexpr std::uint32_t kMaxHalfWidth = 256;

// Adds rather than stores, so every voice mixed into the same block accumulates.
inline void add(const KernelJob& job, std::uint32_t i, float gain, float left, float right) noexcept {
    job.out[2 * i] += gain * left;
    job.out[2 * i + 1] += gain * right;
}

}  // namespace

void convertS16(const std::int16_t* samples, std::uint32_t frames, std::uint32_t channels, float* left,
                float* right) noexcept {
    // Maps -32768..32767 onto -1 up to just under 1.
    constexpr float kScale = 1.0f / 32768;
    // Mono input fills only left; right is left untouched.
    if (channels == 1) {
        for (std::uint32_t i = 0; i < frames; ++i) left[i] = static_cast<float>(samples[i]) * kScale;
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            left[i] = static_cast<float>(samples[2 * i]) * kScale;
            right[i] = static_cast<float>(samples[2 * i + 1]) * kScale;
        }
    }
}

std::uint32_t wideHalfWidth(std::uint64_t step) noexcept {
    // Rounds kHalf times step up in 32.32, so any fractional part widens the result by one frame.
    const std::uint64_t half = (static_cast<std::uint64_t>(SincTable::kHalf) * step + 0xFFFFFFFFull) >> 32;
    // The cap bounds the cost per output frame at high steps.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(half, kMaxHalfWidth));
}

void mixCopy(const KernelJob& job) noexcept {
    // Ignores step and fraction: output frame i reads source frame first + i.
    const std::uint64_t first = job.position >> 32;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        // From the frame's index, not a running sum: no chain from frame to frame.
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const float l = job.left[first + i];
        add(job, i, gain, l, job.right != nullptr ? job.right[first + i] : l);
    }
}

namespace {

template <bool Stereo>
void linearLoop(const KernelJob& job) noexcept {
    const float* const left = job.left;
    const float* const right = job.right;
    float* const out = job.out;
    const std::uint64_t step = job.step;
    const std::uint32_t frames = job.frames;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    std::uint64_t pos = job.position;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // From the frame's index, not a running sum: no chain from frame to frame.
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        // A low word of 0x80000000 gives f = 0.5, the midpoint of frames n and n+1.
        const float f = static_cast<float>(static_cast<std::uint32_t>(pos)) * kFracScale;
        // Reads frame n + 1, so the source must hold one frame past the last position reached.
        const float l = left[n] + f * (left[n + 1] - left[n]);
        const float r = Stereo ? right[n] + f * (right[n + 1] - right[n]) : l;
        out[2 * i] += gain * l;
        out[2 * i + 1] += gain * r;
        pos += step;
    }
}

}  // namespace

void mixLinear(const KernelJob& job) noexcept {
    // Choosing the template here keeps the mono test out of the per-frame loop.
    if (job.right != nullptr) linearLoop<true>(job);
    else linearLoop<false>(job);
}

void mixSincScalar(const KernelJob& job) noexcept {
    const int taps = job.taps;
    std::uint64_t pos = job.position;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        // From the frame's index, not a running sum: no chain from frame to frame.
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        // The fraction's high bits pick a table phase row, and its low bits give pf, which blends
        // that row with its deltas.
        const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
        const float pf = static_cast<float>(frac & SincTable::kPhaseMask) * SincTable::kPhaseFracScale;
        const float* row = job.rows + phase * taps;
        const float* delta = job.deltas + phase * taps;
        // The taps cover frames n-(taps/2-1) through n+taps/2, so that many frames must exist on
        // either side of n.
        const float* l = job.left + n - (taps / 2 - 1);
        float sumL = 0;
        float sumR = 0;
        if (job.right != nullptr) {
            const float* r = job.right + n - (taps / 2 - 1);
            for (int k = 0; k < taps; ++k) {
                const float c = row[k] + pf * delta[k];
                sumL += c * l[k];
                sumR += c * r[k];
            }
        } else {
            for (int k = 0; k < taps; ++k) sumL += (row[k] + pf * delta[k]) * l[k];
            sumR = sumL;
        }
        add(job, i, gain, sumL, sumR);
        pos += job.step;
    }
}

void mixSincWide(const KernelJob& job) noexcept {
    const SincTable& table = SincTable::get();
    const float* curve = table.curve();
    // A step above 1 makes du smaller, so more source frames fall inside the curve.
    const double stretch = 4294967296.0 / static_cast<double>(job.step);  // 1 / step
    const float du = static_cast<float>(SincTable::kPhases * stretch);
    // One past the curve's last index; the interpolation at 143 also reads at + 1.
    const float limit = static_cast<float>(SincTable::kTaps * SincTable::kPhases);
    const auto half = static_cast<std::int64_t>(job.halfWidth);
    std::uint64_t pos = job.position;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        // From the frame's index, not a running sum: no chain from frame to frame.
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const auto n = static_cast<std::int64_t>(pos >> 32);
        const double frac = static_cast<double>(static_cast<std::uint32_t>(pos)) / 4294967296.0;
        // The table index of the first tap, frame n-half+1, at distance
        // (1-half-frac)/step from the output position.
        float u = static_cast<float>((SincTable::kHalf + (static_cast<double>(1 - half) - frac) * stretch) *
                                     SincTable::kPhases);
        float sumL = 0;
        float sumR = 0;
        float weights = 0;
        for (std::int64_t j = n - half + 1; j <= n + half; ++j, u += du) {
            // Taps outside the curve add no weight.
            if (u < 0.0f || u >= limit) continue;
            const auto at = static_cast<int>(u);
            const float w = curve[at] + (u - static_cast<float>(at)) * (curve[at + 1] - curve[at]);
            weights += w;
            sumL += w * job.left[j];
            if (job.right != nullptr) sumR += w * job.right[j];
        }
        // Dividing by the summed weights keeps a constant signal at its level despite stretching
        // and skipped taps; with no weight the sums stay zero.
        if (weights != 0.0f) {
            sumL /= weights;
            sumR /= weights;
        }
        add(job, i, gain, sumL, job.right != nullptr ? sumR : sumL);
        pos += job.step;
    }
}

}  // namespace bankplay::mixer
