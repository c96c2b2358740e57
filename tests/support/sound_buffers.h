// Sound buffers of our audio device for tests and benchmarks, made the way
// the bank makes them: a format record, a descriptor with the bank's flags,
// and the samples copied in through one Lock of the whole buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "bank/sound_bank.h"
#include "platform/audio/dsound.h"

namespace bankplay_test {

// A format record whose block align and bytes per second follow from the rest.
inline WAVEFORMATEX formatOf(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// A descriptor of a buffer of `bytes` bytes in `format`, with the bank's flags.
inline DSBUFFERDESC bufferDesc(WAVEFORMATEX& format, DWORD bytes, DWORD descSize = kDsBufferDescSize32) {
    DSBUFFERDESC desc{};
    desc.dwSize = descSize;
    desc.dwFlags = bankplay::kSampleBufferFlags;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = &format;
    return desc;
}

struct BufferOptions {
    // The descriptor's size: the one a 32-bit program passes, or the native one.
    DWORD descSize = kDsBufferDescSize32;
    // Lock the buffer with DSBLOCK_ENTIREBUFFER rather than by its range.
    bool lockEntireBuffer = false;
};

// Makes a buffer of `format` holding `bytes`. Returns it, or nullptr when it
// could not be made; `error` names the first step that went wrong, and stays
// empty when none did.
inline LPDIRECTSOUNDBUFFER makeBuffer(LPDIRECTSOUND8 device, const WAVEFORMATEX& format,
                                      std::span<const std::uint8_t> bytes, std::string& error,
                                      const BufferOptions& options = {}) {
    error.clear();
    WAVEFORMATEX f = format;
    const DSBUFFERDESC desc = bufferDesc(f, static_cast<DWORD>(bytes.size()), options.descSize);
    LPDIRECTSOUNDBUFFER b = nullptr;
    if (const HRESULT hr = device->CreateSoundBuffer(&desc, &b, nullptr); hr != DS_OK || b == nullptr) {
        error = "CreateSoundBuffer: " + std::to_string(static_cast<std::uint32_t>(hr));
        return nullptr;
    }
    LPVOID p1 = nullptr, p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    const HRESULT locked = options.lockEntireBuffer ? b->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER)
                                                    : b->Lock(0, desc.dwBufferBytes, &p1, &n1, &p2, &n2, 0);
    if (locked != DS_OK) {
        error = "Lock: " + std::to_string(static_cast<std::uint32_t>(locked));
        return b;
    }
    if (n1 != bytes.size() || p2 != nullptr) {
        error = "Lock gave " + std::to_string(n1) + " of " + std::to_string(bytes.size()) + " bytes in one part";
    } else {
        std::memcpy(p1, bytes.data(), n1);
    }
    if (const HRESULT hr = b->Unlock(p1, n1, p2, n2); hr != DS_OK && error.empty())
        error = "Unlock: " + std::to_string(static_cast<std::uint32_t>(hr));
    return b;
}

}  // namespace bankplay_test
