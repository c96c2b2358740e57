// Render-to-memory: a device that mixes on demand into the caller's memory
// instead of playing, for tests, benchmarks and the fuzz target. It is chosen
// by the device GUID given to DirectSoundCreate8 (or to SoundBank::init); it
// has no output and no thread, and every call on it, rendering included, is
// made from the caller's thread. Linux only; the portable code never includes
// this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/audio/device_options.h"
#include "platform/linux/audio/dsound.h"

namespace bankplay::audio {

// The GUID of a render-to-memory device: interleaved stereo 32-bit float at
// outputRate Hz, voices resampled as chosen.
GUID renderToMemoryDevice(std::uint32_t outputRate, ResamplerChoice resampler = ResamplerChoice::environment);

// Reads a GUID made by renderToMemoryDevice; false for any other GUID.
bool readRenderToMemoryDevice(const GUID& guid, std::uint32_t& outputRate, ResamplerChoice& resampler) noexcept;

// Mixes the next frames of a render-to-memory device into out (2 floats a
// frame). False for any other device.
bool renderToMemory(LPDIRECTSOUND8 device, float* out, std::size_t frames);

// The resampler's inner loop a device uses, e.g. "sinc-avx2" or "linear-avx2".
const char* resamplerName(LPDIRECTSOUND8 device);

// Frames by which a device's output trails its voices (the limiter's
// look-ahead).
std::uint32_t outputDelayFrames();

}  // namespace bankplay::audio
