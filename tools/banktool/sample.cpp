#include "tools/banktool/sample.h"

#include <bit>
#include <cstdio>

#include "bank/byte_order.h"

namespace bankplay::banktool {

void appendPcm16(Sample& sample, std::int16_t value) {
    std::byte bytes[2];
    writeLe16(bytes, static_cast<std::uint16_t>(value));
    for (std::byte b : bytes) sample.data.push_back(b);
}

void appendFloat32(Sample& sample, float value) {
    std::byte bytes[4];
    writeLe32(bytes, std::bit_cast<std::uint32_t>(value));
    for (std::byte b : bytes) sample.data.push_back(b);
}

std::array<std::byte, kHeaderBytes> canonicalHeader(const Sample& sample) {
    return bankplay::canonicalHeader(sample.waveFormat(), static_cast<std::uint32_t>(sample.data.size()));
}

std::string describeSample(const Sample& sample) {
    const double seconds = static_cast<double>(sample.frames()) / sample.sampleRate;
    char text[128];
    std::snprintf(text, sizeof text, "%u Hz, %s, %s, %.3f s", sample.sampleRate,
                  sample.channels == 1 ? "mono" : "stereo",
                  sample.encoding == Encoding::pcm16 ? "16-bit PCM" : "32-bit float", seconds);
    return text;
}

std::size_t guardScanResume(Sample& sample) {
    const auto header = canonicalHeader(sample);
    const std::size_t length = sample.data.size();
    const std::size_t total = header.size() + length;
    const std::size_t valueBytes = sample.bytesPerValue();
    // Positions are counted from the magic: the header, then the data.
    auto at = [&](std::size_t pos) { return pos < header.size() ? header[pos] : sample.data[pos - header.size()]; };

    std::size_t changed = 0;
    // The scan looks at every start from magic + length on; a match must lie
    // wholly within this sample to be met before the next sample's magic.
    for (std::size_t pos = length; pos + 4 <= total; ++pos) {
        bool match = true;
        for (std::size_t i = 0; i < kRiffMagic.size() && match; ++i) match = at(pos + i) == kRiffMagic[i];
        if (!match) continue;
        // The low byte of some value lies among the four: a 16-bit value has
        // one in every two bytes, a float one in every four.
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t p = pos + i;
            if (p < header.size() || (p - header.size()) % valueBytes != 0) continue;
            // 'R', 'I', 'F' become 'S', 'H', 'G': not letters of the magic, so
            // the change cannot make a new match elsewhere.
            sample.data[p - header.size()] ^= std::byte{1};
            ++changed;
            break;
        }
    }
    return changed;
}

}  // namespace bankplay::banktool
