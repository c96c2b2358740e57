/*
 * Walks a bank image with the player's own scanner and records each sample's format fields. For
 * each sample it also records whether the audio layer would refuse it and where its header departs
 * from the canonical layout. inspectBank calls findNextSample from offset 0 and hands each found
 * resumeOffset back as the next start. It stops after kMaxInstruments samples, when the scan finds
 * nothing, or at a zero-length sample. The readers here treat bytes past the image as zero, so a
 * header cut off by the end of the file still yields field values.
 */
#include "tools/banktool/inspect.h"

#include <array>
#include <cstdio>
#include <span>

#include "bank/byte_order.h"
#include "bank/limits.h"
#include "bank/wave_header.h"
#include "platform/linux/audio/buffer_format.h"

namespace bankplay::banktool {

namespace {

// Reads of the image that yield zero past its end, like the scanner's.
std::uint8_t byteAt(std::span<const std::byte> bytes, std::uint64_t offset) {
    return offset < bytes.size() ? static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(offset)]) : 0;
}
template <std::size_t N>
std::array<std::uint8_t, N> fieldAt(std::span<const std::byte> bytes, std::uint64_t offset) {
    // Copies the field byte by byte through byteAt, so readLe16 and readLe32 always get a full
    // array, even when the field straddles the end of the image.
    std::array<std::uint8_t, N> field{};
    for (std::size_t i = 0; i < N; ++i) field[i] = byteAt(bytes, offset + i);
    return field;
}
std::uint16_t u16At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLe16(fieldAt<2>(bytes, offset).data());
}
std::uint32_t u32At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLe32(fieldAt<4>(bytes, offset).data());
}

// Four bytes as text, with anything but printable ASCII as \xNN.
std::string tagText(std::span<const std::byte> bytes, std::uint64_t offset) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = byteAt(bytes, offset + static_cast<std::uint64_t>(i));
        // Backslash and double quote are escaped as well, because the text is shown between
        // quotes; bytes 'd', 'a', 0x00, 'a' render as da\x00a.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            text += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

void checkTag(std::span<const std::byte> bytes, std::uint64_t offset, const char* tag, std::uint32_t relative,
              std::vector<std::string>& warnings) {
    // Stops at the first byte that differs, so each tag gives at most one warning. relative is the
    // distance shown to the user: for a sample at 1000, "data" is checked at 1036 and reported at
    // offset 36.
    for (int i = 0; i < 4; ++i)
        if (byteAt(bytes, offset + static_cast<std::uint64_t>(i)) != static_cast<std::uint8_t>(tag[i])) {
            warnings.push_back("no \"" + std::string(tag) + "\" tag at offset " + std::to_string(relative) +
                               " (found \"" + tagText(bytes, offset) + "\")");
            return;
        }
}

}  // namespace

std::size_t BankReport::nonCanonical() const {
    std::size_t n = 0;
    // Counts samples that have any warning, not the warnings themselves: one sample with three
    // warnings adds one.
    for (const SampleReport& s : samples) n += s.warnings.empty() ? 0 : 1;
    return n;
}

BankReport inspectBank(const BankImage& image) {
    BankReport report;
    report.fileLength = image.fileLength();
    const auto bytes = image.bytes();
    const std::uint64_t fileLength = image.fileLength();

    std::uint32_t start = 0;
    std::uint64_t previousEnd = 0;
    while (report.samples.size() < kMaxInstruments) {
        const auto found = findNextSample(image, start);
        if (!found) break;
        SampleReport s;
        s.instrument = static_cast<std::uint32_t>(report.samples.size());
        s.offset = found->magicOffset;
        const std::uint64_t magic = found->magicOffset;
        s.formatTag = u16At(bytes, magic + kFormatOffset);
        s.channels = u16At(bytes, magic + kFormatOffset + 2);
        s.sampleRate = u32At(bytes, magic + kFormatOffset + 4);
        s.avgBytesPerSec = u32At(bytes, magic + kFormatOffset + 8);
        s.blockAlign = u16At(bytes, magic + kFormatOffset + 12);
        s.bitsPerSample = u16At(bytes, magic + kFormatOffset + 14);
        s.dataLength = found->dataLength;
        // Counts whole frames only: dataLength 88201, blockAlign 2 and rate 44100 give 44100
        // frames, which is 1.0 s.
        if (s.blockAlign != 0 && s.sampleRate != 0)
            s.durationSeconds = static_cast<double>(std::uint32_t{s.dataLength / s.blockAlign}) / s.sampleRate;

        WAVEFORMATEX format{};
        format.wFormatTag = s.formatTag;
        format.nChannels = s.channels;
        format.nSamplesPerSec = s.sampleRate;
        format.nAvgBytesPerSec = s.avgBytesPerSec;
        format.nBlockAlign = s.blockAlign;
        format.wBitsPerSample = s.bitsPerSample;
        if (const char* problem = audio::describeFormatProblem(s.dataLength, format)) {
            s.refusal = problem;
            // Only the earliest refused sample is recorded, since the player's load stops there.
            if (!report.firstRefused) report.firstRefused = s.instrument;
        }

        // This sample begins before the end that the previous header declared, so the two overlap.
        if (report.samples.size() > 0 && magic < previousEnd)
            s.warnings.push_back("starts inside instrument " + std::to_string(s.instrument - 1) +
                                 " (the scan resumes 44 bytes before each sample's end)");
        if (magic + kHeaderBytes > fileLength) s.warnings.push_back("header runs past the end of the file");
        checkTag(bytes, magic + 8, "WAVE", 8, s.warnings);
        checkTag(bytes, magic + 12, "fmt ", 12, s.warnings);
        checkTag(bytes, magic + 36, "data", 36, s.warnings);
        // With no data the scan resumes at this very magic and finds the same
        // sample forever; the player stops at its refusal, and so does this.
        const bool stuck = s.dataLength == 0;
        if (stuck) s.warnings.push_back("zero data length (the scan finds this sample again and again)");
        // Computed in 64 bits, so a magic offset plus a data length near 2^32 cannot wrap.
        const std::uint64_t end = magic + kHeaderBytes + s.dataLength;
        // Skipped when the header itself already runs past the end, so one cause gives one
        // warning. For example, an end of 5000 in a 4200-byte file reports 800 bytes.
        if (s.dataLength > 0 && end > fileLength && magic + kHeaderBytes <= fileLength)
            s.warnings.push_back("data runs " + std::to_string(end - fileLength) + " bytes past the end of the file");

        previousEnd = end;
        // The next start is the scanner's resume point, not end, so overlaps appear here exactly
        // as the player meets them.
        start = found->resumeOffset;
        report.samples.push_back(std::move(s));
        if (stuck) break;
    }
    // Only when the cap is reached does one more scan from the last resume point show whether the
    // player would leave samples unread.
    if (report.samples.size() == kMaxInstruments) report.samplesIgnored = findNextSample(image, start).has_value();
    return report;
}

}  // namespace bankplay::banktool
