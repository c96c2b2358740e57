// The kernels with AVX2 and FMA, chosen at run time where the processor has
// them: the windowed sinc vectorised across its taps, straight lines eight
// output frames at a time, and the conversion of 16-bit samples. Each
// computes what its scalar twin does, up to the order of additions. The
// instructions are chosen per function (target attributes), not per file,
// so that no inline function shared with other files is built with
// instructions the processor may lack.
#include <cstddef>

#include "mixer/kernels.h"
#include "mixer/sinc_table.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bankplay::mixer {

#if defined(__x86_64__) || defined(__i386__)
namespace {

__attribute__((target("avx2,fma"))) inline float sum8(__m256 v) noexcept {
    const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 high = _mm_movehl_ps(folded, folded);
    const __m128 pair = _mm_add_ps(folded, high);
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 0x55)));
}

// The taps of one output frame, not yet summed across the vector.
template <int Taps, bool Stereo>
__attribute__((target("avx2,fma"), always_inline)) inline void tapsAvx2(const float* row, const float* delta, __m256 pf,
                                                                        const float* l, const float* r, int taps,
                                                                        __m256& accL, __m256& accR) noexcept {
    accL = _mm256_setzero_ps();
    accR = _mm256_setzero_ps();
    const int n = Taps > 0 ? Taps : taps;
    for (int k = 0; k < n; k += 8) {
        const __m256 c = _mm256_fmadd_ps(pf, _mm256_load_ps(delta + k), _mm256_load_ps(row + k));
        accL = _mm256_fmadd_ps(c, _mm256_loadu_ps(l + k), accL);
        if constexpr (Stereo) accR = _mm256_fmadd_ps(c, _mm256_loadu_ps(r + k), accR);
    }
}

// Eight vectors to the vector of their eight sums.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 sum8x8(const __m256* a) noexcept {
    const __m256 t0 = _mm256_hadd_ps(a[0], a[1]);
    const __m256 t1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 t2 = _mm256_hadd_ps(a[4], a[5]);
    const __m256 t3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1);
    const __m256 u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// The sixteen taps of one output frame at input frame n, with its phase's
// row at `at` and the fraction between phases pf: both halves of the
// interpolated row stay in registers.
template <bool Stereo>
__attribute__((target("avx2,fma"), always_inline)) inline void frame16(const float* rows, const float* deltas,
                                                                       const float* left, const float* right,
                                                                       std::uint64_t n, std::uint32_t at, __m256 pf,
                                                                       __m256& l, __m256& r) noexcept {
    const __m256 c0 = _mm256_fmadd_ps(pf, _mm256_load_ps(deltas + at), _mm256_load_ps(rows + at));
    const __m256 c1 = _mm256_fmadd_ps(pf, _mm256_load_ps(deltas + at + 8), _mm256_load_ps(rows + at + 8));
    l = _mm256_fmadd_ps(c1, _mm256_loadu_ps(left + n + 8), _mm256_mul_ps(c0, _mm256_loadu_ps(left + n)));
    if constexpr (Stereo)
        r = _mm256_fmadd_ps(c1, _mm256_loadu_ps(right + n + 8), _mm256_mul_ps(c0, _mm256_loadu_ps(right + n)));
}

// The fractions between phases of eight output frames, from the low halves
// of their positions, converted together: frame j's low half is the first
// one's plus j steps, modulo 2^32. Returned with the first four frames'
// fractions in both halves of `low`, the last four's in both of `high`.
__attribute__((target("avx2,fma"), always_inline)) inline void fractions8(std::uint64_t pos, __m256i stepRamp,
                                                                          __m256& low, __m256& high) noexcept {
    const __m256i frac = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(pos))),
                                          stepRamp);
    const __m256i bits = _mm256_and_si256(frac, _mm256_set1_epi32(static_cast<int>(SincTable::kPhaseMask)));
    const __m256 pf = _mm256_mul_ps(_mm256_cvtepi32_ps(bits), _mm256_set1_ps(SincTable::kPhaseFracScale));
    low = _mm256_permute2f128_ps(pf, pf, 0x00);
    high = _mm256_permute2f128_ps(pf, pf, 0x11);
}

// Fraction J (0..3) of a half from fractions8, in every lane: an in-lane
// shuffle, no trip through memory.
template <int J>
__attribute__((target("avx2,fma"), always_inline)) inline __m256 fractionAt(__m256 half) noexcept {
    return _mm256_permute_ps(half, J * 0x55);
}

// Where the row of the phase at `pos` starts, in floats.
inline std::uint32_t row16(std::uint64_t pos) noexcept {
    return (static_cast<std::uint32_t>(pos) >> SincTable::kPhaseShift) * 16;
}

