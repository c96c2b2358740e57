#include "mixer/sample_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bankplay::mixer {
namespace {

// Float samples may go beyond full scale (a decoded lossy file often does);
// the output limiter brings such a mix down smoothly, where clamping here
// would clip it. Only values no sound file holds are cut, so that thousands
// of voices still sum to a finite number.
constexpr float kFloatBound = 64.0f;

void* heapAllocate(std::size_t bytes) noexcept { return std::calloc(1, bytes); }
void heapRelease(void* block) noexcept { std::free(block); }

constexpr PageSource kHeapPages{&heapAllocate, &heapRelease};

}  // namespace

const PageSource& heapPages() noexcept { return kHeapPages; }

SampleMemory* SampleMemory::create(SampleFormat format, std::uint32_t channels, std::uint32_t rate,
                                   std::uint32_t bytes, const PageSource& pages) {
    auto* memory = new (std::nothrow) SampleMemory;
    if (memory == nullptr) return nullptr;
    memory->format = format;
    memory->channels = channels;
    memory->rate = rate;
    memory->bytes = bytes;
    memory->frames = bytes / memory->blockAlign();
    memory->pages = &pages;
    memory->data = static_cast<std::byte*>(pages.allocate(std::max<std::uint32_t>(bytes, 1)));
    if (memory->data == nullptr) {
        delete memory;
        return nullptr;
    }
    return memory;
}

void SampleMemory::destroy(SampleMemory* memory) noexcept {
    if (memory == nullptr) return;
    if (memory->data != nullptr) memory->pages->release(memory->data);
    delete memory;
}

void SampleMemory::sanitize(std::uint32_t offset, std::uint32_t length) noexcept {
    if (format != SampleFormat::f32 || offset >= bytes) return;
    const std::uint32_t first = offset / 4;
    const std::uint32_t last = std::min<std::uint32_t>((offset + std::min(length, bytes - offset) + 3) / 4, bytes / 4);
    for (std::uint32_t i = first; i < last; ++i) {
        float v;
        std::memcpy(&v, data + 4u * i, 4);
        const float safe = std::isfinite(v) ? std::clamp(v, -kFloatBound, kFloatBound) : 0.0f;
        if (safe != v || std::signbit(safe) != std::signbit(v)) std::memcpy(data + 4u * i, &safe, 4);
    }
}

}  // namespace bankplay::mixer
