// What the player will load from a bank image, found with the player's own
// scanner, and where each sample's header differs from the canonical one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bank/bank_image.h"

namespace bankplay::banktool {

// One sample as the player's scanner finds it.
struct SampleReport {
    std::uint32_t instrument = 0;  // from 0, as the player numbers them
    std::uint32_t offset = 0;      // of the "RIFF" magic
    // The format record at offset + 20, bytes past the image read as zero.
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t dataLength = 0;  // as the header says
    // dataLength / blockAlign / sampleRate; none when either is zero.
    std::optional<double> durationSeconds;
    // Why the audio layer refuses the sample; empty when it accepts it.
    std::string refusal;
    // Where the header differs from the canonical one the player assumes.
    std::vector<std::string> warnings;
};

struct BankReport {
    std::uint32_t fileLength = 0;
    std::vector<SampleReport> samples;  // at most kMaxInstruments
    // A further sample follows the last one the player loads.
    bool samplesIgnored = false;
    // The first sample the audio layer refuses: the player's load ends there.
    std::optional<std::uint32_t> firstRefused;

    bool allLoad() const { return !samples.empty() && !firstRefused; }
    // Samples whose header differs from the canonical one: the player still
    // loads them, but may play header bytes as sound, or the wrong length.
    std::size_t nonCanonical() const;
};

// Scans the image as the player does: from offset 0, at most kMaxInstruments.
BankReport inspectBank(const BankImage& image);

}  // namespace bankplay::banktool
