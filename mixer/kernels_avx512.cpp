// The windowed sinc with AVX-512, chosen at run time where the processor has
// it (AVX-512F): the sixteen taps of an output frame are one vector, sixteen
// output frames at a time, their sums found together by one reduction. The
// wider levels (24 taps and more, steps above 1) go to the AVX2 kernel. It
// computes what mixSincScalar does, up to the order of additions. The
// instructions are chosen per function (target attributes), not per file,
// so that no inline function shared with other files is built with
// instructions the processor may lack.
#include <cstddef>

#include "mixer/kernels.h"
#include "mixer/sinc_table.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12's AVX-512 intrinsics pass an undefined vector as the source of the
// lanes a mask leaves alone, and -Wmaybe-uninitialized takes it for a read
// of an uninitialised value once they are inlined. No mask is used here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace bankplay::mixer {

#if defined(__x86_64__)
namespace {

// The kernel for the levels above sixteen taps; set before the AVX-512
// kernel is handed out, read only after.
Kernel g_wider = nullptr;

// BMI2 too: its three-operand shifts find each frame's input frame and
// phase row without register copies. Every processor with AVX-512F has it.
#define BANKPLAY_TARGET __attribute__((target("avx512f,avx2,fma,bmi2")))
#define BANKPLAY_AVX512 __attribute__((target("avx512f,avx2,fma,bmi2"), always_inline)) inline

// The reduction of sixteen output frames' products to their sums takes
// pairs of vectors, each lane's partner in the other half of a block (of 8,
// 4, 2, then 1 lanes) added to it: one lane-crossing permutation and one
// blend a pair, so the blends take the other port and the permutations,
// which all go through one, are half as many as with two permutations.

// Blocks of 8 lanes: the low one sums a's halves, the high one b's.
BANKPLAY_AVX512 __m512 fold8(__m512 a, __m512 b) noexcept {
    return _mm512_add_ps(_mm512_mask_blend_ps(0xFF00, a, b), _mm512_shuffle_f32x4(a, b, 0x4E));
}

// Blocks of 4 lanes from two results of fold8: quarters hold the sums of
// a's low block, b's low block, a's high block, b's high block.
BANKPLAY_AVX512 __m512 fold4(__m512 a, __m512 b) noexcept {
    const __m512i partner = _mm512_setr_epi32(4, 5, 6, 7, 16, 17, 18, 19, 12, 13, 14, 15, 24, 25, 26, 27);
    return _mm512_add_ps(_mm512_mask_blend_ps(0xF0F0, a, b), _mm512_permutex2var_ps(a, partner, b));
}

// Blocks of 2 lanes: in each quarter, a's sum then b's.
BANKPLAY_AVX512 __m512 fold2(__m512 a, __m512 b) noexcept {
    const __m512i partner = _mm512_setr_epi32(2, 3, 16, 17, 6, 7, 20, 21, 10, 11, 24, 25, 14, 15, 28, 29);
    return _mm512_add_ps(_mm512_mask_blend_ps(0xCCCC, a, b), _mm512_permutex2var_ps(a, partner, b));
}

// Single lanes: in each pair, a's sum then b's.
BANKPLAY_AVX512 __m512 fold1(__m512 a, __m512 b) noexcept {
    const __m512i partner = _mm512_setr_epi32(1, 16, 3, 18, 5, 20, 7, 22, 9, 24, 11, 26, 13, 28, 15, 30);
    return _mm512_add_ps(_mm512_mask_blend_ps(0xAAAA, a, b), _mm512_permutex2var_ps(a, partner, b));
}

// The shift counts that find a frame's input frame and the byte offset of
// its phase's row from its position, held in registers the compiler cannot
// see through: it then shifts with BMI2's three-operand shifts, one
// instruction each, where constant counts cost a copy and a shift. Each
// output frame's own arithmetic is a third of the loop's instructions.
struct Shifts {
    std::uint64_t frame = 32;
    std::uint32_t row = SincTable::kPhaseShift - 6;  // rows are 16 floats, 64 bytes
};
constexpr std::uint32_t kRowBytesMask = (static_cast<std::uint32_t>(SincTable::kPhases) - 1) << 6;

// The products of one output frame's sixteen taps with its input frames,
// with the fraction between its phases pf.
template <bool Stereo>
BANKPLAY_AVX512 void frame16(const float* rows, const float* deltas, const float* left, const float* right,
                             std::uint64_t pos, const Shifts& shift, const float& pf, __m512& l, __m512& r) noexcept {
    const std::uint64_t n = pos >> shift.frame;
    const std::uint32_t at = (static_cast<std::uint32_t>(pos) >> shift.row) & kRowBytesMask;
    const auto* const row = reinterpret_cast<const float*>(reinterpret_cast<const char*>(rows) + at);
    const auto* const delta = reinterpret_cast<const float*>(reinterpret_cast<const char*>(deltas) + at);
    // Broadcast from memory: a load, not a permutation (see the loop).
    const __m512 c = _mm512_fmadd_ps(_mm512_set1_ps(pf), _mm512_load_ps(delta), _mm512_load_ps(row));
    l = _mm512_mul_ps(c, _mm512_loadu_ps(left + n));
    if constexpr (Stereo) r = _mm512_mul_ps(c, _mm512_loadu_ps(right + n));
}

// Four output frames from pos, their products folded as soon as they are
// known, so that few vectors stay live: the 128-bit quarters of the result
// hold four partial sums each of frames 0, 2, 1 and 3.
template <bool Stereo>
BANKPLAY_AVX512 void quad16(const float* rows, const float* deltas, const float* left, const float* right,
                            std::uint64_t pos, std::uint64_t step, const Shifts& shift, const float* pf, __m512& l,
                            __m512& r) noexcept {
    __m512 l0, r0, l1, r1, l2, r2, l3, r3;
    frame16<Stereo>(rows, deltas, left, right, pos, shift, pf[0], l0, r0);
    frame16<Stereo>(rows, deltas, left, right, pos + step, shift, pf[1], l1, r1);
    frame16<Stereo>(rows, deltas, left, right, pos + 2 * step, shift, pf[2], l2, r2);
    frame16<Stereo>(rows, deltas, left, right, pos + 3 * step, shift, pf[3], l3, r3);
    l = fold4(fold8(l0, l1), fold8(l2, l3));
    if constexpr (Stereo) r = fold4(fold8(r0, r1), fold8(r2, r3));
}

// Four results of quad16, for frames 0-3, 4-7, 8-11 and 12-15, to the
// vector of the sixteen frames' sums, in order. Lane 4q+r of the folded
// vector holds frame 4 m(r) + m(q), m = 0, 2, 1, 3.
BANKPLAY_AVX512 __m512 sum16(__m512 c0, __m512 c1, __m512 c2, __m512 c3) noexcept {
    const __m512 f = fold1(fold2(c0, c1), fold2(c2, c3));
    const __m512i order = _mm512_setr_epi32(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    return _mm512_permutexvar_ps(order, f);
}

// Adds sixteen frames of each side, interleaved, to the mix at o.
BANKPLAY_AVX512 void addStereo16(float* o, __m512 l, __m512 r) noexcept {
    const __m512i interleaveLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i interleaveHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(o, _mm512_add_ps(_mm512_loadu_ps(o), _mm512_permutex2var_ps(l, interleaveLow, r)));
    _mm512_storeu_ps(o + 16, _mm512_add_ps(_mm512_loadu_ps(o + 16), _mm512_permutex2var_ps(l, interleaveHigh, r)));
}

// The frames of a job from `done` on, fewer than sixteen, through `rest`,
// from the position the loop reached.
inline void finishWith(Kernel rest, const KernelJob& job, std::uint64_t pos, std::uint32_t done) noexcept {
    if (done >= job.frames) return;
    KernelJob tail = job;
    tail.position = pos;
    tail.frames = job.frames - done;
    tail.out = job.out + 2 * done;
    tail.gain = job.gain + job.gainStep * static_cast<float>(done);
    rest(tail);
}

template <bool Stereo>
BANKPLAY_TARGET void sinc16Avx512Loop(const KernelJob& job) noexcept {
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
    Shifts shift;
    asm("" : "+r"(shift.frame), "+r"(shift.row));
    const __m512 ramp = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i stepRamp = _mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(step))),
                                                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                  15));
    for (; i + 16 <= frames; i += 16) {
        // The sixteen frames' fractions between phases, converted together:
        // frame j's low half is the first one's plus j steps, modulo 2^32.
        const __m512i frac = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(pos))),
                                              stepRamp);
        const __m512i bits = _mm512_and_si512(frac, _mm512_set1_epi32(static_cast<int>(SincTable::kPhaseMask)));
        alignas(64) float pf[16];
        _mm512_store_ps(pf, _mm512_mul_ps(_mm512_cvtepi32_ps(bits), _mm512_set1_ps(SincTable::kPhaseFracScale)));
        // Each frame reads its fraction back from memory, as a broadcast the
        // load port does. Without this the compiler keeps the vector in a
        // register and broadcasts each lane with a permutation, sixteen more
        // on the one port that every reduction step also needs.
        asm("" : "+m"(pf));
        __m512 l0, r0, l1, r1, l2, r2, l3, r3;
        quad16<Stereo>(rows, deltas, left, right, pos, step, shift, pf, l0, r0);
        quad16<Stereo>(rows, deltas, left, right, pos + 4 * step, step, shift, pf + 4, l1, r1);
        quad16<Stereo>(rows, deltas, left, right, pos + 8 * step, step, shift, pf + 8, l2, r2);
        quad16<Stereo>(rows, deltas, left, right, pos + 12 * step, step, shift, pf + 12, l3, r3);
        pos += 16 * step;
        const __m512 gain = _mm512_fmadd_ps(_mm512_set1_ps(gainStep),
                                            _mm512_add_ps(_mm512_set1_ps(static_cast<float>(i)), ramp),
                                            _mm512_set1_ps(gain0));
        const __m512 sumL = _mm512_mul_ps(gain, sum16(l0, l1, l2, l3));
        __m512 sumR = sumL;
        if constexpr (Stereo) sumR = _mm512_mul_ps(gain, sum16(r0, r1, r2, r3));
        addStereo16(out + 2 * i, sumL, sumR);
    }
    // The last frames, fewer than sixteen, through the AVX2 kernel.
    finishWith(g_wider, job, pos, i);
}

