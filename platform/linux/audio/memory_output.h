// An output that plays nothing by itself: the program pulls the mix when it
// wants it. Linked in place of a sound system by programs that open the
// default device through the bank (the fuzz target, the load benchmark).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bankplay::audio {

inline constexpr std::uint32_t kMemoryOutputRate = 48000;

// Mixes the next frames of the open output into out (2 floats a frame) at
// kMemoryOutputRate. False when no output is open.
bool renderOutput(float* out, std::size_t frames);

}  // namespace bankplay::audio
