// The voice mixer: up to kVoices voices over shared sample memory, resampled
// to the output's rate, summed and passed through the output limiter.
//
// Two threads use it. The control thread (the one that calls the device's
// methods) owns voice handles and sample memory and sends every change as a
// command through a lock-free queue. The audio thread calls render(), which
// takes the commands, mixes, and never locks, allocates, waits or makes a
// system call. Sample memory the control thread let go of is handed back by
// the audio thread once nothing reads it, and freed by collect().
//
// Stopping, seeking or releasing a sounding voice hands its sound to a tail
// that fades out within 2 ms, so nothing clicks, while the voice itself is at
// once in its new state. Starting a voice has no fade: the attack is the
// sample's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mixer/command_queue.h"
#include "mixer/limiter.h"
#include "mixer/sample_memory.h"
#include "mixer/voice.h"

namespace bankplay::mixer {

// Which instructions the resamplers' inner loops use.
enum class Isa : std::uint8_t { best, scalar, sse2, avx2, avx512 };

struct MixerOptions {
    Interpolation interpolation = Interpolation::sinc;
    Isa isa = Isa::best;
};

class Mixer {
public:
    static constexpr std::uint32_t kVoices = 4096;
    static constexpr std::uint32_t kTails = kVoices;
    static constexpr std::uint32_t kQueue = 1u << 16;

    explicit Mixer(MixerOptions options = {});
    // No render may run any more.
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // --- control thread --------------------------------------------------

    // Called when a command finds the queue full because the audio thread
    // does not run; the mixer then waits for room.
    void onStall(void (*stall)(void*), void* context) {
        stall_ = stall;
        stallContext_ = context;
    }

    // A stopped voice at the start of the memory, at the memory's own rate;
    // -1 when every voice is in use.
    int addVoice(SampleMemory* memory);
    // The voice plays from its position; a sounding voice keeps sounding
    // where it is. Play once stops by itself at the end of the sample.
    void play(int voice, bool looping);
    // Halts the voice; its position stays.
    void stop(int voice);
    void seek(int voice, std::uint32_t frame);
    void setRate(int voice, std::uint32_t rate);
    // Silences and frees the voice. The memory goes once its last voice has.
    void removeVoice(int voice);
    // Frees sample memory nothing reads any more.
    void collect() noexcept;
    // Nothing sounds, no command waits, and the limiter has let out its last
    // frame.
    bool silent() const noexcept;

    const char* kernelName() const noexcept { return kernelName_; }
    // Frames by which the output trails the voices.
    static constexpr std::uint32_t latencyFrames() { return Limiter::latency(); }

    // --- audio thread ----------------------------------------------------

    // Replaces `frames` frames of interleaved stereo in out with the mix.
    void render(float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept;

private:
    struct Tail {
        VoiceState voice;
        std::uint32_t left = 0;  // frames of fade to go; 0 is a free tail
    };

    void send(const Command& command);
    void sendToVoice(Command::Type type, int voice, std::uint32_t value = 0, bool looping = false);
    void apply(const Command& command) noexcept;
    void processCommands() noexcept;
    void startTail(const VoiceState& voice) noexcept;
    void letGo(SampleMemory* memory) noexcept;

    // Control side.
    std::vector<int> freeVoices_;
    std::unique_ptr<SampleMemory*[]> memoryOf_;  // by voice
    void (*stall_)(void*) = nullptr;
    void* stallContext_ = nullptr;
    const char* kernelName_ = "";

    // Shared.
    CommandQueue queue_{kQueue};
    std::atomic<SampleMemory*> freed_{nullptr};
    std::atomic<std::uint32_t> sounding_{0};

    // Audio side.
    Resampler resampler_;
    std::unique_ptr<VoiceState[]> voices_;
    // The playing voices in slot order, so a block visits only those; made
    // again from every slot after commands, kept as voices end by themselves.
    std::unique_ptr<std::uint32_t[]> playing_;
    std::uint32_t playingCount_ = 0;
    bool playingStale_ = false;
    std::unique_ptr<Tail[]> tails_;  // the fading ones first
    std::uint32_t tailCount_ = 0;
    std::unique_ptr<Scratch> scratch_;
    Limiter limiter_;
    std::uint32_t outputRate_ = 0;
    std::uint32_t fadeFrames_ = 88;
    std::uint32_t quietFrames_ = 0;  // rendered since the last sound left the limiter
};

}  // namespace bankplay::mixer
