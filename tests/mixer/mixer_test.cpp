// The voice mixer on its own, rendered to memory: pitch, pass-through,
// lengths, images, declick, the limiter, the vector kernels against their
// scalar twin, control from another thread while the audio thread mixes,
// calls while nothing renders, and allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mixer/kernels.h"
#include "mixer/limits.h"
#include "mixer/mixer.h"
#include "mixer/sinc_table.h"
#include "tests/support/clock.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/spectrum.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;
using bankplay::mixer::Interpolation;
using bankplay::mixer::Mixer;
using bankplay::mixer::MixerOptions;
using bankplay::mixer::SampleFormat;
using bankplay::mixer::SampleMemory;

constexpr std::uint32_t kDelay = Mixer::latencyFrames();

// Sample memory holding the values (-1..1, interleaved when stereo) in the
// given format.
SampleMemory* memoryOf(const std::vector<double>& values, SampleFormat format, std::uint32_t channels,
                       std::uint32_t rate) {
    const std::uint32_t width = bankplay::mixer::bytesOf(format);
    const auto bytes = bankplay_test::encodeSamples(values, format == SampleFormat::f32, 8 * width);
    auto* m = SampleMemory::create(format, channels, rate, static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(m->data, bytes.data(), bytes.size());
    return m;
}

std::vector<double> sine(double cyclesPerFrame, std::size_t frames, double level = 0.5) {
    std::vector<double> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = level * std::sin(2 * M_PI * cyclesPerFrame * static_cast<double>(i));
    return v;
}

std::vector<float> render(Mixer& mixer, std::size_t frames, std::uint32_t rate) {
    std::vector<float> out(2 * frames);
    // In uneven pieces, as an output's callbacks come.
    std::size_t done = 0;
    for (std::uint32_t piece = 1; done < frames; piece = piece * 7 % 1031 + 1) {
        const std::size_t n = std::min<std::size_t>(piece, frames - done);
        mixer.render(out.data() + 2 * done, static_cast<std::uint32_t>(n), rate);
        done += n;
    }
    return out;
}

std::vector<float> skip(const std::vector<float>& x, std::size_t frames) {
    return {x.begin() + static_cast<std::ptrdiff_t>(frames), x.end()};
}

struct PitchCase {
    std::uint32_t rate;
    std::uint32_t outputRate;
};

class Pitch : public ::testing::TestWithParam<PitchCase> {};

// The pitch of a voice is its rate to within a hundredth of a cent, measured
// over seconds of zero crossings, at the extremes of the rate range and at a
// key's rate, on both usual output rates.
TEST_P(Pitch, IsExactAtAnyRate) {
    const auto [rate, outputRate] = GetParam();
    // A tone of about 1 kHz where the rate allows, else 0.4 cycles a frame.
    const double cycles = std::min(0.25, 1000.0 / rate);
    const double seconds = rate < 1000 ? 8.0 : 2.0;
    const auto frames = static_cast<std::size_t>(rate * seconds) + 64;
    Mixer mixer;
    const int v = mixer.addVoice(memoryOf(sine(cycles, frames), SampleFormat::s16, 1, 44100));
    mixer.setRate(v, rate);
    mixer.play(v, false);
    const auto out = render(mixer, static_cast<std::size_t>(outputRate * (seconds - 0.1)), outputRate);
    // Past the start, where the sample's first frames still ring.
    const auto left = skip(bankplay_test::channel(out, 0), std::max<std::size_t>(1000, 20ull * outputRate / rate));
    const double expected = cycles * rate;
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(left, outputRate), expected), 0.0, 0.01)
        << rate << " Hz on " << outputRate;
}

INSTANTIATE_TEST_SUITE_P(Rates, Pitch,
                         ::testing::Values(PitchCase{100, 44100}, PitchCase{400, 44100}, PitchCase{16126, 44100},
                                           PitchCase{200000, 44100}, PitchCase{100, 48000}, PitchCase{400, 48000},
                                           PitchCase{16126, 48000}, PitchCase{200000, 48000}),
                         [](const ::testing::TestParamInfo<PitchCase>& param) {
                             return "rate" + std::to_string(param.param.rate) + "_on" +
                                    std::to_string(param.param.outputRate);
                         });

