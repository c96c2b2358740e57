#pragma once

#include <stdio.h>

#include <cstdint>
#include <cstdio>

namespace platform {

// Seeks to the end to learn the length and back to the start; -1 when the
// file cannot seek or tell. off_t is 64 bits on 64-bit Linux.
inline std::int64_t fileLength(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    const std::int64_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return -1;
    return end;
}

}  // namespace platform
