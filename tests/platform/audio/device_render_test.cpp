// The audio device over our mixer, heard through a render-to-memory device:
// the interface as the bank and the keys use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <malloc.h>

#include "platform/audio/dsound.h"
#include "platform/linux/audio/render_to_memory.h"
#include "tests/support/sound_buffers.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

// The render-to-memory device runs at this rate, so frame counts below convert directly to time.
// For example, kOutputRate / 4 = 11025 frames is a quarter second and kOutputRate / 2 is half a
// second.
constexpr std::uint32_t kOutputRate = 44100;
// Frames between a change to a voice and its appearance in the output. Expected positions add it:
// a sound ending at output frame 8820 is last heard near 8820 + kDelay.
const std::uint32_t kDelay = bankplay::audio::outputDelayFrames();

using bankplay_test::bufferDesc;
using bankplay_test::formatOf;

// Each test gets a fresh render-to-memory device. Every buffer made through buffer() or
// duplicate() is kept in buffers_ so TearDown can release it before the device.
class RenderedAudio : public ::testing::Test {
protected:
    void SetUp() override {
        const GUID guid = bankplay::audio::renderToMemoryDevice(kOutputRate);
        // ASSERT in SetUp ends the test when creation fails. device_ then stays null, and TearDown
        // skips the device's Release.
        ASSERT_EQ(DirectSoundCreate8(&guid, &device_, nullptr), DS_OK);
        ASSERT_EQ(device_->SetCooperativeLevel(reinterpret_cast<HWND>(1), DSSCL_NORMAL), DS_OK);
    }
    // Buffers are released before the device, because voices hold references to it (see
    // HoldsAFullBankOfVoices). The device's own Release can therefore only return 0 when nothing
    // else is still out.
    void TearDown() override {
        for (auto* b : buffers_) b->Release();
        if (device_) {
            EXPECT_EQ(device_->Release(), 0u);
        }
    }

    // A buffer holding the given bytes, made and filled the way the bank does.
    LPDIRECTSOUNDBUFFER buffer(const WAVEFORMATEX& format, const bankplay_test::Bytes& bytes) {
        std::string error;
        LPDIRECTSOUNDBUFFER b = bankplay_test::makeBuffer(device_, format, bytes, error);
        EXPECT_EQ(error, "");
        // Only buffers that were made are tracked, so a failed make is never released.
        if (b) buffers_.push_back(b);
        return b;
    }
    LPDIRECTSOUNDBUFFER duplicate(LPDIRECTSOUNDBUFFER original) {
        LPDIRECTSOUNDBUFFER d = nullptr;
        EXPECT_EQ(device_->DuplicateSoundBuffer(original, &d), DS_OK);
        if (d) buffers_.push_back(d);
        return d;
    }
    // Stop and a rewind to 0 come before Play, because Play on a voice that is already sounding
    // keeps its place. Without them a refire would continue mid-sample. Play is called with no
    // flags, so the voice plays once and stops at its end.
    static void fire(LPDIRECTSOUNDBUFFER b, DWORD rate) {
        b->Stop();
        b->SetCurrentPosition(0);
        EXPECT_EQ(b->SetFrequency(rate), DS_OK);
        EXPECT_EQ(b->Play(0, 0, 0), DS_OK);
    }
    // A change reaches the output after the limiter's look-ahead, and a
    // stopped sound fades out for up to 2 ms. This renders past both.
    void settle() { render(256); }
    // The output is interleaved stereo, two floats per frame, and channel(…, 0) picks the left
    // side.
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * 2);
        EXPECT_TRUE(bankplay::audio::renderToMemory(device_, out.data(), frames));
        return out;
    }

    LPDIRECTSOUND8 device_ = nullptr;
    std::vector<LPDIRECTSOUNDBUFFER> buffers_;
};

// 16-bit mono PCM at 44100 Hz: one frame is 2 bytes, so one second of it is 88200 bytes.
const WAVEFORMATEX kMono16 = formatOf(WAVE_FORMAT_PCM, 1, 44100, 16);

