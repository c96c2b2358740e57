// Polyphony and sound quality of the mixer, through render-to-memory devices
// on this thread.
//
// BM_Mix: many voices sounding at once, for each resampler and each build of
// the windowed sinc (scalar, SSE2, AVX2). Voices are made the way the bank
// makes them: a buffer per instrument and seven duplicates of it, 16-bit
// samples alternately mono and stereo at 44100 and 48000 Hz. Every voice plays
// looped at its own rate, spread geometrically over the player's keys, 16126
// to 30443 Hz, so on the 48000 Hz output the resampler steps from about a
// third to two thirds of an input frame. The figure is the real-time factor:
// seconds of audio mixed per second of this thread's CPU time (1 is just real
// time on one core).
//
// BM_MixWide: the same with rates spread from 11025 to 88200 Hz, steps from
// about a quarter to about twice the output rate, so about a third of the
// voices use the wider kernels of steps above 1.
//
// BM_MixDistinct: what the player meets on a real bank: 256 distinct 12 s
// samples of 16-bit audio, alternately mono and stereo at 44100 and 48000 Hz
// (about 420 MB, far beyond any cache), eight voices on each, every voice
// looping from its own place in its sample so that no two read the same
// memory, at the keys' rates as above. The mixer is driven directly, as an
// output's callbacks drive it, 128 or 480 frames at a time. The sample
// memory comes from the system as the device takes it (huge pages where the
// system gives them), or from the C++ heap (small pages) for comparison.
//
// BM_Pitch: the pitch error in cents of one voice at rates 100, 400, 16126
// and 200000 Hz on 44100 and 48000 Hz outputs, from the zero crossings of
// seconds of a rendered tone.
//
// BM_Images: a 10 kHz sine recorded at 44100 Hz fired at 16126 Hz on a
// 48000 Hz output: how far the strongest image or alias lies below the tone,
// in dB, per resampler, for 16-bit and float samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support.h"
#include "mixer/mixer.h"
#include "platform/linux/memory.h"
#include "platform/audio/dsound.h"
#include "platform/linux/audio/render_to_memory.h"
#include "tests/support/sound_buffers.h"
#include "tests/support/spectrum.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

using bankplay::audio::ResamplerChoice;

constexpr std::uint32_t kOutputRate = 48000;
constexpr std::uint32_t kVoicesPerBuffer = 8;
constexpr std::size_t kChunkFrames = 480;  // 10 ms, an output's period
constexpr double kSampleSeconds = 0.5;

LPDIRECTSOUND8 openDevice(std::uint32_t rate, ResamplerChoice resampler) {
    const GUID guid = bankplay::audio::renderToMemoryDevice(rate, resampler);
    LPDIRECTSOUND8 device = nullptr;
    return DirectSoundCreate8(&guid, &device, nullptr) == DS_OK ? device : nullptr;
}

// A buffer of the given format holding frames made by `value(i, channel)`.
template <class Value>
LPDIRECTSOUNDBUFFER makeBuffer(LPDIRECTSOUND8 device, WORD tag, WORD bits, WORD channels, DWORD rate, DWORD frames,
                               Value value) {
    const WAVEFORMATEX f = bankplay_test::formatOf(tag, channels, rate, bits);
    std::vector<double> values(std::size_t{frames} * channels);
    for (DWORD i = 0; i < frames; ++i)
        for (WORD c = 0; c < channels; ++c) values[std::size_t{i} * channels + c] = value(i, c);
    const auto bytes = bankplay_test::encodeSamples(values, tag == WAVE_FORMAT_IEEE_FLOAT, bits);
    std::string error;
    return bankplay_test::makeBuffer(device, f, bytes, error);
}

