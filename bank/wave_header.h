// The plain 44-byte RIFF/WAVE header that starts every sample of a bank: its
// layout, its magic, and a writer of the canonical form.
//
//   0 "RIFF"   4 u32 36 + data length   8 "WAVE"   12 "fmt "   16 u32 16
//  20 the 16-byte format record: u16 tag, u16 channels, u32 rate,
//     u32 bytes per second, u16 block align, u16 bits per sample
//  36 "data"  40 u32 data length       44 the data
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bank/byte_order.h"

namespace bankplay {

inline constexpr std::uint32_t kHeaderBytes = 44;
inline constexpr std::uint32_t kRiffSizeOffset = 4;
inline constexpr std::uint32_t kFormatOffset = 20;
inline constexpr std::uint32_t kFormatBytes = 16;
inline constexpr std::uint32_t kDataLengthOffset = 40;

// The four bytes that mark the start of a sample.
inline constexpr std::array<std::byte, 4> kRiffMagic = {std::byte{'R'}, std::byte{'I'}, std::byte{'F'}, std::byte{'F'}};

// The fields a canonical header is written from. Block align is channels
// times whole bytes per value, and bytes per second the rate times that.
struct WaveFormat {
    std::uint16_t formatTag = 1;  // 1 integer PCM, 3 IEEE float
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 44100;
    std::uint16_t bitsPerSample = 16;

    constexpr std::uint16_t blockAlign() const { return static_cast<std::uint16_t>(channels * (bitsPerSample / 8)); }
};

// The header of a sample of dataLength bytes in the given format.
constexpr std::array<std::byte, kHeaderBytes> canonicalHeader(const WaveFormat& format, std::uint32_t dataLength) {
    std::array<std::byte, kHeaderBytes> h{};
    const auto tag = [&h](std::size_t at, const char(&text)[5]) {
        for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::byte>(text[i]);
    };
    for (std::size_t i = 0; i < kRiffMagic.size(); ++i) h[i] = kRiffMagic[i];
    writeLe32(&h[kRiffSizeOffset], kHeaderBytes - 8 + dataLength);
    tag(8, "WAVE");
    tag(12, "fmt ");
    writeLe32(&h[16], kFormatBytes);
    writeLe16(&h[kFormatOffset], format.formatTag);
    writeLe16(&h[kFormatOffset + 2], format.channels);
    writeLe32(&h[kFormatOffset + 4], format.sampleRate);
    writeLe32(&h[kFormatOffset + 8], format.sampleRate * format.blockAlign());
    writeLe16(&h[kFormatOffset + 12], format.blockAlign());
    writeLe16(&h[kFormatOffset + 14], format.bitsPerSample);
    tag(36, "data");
    writeLe32(&h[kDataLengthOffset], dataLength);
    return h;
}

}  // namespace bankplay