TEST_F(RenderedAudio, PitchFollowsTheRate) {
    // A 1 kHz sine recorded at 44100 Hz, played at the rates of the A and F
    // keys, sounds at 1000 * rate / 44100 Hz.
    auto* voice = buffer(kMono16, bankplay_test::sine16(1000, 44100, 44100));
    // 16126 and 30443 should give about 365.7 Hz and 690.3 Hz. 88200 plays at twice speed and
    // should sound at 2000 Hz.
    for (DWORD rate : {16126u, 30443u, 44100u, 88200u}) {
        fire(voice, rate);
        // Settling first keeps the measured window free of the previous note's fade and of the
        // look-ahead delay.
        settle();  // past the last note's fade
        const auto left = bankplay_test::channel(render(kOutputRate / 4), 0);
        const double expected = 1000.0 * rate / 44100.0;
        const double measured = bankplay_test::frequency(left, kOutputRate);
        EXPECT_NEAR(bankplay_test::cents(measured, expected), 0.0, 1.0) << "rate " << rate << ": " << measured << " Hz";
    }
}

TEST_F(RenderedAudio, VoiceStopsByItselfAtItsEnd) {
    auto* voice = buffer(kMono16, bankplay_test::sine16(441, 44100, 4410));  // 0.1 s
    // 4410 frames played at half the output rate last 4410 * 44100 / 22050 = 8820 output frames.
    // The 20-frame tolerance below covers the fade at the end.
    fire(voice, 22050);                                                      // half speed: 0.2 s
    const auto left = bankplay_test::channel(render(kOutputRate / 2), 0);
    const long last = bankplay_test::lastSounding(left);
    EXPECT_NEAR(static_cast<double>(last), 8820.0 + kDelay, 20.0);
    // Played again from the start, it sounds again.
    fire(voice, 44100);
    EXPECT_GT(bankplay_test::peak(render(1000)), 0.4f);
}

TEST_F(RenderedAudio, MonoIsAtFullLevelOnBothChannelsAndStereoKeepsItsSides) {
    // The buffer is made inline, but it is still kept in buffers_, which is how the loop at 402
    // reaches it to stop it.
    fire(buffer(kMono16, bankplay_test::sine16(500, 44100, 44100, 0.5)), 44100);
    auto out = render(4410);
    // A 0.5 sine peaking at 0.5 on both sides shows mono is copied to each channel at full level
    // rather than split between them.
    EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 0)), 0.5, 0.005);
    EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 1)), 0.5, 0.005);
    for (auto* b : buffers_) b->Stop();
    settle();

    // Stereo with the sine on the left only.
    const auto mono = bankplay_test::sine16(500, 44100, 44100, 0.5);
    bankplay_test::Bytes stereo(mono.size() * 2, 0);
    // mono.size() / 2 is the number of 16-bit samples. Each stereo frame takes 4 bytes: the mono
    // sample goes to the left half and the right half stays zero.
    for (std::size_t i = 0; i < mono.size() / 2; ++i) std::memcpy(&stereo[4 * i], &mono[2 * i], 2);
    fire(buffer(formatOf(WAVE_FORMAT_PCM, 2, 44100, 16), stereo), 44100);
    out = render(4410);
    EXPECT_NEAR(bankplay_test::peak(bankplay_test::channel(out, 0)), 0.5, 0.005);
    EXPECT_LT(bankplay_test::peak(bankplay_test::channel(out, 1)), 1e-4);
}

TEST_F(RenderedAudio, DuplicatesShareTheSamplesButPlayOnTheirOwn) {
    auto* original = buffer(kMono16, bankplay_test::sine16(1000, 44100, 44100, 0.25));
    auto* copy = duplicate(original);
    ASSERT_NE(copy, nullptr);
    fire(original, 44100);
    // At half the rate the copy sounds at 500 Hz. Once the original is stopped and settled, the
    // left channel holds only the copy.
    fire(copy, 22050);
    original->Stop();
    settle();
    // The copy plays on at its own rate.
    const auto left = bankplay_test::channel(render(kOutputRate / 4), 0);
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(left, kOutputRate), 500.0), 0.0, 1.0);
    EXPECT_NEAR(bankplay_test::peak(left), 0.25, 0.01);
    // Releasing the sounding copy silences it.
    copy->Release();
    // The copy is removed from buffers_ here so that TearDown does not release it a second time.
    buffers_.erase(std::find(buffers_.begin(), buffers_.end(), copy));
    settle();
    EXPECT_LT(bankplay_test::peak(render(2000)), 1e-4);
}

