// Builds sound files with the plain 44-byte RIFF/WAVE header in memory, for
// tests that need banks.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bank/byte_order.h"
#include "bank/wave_header.h"

namespace bankplay_test {

using Bytes = std::vector<std::uint8_t>;

inline void putU16(Bytes& b, std::size_t at, std::uint16_t v) { bankplay::writeLe16(&b[at], v); }
inline void putU32(Bytes& b, std::size_t at, std::uint32_t v) { bankplay::writeLe32(&b[at], v); }

// Values from -1 to 1 as little-endian samples: unsigned 8-bit, signed 16-,
// 24- or 32-bit integers, or 32-bit floats when isFloat.
inline Bytes encodeSamples(const std::vector<double>& values, bool isFloat, unsigned bits) {
    const std::size_t width = bits / 8;
    Bytes b(values.size() * width);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint8_t* p = &b[i * width];
        const double v = values[i];
        if (isFloat) {
            bankplay::writeLe32(p, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
        } else if (bits == 8) {
            *p = static_cast<std::uint8_t>(std::lround(128 + 127 * v));
        } else if (bits == 16) {
            bankplay::writeLe16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * v))));
        } else if (bits == 24) {
            const auto s = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(8388607 * v)));
            for (std::size_t k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(s >> (8 * k));
        } else {
            const auto s = static_cast<std::int32_t>(std::lround(2147483647.0 * v));
            bankplay::writeLe32(p, static_cast<std::uint32_t>(s));
        }
    }
    return b;
}

struct Format {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
};

// A header followed by data; dataLength defaults to the data's size.
inline Bytes wav(const Format& f, const Bytes& data, std::int64_t dataLength = -1) {
    const auto header = bankplay::canonicalHeader({f.tag, f.channels, f.rate, f.bits},
                                                  static_cast<std::uint32_t>(data.size()));
    Bytes b(header.size() + data.size());
    std::memcpy(b.data(), header.data(), header.size());
    if (dataLength >= 0) putU32(b, bankplay::kDataLengthOffset, static_cast<std::uint32_t>(dataLength));
    if (!data.empty()) std::memcpy(b.data() + header.size(), data.data(), data.size());
    return b;
}

// n bytes of a pattern that never contains the bytes "RIFF".
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251 % 0x50);
    return d;
}

// 16-bit mono samples of a sine.
inline Bytes sine16(double hz, std::uint32_t rate, std::size_t frames, double level = 0.5) {
    Bytes d(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(level * 32767.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
        putU16(d, 2 * i, static_cast<std::uint16_t>(v));
    }
    return d;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace bankplay_test
