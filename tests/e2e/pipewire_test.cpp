// The real player through a real PipeWire daemon: a private headless session
// (pipewire, wireplumber, pipewire-pulse) with a null sink as the default
// sink, whose monitor is recorded while the player plays a note.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "tests/support/pipewire_session.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 15s;

const bankplay_test::TempDir kDir("pipewire_e2e");

// Interleaved float frames of a WAV file, and its rate and channels.
struct Wav {
    std::vector<float> frames;
    int rate = 0;
    int channels = 0;
};
Wav readWav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.frames.resize(static_cast<std::size_t>(info.frames * info.channels));
    w.frames.resize(static_cast<std::size_t>(sf_readf_float(f, w.frames.data(), info.frames) * info.channels));
    sf_close(f);
    return w;
}

TEST(PlayerThroughPipeWire, ANoteOnTheSinkHasThePredictedPitchAndLevel) {
    {
        std::ofstream bank(kDir / "sine.bank", std::ios::binary);
        const auto w = bankplay_test::wav({}, bankplay_test::sine16(1000, 44100, 3 * 44100));
        bank.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    }
    bankplay_test::PipeWireSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    const std::string recording = kDir / "sink.wav";
    ASSERT_TRUE(session.startRecording(recording)) << session.error();

    bankplay_test::PtyOptions options;
    options.args = {BANKPLAY_PATH, kDir / "sine.bank"};
    options.env = session.environment();
    bankplay_test::PtySession player(options);
    ASSERT_TRUE(player.waitFor("Inst:0, Pitch:64", kPatience)) << player.output();
    player.write("a");
    std::this_thread::sleep_for(1000ms);
    player.write("\x1b");
    const auto status = player.waitExit(kPatience);
    if (!status) FAIL() << "the player did not end";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << "\n" << player.output();
    ASSERT_TRUE(session.stopRecording());

    const Wav wav = readWav(recording);
    ASSERT_EQ(wav.channels, 2);
    const auto left = bankplay_test::channel(wav.frames, 0);
    const auto right = bankplay_test::channel(wav.frames, 1);
    long first = -1;
    for (std::size_t i = 0; i < left.size() && first < 0; ++i)
        if (std::fabs(left[i]) > 1e-3f) first = static_cast<long>(i);
    ASSERT_GE(first, 0) << "no sound in " << left.size() << " frames";
    const long last = bankplay_test::lastSounding(left, 1e-3f);
    // A shared server may drop or repeat a block when a busy machine makes a
    // client late: the pitch comes from the median period over the note, the
    // level from the median of 50 ms windows, which such glitches do not move.
    ASSERT_GT(last - first, wav.rate / 4) << "too little sound: " << first << " to " << last;
    const std::vector<float> note(left.begin() + first, left.begin() + last);
    // A 1 kHz sine recorded at 44100 Hz, played at 16126 Hz.
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequencyByMedianPeriod(note, wav.rate), 1000.0 * 16126 / 44100),
                0.0, 2.0);
    const long window = wav.rate / 20;
    std::vector<float> levels;
    for (long at = first + window / 2; at + window < last; at += window) {
        const std::vector<float> l(left.begin() + at, left.begin() + at + window);
        const std::vector<float> r(right.begin() + at, right.begin() + at + window);
        levels.push_back(std::min(bankplay_test::peak(l), bankplay_test::peak(r)));
    }
    std::sort(levels.begin(), levels.end());
    // Mono at full level on both channels, through the server's unity volume.
    EXPECT_NEAR(levels[levels.size() / 2], 0.5, 0.03);
}

}  // namespace
