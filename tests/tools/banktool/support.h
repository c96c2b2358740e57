// Fixtures for banktool's tests: sound files written with libsndfile into a
// temporary directory, bank bytes read back, and banktool run as a program.
#pragma once

#include <sndfile.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bank/bank_image.h"
#include "bank/byte_order.h"
#include "tools/banktool/inspect.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace bankplay_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes interleaved values with libsndfile. Integer formats take values at
// full 32-bit scale (a 16-bit value v as v << 16); float formats take floats.
struct SoundFormat {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int channels = 1;
    int rate = 44100;
    std::vector<int> channelMap;  // SF_CHANNEL_MAP_* per channel, or none
};

// Opens path for writing in the given format, channel map included.
inline SNDFILE* openForWriting(const std::string& path, const SoundFormat& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    if (!sound.channelMap.empty())
        sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(sound.channelMap.data()),
                   static_cast<int>(sound.channelMap.size() * sizeof(int)));
    return f;
}

inline void writeInts(const std::string& path, const SoundFormat& sound, const std::vector<int>& values) {
    SNDFILE* f = openForWriting(path, sound);
    sf_write_int(f, values.data(), static_cast<sf_count_t>(values.size()));
    sf_close(f);
}

inline void writeFloats(const std::string& path, const SoundFormat& sound, const std::vector<float>& values) {
    SNDFILE* f = openForWriting(path, sound);
    sf_write_float(f, values.data(), static_cast<sf_count_t>(values.size()));
    sf_close(f);
}

// A ramp of n values with the given number of significant bits, placed at
// full 32-bit scale, free of long runs and of repeated patterns.
inline std::vector<int> rampInts(std::size_t n, int bits, int seed = 1) {
    std::vector<int> v(n);
    const long long span = 1LL << (bits - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const long long x = (static_cast<long long>(i) * 7919 + seed * 104729) % (2 * span) - span;
        v[i] = static_cast<int>(x * (1LL << (32 - bits)));
    }
    return v;
}

inline std::uint32_t u32At(const Bytes& b, std::size_t at) { return bankplay::readLe32(&b[at]); }

// The 16-bit values or floats of a canonical sample's data.
inline std::vector<int> pcm16At(const Bytes& bank, std::size_t dataOffset, std::size_t bytes) {
    std::vector<int> v;
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        v.push_back(static_cast<std::int16_t>(bankplay::readLe16(&bank[dataOffset + i])));
    return v;
}
inline std::vector<float> floatAt(const Bytes& bank, std::size_t dataOffset, std::size_t bytes) {
    std::vector<float> v;
    for (std::size_t i = 0; i + 3 < bytes; i += 4) v.push_back(std::bit_cast<float>(u32At(bank, dataOffset + i)));
    return v;
}

// The image of these bytes as the player loads them; throws, failing the
// test, when they make none.
inline bankplay::BankImage imageOf(const Bytes& bytes) {
    auto image = bankplay::BankImage::fromBytes(std::as_bytes(std::span(bytes)));
    if (!image) throw std::runtime_error("the test's bytes make no bank image");
    return std::move(*image);
}

// Where the player's scanner finds samples in these bytes, every one of them.
inline std::vector<std::uint32_t> scanOffsets(const Bytes& bytes) {
    auto image = bankplay::BankImage::fromBytes(std::as_bytes(std::span(bytes)));
    std::vector<std::uint32_t> found;
    if (!image) return found;  // bytes the player would not load hold no sample for it
    std::uint32_t start = 0;
    while (found.size() < 10000) {
        const auto s = bankplay::findNextSample(*image, start);
        if (!s) break;
        found.push_back(s->magicOffset);
        start = s->resumeOffset;
    }
    return found;
}

// banktool list's findings on these bytes.
inline bankplay::banktool::BankReport inspectBytes(const Bytes& bytes) {
    return bankplay::banktool::inspectBank(imageOf(bytes));
}

inline bankplay_test::Result banktool(std::vector<std::string> args) {
    args.insert(args.begin(), BANKTOOL_PATH);
    return bankplay_test::run(args);
}

inline std::size_t lineCount(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace bankplay_test
