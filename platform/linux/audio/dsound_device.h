// The device and its sound buffers over our mixer. A sound buffer's samples
// live in one SampleMemory shared with its duplicates; each buffer or
// duplicate is one mixer voice. Every call comes from the program's thread;
// the output's audio thread only runs the mixer.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/audio/dsound.h"
#include "mixer/mixer.h"
#include "platform/linux/audio/output.h"

namespace bankplay::audio {

class Device final : public IDirectSound8 {
public:
    // renderRate 0: a playing device, which gets its output by open().
    Device(mixer::MixerOptions options, std::uint32_t renderRate);

    // Opens the default output; false with the reason when there is none.
    bool open(std::string& reason);

    HRESULT SetCooperativeLevel(HWND window, DWORD level) override;
    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) override;
    HRESULT DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* duplicate) override;
    ULONG Release() override;

    void addRef() { ++refs_; }
    mixer::Mixer& mix() { return mixer_; }

    // A voice is about to play: the output must run.
    void wake();
    // Between the program's polls: sets the output inactive once nothing has
    // sounded for a while, and frees sample memory the mixer handed back.
    void idle();
    // Render-to-memory only.
    bool renderNow(float* out, std::size_t frames);

private:
    ~Device();
    static void renderCallback(void* context, float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept;
    static void stalled(void* context);

    mixer::Mixer mixer_;
    std::unique_ptr<Output> output_;
    std::uint32_t renderRate_;
    ULONG refs_ = 1;
    bool active_ = true;
    std::int64_t silentSinceMs_ = -1;
};

}  // namespace bankplay::audio
