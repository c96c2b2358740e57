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
    // Stops the callbacks before returning: the callback's context may go
    // away right after.
    virtual ~Output() = default;

    // Sound or silence, from the control thread. Inactive, the output costs
    // next to nothing; activating it must not block, and the first frames
    // rendered after it are heard, not cut.
    virtual void setActive(bool active) noexcept = 0;
};

// Opens the default output. On failure returns null and sets reason to one
// line, without a line break, saying what was tried and what to do. A lost
// output (a sound server that stopped or restarted) is reported once on
// standard error and reopened when it is there again, all by the output
// itself.
std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string& reason);

}  // namespace bankplay::audio
