/*
 * Finds the first offset in [start, last] where the RIFF magic begins, or SIZE_MAX when there is
 * none. findMagic picks an AVX2 or SSE2 search by what the processor supports. Each search tests a
 * block of positions at once for 'R' there and 'F' three bytes on, confirms each candidate with a
 * full compare, and hands the leftover positions to a byte-by-byte tail.
 */
#include "bench/simd_scan.h"

#include <immintrin.h>

#include <cstring>

#include "bank/wave_header.h"

namespace bench {

namespace {

constexpr std::size_t kNone = SIZE_MAX;

bool isMagic(const std::uint8_t* p) {
    return std::memcmp(p, bankplay::kRiffMagic.data(), bankplay::kRiffMagic.size()) == 0;
}

// Positions [from, last] one at a time.
std::size_t scalarTail(const std::uint8_t* base, std::size_t from, std::size_t last) {
    for (std::size_t i = from; i <= last; ++i)
        if (base[i] == 'R' && isMagic(base + i)) return i;
    return kNone;
}

// The target attribute lets only this function use AVX2, so it runs only after haveAvx2 says yes.
__attribute__((target("avx2"))) std::size_t findAvx2(const std::uint8_t* base, std::size_t start, std::size_t last) {
    const __m256i r = _mm256_set1_epi8('R');
    const __m256i f = _mm256_set1_epi8('F');
    std::size_t i = start;
    // Takes whole 32-position blocks only: with start 0 and last 40, one block covers 0..31 and
    // scalarTail does 32..40.
    for (; i + 32 <= last + 1; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
        // Lane k of d holds byte i+k+3, so reads reach last+3 and the buffer must hold that byte.
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 3));
        auto mask = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, r), _mm256_cmpeq_epi8(d, f))));
        // Candidates go lowest bit first, so the earliest match wins: a mask of 0b1010 tries i+1,
        // then i+3.
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (isMagic(base + at)) return at;
            mask &= mask - 1;
        }
    }
    return scalarTail(base, i, last);
}

std::size_t findSse2(const std::uint8_t* base, std::size_t start, std::size_t last) {
    const __m128i r = _mm_set1_epi8('R');
    const __m128i f = _mm_set1_epi8('F');
    std::size_t i = start;
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 3));
        auto mask = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, r), _mm_cmpeq_epi8(d, f))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (isMagic(base + at)) return at;
            mask &= mask - 1;
        }
    }
    return scalarTail(base, i, last);
}

bool haveAvx2() {
    // Asked of the processor once, on the first call.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

}  // namespace

std::size_t findMagic(const std::uint8_t* base, std::size_t start, std::size_t last) {
    // A start past last would make the loop bounds meaningless, so it returns no match.
    if (start > last) return kNone;
    return haveAvx2() ? findAvx2(base, start, last) : findSse2(base, start, last);
}

const char* findMagicVariant() { return haveAvx2() ? "avx2" : "sse2"; }

}  // namespace bench
