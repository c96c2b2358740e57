// The kernels with Advanced SIMD (NEON), which every aarch64 processor has,
// so they are chosen whenever the build targets aarch64: the windowed sinc
// vectorised across its taps at every level, straight lines four output
// frames at a time, and the conversion of 16-bit samples. Each computes what
// its scalar twin does, up to the order of additions and fused
// multiply-adds; the conversion is exact.
#include <cstddef>

#include "mixer/kernels.h"
#include "mixer/sinc_table.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace bankplay::mixer {

#if defined(__aarch64__)
namespace {

constexpr float kFracScale = 1.0f / 4294967296.0f;

// The taps of one output frame, not yet summed across the vector: two
// accumulators, so that two chains of multiply-adds run side by side (the
// taps are a multiple of eight).
template <int Taps, bool Stereo>
inline void tapsNeon(const float* row, const float* delta, float32x4_t pf, const float* l, const float* r, int taps,
                     float32x4_t& accL, float32x4_t& accR) noexcept {
    float32x4_t l0 = vdupq_n_f32(0.0f);
    float32x4_t l1 = vdupq_n_f32(0.0f);
    float32x4_t r0 = vdupq_n_f32(0.0f);
    float32x4_t r1 = vdupq_n_f32(0.0f);
    const int n = Taps > 0 ? Taps : taps;
    for (int k = 0; k < n; k += 8) {
        const float32x4_t c0 = vfmaq_f32(vld1q_f32(row + k), pf, vld1q_f32(delta + k));
        const float32x4_t c1 = vfmaq_f32(vld1q_f32(row + k + 4), pf, vld1q_f32(delta + k + 4));
        l0 = vfmaq_f32(l0, c0, vld1q_f32(l + k));
        l1 = vfmaq_f32(l1, c1, vld1q_f32(l + k + 4));
        if constexpr (Stereo) {
            r0 = vfmaq_f32(r0, c0, vld1q_f32(r + k));
            r1 = vfmaq_f32(r1, c1, vld1q_f32(r + k + 4));
        }
    }
    accL = vaddq_f32(l0, l1);
    accR = vaddq_f32(r0, r1);
}

// Four vectors to the vector of their four sums.
inline float32x4_t sum4x4(const float32x4_t* a) noexcept {
    return vpaddq_f32(vpaddq_f32(a[0], a[1]), vpaddq_f32(a[2], a[3]));
}

// The gains of output frames i .. i+3.
inline float32x4_t gains4(float gain0, float gainStep, std::uint32_t i) noexcept {
    static constexpr float kRamp[4] = {0, 1, 2, 3};
    return vfmaq_f32(vdupq_n_f32(gain0), vdupq_n_f32(gainStep),
                     vaddq_f32(vdupq_n_f32(static_cast<float>(i)), vld1q_f32(kRamp)));
}

// Adds four frames of left and right into the interleaved accumulator.
inline void addStereo4(float* o, float32x4_t l, float32x4_t r) noexcept {
    float32x4x2_t mix = vld2q_f32(o);
    mix.val[0] = vaddq_f32(mix.val[0], l);
    mix.val[1] = vaddq_f32(mix.val[1], r);
    vst2q_f32(o, mix);
}

template <int Taps, bool Stereo>
void sincNeonLoop(const KernelJob& job) noexcept {
    const int taps = Taps > 0 ? Taps : job.taps;
    const float* const rows = job.rows;
    const float* const deltas = job.deltas;
    const float* const left = job.left - (taps / 2 - 1);
    const float* const right = Stereo ? job.right - (taps / 2 - 1) : nullptr;
    const std::uint64_t step = job.step;
    const std::uint32_t frames = job.frames;
    float* const out = job.out;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    std::uint64_t pos = job.position;
    std::uint32_t i = 0;
    // Four output frames at a time: their sums come out of one reduction,
    // and go into the mix as whole vectors.
    for (; i + 4 <= frames; i += 4) {
        float32x4_t accL[4];
        float32x4_t accR[4];
        for (int j = 0; j < 4; ++j) {
            const std::uint64_t n = pos >> 32;
            const auto frac = static_cast<std::uint32_t>(pos);
            const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
            const float32x4_t pf = vdupq_n_f32(static_cast<float>(frac & SincTable::kPhaseMask) *
                                               SincTable::kPhaseFracScale);
            tapsNeon<Taps, Stereo>(rows + phase * taps, deltas + phase * taps, pf, left + n,
                                   Stereo ? right + n : nullptr, taps, accL[j], accR[j]);
            pos += step;
        }
        const float32x4_t gain = gains4(gain0, gainStep, i);
        const float32x4_t sumL = vmulq_f32(gain, sum4x4(accL));
        const float32x4_t sumR = Stereo ? vmulq_f32(gain, sum4x4(accR)) : sumL;
        addStereo4(out + 2 * i, sumL, sumR);
    }
    for (; i < frames; ++i) {
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
        const float32x4_t pf = vdupq_n_f32(static_cast<float>(frac & SincTable::kPhaseMask) *
                                           SincTable::kPhaseFracScale);
        float32x4_t accL;
        float32x4_t accR;
        tapsNeon<Taps, Stereo>(rows + phase * taps, deltas + phase * taps, pf, left + n, Stereo ? right + n : nullptr,
                               taps, accL, accR);
        const float sumL = vaddvq_f32(accL);
        out[2 * i] += gain * sumL;
        out[2 * i + 1] += gain * (Stereo ? vaddvq_f32(accR) : sumL);
        pos += step;
    }
}

void sincNeonImpl(const KernelJob& job) noexcept {
    const bool stereo = job.right != nullptr;
    // The levels up to a step of about 1.7, which most notes use, with their
    // tap loops unrolled; the wider ones take the taps from the job.
    if (job.taps == 16) {
        if (stereo) sincNeonLoop<16, true>(job);
        else sincNeonLoop<16, false>(job);
    } else if (job.taps == 24) {
        if (stereo) sincNeonLoop<24, true>(job);
        else sincNeonLoop<24, false>(job);
    } else if (job.taps == 32) {
        if (stereo) sincNeonLoop<32, true>(job);
        else sincNeonLoop<32, false>(job);
    } else {
        if (stereo) sincNeonLoop<0, true>(job);
        else sincNeonLoop<0, false>(job);
    }
}

// The neighbouring frames n and n+1 of four positions: each pair is one
// 64-bit load, and the four pairs are split into the frames and their
// successors.
inline void neighbours4(const float* row, const std::uint64_t* n, float32x4_t& at, float32x4_t& next) noexcept {
    const float32x4_t p01 = vcombine_f32(vld1_f32(row + n[0]), vld1_f32(row + n[1]));
    const float32x4_t p23 = vcombine_f32(vld1_f32(row + n[2]), vld1_f32(row + n[3]));
    at = vuzp1q_f32(p01, p23);
    next = vuzp2q_f32(p01, p23);
}

// Straight-line interpolation, four output frames at a time. The fractions
// are the low halves of the positions, converted together exactly as the
// scalar kernel converts each.
template <bool Stereo>
void linearNeonLoop(const KernelJob& job) noexcept {
    const float* const left = job.left;
    const float* const right = job.right;
    const std::uint64_t step = job.step;
    const std::uint32_t frames = job.frames;
    float* const out = job.out;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    std::uint64_t pos = job.position;
    std::uint32_t i = 0;
    const auto lowStep = static_cast<std::uint32_t>(step);
    const std::uint32_t stepRamp[4] = {0, lowStep, 2 * lowStep, 3 * lowStep};
    const uint32x4_t ramp = vld1q_u32(stepRamp);
    const float32x4_t fracScale = vdupq_n_f32(kFracScale);
    for (; i + 4 <= frames; i += 4) {
        const std::uint64_t n[4] = {pos >> 32, (pos + step) >> 32, (pos + 2 * step) >> 32, (pos + 3 * step) >> 32};
        const uint32x4_t low = vaddq_u32(vdupq_n_u32(static_cast<std::uint32_t>(pos)), ramp);
        const float32x4_t f = vmulq_f32(vcvtq_f32_u32(low), fracScale);
        float32x4_t l0, l1;
        neighbours4(left, n, l0, l1);
        const float32x4_t gain = gains4(gain0, gainStep, i);
        const float32x4_t l = vmulq_f32(gain, vfmaq_f32(l0, f, vsubq_f32(l1, l0)));
        float32x4_t r = l;
        if constexpr (Stereo) {
            float32x4_t r0, r1;
            neighbours4(right, n, r0, r1);
            r = vmulq_f32(gain, vfmaq_f32(r0, f, vsubq_f32(r1, r0)));
        }
        addStereo4(out + 2 * i, l, r);
        pos += 4 * step;
    }
    for (; i < frames; ++i) {
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const float f = static_cast<float>(static_cast<std::uint32_t>(pos)) * kFracScale;
        const float l = left[n] + f * (left[n + 1] - left[n]);
        const float r = Stereo ? right[n] + f * (right[n + 1] - right[n]) : l;
        out[2 * i] += gain * l;
        out[2 * i + 1] += gain * r;
        pos += step;
    }
}

void linearNeonImpl(const KernelJob& job) noexcept {
    if (job.right != nullptr) linearNeonLoop<true>(job);
    else linearNeonLoop<false>(job);
}

// 16-bit samples to floats, eight frames at a time; stereo frames are split
// into their channels by the load itself. Every 16-bit value and its scaling
// by 2^-15 are exact in a float, so this equals the scalar conversion.
void convertS16NeonImpl(const std::int16_t* samples, std::uint32_t frames, std::uint32_t channels, float* left,
                        float* right) noexcept {
    const float32x4_t scale = vdupq_n_f32(1.0f / 32768);
    auto store8 = [scale](float* to, int16x8_t v) noexcept {
        vst1q_f32(to, vmulq_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(v))), scale));
        vst1q_f32(to + 4, vmulq_f32(vcvtq_f32_s32(vmovl_high_s16(v)), scale));
    };
    std::uint32_t i = 0;
    if (channels == 1) {
        for (; i + 8 <= frames; i += 8) store8(left + i, vld1q_s16(samples + i));
    } else {
        for (; i + 8 <= frames; i += 8) {
            const int16x8x2_t lr = vld2q_s16(samples + 2 * i);
            store8(left + i, lr.val[0]);
            store8(right + i, lr.val[1]);
        }
    }
    if (i < frames) convertS16(samples + channels * i, frames - i, channels, left + i, right + i);
}

}  // namespace

Kernel sincNeon() noexcept { return &sincNeonImpl; }
Kernel linearNeon() noexcept { return &linearNeonImpl; }
S16Converter convertS16Neon() noexcept { return &convertS16NeonImpl; }

#else

Kernel sincNeon() noexcept { return nullptr; }
Kernel linearNeon() noexcept { return nullptr; }
S16Converter convertS16Neon() noexcept { return nullptr; }

#endif

}  // namespace bankplay::mixer