BANKPLAY_TARGET void sincAvx512Impl(const KernelJob& job) noexcept {
    if (job.taps != 16) {
        g_wider(job);
        return;
    }
    if (job.right != nullptr) sinc16Avx512Loop<true>(job);
    else sinc16Avx512Loop<false>(job);
}

// Straight lines sixteen output frames at a time, at steps up to 1: the
// sixteen frames then lie within sixteen input frames of the first, so each
// channel's two neighbours come out of two overlapping loads by one
// permutation each, with no gather. Wider steps, and the last frames (fewer
// than sixteen), go to the AVX2 kernel, which computes the same values.
Kernel g_linearRest = nullptr;

// One channel's sixteen frames: the straight line between the input frames
// `within` frames past `first` and the ones after, at fractions f, scaled.
BANKPLAY_AVX512 __m512 lines16(const float* first, __m512i within, __m512 f, __m512 gain) noexcept {
    const __m512 a = _mm512_permutexvar_ps(within, _mm512_loadu_ps(first));
    const __m512 b = _mm512_permutexvar_ps(within, _mm512_loadu_ps(first + 1));
    return _mm512_mul_ps(gain, _mm512_fmadd_ps(f, _mm512_sub_ps(b, a), a));
}

template <bool Stereo>
BANKPLAY_TARGET void linearAvx512Loop(const KernelJob& job) noexcept {
    const auto s = static_cast<long long>(job.step);
    // The sixteen positions as two vectors of eight 64-bit lanes.
    const __m512i stepRamp = _mm512_setr_epi64(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
    const __m512i eightSteps = _mm512_set1_epi64(8 * s);
    // The high and the low halves of sixteen 64-bit lanes, in frame order.
    const __m512i highHalves = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i lowHalves = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512 ramp = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 fracScale = _mm512_set1_ps(1.0f / 16777216.0f);
    // Copied: stores to the mix could otherwise alias the job's gains.
    const __m512 gain0 = _mm512_set1_ps(job.gain);
    const __m512 gainStep = _mm512_set1_ps(job.gainStep);
    std::uint64_t pos = job.position;
    std::uint32_t i = 0;
    for (; i + 16 <= job.frames; i += 16) {
        const std::uint64_t first = pos >> 32;
        // Positions relative to the first frame's whole input frame: the
        // high halves count input frames from it, at most 15.
        const __m512i p0 = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(pos & 0xFFFFFFFFu)), stepRamp);
        const __m512i p1 = _mm512_add_epi64(p0, eightSteps);
        const __m512i within = _mm512_permutex2var_epi32(p0, highHalves, p1);
        const __m512i fr = _mm512_permutex2var_epi32(p0, lowHalves, p1);
        const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(fr, 8)), fracScale);
        const __m512 gain = _mm512_fmadd_ps(gainStep, _mm512_add_ps(_mm512_set1_ps(static_cast<float>(i)), ramp),
                                            gain0);
        const __m512 l = lines16(job.left + first, within, f, gain);
        const __m512 r = Stereo ? lines16(job.right + first, within, f, gain) : l;
        addStereo16(job.out + 2 * i, l, r);
        pos += 16 * job.step;
    }
    finishWith(g_linearRest, job, pos, i);
}

BANKPLAY_TARGET void linearAvx512Impl(const KernelJob& job) noexcept {
    if (job.step > (1ull << 32)) {
        g_linearRest(job);
        return;
    }
    if (job.right != nullptr) linearAvx512Loop<true>(job);
    else linearAvx512Loop<false>(job);
}

#undef BANKPLAY_AVX512
#undef BANKPLAY_TARGET

}  // namespace

Kernel sincAvx512() noexcept {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("bmi2")) return nullptr;
    g_wider = sincAvx2();
    return g_wider != nullptr ? &sincAvx512Impl : nullptr;
}

Kernel linearAvx512() noexcept {
    if (!__builtin_cpu_supports("avx512f")) return nullptr;
    g_linearRest = linearAvx2();
    return g_linearRest != nullptr ? &linearAvx512Impl : nullptr;
}

#else

Kernel sincAvx512() noexcept { return nullptr; }
Kernel linearAvx512() noexcept { return nullptr; }

#endif

}  // namespace bankplay::mixer