TEST_F(RenderedAudio, StopKeepsThePositionAndPlayOfASoundingVoiceKeepsIt) {
    // A ramp from silence: the level shows the position.
    bankplay_test::Bytes ramp(2 * 44100);
    // Sample i is i * 32767 / 44100, so the level reads as the position. At frame 22050 the value
    // is 16383, about 0.5 of full scale.
    for (std::size_t i = 0; i < 44100; ++i)
        bankplay_test::putU16(ramp, 2 * i, static_cast<std::uint16_t>(i * 32767 / 44100));
    auto* voice = buffer(kMono16, ramp);
    fire(voice, 44100);
    render(22050);  // half way: level 0.5
    voice->Stop();
    settle();
    EXPECT_LT(bankplay_test::peak(render(100)), 1e-4);
    voice->Play(0, 0, 0);  // resumes where it stopped
    auto left = bankplay_test::channel(render(200), 0);
    // The resumed voice shows up kDelay frames after the render starts. Over 50 frames the ramp
    // rises only about 0.001, well inside the tolerance.
    EXPECT_NEAR(left[50 + kDelay], 0.5, 0.01);
    voice->Play(0, 0, 0);  // already sounding: no restart
    left = bankplay_test::channel(render(200), 0);
    EXPECT_NEAR(left[50 + kDelay], 0.5, 0.01);
    // Byte 22050 is frame 11025, where the ramp holds about 8191, or 0.25. settle() has already
    // passed the delay, so left[50] is read without kDelay. It also moves the ramp about 0.006,
    // within the 0.02 tolerance.
    voice->SetCurrentPosition(2 * 11025);  // seek in bytes while sounding
    settle();
    left = bankplay_test::channel(render(100), 0);
    EXPECT_NEAR(left[50], 0.25, 0.02);
}

TEST_F(RenderedAudio, RefusedRateKeepsTheOldOne) {
    auto* voice = buffer(kMono16, bankplay_test::sine16(1000, 44100, 44100));
    // 22050 makes the 1 kHz sine sound at 500 Hz. The refused values that follow must leave it
    // there, which the frequency check after Play confirms.
    EXPECT_EQ(voice->SetFrequency(22050), DS_OK);
    // These lie outside 100 to 200000, the range whose edges the format test below accepts for
    // buffers.
    for (DWORD bad : {1u, 99u, 200001u, 0xFFFFFFFFu}) EXPECT_EQ(voice->SetFrequency(bad), DSERR_INVALIDPARAM);
    EXPECT_EQ(voice->Play(0, 0, 0), DS_OK);
    const auto left = bankplay_test::channel(render(kOutputRate / 4), 0);
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(left, kOutputRate), 500.0), 0.0, 1.0);
    EXPECT_EQ(voice->SetFrequency(DSBFREQUENCY_ORIGINAL), DS_OK);
    // 2 * 44100 is the byte length of the one-second buffer, so it names the first offset past the
    // last frame.
    EXPECT_EQ(voice->SetCurrentPosition(2 * 44100), DSERR_INVALIDPARAM);  // past the end
}

TEST_F(RenderedAudio, LoudMixIsLimitedNotWrapped) {
    // Eight full-scale voices in phase: eight times full scale before the limiter.
    auto* voice = buffer(kMono16, bankplay_test::sine16(200, 44100, 44100, 1.0));
    fire(voice, 44100);
    // The original plus seven duplicates, all fired from position 0 at the same rate, sum in phase
    // to eight times full scale.
    for (int i = 0; i < 7; ++i) fire(duplicate(voice), 44100);
    const auto left = bankplay_test::channel(render(kOutputRate / 2), 0);
    EXPECT_LE(bankplay_test::peak(left), 1.001f);
    // Still a 200 Hz wave, not folded-over noise.
    std::vector<float> tail(left.begin() + 11025, left.end());
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(tail, kOutputRate), 200.0), 0.0, 5.0);
}

