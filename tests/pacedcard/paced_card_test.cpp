// The paced card through ALSA as a client sees it: a blocking writer and a
// poll()-based one are held to the stream's pace, every frame written is
// recorded with the time it plays, an underrun stops the stream, and the
// card fails and comes back on demand.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/paced_card.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const bankplay_test::TempDir kDir("paced_card");

struct PcmCloser {
    void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Points this process's ALSA at a fresh card configuration and returns the
// path of its recording.
std::string useCard(const std::string& name, bankplay_test::CardOptions options = {}) {
    const std::string conf = kDir / (name + ".conf");
    options.recordPath = kDir / (name + ".rec");
    std::remove(options.recordPath.c_str());
    EXPECT_TRUE(bankplay_test::writeAsoundConf(conf, options));
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    snd_config_update_free_global();
    return options.recordPath;
}

Pcm open(snd_pcm_format_t format, unsigned channels, unsigned rate, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer,
         int mode = 0, int* error = nullptr) {
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, mode);
    if (error != nullptr) *error = err;
    if (err < 0) return nullptr;
    Pcm pcm(raw);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(raw, hw);
    EXPECT_EQ(snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_format(raw, hw, format), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_channels(raw, hw, channels), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_rate(raw, hw, rate, 0), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_period_size(raw, hw, period, 0), 0);
    EXPECT_EQ(snd_pcm_hw_params_set_buffer_size(raw, hw, buffer), 0);
    err = snd_pcm_hw_params(raw, hw);
    EXPECT_EQ(err, 0) << snd_strerror(err);
    return pcm;
}

// A sine at half scale, frame by frame.
float sineAt(std::size_t frame, unsigned rate, double hz = 441) {
    return static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(frame) / rate));
}

double secondsSince(double start) { return bankplay_test::monotonicSeconds() - start; }

// Writes all frames with blocking writes, recovering from underruns as
// players do; returns the first error that is not one.
int writeAll(snd_pcm_t* pcm, const std::vector<std::int16_t>& interleaved, unsigned channels) {
    std::size_t done = 0;
    const std::size_t total = interleaved.size() / channels;
    while (done < total) {
        const auto n = snd_pcm_writei(pcm, interleaved.data() + done * channels,
                                      std::min<std::size_t>(total - done, 1024));
        if (n < 0) {
            const int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            if (err < 0) return err;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

TEST(PacedCard, BlockingWriterIsHeldToThePaceAndEveryFrameIsRecorded) {
    const std::string record = useCard("blocking");
    constexpr unsigned kRate = 48000;
    constexpr double kSeconds = 2.0;
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<std::int16_t> data(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        data[2 * i] = static_cast<std::int16_t>(std::lround(sineAt(i, kRate) * 32767));
        data[2 * i + 1] = static_cast<std::int16_t>(-data[2 * i]);
    }
    const double start = bankplay_test::monotonicSeconds();
    {
        Pcm pcm = open(SND_PCM_FORMAT_S16_LE, 2, kRate, 480, 4800);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(writeAll(pcm.get(), data, 2), 0);
        ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    }
    // It cannot finish before the sound has played; a busy machine may make
    // it later, never sooner.
    EXPECT_GE(secondsSince(start), 0.8 * kSeconds);

    const auto rec = bankplay_test::readRecording(record);
    ASSERT_TRUE(rec.readable);
    ASSERT_GE(rec.streams.size(), 1u);
    std::vector<float> left, right;
    for (const auto& s : rec.streams) {
        EXPECT_EQ(s.rate, kRate);
        EXPECT_EQ(s.channels, 2u);
        EXPECT_FALSE(s.syncNs.empty());
        const auto l = s.channel(0), r = s.channel(1);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
    }
    ASSERT_EQ(left.size(), frames);
    for (std::size_t i = 0; i < frames; i += 97) {
        ASSERT_NEAR(left[i], sineAt(i, kRate), 1.0 / 16384) << i;
        ASSERT_EQ(right[i], -left[i]) << i;
    }
    // Play times follow the rate: the last frame of an unbroken stream plays
    // (frames - 1) / rate after the first.
    const auto& first = rec.streams.front();
    if (rec.streams.size() == 1 && first.stalls == 0) {
        const double span = static_cast<double>(first.playNs(frames - 1) - first.playNs(0)) * 1e-9;
        EXPECT_NEAR(span, static_cast<double>(frames - 1) / kRate, 1e-6);
    }
    // Writes were spread over the stream's time, not done at once.
    const double writing = static_cast<double>(rec.streams.back().writeNs.back() - first.writeNs.front()) * 1e-9;
    EXPECT_GE(writing, 0.8 * (kSeconds - 4800.0 / kRate));
}

TEST(PacedCard, PollingWriterWaitsOnTheDescriptorAtThePace) {
    const std::string record = useCard("polling");
    constexpr unsigned kRate = 44100;
    constexpr double kSeconds = 1.0;
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    int err = 0;
    Pcm pcm = open(SND_PCM_FORMAT_FLOAT_LE, 1, kRate, 441, 1764, SND_PCM_NONBLOCK, &err);
    ASSERT_TRUE(pcm) << snd_strerror(err);
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm.get())));
    ASSERT_GT(snd_pcm_poll_descriptors(pcm.get(), fds.data(), static_cast<unsigned>(fds.size())), 0);
    std::vector<float> chunk(441);
    std::size_t done = 0;
    int wakeups = 0;
    const double start = bankplay_test::monotonicSeconds();
    while (done < frames) {
        ASSERT_GE(poll(fds.data(), fds.size(), 2000), 0);
        unsigned short revents = 0;
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm.get(), fds.data(), static_cast<unsigned>(fds.size()), &revents),
                  0);
        ++wakeups;
        if ((revents & POLLERR) != 0) {
            ASSERT_EQ(snd_pcm_recover(pcm.get(), -EPIPE, 1), 0);
            continue;
        }
        if ((revents & POLLOUT) == 0) continue;
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = sineAt(done + i, kRate);
        const auto n = snd_pcm_writei(pcm.get(), chunk.data(), std::min(chunk.size(), frames - done));
        if (n == -EAGAIN) continue;
        if (n < 0) {
            ASSERT_EQ(snd_pcm_recover(pcm.get(), static_cast<int>(n), 1), 0);
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    // The last buffer is still to play: it has taken the rest of the time.
    EXPECT_GE(secondsSince(start), 0.8 * (kSeconds - 1764.0 / kRate));
    // A descriptor that were always ready would spin through many more.
    EXPECT_LT(wakeups, 20 * static_cast<int>(frames / 441));
    pcm.reset();
    const auto rec = bankplay_test::readRecording(record);
    std::size_t recorded = 0;
    for (const auto& s : rec.streams) recorded += s.frames();
    EXPECT_EQ(recorded, frames);
    ASSERT_FALSE(rec.streams.empty());
    EXPECT_NEAR(rec.streams.front().samples.at(100), sineAt(100, kRate), 1e-7);
}