TEST(Mixer, VoiceAtItsOwnRateOnAnOutputOfThatRatePassesThroughBitExact) {
    for (const Interpolation interpolation : {Interpolation::sinc, Interpolation::linear}) {
        Mixer mixer(MixerOptions{interpolation, bankplay::mixer::Isa::best});
        std::mt19937 random(7);
        std::vector<double> noise(2 * 5000);
        for (double& x : noise) x = std::uniform_real_distribution<double>(-1.0, 1.0)(random);
        SampleMemory* m = memoryOf(noise, SampleFormat::s16, 2, 48000);
        std::vector<std::int16_t> raw(noise.size());
        std::memcpy(raw.data(), m->data, 2 * raw.size());
        mixer.play(mixer.addVoice(m), false);
        const auto out = render(mixer, 5000 + kDelay + 10, 48000);
        for (std::size_t i = 0; i < raw.size(); ++i)
            ASSERT_EQ(out[2 * kDelay + i], static_cast<float>(raw[i]) / 32768.0f) << i;
    }
}

TEST(Mixer, PlayOnceSoundsForExactlyItsLengthAndEndsAtTheStart) {
    struct Case {
        std::uint32_t rate, outputRate;
        Interpolation interpolation;
    };
    for (const Case c : {Case{44100, 44100, Interpolation::sinc}, Case{22050, 44100, Interpolation::sinc},
                         Case{44100, 48000, Interpolation::sinc}, Case{96000, 48000, Interpolation::sinc},
                         Case{30000, 48000, Interpolation::linear}}) {
        Mixer mixer(MixerOptions{c.interpolation, bankplay::mixer::Isa::best});
        constexpr std::size_t kFrames = 4410;
        const int v = mixer.addVoice(memoryOf(std::vector<double>(kFrames, 0.5), SampleFormat::s16, 1, 44100));
        mixer.setRate(v, c.rate);
        mixer.play(v, false);
        const auto left = bankplay_test::channel(render(mixer, 3 * kFrames, c.outputRate), 0);
        // Output frame n sits at input position n * rate / outputRate.
        const std::uint64_t step = bankplay::mixer::stepFor(c.rate, c.outputRate);
        const std::uint64_t length = ((static_cast<std::uint64_t>(kFrames) << 32) + step - 1) / step;
        EXPECT_EQ(bankplay_test::lastSounding(left, 1e-3f), static_cast<long>(kDelay + length - 1)) << c.rate;
        EXPECT_GT(std::fabs(left[kDelay + length / 2]), 0.49f);
        EXPECT_TRUE(mixer.silent());
        // Played again, it starts from the beginning.
        mixer.play(v, false);
        const auto again = bankplay_test::channel(render(mixer, kFrames, c.outputRate), 0);
        EXPECT_GT(std::fabs(again[kDelay + 100]), 0.49f);
    }
}

TEST(Mixer, StopKeepsThePositionAndDuplicatesAreIndependent) {
    Mixer mixer;
    // A ramp: the level tells the position.
    std::vector<double> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) / 48000.0;
    SampleMemory* m = memoryOf(ramp, SampleFormat::f32, 1, 48000);
    const int a = mixer.addVoice(m);
    const int b = mixer.addVoice(m);
    mixer.play(a, false);
    render(mixer, 12000, 48000);
    mixer.stop(a);
    mixer.play(b, false);  // the duplicate starts at its own beginning
    auto left = bankplay_test::channel(render(mixer, 6000, 48000), 0);
    EXPECT_NEAR(left[2000 + kDelay], 2000.0 / 48000, 1e-6);
    mixer.stop(b);
    mixer.play(a, false);  // resumes at 12000
    left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
    EXPECT_NEAR(left[kDelay + 500], 12500.0 / 48000, 1e-6);
    mixer.play(a, false);  // already sounding: carries on
    left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
    EXPECT_NEAR(left[kDelay + 500], 14500.0 / 48000, 1e-6);
    mixer.seek(a, 24000);
    left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
    EXPECT_NEAR(left[kDelay + 500], 24500.0 / 48000, 1e-6);
    // Removing one voice leaves the other playing over the shared memory.
    mixer.play(b, false);
    mixer.removeVoice(a);
    left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
    EXPECT_NEAR(left[kDelay + 500], 6500.0 / 48000, 1e-6);
    mixer.removeVoice(b);
    render(mixer, 1000, 48000);
    EXPECT_TRUE(mixer.silent());
}

