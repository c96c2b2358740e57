// Little-endian integers in byte buffers: the byte order of every field of a
// bank file, whatever the machine's own order. Works on any one-byte element
// type (std::byte, unsigned char, char), so the bank, banktool, the tests and
// the benchmarks all read and write fields the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bankplay {

template <typename Byte>
concept OneByte = sizeof(Byte) == 1;

template <OneByte Byte>
constexpr std::uint16_t readLe16(const Byte* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(static_cast<std::uint8_t>(p[0])) |
                                      static_cast<unsigned>(static_cast<std::uint8_t>(p[1])) << 8);
}

template <OneByte Byte>
constexpr std::uint32_t readLe32(const Byte* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
    return v;
}

template <OneByte Byte>
constexpr void writeLe16(Byte* p, std::uint16_t v) {
    p[0] = static_cast<Byte>(v & 0xFF);
    p[1] = static_cast<Byte>(v >> 8);
}

template <OneByte Byte>
constexpr void writeLe32(Byte* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>((v >> (8 * i)) & 0xFF);
}

}  // namespace bankplay