TEST(PacedCard, LateWriterUnderrunsAndTheUnderrunIsRecorded) {
    bankplay_test::CardOptions options;
    options.xruns = true;
    const std::string record = useCard("underrun", options);
    Pcm pcm = open(SND_PCM_FORMAT_S16_LE, 2, 48000, 480, 960);
    ASSERT_TRUE(pcm);
    std::vector<std::int16_t> period(960, 1000);
    ASSERT_EQ(snd_pcm_writei(pcm.get(), period.data(), 480), 480);
    // Longer than the whole buffer takes to play, however busy the machine.
    std::this_thread::sleep_for(100ms);
    snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), period.data(), 480);
    EXPECT_EQ(n, -EPIPE);
    ASSERT_EQ(snd_pcm_recover(pcm.get(), static_cast<int>(n), 1), 0);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), period.data(), 480), 480);
    pcm.reset();
    const auto rec = bankplay_test::readRecording(record);
    EXPECT_EQ(rec.xruns(), 1);
    EXPECT_EQ(rec.streams.size(), 2u);
}

TEST(PacedCard, StallingCardWaitsForALateWriterAndKeepsTheStreamWhole) {
    const std::string record = useCard("stall");
    Pcm pcm = open(SND_PCM_FORMAT_S16_LE, 2, 48000, 480, 960);
    ASSERT_TRUE(pcm);
    std::vector<std::int16_t> buffer(2 * 960, 1000);
    ASSERT_EQ(snd_pcm_writei(pcm.get(), buffer.data(), 960), 960);
    std::this_thread::sleep_for(100ms);
    // The whole buffer has played and the card waits: all of it is free.
    EXPECT_EQ(snd_pcm_avail_update(pcm.get()), 960);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), buffer.data(), 480), 480);
    EXPECT_EQ(snd_pcm_writei(pcm.get(), buffer.data(), 480), 480);
    ASSERT_EQ(snd_pcm_drain(pcm.get()), 0);
    pcm.reset();
    const auto rec = bankplay_test::readRecording(record);
    ASSERT_EQ(rec.streams.size(), 1u) << rec.describe();
    const auto& s = rec.streams.front();
    EXPECT_EQ(s.frames(), 1920u);
    EXPECT_GE(s.stalls, 1);
    EXPECT_EQ(s.xruns, 0);
    // The frames after the stall play from the write that ended it.
    EXPECT_GE(s.playNs(960) - s.playNs(959), 80'000'000);
}

TEST(PacedCard, FailsAfterTheGivenFramesAndStaysAbsentUntilReleased) {
    bankplay_test::CardOptions options;
    options.failAfterFrames = 4800;
    options.absentFile = kDir / "absent";
    std::remove(options.absentFile.c_str());
    const std::string record = useCard("failing", options);
    {
        Pcm pcm = open(SND_PCM_FORMAT_S16_LE, 2, 48000, 480, 1920);
        ASSERT_TRUE(pcm);
        std::vector<std::int16_t> second(2 * 48000, 500);
        const double start = bankplay_test::monotonicSeconds();
        const int err = writeAll(pcm.get(), second, 2);
        EXPECT_EQ(err, -ENODEV) << snd_strerror(err);
        EXPECT_GE(secondsSince(start), 0.8 * 0.1);
        EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_DISCONNECTED);
    }
    EXPECT_EQ(bankplay_test::readRecording(record).lost, 1);
    struct stat st {};
    EXPECT_EQ(stat(options.absentFile.c_str(), &st), 0);
    int err = 0;
    EXPECT_FALSE(open(SND_PCM_FORMAT_S16_LE, 2, 48000, 480, 1920, 0, &err));
    EXPECT_EQ(err, -ENODEV);
    // The card is back once the flag is gone.
    std::remove(options.absentFile.c_str());
    EXPECT_TRUE(open(SND_PCM_FORMAT_S16_LE, 2, 48000, 480, 1920, 0, &err)) << snd_strerror(err);
}

}  // namespace