// Two neighbouring output frames, at pos and pos + step, with fractions pf0
// and pf1, their taps summed pairwise: the first step of sum8x8, taken as
// soon as the pair is known so that few vectors stay live.
template <bool Stereo>
__attribute__((target("avx2,fma"), always_inline)) inline void pair16(const float* rows, const float* deltas,
                                                                      const float* left, const float* right,
                                                                      std::uint64_t pos, std::uint64_t step, __m256 pf0,
                                                                      __m256 pf1, __m256& l, __m256& r) noexcept {
    __m256 l0, r0, l1, r1;
    const std::uint64_t next = pos + step;
    frame16<Stereo>(rows, deltas, left, right, pos >> 32, row16(pos), pf0, l0, r0);
    frame16<Stereo>(rows, deltas, left, right, next >> 32, row16(next), pf1, l1, r1);
    l = _mm256_hadd_ps(l0, l1);
    if constexpr (Stereo) r = _mm256_hadd_ps(r0, r1);
}

// The level-0 kernel, sixteen taps, eight output frames at a time, written
// out in full so that every partial sum stays in a register. Adds in the
// same order as sincAvx2Loop, and finds the same phases and fractions.
// The row offsets are found per frame with integer shifts while the
// fractions, which need a conversion, are done eight at once.
template <bool Stereo>
__attribute__((target("avx2,fma"))) void sinc16Avx2Loop(const KernelJob& job) noexcept {
    const float* const rows = job.rows;
    const float* const deltas = job.deltas;
    const float* const left = job.left - 7;
    const float* const right = Stereo ? job.right - 7 : nullptr;
    const std::uint64_t step = job.step;
    const std::uint32_t frames = job.frames;
    float* const out = job.out;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    std::uint64_t pos = job.position;
    std::uint32_t i = 0;
    const __m256 ramp = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i stepRamp = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(step))),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 pfLow, pfHigh;
    for (; i + 8 <= frames; i += 8) {
        fractions8(pos, stepRamp, pfLow, pfHigh);
        __m256 tl0, tr0, tl1, tr1, tl2, tr2, tl3, tr3;
        pair16<Stereo>(rows, deltas, left, right, pos, step, fractionAt<0>(pfLow), fractionAt<1>(pfLow), tl0, tr0);
        pair16<Stereo>(rows, deltas, left, right, pos + 2 * step, step, fractionAt<2>(pfLow), fractionAt<3>(pfLow), tl1,
                       tr1);
        const __m256 ul0 = _mm256_hadd_ps(tl0, tl1);
        const __m256 ur0 = Stereo ? _mm256_hadd_ps(tr0, tr1) : ul0;
        pair16<Stereo>(rows, deltas, left, right, pos + 4 * step, step, fractionAt<0>(pfHigh), fractionAt<1>(pfHigh),
                       tl2, tr2);
        pair16<Stereo>(rows, deltas, left, right, pos + 6 * step, step, fractionAt<2>(pfHigh), fractionAt<3>(pfHigh),
                       tl3, tr3);
        const __m256 ul1 = _mm256_hadd_ps(tl2, tl3);
        const __m256 gain = _mm256_fmadd_ps(_mm256_set1_ps(gainStep),
                                            _mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)), ramp),
                                            _mm256_set1_ps(gain0));
        const __m256 sumL = _mm256_mul_ps(gain, _mm256_add_ps(_mm256_permute2f128_ps(ul0, ul1, 0x20),
                                                              _mm256_permute2f128_ps(ul0, ul1, 0x31)));
        __m256 sumR = sumL;
        if constexpr (Stereo) {
            const __m256 ur1 = _mm256_hadd_ps(tr2, tr3);
            sumR = _mm256_mul_ps(gain, _mm256_add_ps(_mm256_permute2f128_ps(ur0, ur1, 0x20),
                                                     _mm256_permute2f128_ps(ur0, ur1, 0x31)));
        }
        const __m256 lo = _mm256_unpacklo_ps(sumL, sumR);
        const __m256 hi = _mm256_unpackhi_ps(sumL, sumR);
        float* const o = out + 2 * i;
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), _mm256_permute2f128_ps(lo, hi, 0x20)));
        _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), _mm256_permute2f128_ps(lo, hi, 0x31)));
        pos += 8 * step;
    }
    for (; i < frames; ++i) {
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const auto frac = static_cast<std::uint32_t>(pos);
        const __m256 pf = _mm256_set1_ps(static_cast<float>(frac & SincTable::kPhaseMask) * SincTable::kPhaseFracScale);
        __m256 accL, accR;
        frame16<Stereo>(rows, deltas, left, right, pos >> 32, row16(pos), pf, accL, accR);
        const float sumL = sum8(accL);
        out[2 * i] += gain * sumL;
        out[2 * i + 1] += gain * (Stereo ? sum8(accR) : sumL);
        pos += step;
    }
}

