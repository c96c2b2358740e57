// The Linux side of the player's test under Wine: writes the bank it plays,
// waits for sound or silence in the recording as it grows, and checks the
// recorded notes.
//
//   tones bank PATH
//   tones wait RECORDING sound|silence MS FROM TIMEOUT_S
//       Polls RECORDING (raw s16le mono at 48 kHz, still being written),
//       from sample FROM, until it holds MS milliseconds of sound counted
//       from the first sound, or an unbroken MS milliseconds of silence.
//       (Sound is counted, not required unbroken: on a busy machine Wine
//       can fall behind and leave gaps in a note.) Prints where the sound
//       or silence starts, the wall-clock time it was seen and how many
//       samples the recording then held; exit 1 when TIMEOUT_S pass first.
//   tones check RECORDING ONSET1 ONSET2
//       The notes starting at samples ONSET1 and ONSET2 must be instrument
//       0's and instrument 1's tone at pitch 64, within 5 cents, and no
//       sample of the recording may be clipped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bank/byte_order.h"
#include "tests/support/clock.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

constexpr double kRecordingRate = 48000.0;
constexpr std::size_t kBlock = 480;  // 10 ms
// A block is sound above this RMS and silence below the second; the tones
// are written at half of full scale.
constexpr double kSoundRms = 0.05 * 32768.0;
constexpr double kSilenceRms = 0.005 * 32768.0;

// Samples per cycle of each instrument's sine, and its length in samples:
// long enough to play for many seconds, so that silence after Q can only
// be Q's doing.
constexpr double kPeriods[2] = {40.0, 30.0};
constexpr std::size_t kSampleFrames = 400000;

// The rate the player plays every voice at for pitch 64 and key A: the
// player's own formula, 400 Hz times 2^(64/12), truncated.
double playbackRate() { return std::floor(400.0 * std::pow(2.0, 64.0 / 12.0)); }

int writeBank(const char* path) {
    bankplay_test::Bytes bank;
    for (double period : kPeriods) {
        bankplay_test::Bytes data(kSampleFrames * 2);
        for (std::size_t i = 0; i < kSampleFrames; ++i) {
            const double v = 0.5 * 32767.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / period);
            const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
            bankplay_test::putU16(data, 2 * i, s);
        }
        const auto file = bankplay_test::wav(bankplay_test::Format{1, 1, 44100, 16}, data);
        bank.insert(bank.end(), file.begin(), file.end());
    }
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(bank.data(), 1, bank.size(), f) != bank.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "tones: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

std::vector<std::int16_t> readRecording(const char* path) {
    std::vector<std::int16_t> samples;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return samples;
    std::int16_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof buffer[0], 4096, f)) > 0) samples.insert(samples.end(), buffer, buffer + n);
    std::fclose(f);
    return samples;
}

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(count));
}

int wait(const char* path, bool sound, long ms, std::size_t from, double timeoutSeconds) {
    const bankplay_test::Deadline deadline(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeoutSeconds)));
    const std::size_t blocksNeeded = static_cast<std::size_t>(ms) / 10;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "tones: cannot open %s\n", path);
        return 1;
    }
    // The recording as read so far; each poll reads only what was added.
    std::vector<unsigned char> bytes;
    std::vector<std::int16_t> s;
    std::size_t at = from, run = 0, start = 0;
    while (true) {
        unsigned char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::clearerr(f);
        for (std::size_t i = s.size(); i < bytes.size() / 2; ++i)
            s.push_back(static_cast<std::int16_t>(bankplay::readLe16(&bytes[2 * i])));
        for (; at + kBlock <= s.size(); at += kBlock) {
            const double level = rms(s, at, kBlock);
            if (sound) {
                if (level > kSoundRms && run++ == 0) start = at;
            } else {
                run = level < kSilenceRms ? run + 1 : 0;
                if (run == 1) start = at;
            }
            if (run != 0 && run >= blocksNeeded) {
                const double now =
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                std::printf("%zu %.3f %zu\n", start, now, s.size());
                std::fclose(f);
                return 0;
            }
        }
        if (deadline.passed()) {
            std::fprintf(stderr, "tones: no %ld ms of %s after sample %zu in %s (%zu samples recorded)\n", ms,
                         sound ? "sound" : "silence", from, path, s.size());
            std::fclose(f);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The frequency of the tone in [from, from + count), from the median period,
// which passes over gaps and the note's end; 0 with fewer than ten periods.
double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count) {
    const std::size_t begin = std::min(from, s.size());
    const std::size_t end = std::min(from + count, s.size());
    const std::vector<float> part(s.begin() + static_cast<std::ptrdiff_t>(begin),
                                  s.begin() + static_cast<std::ptrdiff_t>(end));
    return bankplay_test::frequencyByMedianPeriod(part, kRecordingRate, 10);
}

int check(const char* path, std::size_t onset1, std::size_t onset2) {
    const auto s = readRecording(path);
    bool ok = true;
    // From 30 ms after the onset, past any fade-in, for 250 ms.
    const std::size_t skip = 1440, span = 12000;
    const std::size_t onsets[2] = {onset1, onset2};
    for (int note = 0; note < 2; ++note) {
        const double expected = playbackRate() / kPeriods[note];
        const double measured = frequency(s, onsets[note] + skip, span);
        const double cents = measured > 0 ? 1200.0 * std::log2(measured / expected) : 1e9;
        const bool good = std::fabs(cents) <= 5.0;
        std::fprintf(stderr, "tones: note %d: %.2f Hz, expected %.2f Hz, %+.2f cents%s\n", note + 1, measured, expected,
                     cents, good ? "" : "  OUT OF TUNE");
        ok = ok && good;
    }
    int peak = 0;
    std::size_t clipped = 0;
    for (std::int16_t v : s) {
        peak = std::max(peak, std::abs(int{v}));
        if (v == 32767 || v == -32768) ++clipped;
    }
    std::fprintf(stderr, "tones: peak %d of 32767, %zu clipped samples\n", peak, clipped);
    return ok && clipped == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "bank" && argc == 3) return writeBank(argv[2]);
    if (command == "wait" && argc == 7 && (std::strcmp(argv[3], "sound") == 0 || std::strcmp(argv[3], "silence") == 0))
        return wait(argv[2], std::strcmp(argv[3], "sound") == 0, std::atol(argv[4]),
                    std::strtoull(argv[5], nullptr, 10), std::atof(argv[6]));
    if (command == "check" && argc == 5)
        return check(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    std::fprintf(stderr,
                 "usage: tones bank PATH | wait REC sound|silence MS FROM TIMEOUT_S | check REC ONSET1 ONSET2\n");
    return 2;
}
