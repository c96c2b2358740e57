// Render-to-memory: a device that mixes on demand into the caller's memory
// instead of playing, for tests, benchmarks and the fuzz target. It is chosen
// by the device GUID given to DirectSoundCreate8. Linux only; the portable
// code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/audio/dsound.h"

namespace bankplay::audio {

enum class ResamplerChoice : std::uint16_t {
    environment,  // BANKPLAY_RESAMPLER, as a playing device does
    sinc,         // the windowed sinc, with the best instructions the processor has
    linear,
    sincScalar,  // the windowed sinc through its plain C++ loop
    sincSse2,
    sincAvx2,
    linearScalar,  // straight lines through their plain C++ loop
};

// The GUID of a render-to-memory device: interleaved stereo 32-bit float at
// outputRate Hz, voices resampled as chosen.
GUID renderToMemoryDevice(std::uint32_t outputRate, ResamplerChoice resampler = ResamplerChoice::environment);

// Mixes the next frames of a render-to-memory device into out (2 floats a
// frame). False for any other device.
bool renderToMemory(LPDIRECTSOUND8 device, float* out, std::size_t frames);

// The resampler's inner loop a device uses, e.g. "sinc-avx2" or "linear-avx2".
const char* resamplerName(LPDIRECTSOUND8 device);

// Frames by which a device's output trails its voices (the limiter's
// look-ahead).
std::uint32_t outputDelayFrames();

}  // namespace bankplay::audio