// Hundreds of voices that end by themselves at different moments, in
// uneven render pieces, leave the voices still sounding, and one started
// after they ended, exactly as they sound alone: the mix visits every
// playing voice, each once, and none that has ended.
TEST(Mixer, VoicesThatEndAmongManyLeaveTheOthersAsTheySoundAlone) {
    const auto keep = sine(0.01, 20000, 0.01);
    const auto late = sine(0.023, 3000, 0.01);
    Mixer crowd;
    Mixer alone;
    for (int i = 0; i < 300; ++i) {
        const int v = crowd.addVoice(
            memoryOf(std::vector<double>(100 + 17 * static_cast<std::size_t>(i), 0.001), SampleFormat::s16, 1, 44100));
        crowd.setRate(v, 20000 + 97 * static_cast<std::uint32_t>(i));
        crowd.play(v, false);
    }
    for (Mixer* mixer : {&crowd, &alone})
        mixer->play(mixer->addVoice(memoryOf(keep, SampleFormat::s16, 1, 48000)), true);
    const auto first = render(crowd, 12000, 48000);
    const auto firstAlone = render(alone, 12000, 48000);
    for (Mixer* mixer : {&crowd, &alone})
        mixer->play(mixer->addVoice(memoryOf(late, SampleFormat::s16, 1, 44100)), false);
    const auto second = render(crowd, 6000, 48000);
    EXPECT_EQ(second, render(alone, 6000, 48000));
    // The longest once voice, 5183 frames at 49003 Hz, has ended well before.
    for (std::size_t i = 2 * 8000; i < first.size(); ++i) ASSERT_EQ(first[i], firstAlone[i]) << i;
}

TEST(Mixer, EveryFormatSoundsAtItsLevelMonoOnBothSidesStereoOnItsOwn) {
    for (const SampleFormat format :
         {SampleFormat::u8, SampleFormat::s16, SampleFormat::s24, SampleFormat::s32, SampleFormat::f32}) {
        Mixer mixer;
        mixer.play(mixer.addVoice(memoryOf(sine(0.01, 4800), format, 1, 48000)), false);
        auto out = render(mixer, 4800, 48000);
        EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 0)), 0.5, 0.01) << static_cast<int>(format);
        EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 1)), 0.5, 0.01) << static_cast<int>(format);

        // Stereo: the sine on the left at 0.5, the right at 0.25 of another.
        std::vector<double> stereo(2 * 4800);
        const auto l = sine(0.01, 4800), r = sine(0.013, 4800, 0.25);
        for (std::size_t i = 0; i < 4800; ++i) {
            stereo[2 * i] = l[i];
            stereo[2 * i + 1] = r[i];
        }
        Mixer other;
        const int v = other.addVoice(memoryOf(stereo, format, 2, 48000));
        other.setRate(v, 44100);  // resampled, not copied
        other.play(v, false);
        out = render(other, 4000, 48000);
        EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 0)), 0.5, 0.01) << static_cast<int>(format);
        EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 1)), 0.25, 0.01) << static_cast<int>(format);
    }
}

// A 10 kHz sine recorded at 44100 Hz fired at 16126 Hz: the default
// resampler keeps every image and alias 90 dB below the tone; straight-line
// interpolation does not come near.
TEST(Mixer, SincKeepsImagesNinetyDecibelsDown) {
    for (const std::uint32_t outputRate : {44100u, 48000u}) {
        for (const Interpolation interpolation : {Interpolation::sinc, Interpolation::linear}) {
            Mixer mixer(MixerOptions{interpolation, bankplay::mixer::Isa::best});
            const int v = mixer.addVoice(memoryOf(sine(10000.0 / 44100, 44100, 0.9), SampleFormat::f32, 1, 44100));
            mixer.setRate(v, 16126);
            mixer.play(v, false);
            const auto left = bankplay_test::channel(render(mixer, 4096 + 65536, outputRate), 0);
            const std::vector<float> window(left.begin() + 4096, left.end());
            const double db = bankplay_test::spurRejectionDb(window, outputRate, 10000.0 * 16126 / 44100);
            if (interpolation == Interpolation::sinc) EXPECT_GE(db, 90.0) << outputRate;
            else EXPECT_LT(db, 60.0) << outputRate;
        }
    }
}

