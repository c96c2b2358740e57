// An output double for the device: it records whether the device wants it
// active and renders only when the test asks, at a rate the test chooses.
// Linked in place of a sound system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recording_output {

struct State {
    bool open = false;           // of the output opened last
    bool active = false;         // the last setActive of any output
    std::vector<bool> changes;   // every setActive, in order
    std::vector<bool> activeOf;  // each output's own state, by the order they opened
    bool failNextOpen = false;   // the next open fails with `reason`
    std::string reason = "no sound system answered";
};

State& state();

// Renders frames from the open output at `rate`; false when none is open.
bool render(float* out, std::size_t frames, std::uint32_t rate);

}  // namespace recording_output
