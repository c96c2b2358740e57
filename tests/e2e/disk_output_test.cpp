// The real player writing its sound to a file through SDL's disk driver: a
// note fired with A at the starting pitch, measured from what the player
// wrote. It needs no sound card and no sound server, so it runs wherever the
// player does, also on a build for another processor run under an emulator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/pty_session.h"
#include "tests/support/spectrum.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;
// Generous: under an emulator the player starts several times slower.
constexpr auto kPatience = 60s;

// SDL's disk driver writes 32-bit float stereo at 48000 Hz.
constexpr std::uint32_t kRate = 48000;
// Frames of the note to analyse, after the first kSettle frames of it.
constexpr long kSettle = 4096;
constexpr long kWindow = 65536;

const bankplay_test::TempDir kDir("disk_output");

// The left channel of what the player has written so far.
std::vector<float> writtenLeft(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], bytes.data() + 8 * i, sizeof(float));
    return left;
}

long firstSounding(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 1e-3f) return static_cast<long>(i);
    return -1;
}

// Plays a one-instrument bank, fires A at pitch 64 and returns kWindow
// frames of the note, or fewer when the player did not write them.
std::vector<float> playA(const std::string& name, const bankplay_test::Bytes& sample) {
    const std::string bank = kDir / (name + ".bank");
    const std::string raw = kDir / (name + ".raw");
    {
        std::ofstream out(bank, std::ios::binary);
        out.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
    }
    std::remove(raw.c_str());
    bankplay_test::PtyOptions options;
    options.args = {BANKPLAY_PATH, bank};
    options.env = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "BANKPLAY_RESAMPLER"};
    bankplay_test::PtySession player(options);
    EXPECT_TRUE(player.waitFor("Inst:0, Pitch:64", kPatience)) << player.output();
    player.write("a");
    // The driver writes at the real-time pace: wait until the note is long
    // enough in the file.
    const bool heard = player.waitUntil(
        [&] {
            const auto left = writtenLeft(raw);
            const long first = firstSounding(left);
            return first >= 0 && static_cast<long>(left.size()) >= first + kSettle + kWindow;
        },
        kPatience);
    player.write("\x1b");
    EXPECT_TRUE(player.waitExit(kPatience)) << player.output();
    const auto left = writtenLeft(raw);
    const long first = firstSounding(left);
    if (!heard || first < 0) {
        ADD_FAILURE() << "the note did not reach the file: " << left.size() << " frames, first sound at " << first;
        return {};
    }
    return {left.begin() + first + kSettle, left.begin() + first + kSettle + kWindow};
}

// A sample recorded at 44100 Hz plays at 16126 Hz at pitch 64.
constexpr double kSlowdown = 16126.0 / 44100;

TEST(PlayerOnDiskOutput, ASineFiredWithAAtPitch64SoundsAtItsPredictedPitch) {
    const auto note = playA("sine1k", bankplay_test::wav({}, bankplay_test::sine16(1000, 44100, 3 * 44100)));
    ASSERT_EQ(note.size(), static_cast<std::size_t>(kWindow));
    const double expected = 1000.0 * kSlowdown;  // 365.67 Hz
    const double measured = bankplay_test::frequency(note, kRate);
    EXPECT_NEAR(bankplay_test::cents(measured, expected), 0.0, 0.5) << measured << " Hz";
    EXPECT_NEAR(bankplay_test::peak(note), 0.5, 0.02);  // mono at full level
}

TEST(PlayerOnDiskOutput, ImagesOfATenKilohertzToneAreNinetyDecibelsDown) {
    std::vector<double> tone(3 * 44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5 * std::sin(2 * M_PI * 10000.0 / 44100 * static_cast<double>(i));
    const auto note = playA("sine10k",
                            bankplay_test::wav({3, 1, 44100, 32}, bankplay_test::encodeSamples(tone, true, 32)));
    ASSERT_EQ(note.size(), static_cast<std::size_t>(kWindow));
    const double db = bankplay_test::spurRejectionDb(note, kRate, 10000.0 * kSlowdown);
    EXPECT_GE(db, 90.0);
    std::printf("images of a 10 kHz tone fired at 16126 Hz: %.1f dB down\n", db);
}

}  // namespace