// A high voice is band-limited to the output: a tone that would fold back
// below the output's Nyquist frequency is filtered out.
TEST(Mixer, HighPitchesDoNotAlias) {
    Mixer mixer;
    // 0.3 cycles a frame at 200000 Hz is 60 kHz, far above a 48 kHz output's
    // reach; with 0.02 cycles a frame of a tone that stays (4 kHz).
    std::vector<double> two(200000);
    for (std::size_t i = 0; i < two.size(); ++i)
        two[i] = 0.4 * std::sin(2 * M_PI * 0.02 * static_cast<double>(i)) +
                 0.4 * std::sin(2 * M_PI * 0.3 * static_cast<double>(i));
    const int v = mixer.addVoice(memoryOf(two, SampleFormat::f32, 1, 44100));
    mixer.setRate(v, 200000);
    mixer.play(v, false);
    const auto left = bankplay_test::channel(render(mixer, 4096 + 32768, 48000), 0);
    const std::vector<float> window(left.begin() + 4096, left.end());
    EXPECT_GE(bankplay_test::spurRejectionDb(window, 48000, 4000.0), 70.0);
}

// Stopping, seeking or releasing a sounding voice never makes a step larger
// than the sine itself makes from one frame to the next, and the sound is
// gone within 2 ms. A re-fire starts at once.
TEST(Mixer, StopsFadeOutWithinTwoMillisecondsWithoutAClick) {
    constexpr double kCycles = 1000.0 / 48000;
    const double maxSlope = 2 * M_PI * kCycles * 0.9 * 1.05;
    for (int how = 0; how < 3; ++how) {
        Mixer mixer;
        const int v = mixer.addVoice(memoryOf(sine(kCycles, 48000, 0.9), SampleFormat::s16, 1, 48000));
        mixer.setRate(v, 47000);  // resampled, mid-sample
        mixer.play(v, false);
        render(mixer, 1011, 48000);
        if (how == 0) mixer.stop(v);
        if (how == 1) mixer.removeVoice(v);
        if (how == 2) {
            mixer.stop(v);
            mixer.seek(v, 0);
        }
        const auto left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
        for (std::size_t i = 1; i < left.size(); ++i)
            ASSERT_LE(std::fabs(left[i] - left[i - 1]), maxSlope) << "how " << how << " at " << i;
        EXPECT_LT(bankplay_test::lastSounding(left, 1e-6f), static_cast<long>(kDelay + 96)) << how;
    }
    // A re-fire: the new note's first frame is the sample's own.
    Mixer mixer;
    std::vector<double> loud(4800, 0.4);
    const int v = mixer.addVoice(memoryOf(loud, SampleFormat::f32, 1, 48000));
    mixer.play(v, false);
    render(mixer, 1000, 48000);
    mixer.stop(v);
    mixer.seek(v, 0);
    mixer.play(v, false);
    const auto left = bankplay_test::channel(render(mixer, 2000, 48000), 0);
    // The old sound fades out under the new one, which is at full level at once.
    EXPECT_GE(left[kDelay], 0.4f);
    EXPECT_NEAR(left[kDelay + 200], 0.4f, 1e-6);
}

TEST(Mixer, EightFullScaleVoicesAreLimitedNotClipped) {
    Mixer mixer;
    SampleMemory* m = memoryOf(sine(200.0 / 48000, 48000, 1.0), SampleFormat::s16, 1, 48000);
    for (int i = 0; i < 8; ++i) mixer.play(mixer.addVoice(m), false);
    const auto left = bankplay_test::channel(render(mixer, 24000, 48000), 0);
    EXPECT_LE(bankplay_test::peak(left), 1.0f);
    EXPECT_GT(bankplay_test::peak(left), 0.9f);
    // Hard clipping would leave runs of equal samples at the top.
    for (std::size_t i = 2; i < left.size(); ++i)
        ASSERT_FALSE(std::fabs(left[i]) > 0.9f && left[i] == left[i - 1] && left[i] == left[i - 2]) << i;
    // Still a 200 Hz wave.
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(skip(left, 4800), 48000), 200.0), 0.0, 1.0);
    // And once quiet again, a single voice is passed untouched.
    Mixer quiet;
    const int v = quiet.addVoice(memoryOf(sine(200.0 / 48000, 48000, 1.0), SampleFormat::f32, 1, 48000));
    quiet.play(v, false);
    const auto one = bankplay_test::channel(render(quiet, 4800, 48000), 0);
    EXPECT_EQ(one[kDelay + 60], static_cast<float>(std::sin(2 * M_PI * 200.0 / 48000 * 60)));
}