TEST_F(RenderedAudio, EveryFormatSoundsAtItsLevel) {
    const WAVEFORMATEX formats[] = {formatOf(WAVE_FORMAT_PCM, 1, 44100, 8), formatOf(WAVE_FORMAT_PCM, 1, 44100, 24),
                                    formatOf(WAVE_FORMAT_PCM, 1, 44100, 32),
                                    formatOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32)};
    std::vector<double> values(4410);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5 * std::sin(2 * M_PI * 441 * static_cast<double>(i) / 44100);
    for (const WAVEFORMATEX& format : formats) {
        // encodeSamples takes the same ±0.5 values and encodes them as float or integer PCM of the
        // given width. Each format should therefore peak at 0.5.
        const auto bytes = bankplay_test::encodeSamples(values, format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT,
                                                        format.wBitsPerSample);
        auto* voice = buffer(format, bytes);
        fire(voice, 44100);
        const auto left = bankplay_test::channel(render(4410), 0);
        EXPECT_NEAR(bankplay_test::peak(left), 0.5, 0.01) << format.wFormatTag << "/" << format.wBitsPerSample;
        // Each voice is stopped and allowed to fade before the next format, so each peak measured
        // belongs only to its own format.
        voice->Stop();
        settle();
    }
}

TEST_F(RenderedAudio, NonFiniteFloatsAreSilenced) {
    bankplay_test::Bytes bytes(4 * 1000);
    const float values[] = {NAN, INFINITY, -INFINITY, 1e30f};
    // The 1000 samples cycle through NaN, +inf, -inf and a huge finite value. ASSERT stops at the
    // first non-finite output instead of flooding the log.
    for (std::size_t i = 0; i < 1000; ++i) std::memcpy(&bytes[4 * i], &values[i % 4], 4);
    auto* wild = buffer(formatOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32), bytes);
    fire(wild, 44100);
    for (float v : render(1000)) ASSERT_TRUE(std::isfinite(v)) << v;
    wild->Stop();
    settle();
    // The mix carries on normally afterwards.
    fire(buffer(kMono16, bankplay_test::sine16(441, 44100, 4410, 0.5)), 44100);
    EXPECT_NEAR(bankplay_test::peak(render(2000)), 0.5, 0.01);
}

TEST_F(RenderedAudio, WritingAPlayingFloatBufferNeverFeedsTheMixAnUnsafeValue) {
    // A looping float sine that is heard, through its duplicate as well:
    // overwritten with non-finite values under a lock, then with a constant.
    std::vector<double> values(4410);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5 * std::sin(2 * M_PI * 441 * static_cast<double>(i) / 44100);
    auto* voice = buffer(formatOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32),
                         bankplay_test::encodeSamples(values, true, 32));
    auto* copy = duplicate(voice);
    // The played voice is always the original, and b is the buffer locked and written. In the
    // duplicate round, the writes must reach the original's sound through the samples they share.
    for (auto* b : {voice, copy}) {
        SCOPED_TRACE(b == voice ? "played" : "duplicate");
        fire(voice, 44100);
        // Play on the voice that fire just started keeps its position and only adds looping, so
        // the sine carries on past its 4410 frames.
        voice->Play(0, 0, DSBPLAY_LOOPING);
        LPVOID p1 = nullptr;
        LPVOID p2 = nullptr;
        DWORD n1 = 0;
        DWORD n2 = 0;
        ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
        // The entire-buffer lock covers all 4410 float samples in one region, so nothing wraps and
        // n2 is not used.
        ASSERT_EQ(n1, 4u * 4410);
        const float wild[] = {NAN, INFINITY, -INFINITY};
        for (DWORD i = 0; i < n1 / 4; ++i) std::memcpy(static_cast<char*>(p1) + 4 * i, &wild[i % 3], 4);
        // Before Unlock the voice plays what it played, and only that.
        const auto before = render(2000);
        for (float v : before) ASSERT_TRUE(std::isfinite(v)) << v;
        EXPECT_NEAR(bankplay_test::peak(before), 0.5, 0.01);
        // Unlock puts the values in place, the unsafe ones silenced.
        for (DWORD i = 0; i < n1 / 4; i += 2) {
            const float quarter = 0.25f;
            std::memcpy(static_cast<char*>(p1) + 4 * i, &quarter, 4);
        }
        ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
        settle();
        const auto after = render(2000);
        for (float v : after) ASSERT_TRUE(std::isfinite(v)) << v;
        EXPECT_NEAR(bankplay_test::peak(after), 0.25, 0.05);
        EXPECT_LT(bankplay_test::peak(after), 0.4f);
        // The sine again, for the next round.
        ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
        const auto sine = bankplay_test::encodeSamples(values, true, 32);
        std::memcpy(p1, sine.data(), n1);
        ASSERT_EQ(b->Unlock(p1, n1, p2, n2), DS_OK);
        voice->Stop();
        settle();
    }
}

