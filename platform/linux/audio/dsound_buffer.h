// One sound buffer or duplicate: a mixer voice over shared sample memory.
#pragma once

#include <cstdint>
#include <memory>

#include "mixer/mixer.h"
#include "mixer/sample_memory.h"
#include "platform/linux/audio/dsound.h"

namespace bankplay::audio {

// What a buffer needs of the device that made it. The device implements it;
// the buffer knows the device by this alone.
class VoiceHost {
public:
    // The mixer the buffer's voice lives in.
    virtual mixer::Mixer& mixer() noexcept = 0;
    // A reference to the device, taken by each buffer while it lives.
    virtual void hold() noexcept = 0;
    // Gives that reference back; the device may go with it.
    virtual void letGo() noexcept = 0;
    // A voice is about to play: the output must run.
    virtual void voiceStarts() noexcept = 0;

protected:
    VoiceHost() = default;
    ~VoiceHost() = default;
    VoiceHost(const VoiceHost&) = default;
    VoiceHost& operator=(const VoiceHost&) = default;
};

class Buffer final : public IDirectSoundBuffer {
public:
    // A new voice over the memory, holding the host. Null when the buffer
    // cannot be allocated or the mixer has no voice left; the memory is then
    // not bound to any voice and stays the caller's.
    static Buffer* make(VoiceHost& host, mixer::SampleMemory* memory);

    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* audioPtr1, LPDWORD audioBytes1, LPVOID* audioPtr2,
                 LPDWORD audioBytes2, DWORD flags) override;
    HRESULT Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) override;
    HRESULT Stop() override;
    HRESULT SetCurrentPosition(DWORD newPosition) override;
    HRESULT SetFrequency(DWORD frequency) override;
    HRESULT Play(DWORD reserved1, DWORD priority, DWORD flags) override;
    ULONG Release() override;

    // A second voice over the same memory, or null as make gives.
    Buffer* duplicate();

private:
    Buffer(VoiceHost& host, mixer::SampleMemory* memory) noexcept : host_(host), memory_(memory) {}
    ~Buffer() = default;

    // Whether a voice may be reading the memory: this buffer has played, or
    // it shares the memory with duplicates, which may have.
    bool mayBeHeard() const { return played_ || shared_; }
    // Puts the staged floats in place, sanitised, each sample whole.
    void commitStaged() noexcept;

    VoiceHost& host_;
    mixer::SampleMemory* memory_;
    int voice_ = -1;
    ULONG refs_ = 1;
    bool locked_ = false;
    bool played_ = false;
    bool shared_ = false;
    // A lock of float samples that may be heard writes here; Unlock commits.
    std::unique_ptr<std::byte[]> staging_;
    std::uint32_t stagedFrom_ = 0;  // the bytes of sample memory staged
    std::uint32_t stagedBytes_ = 0;
};

}  // namespace bankplay::audio