TEST(Mixer, VectorKernelsMatchTheirScalarTwins) {
    using bankplay::mixer::KernelJob;
    std::mt19937 random(3);
    std::vector<float> left(8192), right(8192);
    for (auto* row : {&left, &right})
        for (float& x : *row) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
    struct Pair {
        bankplay::mixer::Kernel scalar, vector;
        float tolerance;
    };
    const Pair pairs[] = {{&bankplay::mixer::mixSincScalar, bankplay::mixer::sincSse2(), 2e-6f},
                          {&bankplay::mixer::mixSincScalar, bankplay::mixer::sincAvx2(), 2e-6f},
                          {&bankplay::mixer::mixSincScalar, bankplay::mixer::sincAvx512(), 2e-6f},
                          {&bankplay::mixer::mixSincScalar, bankplay::mixer::sincNeon(), 2e-6f},
                          {&bankplay::mixer::mixLinear, bankplay::mixer::linearAvx2(), 2e-6f},
                          {&bankplay::mixer::mixLinear, bankplay::mixer::linearAvx512(), 2e-6f},
                          {&bankplay::mixer::mixLinear, bankplay::mixer::linearNeon(), 2e-6f}};
    // Steps at and below a step of 1, and one just inside each wider level
    // of the table, so that every kernel width is met.
    std::vector<std::uint64_t> steps = {0x12345678ull,  0x80000000ull,  0xFFFFFFFFull, 0x100000000ull,
                                        0x128000000ull, 0x1C0000000ull, 0x480000000ull};
    for (int k = 1; k < bankplay::mixer::SincTable::kLevels; ++k)
        steps.push_back(static_cast<std::uint64_t>(std::exp2(k / 4.0 + 32.0)) - 0x1234567ull);
    std::set<int> widths;
    for (const std::uint64_t step : steps)
        widths.insert(bankplay::mixer::SincTable::get().level(bankplay::mixer::SincTable::levelFor(step)).taps);
    std::set<int> allWidths;
    for (int k = 0; k < bankplay::mixer::SincTable::kLevels; ++k)
        allWidths.insert(bankplay::mixer::SincTable::get().level(k).taps);
    ASSERT_EQ(widths, allWidths);
    for (const Pair& pair : pairs) {
        if (pair.vector == nullptr) continue;  // not on this processor
        for (const bool stereo : {false, true}) {
            for (const std::uint64_t step : steps) {
                const auto& level = bankplay::mixer::SincTable::get().level(bankplay::mixer::SincTable::levelFor(step));
                KernelJob job;
                job.rows = level.rows;
                job.deltas = level.deltas;
                job.taps = level.taps;
                job.left = left.data();
                job.right = stereo ? right.data() : nullptr;
                job.position = (static_cast<std::uint64_t>(level.taps) << 32) | 0x9ABCDEF0u;
                job.step = step;
                job.frames = 603;  // not a whole number of vectors
                job.gain = 0.9f;
                job.gainStep = -0.0005f;
                std::vector<float> expected(2 * job.frames, 0.125f), got(2 * job.frames, 0.125f);
                job.out = expected.data();
                pair.scalar(job);
                job.out = got.data();
                pair.vector(job);
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], expected[i], pair.tolerance) << i << " step " << step;
            }
        }
    }
}

