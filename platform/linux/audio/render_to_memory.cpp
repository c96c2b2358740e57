/*
 * Encodes a render-to-memory device's rate and resampler choice into a GUID and reads them back,
 * so the choice can travel through DirectSoundCreate8. The other functions cast a device to Device
 * and call its methods, or report the mixer's latency.
 */
#include "platform/linux/audio/render_to_memory.h"

#include <cstring>

#include "platform/linux/audio/dsound_device.h"

namespace bankplay::audio {
namespace {

// Marks a render-to-memory device's GUID; Data1 holds the rate and Data3
// the resampler.
constexpr std::uint16_t kRenderMark = 0x6270;
constexpr std::uint8_t kRenderTag[8] = {'R', 'E', 'N', 'D', 'E', 'R', 'M', 'E'};

}  // namespace

GUID renderToMemoryDevice(std::uint32_t outputRate, ResamplerChoice resampler) {
    GUID g{};
    g.Data1 = outputRate;
    g.Data2 = kRenderMark;
    g.Data3 = static_cast<std::uint16_t>(resampler);
    std::memcpy(g.Data4, kRenderTag, sizeof g.Data4);
    return g;
}

bool readRenderToMemoryDevice(const GUID& guid, std::uint32_t& outputRate, ResamplerChoice& resampler) noexcept {
    // A GUID is accepted only with the mark, the tag, a nonzero rate and a resampler no later than
    // kLastResamplerChoice; on false, the outputs are left untouched.
    if (guid.Data2 != kRenderMark || std::memcmp(guid.Data4, kRenderTag, sizeof kRenderTag) != 0 || guid.Data1 == 0 ||
        guid.Data3 > static_cast<std::uint16_t>(kLastResamplerChoice))
        return false;
    outputRate = guid.Data1;
    resampler = static_cast<ResamplerChoice>(guid.Data3);
    return true;
}

bool renderToMemory(LPDIRECTSOUND8 device, float* out, std::size_t frames) {
    // A null device gives false without touching out.
    return device != nullptr && static_cast<Device*>(device)->renderNow(out, frames);
}

const char* resamplerName(LPDIRECTSOUND8 device) {
    return device != nullptr ? static_cast<Device*>(device)->mix().kernelName() : "";
}

std::uint32_t outputDelayFrames() { return mixer::Mixer::latencyFrames(); }

}  // namespace bankplay::audio