template <int Taps, bool Stereo>
__attribute__((target("avx2,fma"))) void sincAvx2Loop(const KernelJob& job) noexcept {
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
    // Eight output frames at a time: their sums come out of one reduction,
    // and go into the mix as whole vectors.
    const __m256 ramp = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    for (; i + 8 <= frames; i += 8) {
        __m256 accL[8];
        __m256 accR[8];
        for (int j = 0; j < 8; ++j) {
            const std::uint64_t n = pos >> 32;
            const auto frac = static_cast<std::uint32_t>(pos);
            const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
            const __m256 pf = _mm256_set1_ps(static_cast<float>(frac & SincTable::kPhaseMask) *
                                             SincTable::kPhaseFracScale);
            tapsAvx2<Taps, Stereo>(rows + phase * taps, deltas + phase * taps, pf, left + n,
                                   Stereo ? right + n : nullptr, taps, accL[j], accR[j]);
            pos += step;
        }
        const __m256 gain = _mm256_fmadd_ps(_mm256_set1_ps(gainStep),
                                            _mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)), ramp),
                                            _mm256_set1_ps(gain0));
        const __m256 sumL = _mm256_mul_ps(gain, sum8x8(accL));
        const __m256 sumR = Stereo ? _mm256_mul_ps(gain, sum8x8(accR)) : sumL;
        // Interleave left and right: frames 0, 1, 4, 5 and 2, 3, 6, 7, then in order.
        const __m256 lo = _mm256_unpacklo_ps(sumL, sumR);
        const __m256 hi = _mm256_unpackhi_ps(sumL, sumR);
        float* const o = out + 2 * i;
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), _mm256_permute2f128_ps(lo, hi, 0x20)));
        _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), _mm256_permute2f128_ps(lo, hi, 0x31)));
    }
    for (; i < frames; ++i) {
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
        const __m256 pf = _mm256_set1_ps(static_cast<float>(frac & SincTable::kPhaseMask) * SincTable::kPhaseFracScale);
        __m256 accL;
        __m256 accR;
        tapsAvx2<Taps, Stereo>(rows + phase * taps, deltas + phase * taps, pf, left + n, Stereo ? right + n : nullptr,
                               taps, accL, accR);
        const float sumL = sum8(accL);
        out[2 * i] += gain * sumL;
        out[2 * i + 1] += gain * (Stereo ? sum8(accR) : sumL);
        pos += step;
    }
}

__attribute__((target("avx2,fma"))) void sincAvx2Impl(const KernelJob& job) noexcept {
    const bool stereo = job.right != nullptr;
    if (job.taps == 16) {
        if (stereo) sinc16Avx2Loop<true>(job);
        else sinc16Avx2Loop<false>(job);
    } else if (job.taps == 24) {
        // The levels just above a step of 1, with their tap loops unrolled.
        if (stereo) sincAvx2Loop<24, true>(job);
        else sincAvx2Loop<24, false>(job);
    } else if (job.taps == 32) {
        if (stereo) sincAvx2Loop<32, true>(job);
        else sincAvx2Loop<32, false>(job);
    } else {
        if (stereo) sincAvx2Loop<0, true>(job);
        else sincAvx2Loop<0, false>(job);
    }
}

