#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// Seeks to the end to learn the length and back to the start; -1 when the
// file cannot seek or tell.
inline std::int64_t fileLength(std::FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
    const std::int64_t end = _ftelli64(file);
    if (end < 0 || _fseeki64(file, 0, SEEK_SET) != 0) return -1;
    return end;
}

}  // namespace platform
