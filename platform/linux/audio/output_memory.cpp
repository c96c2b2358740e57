/*
 * A sound output that plays nothing by itself: openOutput records the newest output in a global
 * pointer, and renderOutput makes the program pull the mix through that output's render callback
 * at kMemoryOutputRate. renderOutput returns false before any open and after the output is
 * destroyed.
 */
#include <algorithm>

#include "platform/linux/audio/memory_output.h"
#include "platform/linux/audio/output.h"

namespace bankplay::audio {
namespace {

class MemoryOutput;
// Points to the most recently constructed output. The destructor clears it only if it still points
// to itself, so destroying an older output leaves a newer one reachable.
MemoryOutput* g_open = nullptr;  // one device at a time, as the bank opens it

class MemoryOutput final : public Output {
public:
    MemoryOutput(RenderCallback callback, void* context) : render_(callback), context_(context) { g_open = this; }
    ~MemoryOutput() override {
        if (g_open == this) g_open = nullptr;
    }
    void setActive(bool) noexcept override {}
    void render(float* out, std::size_t frames) {
        while (frames > 0) {
            // Calls the callback in chunks of at most 4096 frames. For example, 10000 frames are
            // rendered as 4096, 4096 and 1808, each chunk written after the previous one.
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames, 4096));
            render_(context_, out, n, kMemoryOutputRate);
            out += 2 * static_cast<std::size_t>(n);
            frames -= n;
        }
    }

private:
    RenderCallback render_;
    void* context_;
};

}  // namespace

// Never fails apart from allocation, so the reason is never set.
std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string&) {
    return std::make_unique<MemoryOutput>(render, context);
}

bool renderOutput(float* out, std::size_t frames) {
    if (g_open == nullptr) return false;
    g_open->render(out, frames);
    return true;
}

}  // namespace bankplay::audio
