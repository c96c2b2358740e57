#include "platform/linux/audio/dsound_device.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/linux/audio/buffer_format.h"
#include "platform/linux/audio/dsound_buffer.h"
#include "platform/linux/audio/render.h"
#include "platform/linux/idle.h"
#include "platform/linux/memory.h"

namespace bankplay::audio {
namespace {

// How long the output runs on after the last sound, so a quick run of notes
// does not stop and start it each time.
constexpr std::int64_t kInactiveAfterMs = 1000;
// The part of a format record this layer reads; cbSize is never needed for
// the PCM and float formats it accepts.
constexpr std::size_t kFormatRecordBytes = 16;

// Marks a render-to-memory device's GUID; Data1 holds the rate and Data3
// the resampler.
constexpr std::uint16_t kRenderMark = 0x6270;
constexpr std::uint8_t kRenderTag[8] = {'R', 'E', 'N', 'D', 'E', 'R', 'M', 'E'};

// Sample memory straight from the system: zero, cheap until touched, huge
// pages for big samples.
void* systemPages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void releaseSystemPages(void* block) noexcept { (void)VirtualFree(block, 0, MEM_RELEASE); }
constexpr mixer::PageSource kSystemPages{&systemPages, &releaseSystemPages};

std::int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Device* g_playing = nullptr;  // the device whose idle work runs

void idleTask() {
    if (g_playing != nullptr) g_playing->idle();
}

std::string g_openFailure;

// The caller prints its own message on standard output when the device
// cannot be made; the reason follows it, at exit.
void printOpenFailure() {
    if (g_openFailure.empty()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "bankplay: %s\n", g_openFailure.c_str());
}

mixer::MixerOptions optionsFor(ResamplerChoice choice) {
    mixer::MixerOptions o;
    if (choice == ResamplerChoice::environment) {
        const char* env = std::getenv("BANKPLAY_RESAMPLER");
        choice = env != nullptr && std::strcmp(env, "linear") == 0 ? ResamplerChoice::linear : ResamplerChoice::sinc;
    }
    switch (choice) {
    case ResamplerChoice::linear: o.interpolation = mixer::Interpolation::linear; break;
    case ResamplerChoice::sincScalar: o.isa = mixer::Isa::scalar; break;
    case ResamplerChoice::sincSse2: o.isa = mixer::Isa::sse2; break;
    case ResamplerChoice::sincAvx2: o.isa = mixer::Isa::avx2; break;
    case ResamplerChoice::linearScalar:
        o.interpolation = mixer::Interpolation::linear;
        o.isa = mixer::Isa::scalar;
        break;
    default: break;
    }
    return o;
}

}  // namespace

Device::Device(mixer::MixerOptions options, std::uint32_t renderRate) : mixer_(options), renderRate_(renderRate) {
    mixer_.onStall(&Device::stalled, this);
}

Device::~Device() {
    // The output's thread stops before the mixer it runs goes.
    output_.reset();
}

bool Device::open(std::string& reason) {
    output_ = openOutput(&Device::renderCallback, &mixer_, reason);
    if (!output_) return false;
    output_->setActive(true);
    active_ = true;
    silentSinceMs_ = -1;
    return true;
}

void Device::renderCallback(void* context, float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept {
    static_cast<mixer::Mixer*>(context)->render(out, frames, outputRate);
}

void Device::stalled(void* context) { static_cast<Device*>(context)->wake(); }

HRESULT Device::SetCooperativeLevel(HWND, DWORD level) {
    // The level only decides who may change the primary buffer's format,
    // which nothing here does; every documented level is accepted.
    return level >= 1 && level <= 3 ? DS_OK : DSERR_INVALIDPARAM;
}

HRESULT Device::CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) {
    if (buffer == nullptr) return DSERR_INVALIDPARAM;
    *buffer = nullptr;
    if (outer != nullptr) return DSERR_NOAGGREGATION;
    if (desc == nullptr || (desc->dwSize != kDsBufferDescSize32 && desc->dwSize != sizeof(DSBUFFERDESC)))
        return DSERR_INVALIDPARAM;
    // Only secondary buffers: the mix itself is the device's.
    if ((desc->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0 || desc->lpwfxFormat == nullptr) return DSERR_INVALIDPARAM;
    WAVEFORMATEX format{};
    std::memcpy(&format, desc->lpwfxFormat, kFormatRecordBytes);
    if (const HRESULT hr = checkBufferFormat(desc->dwBufferBytes, format); hr != DS_OK) return hr;

    mixer::SampleFormat sampleFormat = mixer::SampleFormat::f32;
    if (format.wFormatTag == WAVE_FORMAT_PCM) {
        switch (format.wBitsPerSample) {
        case 8: sampleFormat = mixer::SampleFormat::u8; break;
        case 16: sampleFormat = mixer::SampleFormat::s16; break;
        case 24: sampleFormat = mixer::SampleFormat::s24; break;
        default: sampleFormat = mixer::SampleFormat::s32; break;
        }
    }
    mixer::SampleMemory* memory = mixer::SampleMemory::create(sampleFormat, format.nChannels, format.nSamplesPerSec,
                                                              desc->dwBufferBytes, kSystemPages);
    if (memory == nullptr) return DSERR_OUTOFMEMORY;
    Buffer* made = Buffer::make(this, memory);
    if (made == nullptr) {
        mixer::SampleMemory::destroy(memory);  // no voice ever read it
        return DSERR_OUTOFMEMORY;
    }
    *buffer = made;
    return DS_OK;
}

HRESULT Device::DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* duplicate) {
    if (original == nullptr || duplicate == nullptr) return DSERR_INVALIDPARAM;
    *duplicate = nullptr;
    Buffer* made = Buffer::make(this, static_cast<Buffer*>(original)->memory());
    if (made == nullptr) return DSERR_OUTOFMEMORY;
    *duplicate = made;
    return DS_OK;
}

ULONG Device::Release() {
    const ULONG left = --refs_;
    if (left == 0) {
        if (g_playing == this) {
            g_playing = nullptr;
            bankplay::platform::setIdleTask(nullptr);
        }
        delete this;
    }
    return left;
}

void Device::wake() {
    silentSinceMs_ = -1;
    if (!active_ && output_) {
        output_->setActive(true);
        active_ = true;
    }
}

void Device::idle() {
    mixer_.collect();
    if (!active_ || !output_) return;
    if (!mixer_.silent()) {
        silentSinceMs_ = -1;
        return;
    }
    const std::int64_t now = nowMs();
    if (silentSinceMs_ < 0) {
        silentSinceMs_ = now;
    } else if (now - silentSinceMs_ >= kInactiveAfterMs) {
        output_->setActive(false);
        active_ = false;
    }
}

bool Device::renderNow(float* out, std::size_t frames) {
    if (renderRate_ == 0) return false;
    while (frames > 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(frames, 1u << 20));
        mixer_.render(out, chunk, renderRate_);
        out += 2 * static_cast<std::size_t>(chunk);
        frames -= chunk;
    }
    mixer_.collect();
    return true;
}