TEST_F(RenderedAudio, AWrappedLockOfAPlayingFloatBufferCommitsWhatWasWritten) {
    // Sixteen samples, i / 100, sounding; locks that wrap from the end to the
    // start, on sample boundaries and across them.
    std::vector<double> values(16);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 100;
    auto* voice = buffer(formatOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32),
                         bankplay_test::encodeSamples(values, true, 32));
    voice->Play(0, 0, DSBPLAY_LOOPING);
    // 64 frames loop the 16-sample buffer four times, so the voice is sounding when the locks
    // below are taken.
    render(64);
    // An entire-buffer lock returns the committed samples in one region, so the second pointer is
    // passed as null and the copy is handed back unchanged.
    auto samples = [&] {
        LPVOID p1 = nullptr;
        DWORD n1 = 0;
        EXPECT_EQ(voice->Lock(0, 0, &p1, &n1, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
        std::vector<float> got(n1 / 4);
        std::memcpy(got.data(), p1, n1);
        EXPECT_EQ(voice->Unlock(p1, n1, nullptr, 0), DS_OK);
        return got;
    };
    LPVOID p1 = nullptr;
    LPVOID p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    // In a 64-byte buffer, 8 bytes from offset 60 wrap around. That gives 4 bytes at the end
    // (sample 15) and 4 at the start (sample 0).
    ASSERT_EQ(voice->Lock(60, 8, &p1, &n1, &p2, &n2, 0), DS_OK);
    ASSERT_EQ(n1, 4u);
    ASSERT_EQ(n2, 4u);
    const float three = 0.75f;
    std::memcpy(p1, &three, 4);
    std::memcpy(p2, &three, 4);
    LPVOID again = nullptr;
    DWORD againBytes = 0;
    // While the first lock is out, a second one is refused instead of handing out another region.
    EXPECT_EQ(voice->Lock(0, 4, &again, &againBytes, nullptr, nullptr, 0), DSERR_INVALIDCALL) << "a copy is out";
    ASSERT_EQ(voice->Unlock(p1, n1, p2, n2), DS_OK);
    auto got = samples();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0], 0.75f);
    EXPECT_EQ(got[15], 0.75f);
    for (std::size_t i = 1; i < 15; ++i) EXPECT_EQ(got[i], static_cast<float>(values[i])) << i;

    // Half of sample 15 and half of sample 0: all ones there make sample 15
    // a NaN, which is silenced, and leave sample 0 a finite value.
    ASSERT_EQ(voice->Lock(62, 4, &p1, &n1, &p2, &n2, 0), DS_OK);
    ASSERT_EQ(n1, 2u);
    ASSERT_EQ(n2, 2u);
    std::memset(p1, 0xFF, n1);
    std::memset(p2, 0xFF, n2);
    ASSERT_EQ(voice->Unlock(p1, n1, p2, n2), DS_OK);
    got = samples();
    EXPECT_EQ(got[15], 0.0f);
    EXPECT_TRUE(std::isfinite(got[0]));
    EXPECT_NE(got[0], 0.75f);
    for (std::size_t i = 1; i < 15; ++i) EXPECT_EQ(got[i], static_cast<float>(values[i])) << i;
    for (float v : render(256)) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(RenderedAudio, FloatBeyondFullScaleIsLimitedNotClipped) {
    // A float sample may peak above 1 (decoded lossy files do): the limiter
    // brings it under full scale as a whole, with no flat tops.
    bankplay_test::Bytes bytes(4 * 44100);
    for (std::size_t i = 0; i < 44100; ++i) {
        // A 1.5-amplitude sine at 437 Hz peaks half again above full scale in every cycle.
        const float f = static_cast<float>(1.5 * std::sin(2 * M_PI * 437 * static_cast<double>(i) / 44100));
        std::memcpy(&bytes[4 * i], &f, 4);
    }
    fire(buffer(formatOf(WAVE_FORMAT_IEEE_FLOAT, 1, 44100, 32), bytes), 44100);
    const auto left = bankplay_test::channel(render(kOutputRate / 2), 0);
    const std::vector<float> tail(left.begin() + 11025, left.end());
    const float top = bankplay_test::peak(tail);
    EXPECT_LE(top, 1.001f);
    EXPECT_GT(top, 0.5f);
    // Clipped, half the samples would sit at the top; a sine has about one in
    // a hundred within a hair of its peak.
    const auto atTop = std::count_if(tail.begin(), tail.end(), [&](float v) { return std::fabs(v) > top - 1e-4f; });
    EXPECT_LT(atTop, static_cast<long>(tail.size() / 10)) << atTop << " of " << tail.size();
}

