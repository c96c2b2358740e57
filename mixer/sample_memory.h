// The samples of one sound buffer, in the bank's own format, shared by the
// buffer and its duplicates. The bytes are handed out for writing as they are
// (no staging copy), and read by the audio thread while voices play them.
//
// Lifetime: the control thread counts the handles that use the memory; the
// audio thread counts the voices and fading tails that read it. The memory is
// freed only once both have let go (see Mixer::retire and Mixer::collect).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bankplay::mixer {

enum class SampleFormat : std::uint8_t { u8, s16, s24, s32, f32 };

// Where the bytes of sample memory come from: zero-filled blocks, or null
// when none can be had. The mixer makes no system call of its own, so the
// owner of the memory says where its pages come from (the device maps them
// straight from the system, with huge pages for big samples).
struct PageSource {
    void* (*allocate)(std::size_t bytes) noexcept;
    void (*release)(void* block) noexcept;
};

// Zero-filled blocks from the C++ heap.
const PageSource& heapPages() noexcept;

// Bytes of one sample of a channel.
constexpr std::uint32_t bytesOf(SampleFormat f) {
    switch (f) {
    case SampleFormat::u8: return 1;
    case SampleFormat::s16: return 2;
    case SampleFormat::s24: return 3;
    default: return 4;
    }
}

struct SampleMemory {
    SampleFormat format = SampleFormat::s16;
    std::uint32_t channels = 1;  // 1 or 2
    std::uint32_t rate = 44100;  // the samples' own rate in Hz
    std::uint32_t bytes = 0;     // what the buffer holds, a partial last frame included
    std::uint32_t frames = 0;    // whole frames
    std::byte* data = nullptr;   // zero until written
    const PageSource* pages = nullptr;  // where data came from

    // Control thread only: handles (buffers and duplicates) over it.
    std::uint32_t handles = 0;
    // Audio thread only: voices and tails reading it, and whether the
    // control thread has let go of it.
    std::uint32_t readers = 0;
    bool retired = false;
    // Links the memory into the list of blocks the audio thread hands back.
    SampleMemory* nextFree = nullptr;

    std::uint32_t blockAlign() const { return channels * bytesOf(format); }

    // Makes zeroed memory for `bytes` bytes of this format from `pages`, or
    // null when the memory cannot be had. `pages` must outlive the memory.
    static SampleMemory* create(SampleFormat format, std::uint32_t channels, std::uint32_t rate, std::uint32_t bytes,
                                const PageSource& pages = heapPages());
    static void destroy(SampleMemory* memory) noexcept;

    // Replaces values that would poison a mix (NaN, infinities) with silence
    // and cuts absurd float values; a no-op for integer formats.
    // Called after the caller wrote the bytes.
    void sanitize(std::uint32_t offset, std::uint32_t length) noexcept;
};

}  // namespace bankplay::mixer
