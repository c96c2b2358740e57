/*
 * Turns a playing voice's sample memory into mixed output. mixVoice walks the voice's 32.32
 * position through a block in chunks, converting each chunk's input frames and the neighbours its
 * kernel reads into float scratch rows. It then hands them to a copy, linear, tabled-sinc or
 * wide-sinc kernel that adds into the interleaved output with a ramped gain. It advances the
 * position, wraps looping voices and stops one-shot voices at the sample's end, while
 * prefetchVoice asks the cache for the bytes the next block will read.
 */
#include "mixer/voice.h"

#include <algorithm>
#include <cstring>

#include "mixer/sinc_table.h"

namespace bankplay::mixer {
namespace {

constexpr std::uint64_t kOne = 1ull << 32;

// One sample of a channel as a float in -1..1.
template <SampleFormat F>
inline float sampleAt(const std::byte* p) noexcept {
    if constexpr (F == SampleFormat::u8) {
        return static_cast<float>(static_cast<int>(std::to_integer<std::uint8_t>(*p)) - 128) * (1.0f / 128);
    } else if constexpr (F == SampleFormat::s16) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<float>(v) * (1.0f / 32768);
    } else if constexpr (F == SampleFormat::s24) {
        const auto b0 = std::to_integer<std::uint32_t>(p[0]);
        const auto b1 = std::to_integer<std::uint32_t>(p[1]);
        const auto b2 = std::to_integer<std::uint32_t>(p[2]);
        // Little-endian bytes go to the top 24 bits of a word, and the arithmetic shift back
        // sign-extends: bytes 00 00 80 give -8388608, so -1.0.
        const auto v = static_cast<std::int32_t>(b0 << 8 | b1 << 16 | b2 << 24) >> 8;
        return static_cast<float>(v) * (1.0f / 8388608);
    } else if constexpr (F == SampleFormat::s32) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    } else {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

// Converts input frames [first, first+count) of the memory into the scratch
// rows from `at`. Frames outside the sample are silence, or for a looping
// voice the sample again.
template <SampleFormat F, std::uint32_t C>
void fill(const SampleMemory& m, bool looping, std::int64_t first, std::uint32_t count, Scratch& s, std::uint32_t at,
          S16Converter s16) noexcept {
    const auto frames = static_cast<std::int64_t>(m.frames);
    constexpr std::uint32_t bytes = bytesOf(F);
    for (std::uint32_t i = 0; i < count;) {
        std::int64_t src = first + i;
        if (src < 0 || src >= frames) {
            // Without looping, or with an empty sample (where the modulo below would divide by
            // zero), reads past either edge are silence.
            if (!looping || frames == 0) {
                s.left[at + i] = 0.0f;
                if constexpr (C == 2) s.right[at + i] = 0.0f;
                ++i;
                continue;
            }
            src %= frames;
            // The remainder keeps the dividend's sign: with 100 frames, src -3 stays -3 and is
            // moved to 97.
            if (src < 0) src += frames;
        }
        // A run of frames inside the sample.
        const auto run = static_cast<std::uint32_t>(std::min<std::int64_t>(count - i, frames - src));
        const std::byte* p = m.data + static_cast<std::size_t>(src) * C * bytes;
        if constexpr (F == SampleFormat::s16) {
            // Whole frames of 16-bit samples start 2-byte aligned.
            s16(reinterpret_cast<const std::int16_t*>(p), run, C, s.left + at + i, s.right + at + i);
            i += run;
            continue;
        }
        for (std::uint32_t k = 0; k < run; ++k, p += C * bytes) {
            s.left[at + i + k] = sampleAt<F>(p);
            if constexpr (C == 2) s.right[at + i + k] = sampleAt<F>(p + bytes);
        }
        i += run;
    }
}

using Filler = void (*)(const SampleMemory&, bool, std::int64_t, std::uint32_t, Scratch&, std::uint32_t,
                        S16Converter) noexcept;

Filler fillerFor(const SampleMemory& m) noexcept {
    const bool stereo = m.channels == 2;
    switch (m.format) {
    // Any channel count other than 2 is read as mono, and any format not listed is read as f32.
    case SampleFormat::u8: return stereo ? &fill<SampleFormat::u8, 2> : &fill<SampleFormat::u8, 1>;
    case SampleFormat::s16: return stereo ? &fill<SampleFormat::s16, 2> : &fill<SampleFormat::s16, 1>;
    case SampleFormat::s24: return stereo ? &fill<SampleFormat::s24, 2> : &fill<SampleFormat::s24, 1>;
    case SampleFormat::s32: return stereo ? &fill<SampleFormat::s32, 2> : &fill<SampleFormat::s32, 1>;
    default: return stereo ? &fill<SampleFormat::f32, 2> : &fill<SampleFormat::f32, 1>;
    }
}

}  // namespace

void prefetchVoice(const VoiceState& v, std::uint32_t frames) noexcept {
    const SampleMemory& m = *v.memory;
    // The widest table's reach each side, and a frame for rounding.
    constexpr std::uint64_t kReach = SincTable::kTaps / 2 + 1;
    const std::uint64_t first = v.position >> 32;
    if (first >= m.frames) return;
    // Wide steps read far; their first frames are what matter most.
    const std::uint64_t span = std::min<std::uint64_t>(((v.step * frames) >> 32) + 2 * kReach, 512);
    const std::uint64_t from = first > kReach ? first - kReach : 0;
    const std::uint64_t to = std::min<std::uint64_t>(from + span, m.frames);
    const std::uint32_t align = m.blockAlign();
    constexpr std::uintptr_t kLine = 64;
    // begin is rounded down to a cache line; end is not, but the loop still touches the line that
    // holds it.
    const auto begin = reinterpret_cast<std::uintptr_t>(m.data + from * align) & ~(kLine - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(m.data + to * align);
    // Each line once; a window of a block is a few hundred bytes.
    for (std::uintptr_t line = begin; line < end; line += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
}

std::uint32_t mixVoice(VoiceState& v, const Resampler& resampler, Scratch& scratch, float* out, std::uint32_t frames,
                       float gain, float gainStep) noexcept {
    const SampleMemory& m = *v.memory;
    const std::uint64_t end = static_cast<std::uint64_t>(m.frames) << 32;
    if (v.step == 0) return frames;  // no output rate yet
    const Filler fillRows = fillerFor(m);
    std::uint32_t done = 0;
    while (done < frames) {
        if (v.position >= end) {
            if (v.looping && m.frames > 0) {
                // Wraps the whole 32.32 position, fraction included.
                v.position %= end;
            } else {
                // The caller learns of the end from the shorter count returned, and the position
                // goes back to the start.
                v.playing = false;
                v.position = 0;
                return done;
            }
        }
        const auto frac = static_cast<std::uint32_t>(v.position);
        // Linear unless chosen otherwise below; it reads the next frame as well.
        Kernel kernel = resampler.linear;
        std::uint32_t before = 0;  // input frames read before the position's frame
        std::uint32_t after = 1;   // and after it
        std::uint32_t half = 0;
        const SincLevel* sinc = nullptr;
        // A step of exactly 1 on a whole frame reads each input frame as it is, with no
        // neighbours.
        if (v.step == kOne && frac == 0) {
            kernel = &mixCopy;
            after = 0;
        } else if (resampler.interpolation == Interpolation::sinc) {
            const int level = SincTable::levelFor(v.step);
            if (level >= 0) {
                sinc = &SincTable::get().level(level);
                kernel = resampler.sinc;
                before = static_cast<std::uint32_t>(sinc->taps / 2 - 1);
                after = static_cast<std::uint32_t>(sinc->taps / 2);
            } else {
                // Steps beyond the widest level use the wide kernel, with a half width derived
                // from the step.
                kernel = &mixSincWide;
                half = wideHalfWidth(v.step);
                before = half - 1;
                after = half;
            }
        }
        // Frames until the end of the sample (or the loop's end), and as many
        // as the scratch rows hold.
        std::uint64_t n = std::min<std::uint64_t>(frames - done, (end - v.position + v.step - 1) / v.step);
        // n above counts output frames whose position still lies before the end: at 99.5 with step
        // 0.25 and 100 frames, that is 2 (99.5 and 99.75). The cap below keeps frac plus (n-1)
        // steps under room frames, so span stays below Scratch::kFrames.
        const std::uint32_t room = Scratch::kFrames - before - after - 1;
        n = std::min<std::uint64_t>(n, (static_cast<std::uint64_t>(room - 1) << 32) / v.step + 1);
        if (n == 0) n = 1;
        const auto first = static_cast<std::int64_t>(v.position >> 32);
        const auto last = static_cast<std::int64_t>((v.position + (n - 1) * v.step) >> 32);
        const auto span = static_cast<std::uint32_t>(last - first + 1 + before + after);
        // Rows start `before` frames ahead of the position's frame. Near the start, a looping
        // voice's kernel therefore sees the sample's end, and a one-shot voice's kernel sees
        // silence.
        fillRows(m, v.looping, first - before, span, scratch, 0, resampler.s16);

        KernelJob job;
        job.left = scratch.left;
        job.right = m.channels == 2 ? scratch.right : nullptr;
        // The same fraction, now counted from row `before` instead of from the sample's start.
        job.position = (static_cast<std::uint64_t>(before) << 32) | frac;
        job.step = v.step;
        job.out = out + 2 * done;
        job.frames = static_cast<std::uint32_t>(n);
        // The gain ramp carries on across chunks: output frame `done` of the block gets gain +
        // gainStep·done.
        job.gain = gain + gainStep * static_cast<float>(done);
        job.gainStep = gainStep;
        job.halfWidth = half;
        if (sinc != nullptr) {
            job.rows = sinc->rows;
            job.deltas = sinc->deltas;
            job.taps = sinc->taps;
        }
        kernel(job);

        // The position may pass the end; a later pass wraps it or stops the voice.
        v.position += n * v.step;
        done += static_cast<std::uint32_t>(n);
    }
    return done;
}

}  // namespace bankplay::mixer
