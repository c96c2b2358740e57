// The device and its sound buffers over our mixer. A sound buffer's samples
// live in one SampleMemory shared with its duplicates; each buffer or
// duplicate is one mixer voice. Every call comes from the program's thread;
// the output's audio thread only runs the mixer.
//
// A device owns everything it uses: its mixer, its output, and the idle task
// that runs its housekeeping between the program's polls. Several devices
// live side by side without knowing of each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mixer/mixer.h"
#include "platform/linux/audio/dsound.h"
#include "platform/linux/audio/dsound_buffer.h"
#include "platform/linux/audio/output.h"
#include "platform/linux/idle.h"

namespace bankplay::audio {

class Device final : public IDirectSound8, private VoiceHost {
public:
    // renderRate 0: a playing device, which gets its output by open();
    // otherwise a render-to-memory device at that rate. Throws
    // std::bad_alloc when the mixer cannot be made.
    Device(mixer::MixerOptions options, std::uint32_t renderRate);

    // Opens the default output and registers the device's idle task; false
    // with the reason when there is no output. Throws std::bad_alloc or
    // std::system_error when the output cannot be made, leaving none.
    bool open(std::string& reason);

    HRESULT SetCooperativeLevel(HWND window, DWORD level) override;
    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) override;
    HRESULT DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* duplicate) override;
    ULONG Release() override;

    mixer::Mixer& mix() { return mixer_; }

    // A voice is about to play: the output must run.
    void wake() noexcept;
    // Between the program's polls: sets the output inactive once nothing has
    // sounded for a while, and frees sample memory the mixer handed back.
    void idle();
    // Render-to-memory only: mixes the next frames; false on a playing device.
    bool renderNow(float* out, std::size_t frames);

private:
    ~Device();
    static void renderCallback(void* context, float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept;
    static void stalled(void* context);
    static void runIdle(void* context) { static_cast<Device*>(context)->idle(); }

    // What its buffers need of the device.
    mixer::Mixer& mixer() noexcept override { return mixer_; }
    void hold() noexcept override { ++refs_; }
    void letGo() noexcept override { (void)Release(); }
    void voiceStarts() noexcept override { wake(); }

    mixer::Mixer mixer_;
    std::unique_ptr<Output> output_;
    std::uint32_t renderRate_;
    ULONG refs_ = 1;
    bool active_ = true;
    std::int64_t silentSinceMs_ = -1;
    // Registered while the device plays; removed first when it goes.
    platform::IdleTask idleTask_{&Device::runIdle, this};
};

}  // namespace bankplay::audio
