// An x86 SIMD search for the magic, the reference the bank's scanner is
// measured against. The scanner (bankplay::findNextSample) is portable: memchr
// for each 'R', then a word-at-a-time search where 'R's are thick. This one
// filters 32 (or 16) positions at a time on two bytes of the magic, 'R' at +0
// and 'F' at +3, and checks the rest only where both match; it shows what a
// search written for one instruction set would gain over the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// The offset of the first "RIFF" that starts in [start, last], or SIZE_MAX
// when there is none. Reads only bytes in [start, last + 3], so last is the
// file's length minus 4 as in findNextSample.
std::size_t findMagic(const std::uint8_t* base, std::size_t start, std::size_t last);

// Which variant findMagic runs on this processor: "avx2" or "sse2".
const char* findMagicVariant();

}  // namespace bench