// NEON is part of every aarch64 processor: there the mixer always uses it.
TEST(Mixer, ChoosesTheNeonKernelsOnAarch64) {
#if defined(__aarch64__)
    EXPECT_STREQ(Mixer().kernelName(), "sinc-neon");
    EXPECT_STREQ(Mixer(MixerOptions{Interpolation::linear, bankplay::mixer::Isa::best}).kernelName(), "linear-neon");
    EXPECT_STREQ(Mixer(MixerOptions{Interpolation::sinc, bankplay::mixer::Isa::scalar}).kernelName(), "sinc-scalar");
#else
    GTEST_SKIP() << "not an aarch64 build";
#endif
}

TEST(Mixer, VectorSampleConversionsMatchTheirScalarTwin) {
    std::vector<std::int16_t> samples(2 * 203);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 2654435761u >> 16);
    samples[0] = -32768;
    samples[1] = 32767;
    int tested = 0;
    for (const auto vector : {bankplay::mixer::convertS16Avx2(), bankplay::mixer::convertS16Neon()}) {
        if (vector == nullptr) continue;  // not on this processor
        ++tested;
        for (std::uint32_t channels : {1u, 2u}) {
            std::vector<float> l1(203), r1(203), l2(203), r2(203);
            bankplay::mixer::convertS16(samples.data(), 203, channels, l1.data(), r1.data());
            vector(samples.data(), 203, channels, l2.data(), r2.data());
            EXPECT_EQ(l1, l2) << channels;
            if (channels == 2) {
                EXPECT_EQ(r1, r2);
            }
        }
    }
    if (tested == 0) GTEST_SKIP() << "no vector conversion on this processor";
}

