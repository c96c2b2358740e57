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
// that fades out within kFadeMilliseconds, so nothing clicks, while the voice
// itself is at once in its new state. Starting a voice has no fade: the
// attack is the sample's own.
//
// While nothing renders (the output is lost, or stopped by a hung sound
// server) no control call ever waits. The ring takes kQueueCommands commands;
// once it is full, the calls that follow are held on the control side,
// reduced per voice to the state they leave behind, and passed on in order
// as room appears (at the next call, or collect()):
// - the latest state of each voice wins: its memory, rate, position and
//   whether it plays (looping or once) are those the last calls set;
// - a note fired and stopped again while held is never heard; one fired and
//   left playing starts from where its last seek put it when rendering
//   resumes, as if fired then;
// - a voice fades at most once for all its held calls, what it sounded
//   before they were held; notes started and ended while held make none;
// - memory let go of while held is freed once rendering resumes and nothing
//   reads it, as always.
// What is held is bounded by the voices: one record a voice, and memory
// waiting to be let go of is linked through itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mixer/command_queue.h"
#include "mixer/limiter.h"
#include "mixer/limits.h"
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
    // Throws std::bad_alloc when its tables cannot be had, leaving nothing
    // behind.
    explicit Mixer(MixerOptions options = {});
    // No render may run any more.
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // --- control thread --------------------------------------------------

    // Called when a command finds the queue full because the audio thread
    // does not run: the command is held (see above) and the output should
    // run. The call must not wait.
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
    // Passes on what calls were held while the queue was full, as far as
    // there is room, and frees sample memory nothing reads any more. A
    // program that renders on the control thread calls it before rendering.
    void collect() noexcept;
    // Nothing sounds, no command waits or is held, and the limiter has let
    // out its last frame.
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

    // What a voice's calls held while the ring was full leave behind, passed
    // on in this order: a release of what the audio side has bound, a bind,
    // the rate, a seek, and play or stop.
    struct Held {
        enum class Run : std::uint8_t { none, once, looping, stopped };
        SampleMemory* bind = nullptr;
        std::uint32_t rate = 0;
        std::uint32_t frame = 0;
        bool release = false;
        bool hasRate = false;
        bool hasSeek = false;
        Run run = Run::none;
        bool listed = false;  // in heldOrder_
    };

    void send(const Command& command) noexcept;
    void sendToVoice(Command::Type type, int voice, std::uint32_t value = 0, bool looping = false) noexcept;
    bool holding() const noexcept { return heldCount_ != 0 || heldRetires_ != nullptr; }
    void hold(const Command& command) noexcept;
    // Pushes what is held while the ring has room; false when some is left.
    bool passHeld() noexcept;
    bool passVoice(std::uint32_t voice, Held& held) noexcept;
    void apply(const Command& command) noexcept;
    void processCommands() noexcept;
    void startTail(const VoiceState& voice) noexcept;
    void letGo(SampleMemory* memory) noexcept;

    // Control side.
    std::vector<int> freeVoices_;
    std::unique_ptr<SampleMemory*[]> memoryOf_;   // by voice
    std::unique_ptr<Held[]> held_;                // by voice
    std::unique_ptr<std::uint32_t[]> heldOrder_;  // voices with something held, oldest first
    std::uint32_t heldHead_ = 0;
    std::uint32_t heldCount_ = 0;
    SampleMemory* heldRetires_ = nullptr;  // let go of while held, linked by nextFree
    void (*stall_)(void*) = nullptr;
    void* stallContext_ = nullptr;
    const char* kernelName_ = "";

    // Shared.
    CommandQueue queue_{kQueueCommands};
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
    std::uint32_t fadeFrames_ = kFadeFramesBeforeRate;
    std::uint32_t quietFrames_ = 0;  // rendered since the last sound left the limiter
};

}  // namespace bankplay::mixer