class Polyphony {
public:
    bool open(ResamplerChoice resampler, std::uint32_t voices, double lowRate, double highRate) {
        device_ = openDevice(kOutputRate, resampler);
        if (device_ == nullptr) return false;
        const std::uint32_t buffers = (voices + kVoicesPerBuffer - 1) / kVoicesPerBuffer;
        for (std::uint32_t b = 0; b < buffers; ++b) {
            const DWORD rate = b % 4 < 2 ? 44100 : 48000;
            const double w = 0.01 + 0.001 * (b % 50);
            // A few partials at a level that keeps 2048 voices summed near
            // full scale, different for each buffer.
            LPDIRECTSOUNDBUFFER first = makeBuffer(device_, WAVE_FORMAT_PCM, 16, static_cast<WORD>(b % 2 == 0 ? 1 : 2),
                                                   rate, static_cast<DWORD>(kSampleSeconds * rate), [&](DWORD i, WORD) {
                                                       const double x = static_cast<double>(i);
                                                       return (3000.0 / 32767) *
                                                              (std::sin(w * x) + 0.5 * std::sin(2.7 * w * x + b));
                                                   });
            if (first == nullptr) return false;
            voices_.push_back(first);
            for (std::uint32_t v = 1; v < kVoicesPerBuffer && voices_.size() < voices; ++v) {
                LPDIRECTSOUNDBUFFER dup = nullptr;
                if (device_->DuplicateSoundBuffer(first, &dup) != DS_OK) return false;
                voices_.push_back(dup);
            }
        }
        for (std::size_t i = 0; i < voices_.size(); ++i) {
            const double t = voices_.size() > 1 ? static_cast<double>(i) / static_cast<double>(voices_.size() - 1)
                                                : 0.5;
            const auto rate = static_cast<DWORD>(lowRate * std::pow(highRate / lowRate, t));
            if (voices_[i]->SetFrequency(rate) != DS_OK || voices_[i]->Play(0, 0, DSBPLAY_LOOPING) != DS_OK)
                return false;
        }
        return voices_.size() == voices;
    }

    ~Polyphony() {
        for (auto* v : voices_) v->Release();
        if (device_ != nullptr) device_->Release();
    }

    const char* name() const { return bankplay::audio::resamplerName(device_); }

    // Mixes the given frames; returns the largest magnitude heard.
    float render(std::size_t frames) {
        float peak = 0;
        while (frames > 0) {
            const std::size_t n = std::min(frames, kChunkFrames);
            bankplay::audio::renderToMemory(device_, out_, n);
            for (std::size_t i = 0; i < 2 * n; ++i) peak = std::max(peak, std::fabs(out_[i]));
            frames -= n;
        }
        return peak;
    }

private:
    LPDIRECTSOUND8 device_ = nullptr;
    std::vector<LPDIRECTSOUNDBUFFER> voices_;
    float out_[2 * kChunkFrames] = {};
};

void BM_Mix(benchmark::State& state, ResamplerChoice resampler, std::uint32_t voices, double lowRate, double highRate) {
    Polyphony poly;
    if (!poly.open(resampler, voices, lowRate, highRate)) {
        state.SkipWithError("the voices could not all be made and played");
        return;
    }
    state.SetLabel(poly.name());
    poly.render(4096);  // past the start of every voice
    const std::size_t frames = kOutputRate / 4;
    double cpu = 0;
    float peak = 0;
    for (auto _ : state) {
        const double t0 = bench::threadCpuSeconds();
        peak = poly.render(frames);
        const double t = bench::threadCpuSeconds() - t0;
        state.SetIterationTime(t);
        cpu += t;
    }
    if (!(peak > 0)) state.SkipWithError("the mix was silent");
    const double audio = static_cast<double>(state.iterations() * frames) / kOutputRate;
    state.counters["rtf"] = audio / cpu;
    state.counters["voices"] = voices;
}

// Sample memory as the device takes it: straight from the system, on huge
// pages where it gives them.
void* systemPages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void releaseSystemPages(void* block) noexcept { (void)VirtualFree(block, 0, MEM_RELEASE); }
constexpr bankplay::mixer::PageSource kSystemPages{&systemPages, &releaseSystemPages};

constexpr std::uint32_t kDistinctSamples = 256;
constexpr double kDistinctSeconds = 12.0;

// Two channels of 16-bit sound, 12 s at 48000 Hz, that every sample copies
// its bytes from, each from its own offset.
const std::vector<std::int16_t>& distinctSource() {
    static const std::vector<std::int16_t> source = [] {
        const auto frames = static_cast<std::size_t>(kDistinctSeconds * 48000) + 48000;
        std::vector<std::int16_t> v(2 * frames);
        std::uint32_t x = 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            const std::size_t frame = i / 2;
            const double t = static_cast<double>(frame);
            v[i] = static_cast<std::int16_t>(2000.0 * std::sin(0.013 * t + static_cast<double>(i % 2)) +
                                             static_cast<double>(x >> 24) - 128.0);
        }
        return v;
    }();
    return source;
}

