#include "platform/linux/audio/dsound_buffer.h"

#include <algorithm>
#include <new>

#include "platform/linux/audio/dsound_device.h"

namespace bankplay::audio {

Buffer* Buffer::make(Device* device, mixer::SampleMemory* memory) {
    // The voice is taken first: a voice the mixer cannot give means no buffer.
    const int voice = device->mix().addVoice(memory);
    if (voice < 0) return nullptr;
    auto* buffer = new (std::nothrow) Buffer(device, memory, voice);
    if (buffer == nullptr) device->mix().removeVoice(voice);
    return buffer;
}

Buffer::Buffer(Device* device, mixer::SampleMemory* memory, int voice)
    : device_(device), memory_(memory), voice_(voice) {
    device_->addRef();
}

HRESULT Buffer::Lock(DWORD offset, DWORD bytes, LPVOID* audioPtr1, LPDWORD audioBytes1, LPVOID* audioPtr2,
                     LPDWORD audioBytes2, DWORD flags) {
    if (audioPtr1 == nullptr || audioBytes1 == nullptr) return DSERR_INVALIDPARAM;
    const DWORD size = memory_->bytes;
    if (flags & DSBLOCK_FROMWRITECURSOR) offset = 0;  // a software buffer writes anywhere
    if (flags & DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = size;
    }
    if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
    // The sample memory itself: what is written is what the voices play.
    std::byte* const base = memory_->data;
    const DWORD first = std::min(bytes, size - offset);
    *audioPtr1 = base + offset;
    *audioBytes1 = first;
    const DWORD wrapped = bytes - first;
    if (audioPtr2 != nullptr) *audioPtr2 = wrapped != 0 ? base : nullptr;
    if (audioBytes2 != nullptr) *audioBytes2 = audioPtr2 != nullptr ? wrapped : 0;
    locked_ = true;
    return DS_OK;
}

HRESULT Buffer::Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) {
    if (!locked_ || audioPtr1 == nullptr) return DSERR_INVALIDCALL;
    locked_ = false;
    std::byte* const base = memory_->data;
    const auto* p1 = static_cast<std::byte*>(audioPtr1);
    if (p1 >= base && p1 < base + memory_->bytes) memory_->sanitize(static_cast<std::uint32_t>(p1 - base), audioBytes1);
    if (audioPtr2 == base) memory_->sanitize(0, audioBytes2);
    return DS_OK;
}

HRESULT Buffer::Stop() {
    device_->mix().stop(voice_);
    return DS_OK;
}

HRESULT Buffer::SetCurrentPosition(DWORD position) {
    if (position >= memory_->bytes) return DSERR_INVALIDPARAM;
    device_->mix().seek(voice_, position / memory_->blockAlign());
    return DS_OK;
}

HRESULT Buffer::SetFrequency(DWORD frequency) {
    if (frequency == DSBFREQUENCY_ORIGINAL) frequency = memory_->rate;
    if (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX) return DSERR_INVALIDPARAM;
    device_->mix().setRate(voice_, frequency);
    return DS_OK;
}

HRESULT Buffer::Play(DWORD reserved1, DWORD, DWORD flags) {
    if (reserved1 != 0) return DSERR_INVALIDPARAM;
    device_->mix().play(voice_, (flags & DSBPLAY_LOOPING) != 0);
    device_->wake();
    return DS_OK;
}

ULONG Buffer::Release() {
    const ULONG left = --refs_;
    if (left == 0) {
        device_->mix().removeVoice(voice_);  // silences it; the memory goes with its last voice
        Device* const device = device_;
        delete this;
        device->Release();
    }
    return left;
}

}  // namespace bankplay::audio
