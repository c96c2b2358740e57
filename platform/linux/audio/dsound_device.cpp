#include "platform/linux/audio/dsound_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/linux/audio/buffer_format.h"
#include "platform/linux/clock.h"
#include "platform/linux/memory.h"

namespace bankplay::audio {
namespace {

// How long the output runs on after the last sound, so a quick run of notes
// does not stop and start it each time.
constexpr std::int64_t kInactiveAfterMs = 1000;
// The part of a format record this layer reads; cbSize is never needed for
// the PCM and float formats it accepts.
constexpr std::size_t kFormatRecordBytes = 16;

// Sample memory straight from the system: zero, cheap until touched, huge
// pages for big samples.
void* systemPages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
void releaseSystemPages(void* block) noexcept { (void)VirtualFree(block, 0, MEM_RELEASE); }
constexpr mixer::PageSource kSystemPages{&systemPages, &releaseSystemPages};

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(platform::MonotonicClock::now().time_since_epoch())
        .count();
}

mixer::SampleFormat sampleFormatOf(const WAVEFORMATEX& format) {
    if (format.wFormatTag != WAVE_FORMAT_PCM) return mixer::SampleFormat::f32;
    switch (format.wBitsPerSample) {
    case 8: return mixer::SampleFormat::u8;
    case 16: return mixer::SampleFormat::s16;
    case 24: return mixer::SampleFormat::s24;
    default: return mixer::SampleFormat::s32;
    }
}

}  // namespace

Device::Device(mixer::MixerOptions options, std::uint32_t renderRate) : mixer_(options), renderRate_(renderRate) {
    mixer_.onStall(&Device::stalled, this);
}

Device::~Device() {
    idleTask_.remove();
    // The output's thread stops before the mixer it runs goes.
    output_.reset();
}

bool Device::open(std::string& reason) {
    output_ = openOutput(&Device::renderCallback, &mixer_, reason);
    if (!output_) return false;
    output_->setActive(true);
    active_ = true;
    silentSinceMs_ = -1;
    idleTask_.add();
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

    mixer::SampleMemory* memory = mixer::SampleMemory::create(sampleFormatOf(format), format.nChannels,
                                                              format.nSamplesPerSec, desc->dwBufferBytes, kSystemPages);
    if (memory == nullptr) return DSERR_OUTOFMEMORY;
    // Until a voice is bound the memory is ours alone: a buffer that cannot
    // be made leaves it unbound, and it goes here.
    Buffer* made = nullptr;
    try {
        made = Buffer::make(*this, memory);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (made == nullptr) {
        mixer::SampleMemory::destroy(memory);
        return DSERR_OUTOFMEMORY;
    }
    *buffer = made;
    return DS_OK;
}

HRESULT Device::DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* duplicate) {
    if (original == nullptr || duplicate == nullptr) return DSERR_INVALIDPARAM;
    *duplicate = nullptr;
    Buffer* made = nullptr;
    try {
        made = static_cast<Buffer*>(original)->duplicate();
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    if (made == nullptr) return DSERR_OUTOFMEMORY;
    *duplicate = made;
    return DS_OK;
}

ULONG Device::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

void Device::wake() noexcept {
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
    // Commands held past a full ring go into the ring first, so this render
    // plays them rather than the next.
    mixer_.collect();
    while (frames > 0) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(frames, 1u << 20));
        mixer_.render(out, chunk, renderRate_);
        out += 2 * static_cast<std::size_t>(chunk);
        frames -= chunk;
    }
    mixer_.collect();
    return true;
}

}  // namespace bankplay::audio