void BM_MixDistinct(benchmark::State& state, bankplay::mixer::MixerOptions options, std::uint32_t period,
                    bool systemMemory) {
    using bankplay::mixer::SampleFormat;
    using bankplay::mixer::SampleMemory;
    constexpr std::uint32_t kVoices = 2048;
    const auto& source = distinctSource();
    bankplay::mixer::Mixer mixer(options);
    state.SetLabel(mixer.kernelName());
    std::uint32_t made = 0;
    for (std::uint32_t s = 0; s < kDistinctSamples; ++s) {
        const std::uint32_t channels = s % 2 == 0 ? 1 : 2;
        const std::uint32_t rate = s % 4 < 2 ? 44100 : 48000;
        const auto frames = static_cast<std::uint32_t>(kDistinctSeconds * rate);
        SampleMemory* m = SampleMemory::create(SampleFormat::s16, channels, rate, frames * channels * 2,
                                               systemMemory ? kSystemPages : bankplay::mixer::heapPages());
        if (m == nullptr) {
            state.SkipWithError("no memory for the samples");
            return;
        }
        const std::size_t offset = (std::size_t{s} * 7919) % 48000 * 2;
        std::memcpy(m->data, source.data() + offset, std::size_t{frames} * channels * 2);
        const std::uint32_t voices = kVoices / kDistinctSamples;
        for (std::uint32_t k = 0; k < voices; ++k) {
            const int v = mixer.addVoice(m);
            if (v < 0) {
                state.SkipWithError("no voice left");
                return;
            }
            const double t = static_cast<double>(made) / (kVoices - 1);
            mixer.setRate(v, static_cast<std::uint32_t>(16126.0 * std::pow(30443.0 / 16126.0, t)));
            mixer.seek(v, frames / voices * k + (s * 131 + k * 17) % 1000);
            mixer.play(v, true);
            ++made;
        }
    }
    std::vector<float> out(2 * std::size_t{period});
    for (std::uint32_t i = 0; i < 4096 / period + 1; ++i) mixer.render(out.data(), period, kOutputRate);
    const std::uint32_t calls = kOutputRate / 4 / period + 1;
    double cpu = 0;
    float peak = 0;
    for (auto _ : state) {
        const double t0 = bench::threadCpuSeconds();
        for (std::uint32_t c = 0; c < calls; ++c) mixer.render(out.data(), period, kOutputRate);
        const double t = bench::threadCpuSeconds() - t0;
        for (float x : out) peak = std::max(peak, std::fabs(x));
        state.SetIterationTime(t);
        cpu += t;
    }
    if (!(peak > 0)) state.SkipWithError("the mix was silent");
    const double audio = static_cast<double>(state.iterations() * calls * period) / kOutputRate;
    state.counters["rtf"] = audio / cpu;
    state.counters["voices"] = kVoices;
    state.counters["period"] = period;
}

// Renders one voice of `buffer` at `rate`, skipping `skip` frames.
std::vector<float> renderVoice(LPDIRECTSOUND8 device, LPDIRECTSOUNDBUFFER b, DWORD rate, std::size_t skip,
                               std::size_t frames) {
    b->SetFrequency(rate);
    b->Play(0, 0, 0);
    std::vector<float> out(2 * (skip + frames));
    bankplay::audio::renderToMemory(device, out.data(), skip + frames);
    auto left = bankplay_test::channel(out, 0);
    return {left.begin() + static_cast<std::ptrdiff_t>(skip), left.end()};
}

void BM_Pitch(benchmark::State& state, std::uint32_t rate, std::uint32_t outputRate) {
    double cents = 0;
    for (auto _ : state) {
        LPDIRECTSOUND8 device = openDevice(outputRate, ResamplerChoice::sinc);
        const double cycles = std::min(0.25, 1000.0 / rate);
        const double seconds = rate < 1000 ? 8.0 : 2.0;
        LPDIRECTSOUNDBUFFER b = makeBuffer(device, WAVE_FORMAT_PCM, 16, 1, 44100,
                                           static_cast<DWORD>(rate * seconds) + 64,
                                           [&](DWORD i, WORD) { return 0.5 * std::sin(2 * M_PI * cycles * i); });
        const std::size_t skip = std::max<std::size_t>(1000, 20ull * outputRate / rate);
        const auto left = renderVoice(device, b, rate, skip,
                                      static_cast<std::size_t>(outputRate * (seconds - 0.1)) - skip);
        cents = bankplay_test::cents(bankplay_test::frequency(left, outputRate), cycles * rate);
        b->Release();
        device->Release();
    }
    state.counters["cents"] = cents;
    state.counters["abs_cents"] = std::fabs(cents);
}

