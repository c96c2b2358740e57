// The seam between the audio device and the sound system. An output pulls
// interleaved stereo float frames from a render callback, on a thread of its
// own, at a rate of its own; the device never learns which sound system plays
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bankplay::audio {

// Fills `frames` frames of interleaved stereo float (left, right) for an
// output running at `outputRate` Hz. Called on the output's audio thread: it
// must not lock, allocate, wait or make a system call. The rate can differ
// from one call to the next when the output was reopened after a loss.
using RenderCallback = void (*)(void* context, float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept;

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Cuts the render callback off before returning: a callback under way has
    // finished, and none is made after, so the callback's context may go away
    // right after. Returns within a bound whatever the sound system does (well
    // under a second): an output whose sound server hangs is left to the
    // process's end, its threads still waiting on the server, instead of
    // being waited for; nothing at the process's exit waits for them.
    virtual ~Output() = default;

    // Sound or silence, from the control thread. Inactive, the output costs
    // next to nothing; activating it must not block, and the first frames
    // rendered after it are heard, not cut.
    virtual void setActive(bool active) noexcept = 0;
};

// Opens the default output. On failure returns null and sets reason to one
// line, without a line break, saying what was tried and what to do; a sound
// server that does not answer within a few seconds counts as a failure. A
// lost output (a sound server that stopped or restarted) is reported once on
// standard error and reopened when it is there again, all by the output
// itself.
//
// Threads the output starts, and those the sound system's libraries start
// from them, block the signals that end, stop or resume the program, so that
// their handlers run on the program's own threads.
//
// Exception-safe: std::bad_alloc when memory runs out, or std::system_error
// when no thread can be started, propagates with nothing left behind (no
// thread of the output running, the sound system shut down).
std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string& reason);

}  // namespace bankplay::audio