// The control thread fires, stops, seeks, re-rates, makes and removes voices
// while the audio thread mixes without pause. Run under ThreadSanitizer too.
TEST(Mixer, ControlFromAnotherThreadWhileTheAudioThreadMixes) {
    Mixer mixer;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> rendered{0};
    float peak = 0;
    std::thread audio([&] {
        std::vector<float> out(2 * 256);
        while (!done.load(std::memory_order_acquire)) {
            mixer.render(out.data(), 256, 48000);
            for (float x : out) peak = std::max(peak, std::fabs(x));
            rendered.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::mt19937 random(11);
    auto next = [&] { return static_cast<std::uint32_t>(random()); };
    std::vector<int> voices;
    std::vector<SampleMemory*> memories;
    for (int round = 0; round < 20000; ++round) {
        const auto pick = next() % 8;
        if (voices.size() < 64 && (pick == 0 || voices.empty())) {
            SampleMemory* m = memories.empty() || next() % 3 == 0
                                  ? memoryOf(sine(0.01, 1000 + next() % 4000), SampleFormat::s16, 1 + next() % 2, 44100)
                                  : memories[next() % memories.size()];
            if (std::find(memories.begin(), memories.end(), m) == memories.end()) memories.push_back(m);
            voices.push_back(mixer.addVoice(m));
            continue;
        }
        const int v = voices[next() % voices.size()];
        switch (pick) {
        case 1:
            mixer.stop(v);
            mixer.seek(v, 0);
            mixer.setRate(v, 8000 + next() % 90000);
            mixer.play(v, false);
            break;
        case 2: mixer.stop(v); break;
        case 3: mixer.play(v, next() % 2 == 0); break;
        case 4: mixer.seek(v, static_cast<std::uint32_t>(next() % 1000)); break;
        case 5: {
            mixer.removeVoice(v);
            voices.erase(std::find(voices.begin(), voices.end(), v));
            // Memory with no voice left may be gone by now.
            memories.clear();
            break;
        }
        default: mixer.setRate(v, 100 + next() % 199900); break;
        }
        mixer.collect();
    }
    for (int v : voices) mixer.removeVoice(v);
    // Let the audio thread take every command before it stops.
    while (!mixer.silent()) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_GT(rendered.load(), 0u);
    EXPECT_LE(peak, 1.0f);
}

// Sample memory whose pages are counted, to see every block freed.
std::atomic<int> gCountedPages{0};
void* countedAllocate(std::size_t bytes) noexcept {
    void* block = std::calloc(bytes, 1);
    if (block != nullptr) gCountedPages.fetch_add(1);
    return block;
}
void countedRelease(void* block) noexcept {
    if (block != nullptr) gCountedPages.fetch_sub(1);
    std::free(block);
}
const bankplay::mixer::PageSource kCountedPages{&countedAllocate, &countedRelease};

SampleMemory* countedMemory(const std::vector<float>& values, std::uint32_t rate) {
    auto* m = SampleMemory::create(SampleFormat::f32, 1, rate, static_cast<std::uint32_t>(4 * values.size()),
                                   kCountedPages);
    std::memcpy(m->data, values.data(), 4 * values.size());
    return m;
}

// Runs `work` on a thread of its own and says whether it ended within a
// bound no passing run comes near. A call that never returns is reported, not
// waited for: its thread and whatever it uses are left behind.
template <typename Work>
bool returnsPromptly(Work* work) {
    auto* finished = new std::atomic<bool>(false);
    std::thread thread([work, finished] {
        (*work)();
        finished->store(true, std::memory_order_release);
    });
    if (!bankplay_test::waitUntil([&] { return finished->load(std::memory_order_acquire); }, 120s)) {
        thread.detach();
        return false;
    }
    thread.join();
    delete finished;
    return true;
}

// Millions of calls while nothing renders (the output lost) fill the ring many
// times over; none waits, and once rendering resumes each voice is in the
// state its last calls set, and the memory let go of meanwhile is freed.
TEST(MixerWhileNothingRenders, CallsNeverWaitAndTheLatestStateOfEachVoiceWins) {
    std::vector<float> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 48000.0f;
    struct Run {
        Mixer mixer{MixerOptions{Interpolation::linear, bankplay::mixer::Isa::best}};
        int ramp = -1;
        int other = -1;
        int stalls = 0;
        std::size_t calls = 0;
    };
    auto* run = new Run;
    run->mixer.onStall([](void* r) { ++static_cast<Run*>(r)->stalls; }, run);
    run->ramp = run->mixer.addVoice(countedMemory(ramp, 48000));
    run->other = run->mixer.addVoice(countedMemory(std::vector<float>(4800, 0.5f), 48000));
    auto work = [&] {
        Mixer& m = run->mixer;
        // The ring fills with calls that make no sound.
        for (std::uint32_t i = 0; i < bankplay::mixer::kQueueCommands; ++i) m.setRate(run->ramp, 48000);
        for (std::uint32_t i = 0; i < 1'000'000; ++i) {
            m.play(run->ramp, i % 2 == 0);
            m.seek(run->ramp, i % 3000);
            m.stop(run->ramp);
            m.setRate(run->ramp, 20000 + i % 9000);
            m.play(run->other, true);
            m.stop(run->other);
            m.play(run->other, false);
            run->calls += 7;
            if (i % 500 == 0) {
                // Voices made and removed, their memory let go of.
                const int v = m.addVoice(countedMemory(std::vector<float>(100, 0.25f), 44100));
                m.play(v, true);
                m.removeVoice(v);
                m.collect();
                run->calls += 4;
            }
        }
        m.stop(run->other);
        m.seek(run->ramp, 1000);
        m.setRate(run->ramp, 48000);
        m.play(run->ramp, false);
    };
    ASSERT_TRUE(returnsPromptly(&work)) << "calls waited while nothing rendered";
    std::unique_ptr<Run> owned(run);
    Mixer& mixer = run->mixer;
    EXPECT_GT(run->stalls, 0);
    EXPECT_FALSE(mixer.silent());

    // Rendering resumes, as a device does: what is held passes between
    // renders.
    std::vector<float> left;
    std::vector<float> out(2 * 256);
    for (int block = 0; block < 250; ++block) {
        mixer.collect();
        mixer.render(out.data(), 256, 48000);
        for (std::size_t i = 0; i < 256; ++i) left.push_back(out[2 * i]);
    }
    // The ramp plays once from frame 1000 at its own rate, and nothing else.
    std::size_t first = 0;
    while (first < left.size() && left[first] == 0.0f) ++first;
    ASSERT_LT(first, left.size()) << "nothing sounded";
    for (std::size_t j = 0; j < 47000; j += 97)
        ASSERT_NEAR(left[first + j], (1000.0f + static_cast<float>(j)) / 48000.0f, 1e-6f) << j;
    EXPECT_EQ(bankplay_test::lastSounding(left, 1e-6f), static_cast<long>(first + 47000 - 1));
    EXPECT_TRUE(mixer.silent());
    // Only the two voices' memory is left.
    EXPECT_EQ(gCountedPages.load(), 2);
    mixer.removeVoice(run->ramp);
    mixer.removeVoice(run->other);
    mixer.render(out.data(), 256, 48000);
    mixer.collect();
    EXPECT_EQ(gCountedPages.load(), 0);
}

// The same with a real audio thread that stops and starts again, as an output
// lost and back: the control thread goes on without waiting, and every command
// is taken and every block freed in the end. Run under ThreadSanitizer too.
TEST(MixerWhileNothingRenders, AnOutputLostAndBackTakesEveryCommandInTheEnd) {
    Mixer mixer;
    std::atomic<bool> rendering{true};
    std::atomic<bool> paused{false};
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> out(2 * 256);
        while (!done.load(std::memory_order_acquire)) {
            if (!rendering.load(std::memory_order_acquire)) {
                paused.store(true, std::memory_order_release);
                std::this_thread::yield();
                continue;
            }
            paused.store(false, std::memory_order_release);
            mixer.render(out.data(), 256, 48000);
        }
    });
    std::vector<int> voices;
    for (int i = 0; i < 16; ++i)
        voices.push_back(mixer.addVoice(countedMemory(std::vector<float>(2000, 0.01f), 44100)));
    auto churn = [&](std::uint32_t rounds) {
        for (std::uint32_t i = 0; i < rounds; ++i) {
            const int v = voices[i % voices.size()];
            mixer.seek(v, i % 1000);
            mixer.play(v, i % 3 == 0);
            if (i % 5 == 0) mixer.stop(v);
            if (i % 1000 == 0) {
                mixer.removeVoice(v);
                voices[i % voices.size()] = mixer.addVoice(countedMemory(std::vector<float>(500, 0.01f), 44100));
            }
            mixer.collect();
        }
    };
    churn(20000);
    rendering.store(false, std::memory_order_release);
    ASSERT_TRUE(bankplay_test::waitUntil([&] { return paused.load(std::memory_order_acquire); }, 60s));
    churn(3 * bankplay::mixer::kQueueCommands);  // held beyond the ring
    EXPECT_FALSE(mixer.silent());
    rendering.store(true, std::memory_order_release);
    churn(20000);
    for (int v : voices) mixer.removeVoice(v);
    EXPECT_TRUE(bankplay_test::waitUntil(
        [&] {
            mixer.collect();
            return mixer.silent();
        },
        60s, 1ms));
    done.store(true, std::memory_order_release);
    audio.join();
    mixer.collect();
    EXPECT_EQ(gCountedPages.load(), 0);
}

// Every allocation of a mixer failing in turn: each failure throws
// std::bad_alloc and leaves no block behind.
TEST(Mixer, AFailedAllocationInTheConstructorThrowsAndLeavesNothingBehind) {
    (void)bankplay::mixer::SincTable::get();  // made once, and kept, by the first mixer
    int failures = 0;
    namespace fail_alloc = bankplay_test::fail_alloc;
    for (std::uint64_t n = 1;; ++n) {
        const std::int64_t before = fail_alloc::liveBlocksOnThisThread();
        fail_alloc::failNthOnThisThread(n);
        try {
            Mixer mixer;
            fail_alloc::failNthOnThisThread(0);
            break;
        } catch (const std::bad_alloc&) {
            fail_alloc::failNthOnThisThread(0);
            ++failures;
            EXPECT_EQ(fail_alloc::liveBlocksOnThisThread(), before) << "allocation " << n;
        }
        ASSERT_LT(n, 1000u);
    }
    EXPECT_GE(failures, 5);
}

TEST(SincTable, RowsSumToOneAndPhaseZeroIsCentred) {
    const auto& table = bankplay::mixer::SincTable::get();
    for (int p = 0; p <= bankplay::mixer::SincTable::kPhases; p += 37) {
        double sum = 0;
        for (int k = 0; k < bankplay::mixer::SincTable::kTaps; ++k) sum += table.row(p)[k];
        EXPECT_NEAR(sum, 1.0, 1e-6) << p;
    }
    const float* centre = table.row(0);
    EXPECT_EQ(std::max_element(centre, centre + 16) - centre, bankplay::mixer::SincTable::kHalf - 1);
}

}  // namespace
