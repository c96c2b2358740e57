#include "tools/banktool/declared_length.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace bankplay::banktool {

namespace {

// A 32-bit length at or above this is a writer's "unknown": one that cannot
// seek back to fix its header (a recording to a pipe) leaves 0xFFFFFFFF, or
// 0x7FFFFFFF or a little less, there.
constexpr std::uint64_t kUnknownLength = 0x7FFF0000u;

template <std::size_t N>
bool readAt(int fd, std::uint64_t offset, std::array<std::uint8_t, N>& bytes) {
    return ::pread(fd, bytes.data(), N, static_cast<off_t>(offset)) == static_cast<ssize_t>(N);
}

std::uint32_t get32(const std::uint8_t* p, bool bigEndian) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | p[bigEndian ? i : 3 - i];
    return v;
}

std::uint64_t get64Le(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p + 4, false)) << 32 | get32(p, false);
}

bool is(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

std::optional<DeclaredData> known(std::uint64_t offset, std::uint64_t declared) {
    if (declared >= kUnknownLength) return std::nullopt;
    return DeclaredData{offset, declared};
}

// The chunks of a RIFF, RIFX or RF64 WAVE file, walked to its data chunk.
std::optional<DeclaredData> wave(int fd, std::uint64_t fileSize, bool bigEndian, bool rf64) {
    std::optional<std::uint64_t> ds64Data;  // RF64: the data length, when its chunk gives 0xFFFFFFFF
    for (std::uint64_t at = 12; at + 8 <= fileSize;) {
        std::array<std::uint8_t, 8> chunk{};
        if (!readAt(fd, at, chunk)) return std::nullopt;
        const std::uint64_t size = get32(chunk.data() + 4, bigEndian);
        if (rf64 && is(chunk.data(), "ds64")) {
            std::array<std::uint8_t, 16> sizes{};
            if (size < sizes.size() || !readAt(fd, at + 8, sizes)) return std::nullopt;
            ds64Data = get64Le(sizes.data() + 8);
        }
        if (is(chunk.data(), "data")) {
            if (rf64 && size == 0xFFFFFFFFu) {
                if (!ds64Data) return std::nullopt;
                return DeclaredData{at + 8, *ds64Data};
            }
            return known(at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// The chunks of an AIFF or AIFF-C file, walked to its sound data chunk,
// whose length counts an offset and a block size before the sound.
std::optional<DeclaredData> aiff(int fd, std::uint64_t fileSize) {
    for (std::uint64_t at = 12; at + 8 <= fileSize;) {
        std::array<std::uint8_t, 8> chunk{};
        if (!readAt(fd, at, chunk)) return std::nullopt;
        const std::uint64_t size = get32(chunk.data() + 4, true);
        if (is(chunk.data(), "SSND")) {
            std::array<std::uint8_t, 8> offsetAndBlock{};
            if (size < 8 || !readAt(fd, at + 8, offsetAndBlock)) return std::nullopt;
            const std::uint64_t skip = get32(offsetAndBlock.data(), true);
            if (size >= kUnknownLength || skip > size - 8) return std::nullopt;
            return DeclaredData{at + 16 + skip, size - 8 - skip};
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DeclaredData> declaredSoundData(int fd, std::uint64_t fileSize) {
    std::array<std::uint8_t, 12> head{};
    if (!readAt(fd, 0, head)) return std::nullopt;
    const std::uint8_t* p = head.data();
    if (is(p + 8, "WAVE")) {
        if (is(p, "RIFF")) return wave(fd, fileSize, false, false);
        if (is(p, "RIFX")) return wave(fd, fileSize, true, false);
        if (is(p, "RF64") || is(p, "BW64")) return wave(fd, fileSize, false, true);
    }
    if (is(p, "FORM") && (is(p + 8, "AIFF") || is(p + 8, "AIFC"))) return aiff(fd, fileSize);
    if (is(p, ".snd")) return known(get32(p + 4, true), get32(p + 8, true));
    return std::nullopt;
}

}  // namespace bankplay::banktool
