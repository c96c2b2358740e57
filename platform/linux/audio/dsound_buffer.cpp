#include "platform/linux/audio/dsound_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace bankplay::audio {

Buffer* Buffer::make(VoiceHost& host, mixer::SampleMemory* memory) {
    // The buffer is allocated before its voice is taken: once bound, the
    // memory is the mixer's to free, so nothing may fail after the binding.
    auto* buffer = new (std::nothrow) Buffer(host, memory);
    if (buffer == nullptr) return nullptr;
    int voice = -1;
    try {
        voice = host.mixer().addVoice(memory);
    } catch (...) {
        delete buffer;
        throw;
    }
    if (voice < 0) {
        delete buffer;
        return nullptr;
    }
    buffer->voice_ = voice;
    host.hold();
    return buffer;
}

Buffer* Buffer::duplicate() {
    Buffer* const made = make(host_, memory_);
    if (made != nullptr) {
        shared_ = true;
        made->shared_ = true;
    }
    return made;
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
    const DWORD first = std::min(bytes, size - offset);
    const DWORD wrapped = audioPtr2 != nullptr ? bytes - first : 0;

    // The copy of a lock still open stays valid until its Unlock.
    if (staging_) return DSERR_INVALIDCALL;
    // The sample memory itself, or a copy of whole samples of it: all of the
    // buffer when the lock wraps, else the locked range.
    std::byte* region1 = memory_->data + offset;
    std::byte* start = memory_->data;
    if (memory_->format == mixer::SampleFormat::f32 && mayBeHeard()) {
        // Float samples a voice may be reading are written into the copy, so
        // that the mixer never meets a value before Unlock has made it safe.
        const std::uint32_t from = wrapped != 0 ? 0 : offset & ~3u;
        const std::uint32_t to = wrapped != 0 ? size : std::min<std::uint32_t>((offset + first + 3) & ~3u, size);
        staging_.reset(new (std::nothrow) std::byte[to - from]);
        if (!staging_) return DSERR_OUTOFMEMORY;
        std::memcpy(staging_.get(), memory_->data + from, to - from);
        stagedFrom_ = from;
        stagedBytes_ = to - from;
        region1 = staging_.get() + (offset - from);
        start = staging_.get();  // from is 0 when the lock wraps
    }
    *audioPtr1 = region1;
    *audioBytes1 = first;
    if (audioPtr2 != nullptr) *audioPtr2 = wrapped != 0 ? start : nullptr;
    if (audioBytes2 != nullptr) *audioBytes2 = wrapped;
    locked_ = true;
    return DS_OK;
}

HRESULT Buffer::Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) {
    if (!locked_ || audioPtr1 == nullptr) return DSERR_INVALIDCALL;
    locked_ = false;
    if (staging_) {
        commitStaged();
        staging_.reset();
        return DS_OK;
    }
    std::byte* const base = memory_->data;
    const auto* p1 = static_cast<std::byte*>(audioPtr1);
    if (p1 >= base && p1 < base + memory_->bytes) memory_->sanitize(static_cast<std::uint32_t>(p1 - base), audioBytes1);
    if (audioPtr2 == base) memory_->sanitize(0, audioBytes2);
    return DS_OK;
}

void Buffer::commitStaged() noexcept {
    // Made safe in the copy by the sample memory's own rule, then stored a
    // sample at a time: the mixer reads each sample either as it was or as
    // it is now, never a mix of the two, and never a value not made safe.
    std::byte* const staged = staging_.get();
    mixer::SampleMemory copy;
    copy.format = mixer::SampleFormat::f32;
    copy.bytes = stagedBytes_;
    copy.data = staged;
    copy.sanitize(0, stagedBytes_);
    std::uint32_t i = 0;
    for (; i + 4 <= stagedBytes_; i += 4) {
        std::uint32_t sample = 0;
        std::memcpy(&sample, staged + i, 4);
        auto* const target = reinterpret_cast<std::uint32_t*>(memory_->data + stagedFrom_ + i);
        std::atomic_ref<std::uint32_t>(*target).store(sample, std::memory_order_relaxed);
    }
    // A part-sample at the end of the buffer is never read by a voice.
    if (i < stagedBytes_) std::memcpy(memory_->data + stagedFrom_ + i, staged + i, stagedBytes_ - i);
}

HRESULT Buffer::Stop() {
    host_.mixer().stop(voice_);
    return DS_OK;
}

HRESULT Buffer::SetCurrentPosition(DWORD position) {
    if (position >= memory_->bytes) return DSERR_INVALIDPARAM;
    host_.mixer().seek(voice_, position / memory_->blockAlign());
    return DS_OK;
}

HRESULT Buffer::SetFrequency(DWORD frequency) {
    if (frequency == DSBFREQUENCY_ORIGINAL) frequency = memory_->rate;
    if (frequency < DSBFREQUENCY_MIN || frequency > DSBFREQUENCY_MAX) return DSERR_INVALIDPARAM;
    host_.mixer().setRate(voice_, frequency);
    return DS_OK;
}

HRESULT Buffer::Play(DWORD reserved1, DWORD, DWORD flags) {
    if (reserved1 != 0) return DSERR_INVALIDPARAM;
    played_ = true;
    host_.mixer().play(voice_, (flags & DSBPLAY_LOOPING) != 0);
    host_.voiceStarts();
    return DS_OK;
}

ULONG Buffer::Release() {
    const ULONG left = --refs_;
    if (left == 0) {
        host_.mixer().removeVoice(voice_);  // silences it; the memory goes with its last voice
        VoiceHost& host = host_;
        delete this;
        host.letGo();
    }
    return left;
}

}  // namespace bankplay::audio