TEST_F(RenderedAudio, BadDescriptorsAreRefusedWithTheirCodes) {
    struct Case {
        const char* what;
        WAVEFORMATEX format;
        DWORD bytes;
        HRESULT code;
    };
    auto withBlock = [](WAVEFORMATEX f, WORD block) {
        f.nBlockAlign = block;
        return f;
    };
    // The first three cases fail on the byte count (none at all, 3 bytes which is not a whole
    // 2-byte frame, or too large) with INVALIDPARAM. The rest fail on the format with BADFORMAT.
    // Tag 1 is PCM and tag 3 is IEEE float.
    const Case cases[] = {
        {"zero bytes", kMono16, 0, DSERR_INVALIDPARAM},
        {"three bytes", kMono16, 3, DSERR_INVALIDPARAM},
        {"too large", kMono16, 0x10000000, DSERR_INVALIDPARAM},
        {"no channels", formatOf(1, 0, 44100, 16), 100, DSERR_BADFORMAT},
        {"three channels", formatOf(1, 3, 44100, 16), 100, DSERR_BADFORMAT},
        {"nine channels", formatOf(1, 9, 44100, 16), 100, DSERR_BADFORMAT},
        {"bits 0", formatOf(1, 1, 44100, 0), 100, DSERR_BADFORMAT},
        {"bits 12", formatOf(1, 1, 44100, 12), 100, DSERR_BADFORMAT},
        {"float 64", formatOf(3, 1, 44100, 64), 100, DSERR_BADFORMAT},
        {"tag 2", formatOf(2, 1, 44100, 16), 100, DSERR_BADFORMAT},
        {"tag 0xFFFE", formatOf(0xFFFE, 1, 44100, 16), 100, DSERR_BADFORMAT},
        {"block align", withBlock(kMono16, 4), 100, DSERR_BADFORMAT},
        {"rate 99", formatOf(1, 1, 99, 16), 100, DSERR_BADFORMAT},
        {"rate 200001", formatOf(1, 1, 200001, 16), 100, DSERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        WAVEFORMATEX f = c.format;
        const DSBUFFERDESC desc = bufferDesc(f, c.bytes);
        // Presetting b to a non-null value checks that a refused call writes null back.
        LPDIRECTSOUNDBUFFER b = reinterpret_cast<LPDIRECTSOUNDBUFFER>(1);
        EXPECT_EQ(device_->CreateSoundBuffer(&desc, &b, nullptr), c.code) << c.what;
        EXPECT_EQ(b, nullptr) << c.what;
    }
    // The edges that are accepted.
    for (DWORD rate : {100u, 200000u}) {
        // 8-bit stereo has a 2-byte block, so 4 bytes hold two frames. Rates 100 and 200000 are
        // the accepted edges beside the refused 99 and 200001.
        WAVEFORMATEX f = formatOf(1, 2, rate, 8);
        const DSBUFFERDESC desc = bufferDesc(f, 4);
        LPDIRECTSOUNDBUFFER b = nullptr;
        EXPECT_EQ(device_->CreateSoundBuffer(&desc, &b, nullptr), DS_OK);
        if (b) b->Release();
    }
}

TEST(RenderedAudioDevice, HoldsAFullBankOfVoicesAndFreesThemInAnyOrder) {
    const GUID guid = bankplay::audio::renderToMemoryDevice(kOutputRate);
    LPDIRECTSOUND8 device = nullptr;
    ASSERT_EQ(DirectSoundCreate8(&guid, &device, nullptr), DS_OK);
    std::vector<LPDIRECTSOUNDBUFFER> voices;
    WAVEFORMATEX f = kMono16;
    const auto bytes = bankplay_test::sine16(441, 44100, 441);
    // 256 instruments with one buffer and seven duplicates each make 2048 voices. The sine is 441
    // frames, one hundredth of a second.
    for (int instrument = 0; instrument < 256; ++instrument) {
        const DSBUFFERDESC desc = bufferDesc(f, static_cast<DWORD>(bytes.size()));
        LPDIRECTSOUNDBUFFER b = nullptr;
        ASSERT_EQ(device->CreateSoundBuffer(&desc, &b, nullptr), DS_OK) << instrument;
        voices.push_back(b);
        for (int slot = 1; slot < 8; ++slot) {
            LPDIRECTSOUNDBUFFER d = nullptr;
            ASSERT_EQ(device->DuplicateSoundBuffer(b, &d), DS_OK) << instrument << "/" << slot;
            voices.push_back(d);
        }
    }
    for (auto* v : voices) v->Play(0, 0, 0);
    std::vector<float> out(2 * 512);
    EXPECT_TRUE(bankplay::audio::renderToMemory(device, out.data(), 512));
    // The device goes first here: voices keep it alive until the last is gone.
    EXPECT_EQ(device->Release(), 2048u);
    for (auto* v : voices) v->Release();
}

TEST(RenderedAudioDevice, OnlyItsOwnGuidsAreKnown) {
    GUID other = bankplay::audio::renderToMemoryDevice(48000);
    // Flipping one bit of the device GUID gives one the device does not know. Creation must fail
    // with NODRIVER and write null.
    other.Data4[0] ^= 1;
    LPDIRECTSOUND8 device = reinterpret_cast<LPDIRECTSOUND8>(1);
    EXPECT_EQ(DirectSoundCreate8(&other, &device, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(device, nullptr);
    const GUID linear = bankplay::audio::renderToMemoryDevice(48000, bankplay::audio::ResamplerChoice::linear);
    ASSERT_EQ(DirectSoundCreate8(&linear, &device, nullptr), DS_OK);
    // rfind at position 0 tests that the name starts with "linear", so the resampler choice made
    // in the GUID reached the device.
    EXPECT_EQ(std::string(bankplay::audio::resamplerName(device)).rfind("linear", 0), 0u);
    float out[2];
    EXPECT_TRUE(bankplay::audio::renderToMemory(device, out, 1));
    device->Release();
}

}  // namespace

namespace {

// Bytes of heap in use, or 0 when a sanitizer's allocator hides it.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer both readings are 0, so the growth check below passes without
    // measuring anything.
    return 0;
#else
    // glibc's uordblks is the total size of chunks currently allocated.
    return mallinfo2().uordblks;
#endif
}

TEST_F(RenderedAudio, FiringAndStoppingThousandsOfTimesDoesNotGrowMemory) {
    auto* voice = buffer(kMono16, bankplay_test::sine16(441, 44100, 4410));
    std::vector<LPDIRECTSOUNDBUFFER> voices = {voice};
    for (int i = 0; i < 7; ++i) voices.push_back(duplicate(voice));
    std::vector<float> out(2 * 64);
    auto round = [&](int times) {
        for (int i = 0; i < times; ++i) {
            auto* v = voices[static_cast<std::size_t>(i) % voices.size()];
            // The rates step through 16126 to 16625, and every third fire is stopped at once. Each
            // fire is followed by a 64-frame render, so starts, stops and rate changes are all
            // mixed.
            fire(v, 16126 + static_cast<DWORD>(i % 500));
            if (i % 3 == 0) v->Stop();
            bankplay::audio::renderToMemory(device_, out.data(), 64);
        }
    };
    // A first 1000 rounds happen before the baseline, so any growth that happens only once is not
    // counted against the 5000 that follow.
    round(1000);
    const std::size_t before = heapInUse();
    round(5000);
    const std::size_t after = heapInUse();
    // 5000 more rounds may add at most 64 KiB. Growth that scales with the number of fires would
    // exceed this.
    EXPECT_LE(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;
}

}  // namespace