void BM_Images(benchmark::State& state, ResamplerChoice resampler, WORD tag) {
    double db = 0;
    for (auto _ : state) {
        LPDIRECTSOUND8 device = openDevice(kOutputRate, resampler);
        state.SetLabel(std::string(bankplay::audio::resamplerName(device)) +
                       (tag == WAVE_FORMAT_PCM ? " 16-bit" : " float"));
        LPDIRECTSOUNDBUFFER b = makeBuffer(device, tag, tag == WAVE_FORMAT_PCM ? 16 : 32, 1, 44100, 44100,
                                           [](DWORD i, WORD) {
                                               return 0.9 * std::sin(2 * M_PI * 10000.0 / 44100 * i);
                                           });
        const auto left = renderVoice(device, b, 16126, 4096, 65536);
        db = bankplay_test::spurRejectionDb(left, kOutputRate, 10000.0 * 16126 / 44100);
        b->Release();
        device->Release();
    }
    state.counters["image_db"] = db;
}

}  // namespace

int main(int argc, char** argv) {
    struct Choice {
        ResamplerChoice choice;
        const char* tag;  // "_default": the default resampler; "_fast": BANKPLAY_RESAMPLER=linear
    };
    const Choice choices[] = {{ResamplerChoice::linearScalar, ""},
                              {ResamplerChoice::linear, "_fast"},
                              {ResamplerChoice::sincScalar, ""},
                              {ResamplerChoice::sincSse2, ""},
                              {ResamplerChoice::sinc, "_default"}};
    for (int i = 0; i < 5; ++i) {
        for (std::uint32_t voices : {32u, 256u, 2048u}) {
            const std::string name = "BM_Mix/resampler:" + std::to_string(i) + choices[i].tag +
                                     "/voices:" + std::to_string(voices);
            benchmark::RegisterBenchmark(name.c_str(), BM_Mix, choices[i].choice, voices, 16126.0, 30443.0)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int i : {1, 4}) {
        const std::string name = "BM_MixWide/resampler:" + std::to_string(i) + choices[i].tag + "/voices:2048";
        benchmark::RegisterBenchmark(name.c_str(), BM_Mix, choices[i].choice, 2048u, 11025.0, 88200.0)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    {
        using bankplay::mixer::Interpolation;
        using bankplay::mixer::Isa;
        struct Distinct {
            const char* name;
            bankplay::mixer::MixerOptions options;
        };
        const Distinct distinct[] = {{"sinc_default", {Interpolation::sinc, Isa::best}},
                                     {"sinc_avx2", {Interpolation::sinc, Isa::avx2}},
                                     {"linear_fast", {Interpolation::linear, Isa::best}}};
        for (const Distinct& d : distinct)
            for (std::uint32_t period : {128u, 480u})
                for (bool system : {true, false}) {
                    if (!system && (period != 128 || std::strcmp(d.name, "sinc_avx2") == 0)) continue;
                    const std::string name = std::string("BM_MixDistinct/resampler:") + d.name +
                                             "/period:" + std::to_string(period) +
                                             (system ? "/pages:system" : "/pages:heap");
                    benchmark::RegisterBenchmark(name.c_str(), BM_MixDistinct, d.options, period, system)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                }
    }
    for (std::uint32_t outputRate : {44100u, 48000u})
        for (std::uint32_t rate : {100u, 400u, 16126u, 200000u}) {
            const std::string name = "BM_Pitch/rate:" + std::to_string(rate) + "/output:" + std::to_string(outputRate);
            benchmark::RegisterBenchmark(name.c_str(), BM_Pitch, rate, outputRate)->Iterations(1);
        }
    for (WORD tag : {WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT})
        for (ResamplerChoice r : {ResamplerChoice::sinc, ResamplerChoice::linear}) {
            const std::string name = std::string("BM_Images/") + (r == ResamplerChoice::linear ? "linear" : "sinc") +
                                     (tag == WAVE_FORMAT_PCM ? "/s16" : "/f32");
            benchmark::RegisterBenchmark(name.c_str(), BM_Images, r, tag)->Iterations(1);
        }
    return bench::runBenchmarks(std::vector<char*>(argv, argv + argc));
}
