// The windowed sinc vectorised across its taps with SSE2, which every x86-64
// processor has. It computes what mixSincScalar does, up to the order of
// additions. The instructions are chosen per function (target attributes),
// not per file, so that no inline function shared with other files is built
// with instructions the processor may lack.
#include <cstddef>

#include "mixer/kernels.h"
#include "mixer/sinc_table.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bankplay::mixer {

#if defined(__x86_64__) || defined(__i386__)
namespace {

__attribute__((target("sse2"))) inline float sum4(__m128 v) noexcept {
    const __m128 high = _mm_movehl_ps(v, v);
    const __m128 pair = _mm_add_ps(v, high);
    const __m128 odd = _mm_shuffle_ps(pair, pair, 0x55);
    return _mm_cvtss_f32(_mm_add_ss(pair, odd));
}

__attribute__((target("sse2"))) void sincSse2Impl(const KernelJob& job) noexcept {
    const int taps = job.taps;
    std::uint64_t pos = job.position;
    const float gain0 = job.gain;
    const float gainStep = job.gainStep;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        // From the frame's index, not a running sum: no chain from frame to frame.
        const float gain = gain0 + gainStep * static_cast<float>(i);
        const std::uint64_t n = pos >> 32;
        const auto frac = static_cast<std::uint32_t>(pos);
        const int phase = static_cast<int>(frac >> SincTable::kPhaseShift);
        const __m128 pf = _mm_set1_ps(static_cast<float>(frac & SincTable::kPhaseMask) * SincTable::kPhaseFracScale);
        const float* row = job.rows + phase * taps;
        const float* delta = job.deltas + phase * taps;
        const float* l = job.left + n - (taps / 2 - 1);
        __m128 accL = _mm_setzero_ps();
        float sumL = 0;
        float sumR = 0;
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
        job.out[2 * i] += gain * sumL;
        job.out[2 * i + 1] += gain * sumR;
        pos += job.step;
    }
}

}  // namespace

Kernel sincSse2() noexcept { return __builtin_cpu_supports("sse2") ? &sincSse2Impl : nullptr; }

#else

Kernel sincSse2() noexcept { return nullptr; }

#endif

}  // namespace bankplay::mixer
