// DirectSoundCreate8: which device a GUID names, made with every failure
// turned into the result code the interface promises.
#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "platform/linux/audio/device_options.h"
#include "platform/linux/audio/dsound_device.h"
#include "platform/linux/audio/render_to_memory.h"

using bankplay::audio::Device;
using bankplay::audio::ResamplerChoice;

namespace {

// The reason a playing device could not be made, on standard error: the
// caller's own message, on standard output, says only that it failed.
void reportNoOutput(const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "bankplay: %s\n",
                 reason.empty() ? "no sound output: the sound system found no playback device" : reason.c_str());
}

// Makes the device and, for a playing one, its output; throws what they
// throw, having released the device.
HRESULT makeDevice(std::uint32_t renderRate, ResamplerChoice resampler, LPDIRECTSOUND8* directSound) {
    auto* device = new Device(bankplay::audio::mixerOptionsFor(resampler), renderRate);
    if (renderRate == 0) {
        std::string reason;
        bool opened = false;
        try {
            opened = device->open(reason);
        } catch (...) {
            device->Release();
            throw;
        }
        if (!opened) {
            device->Release();
            reportNoOutput(reason);
            return DSERR_NODRIVER;
        }
    }
    *directSound = device;
    return DS_OK;
}

}  // namespace

HRESULT DirectSoundCreate8(LPCGUID deviceGuid, LPDIRECTSOUND8* directSound, LPUNKNOWN outer) {
    if (directSound == nullptr) return DSERR_INVALIDPARAM;
    *directSound = nullptr;
    if (outer != nullptr) return DSERR_NOAGGREGATION;
    std::uint32_t renderRate = 0;
    ResamplerChoice resampler = ResamplerChoice::environment;
    // Only our render-to-memory devices are known by GUID.
    if (deviceGuid != nullptr && !bankplay::audio::readRenderToMemoryDevice(*deviceGuid, renderRate, resampler))
        return DSERR_NODRIVER;
    try {
        return makeDevice(renderRate, resampler, directSound);
    } catch (const std::bad_alloc&) {
        return DSERR_OUTOFMEMORY;
    } catch (const std::system_error&) {
        // A thread the output could not start: the system is out of it.
        return DSERR_OUTOFMEMORY;
    }
}