// Straight-line interpolation, eight output frames at a time: positions in
// 64-bit lanes, their frames and fractions split out, both neighbours
// gathered from the rows. With steps of at most one frame (Narrow), the
// eight frames lie within eight of the first, so two plain loads and a
// permutation take the place of each pair of gathers.
template <bool Stereo, bool Narrow>
__attribute__((target("avx2,fma"))) void linearAvx2Loop(const KernelJob& job) noexcept {
    const float* const left = job.left;
    const float* const right = job.right;
    const std::uint64_t step = job.step;
    const std::uint32_t frames = job.frames;
    float* const out = job.out;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    std::uint64_t pos = job.position;
    std::uint32_t i = 0;
    const auto s = static_cast<long long>(step);
    __m256i p0 = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(pos)),
                                  _mm256_setr_epi64x(0, s, 2 * s, 3 * s));
    __m256i p1 = _mm256_add_epi64(p0, _mm256_set1_epi64x(4 * s));
    const __m256i advance = _mm256_set1_epi64x(8 * s);
    const __m256 ramp = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 fracScale = _mm256_set1_ps(1.0f / 16777216.0f);
    for (; i + 8 <= frames; i += 8) {
        const __m256 a0 = _mm256_castsi256_ps(p0);
        const __m256 a1 = _mm256_castsi256_ps(p1);
        const __m256i n = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a0, a1, 0xDD)), 0xD8);
        const __m256i fr = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a0, a1, 0x88)), 0xD8);
        const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(fr, 8)), fracScale);
        [[maybe_unused]] const std::uint64_t first = pos >> 32;
        [[maybe_unused]] const __m256i within = _mm256_sub_epi32(n, _mm256_set1_epi32(static_cast<int>(first)));
        __m256 l0, l1;
        if constexpr (Narrow) {
            l0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(left + first), within);
            l1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(left + first + 1), within);
        } else {
            l0 = _mm256_i32gather_ps(left, n, 4);
            l1 = _mm256_i32gather_ps(left + 1, n, 4);
        }
        const __m256 gain = _mm256_fmadd_ps(_mm256_set1_ps(gainStep),
                                            _mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)), ramp),
                                            _mm256_set1_ps(gain0));
        const __m256 l = _mm256_mul_ps(gain, _mm256_fmadd_ps(f, _mm256_sub_ps(l1, l0), l0));
        __m256 r = l;
        if constexpr (Stereo) {
            __m256 r0, r1;
            if constexpr (Narrow) {
                r0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(right + first), within);
                r1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(right + first + 1), within);
            } else {
                r0 = _mm256_i32gather_ps(right, n, 4);
                r1 = _mm256_i32gather_ps(right + 1, n, 4);
            }
            r = _mm256_mul_ps(gain, _mm256_fmadd_ps(f, _mm256_sub_ps(r1, r0), r0));
        }
        const __m256 lo = _mm256_unpacklo_ps(l, r);
        const __m256 hi = _mm256_unpackhi_ps(l, r);
        float* const o = out + 2 * i;
        _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), _mm256_permute2f128_ps(lo, hi, 0x20)));
        _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), _mm256_permute2f128_ps(lo, hi, 0x31)));
        p0 = _mm256_add_epi64(p0, advance);
        p1 = _mm256_add_epi64(p1, advance);
        pos += 8 * step;
    }
    for (; i < frames; ++i) {
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const float f = static_cast<float>(static_cast<std::uint32_t>(pos) >> 8) * (1.0f / 16777216.0f);
        const float l = left[n] + f * (left[n + 1] - left[n]);
        const float r = Stereo ? right[n] + f * (right[n + 1] - right[n]) : l;
        out[2 * i] += gain * l;
        out[2 * i + 1] += gain * r;
        pos += step;
    }
}

__attribute__((target("avx2,fma"))) void linearAvx2Impl(const KernelJob& job) noexcept {
    const bool narrow = job.step <= (1ull << 32);
    if (job.right != nullptr) {
        if (narrow) linearAvx2Loop<true, true>(job);
        else linearAvx2Loop<true, false>(job);
    } else {
        if (narrow) linearAvx2Loop<false, true>(job);
        else linearAvx2Loop<false, false>(job);
    }
}

// Eight frames from `at`.
__attribute__((target("avx2"), always_inline)) inline void convert8(const std::int16_t* samples, std::uint32_t at,
                                                                    std::uint32_t channels, float* left,
                                                                    float* right) noexcept {
    const __m256 scale = _mm256_set1_ps(1.0f / 32768);
    if (channels == 1) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + at));
        _mm256_storeu_ps(left + at, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(raw)), scale));
    } else {
        // A frame is one 32-bit lane: left in its low half, right in its high.
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 2 * at));
        const __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(raw, 16), 16);
        const __m256i r = _mm256_srai_epi32(raw, 16);
        _mm256_storeu_ps(left + at, _mm256_mul_ps(_mm256_cvtepi32_ps(l), scale));
        _mm256_storeu_ps(right + at, _mm256_mul_ps(_mm256_cvtepi32_ps(r), scale));
    }
}

__attribute__((target("avx2"))) void convertS16Avx2Impl(const std::int16_t* samples, std::uint32_t frames,
                                                        std::uint32_t channels, float* left, float* right) noexcept {
    if (frames < 8) {
        convertS16(samples, frames, channels, left, right);
        return;
    }
    std::uint32_t i = 0;
    for (; i + 8 <= frames; i += 8) convert8(samples, i, channels, left, right);
    // The last few frames as the last eight, some of them again: the same
    // values written twice, instead of a scalar loop.
    if (i < frames) convert8(samples, frames - 8, channels, left, right);
}

}  // namespace

Kernel sincAvx2() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &sincAvx2Impl : nullptr;
}

Kernel linearAvx2() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &linearAvx2Impl : nullptr;
}

S16Converter convertS16Avx2() noexcept { return __builtin_cpu_supports("avx2") ? &convertS16Avx2Impl : nullptr; }

#else

Kernel sincAvx2() noexcept { return nullptr; }
Kernel linearAvx2() noexcept { return nullptr; }
S16Converter convertS16Avx2() noexcept { return nullptr; }

#endif

}  // namespace bankplay::mixer
