// The windowed sinc vectorised across its sixteen taps: SSE2, which every
// x86-64 processor has, and AVX2 with FMA, chosen at run time. Each computes
// what mixSincScalar does, up to the order of additions.
#include "platform/linux/audio/mixer/kernels.h"
#include "platform/linux/audio/mixer/sinc_table.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bankplay::mixer {

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The 32-bit fraction of a position splits in two. Its top kPhaseBits pick a row of the table. The
// low kPhaseShift bits, scaled into [0, 1), weight that row's deltas. For example, if kPhaseBits
// were 8, the shift would be 24 and the mask 0xFFFFFF.
constexpr int kPhaseShift = 32 - SincTable::kPhaseBits;
constexpr std::uint32_t kPhaseMask = (1u << kPhaseShift) - 1;
constexpr float kPhaseFracScale = 1.0f / static_cast<float>(1u << kPhaseShift);

// Horizontal sum of the four lanes. movehl adds lanes 2 and 3 onto lanes 0 and 1. Shuffle 0x55
// then brings lane 1 down, giving (v0+v2)+(v1+v3).
__attribute__((target("sse2"))) inline float sum4(__m128 v) noexcept {
    const __m128 high = _mm_movehl_ps(v, v);
    const __m128 pair = _mm_add_ps(v, high);
    const __m128 odd = _mm_shuffle_ps(pair, pair, 0x55);
    return _mm_cvtss_f32(_mm_add_ss(pair, odd));
}

// The position is 32.32 fixed point: the high half is the source sample n, the low half the
// fraction. Each tap's coefficient is row + pf·delta. The window starts at n-(taps/2-1); with 16
// taps it covers n-7 to n+8, so the source must be readable over that span. Steps of 4 need taps
// to be a multiple of 4. _mm_load_ps needs rows and deltas 16-byte aligned at every phase·taps
// offset. Source samples use unaligned loads.
__attribute__((target("sse2"))) void sincSse2Impl(const KernelJob& job) noexcept {
    const int taps = job.taps;
    std::uint64_t pos = job.position;
    float gain = job.gain;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        const int phase = static_cast<int>(frac >> kPhaseShift);
        const __m128 pf = _mm_set1_ps(static_cast<float>(frac & kPhaseMask) * kPhaseFracScale);
        const float* row = job.rows + phase * taps;
        const float* delta = job.deltas + phase * taps;
        const float* l = job.left + n - (taps / 2 - 1);
        __m128 accL = _mm_setzero_ps();
        float sumL = 0;
        float sumR = 0;
        // A null right channel means a mono source: the single sum is sent to both output
        // channels.
        if (job.right != nullptr) {
            const float* r = job.right + n - (taps / 2 - 1);
            __m128 accR = _mm_setzero_ps();
            for (int k = 0; k < taps; k += 4) {
                const __m128 c = _mm_add_ps(_mm_load_ps(row + k), _mm_mul_ps(pf, _mm_load_ps(delta + k)));
                accL = _mm_add_ps(accL, _mm_mul_ps(c, _mm_loadu_ps(l + k)));
                accR = _mm_add_ps(accR, _mm_mul_ps(c, _mm_loadu_ps(r + k)));
            }
            sumL = sum4(accL);
            sumR = sum4(accR);
        } else {
            for (int k = 0; k < taps; k += 4) {
                const __m128 c = _mm_add_ps(_mm_load_ps(row + k), _mm_mul_ps(pf, _mm_load_ps(delta + k)));
                accL = _mm_add_ps(accL, _mm_mul_ps(c, _mm_loadu_ps(l + k)));
            }
            sumL = sumR = sum4(accL);
        }
        // The result is added into out, not written over it. The gain ramps by gainStep after each
        // frame, so frame 0 uses job.gain exactly.
        job.out[2 * i] += gain * sumL;
        job.out[2 * i + 1] += gain * sumR;
        gain += job.gainStep;
        // step is also 32.32: 1<<32 moves one source sample per output frame, and 1<<31 moves half
        // a sample.
        pos += job.step;
    }
}

// Folds the upper 128-bit half onto the lower one, then sums four lanes as sum4 does.
__attribute__((target("avx2,fma"))) inline float sum8(__m256 v) noexcept {
    const __m128 folded = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 high = _mm_movehl_ps(folded, folded);
    const __m128 pair = _mm_add_ps(folded, high);
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 0x55)));
}

// Follows the same path as sincSse2Impl with 8 lanes and fused multiply-adds, so only rounding
// differs. taps must be a multiple of 8, and rows and deltas must be 32-byte aligned for
// _mm256_load_ps.
__attribute__((target("avx2,fma"))) void sincAvx2Impl(const KernelJob& job) noexcept {
    const int taps = job.taps;
    std::uint64_t pos = job.position;
    float gain = job.gain;
    float* const out = job.out;
    const float gainStep = job.gainStep;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        const int phase = static_cast<int>(frac >> kPhaseShift);
        const __m256 pf = _mm256_set1_ps(static_cast<float>(frac & kPhaseMask) * kPhaseFracScale);
        const float* row = job.rows + phase * taps;
        const float* delta = job.deltas + phase * taps;
        const float* l = job.left + n - (taps / 2 - 1);
        __m256 accL = _mm256_setzero_ps();
        float sumL = 0;
        float sumR = 0;
        if (job.right != nullptr) {
            const float* r = job.right + n - (taps / 2 - 1);
            __m256 accR = _mm256_setzero_ps();
            for (int k = 0; k < taps; k += 8) {
                const __m256 c = _mm256_fmadd_ps(pf, _mm256_load_ps(delta + k), _mm256_load_ps(row + k));
                accL = _mm256_fmadd_ps(c, _mm256_loadu_ps(l + k), accL);
                accR = _mm256_fmadd_ps(c, _mm256_loadu_ps(r + k), accR);
            }
            sumL = sum8(accL);
            sumR = sum8(accR);
        } else {
            for (int k = 0; k < taps; k += 8) {
                const __m256 c = _mm256_fmadd_ps(pf, _mm256_load_ps(delta + k), _mm256_load_ps(row + k));
                accL = _mm256_fmadd_ps(c, _mm256_loadu_ps(l + k), accL);
            }
            sumL = sumR = sum8(accL);
        }
        out[2 * i] += gain * sumL;
        out[2 * i + 1] += gain * sumR;
        gain += gainStep;
        pos += job.step;
    }
}

}  // namespace

// Checked at run time on the running processor; null when the feature is absent.
Kernel sincSse2() noexcept { return __builtin_cpu_supports("sse2") ? &sincSse2Impl : nullptr; }

// Both features are required, because the implementation uses AVX2 loads and FMA instructions.
Kernel sincAvx2() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &sincAvx2Impl : nullptr;
}

#else

// On processors other than x86, neither vector kernel is offered.
Kernel sincSse2() noexcept { return nullptr; }
Kernel sincAvx2() noexcept { return nullptr; }

#endif

}  // namespace bankplay::mixer