// --- render-to-memory hooks ---------------------------------------------------

GUID renderToMemoryDevice(std::uint32_t outputRate, ResamplerChoice resampler) {
    GUID g{};
    g.Data1 = outputRate;
    g.Data2 = kRenderMark;
    g.Data3 = static_cast<std::uint16_t>(resampler);
    std::memcpy(g.Data4, kRenderTag, sizeof g.Data4);
    return g;
}

bool renderToMemory(LPDIRECTSOUND8 device, float* out, std::size_t frames) {
    return device != nullptr && static_cast<Device*>(device)->renderNow(out, frames);
}

const char* resamplerName(LPDIRECTSOUND8 device) {
    return device != nullptr ? static_cast<Device*>(device)->mix().kernelName() : "";
}

std::uint32_t outputDelayFrames() { return mixer::Mixer::latencyFrames(); }

}  // namespace bankplay::audio

using namespace bankplay::audio;

HRESULT DirectSoundCreate8(LPCGUID deviceGuid, LPDIRECTSOUND8* directSound, LPUNKNOWN outer) {
    if (directSound == nullptr) return DSERR_INVALIDPARAM;
    *directSound = nullptr;
    if (outer != nullptr) return DSERR_NOAGGREGATION;
    std::uint32_t renderRate = 0;
    ResamplerChoice resampler = ResamplerChoice::environment;
    if (deviceGuid != nullptr) {
        // Only our render-to-memory devices are known by GUID.
        if (deviceGuid->Data2 != kRenderMark || std::memcmp(deviceGuid->Data4, kRenderTag, sizeof kRenderTag) != 0 ||
            deviceGuid->Data1 == 0 || deviceGuid->Data3 > static_cast<std::uint16_t>(ResamplerChoice::linearScalar))
            return DSERR_NODRIVER;
        renderRate = deviceGuid->Data1;
        resampler = static_cast<ResamplerChoice>(deviceGuid->Data3);
    }
    auto* device = new (std::nothrow) Device(optionsFor(resampler), renderRate);
    if (device == nullptr) return DSERR_OUTOFMEMORY;
    if (renderRate == 0) {
        std::string reason;
        if (!device->open(reason)) {
            device->Release();
            static const bool registered = [] { return std::atexit(printOpenFailure) == 0; }();
            (void)registered;
            g_openFailure = reason.empty() ? "no sound output: the sound system found no playback device" : reason;
            return DSERR_NODRIVER;
        }
        g_playing = device;
        bankplay::platform::setIdleTask(idleTask);
    }
    *directSound = device;
    return DS_OK;
}
