// One sound buffer or duplicate: a mixer voice over shared sample memory.
#pragma once

#include "platform/linux/audio/dsound.h"
#include "mixer/sample_memory.h"

namespace bankplay::audio {

class Device;

class Buffer final : public IDirectSoundBuffer {
public:
    // A new voice over the memory, keeping the device alive; null when the
    // mixer has no voice left.
    static Buffer* make(Device* device, mixer::SampleMemory* memory);

    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* audioPtr1, LPDWORD audioBytes1, LPVOID* audioPtr2,
                 LPDWORD audioBytes2, DWORD flags) override;
    HRESULT Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) override;
    HRESULT Stop() override;
    HRESULT SetCurrentPosition(DWORD newPosition) override;
    HRESULT SetFrequency(DWORD frequency) override;
    HRESULT Play(DWORD reserved1, DWORD priority, DWORD flags) override;
    ULONG Release() override;

    mixer::SampleMemory* memory() const { return memory_; }

private:
    Buffer(Device* device, mixer::SampleMemory* memory, int voice);
    ~Buffer() = default;

    Device* device_;
    mixer::SampleMemory* memory_;
    int voice_;
    ULONG refs_ = 1;
    bool locked_ = false;
};

}  // namespace bankplay::audio
