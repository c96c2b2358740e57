/*
 * Stands in for the audio output: openOutput either fails once when failNextOpen is set, handing
 * back the configured reason, or makes a RecordingOutput that becomes the open one. Each output
 * records its setActive calls into the shared State, and the test drives rendering through
 * render(), which forwards to the callback of the output opened last.
 */
#include "tests/fakes/recording_output.h"

#include "platform/linux/audio/output.h"

namespace recording_output {

namespace {

class RecordingOutput;
RecordingOutput* g_open = nullptr;

class RecordingOutput final : public bankplay::audio::Output {
public:
    RecordingOutput(bankplay::audio::RenderCallback callback, void* context)
        : render_(callback), context_(context), index_(state().activeOf.size()) {
        g_open = this;
        state().open = true;
        state().activeOf.push_back(false);
    }
    ~RecordingOutput() override {
        // Only the output opened last clears the open pointer, so destroying an older one leaves a
        // newer one rendering.
        if (g_open != this) return;
        g_open = nullptr;
        state().open = false;
    }
    void setActive(bool active) noexcept override {
        state().active = active;
        state().changes.push_back(active);
        if (index_ < state().activeOf.size()) state().activeOf[index_] = active;
    }
    void render(float* out, std::size_t frames, std::uint32_t rate) {
        render_(context_, out, static_cast<std::uint32_t>(frames), rate);
    }

private:
    bankplay::audio::RenderCallback render_;
    void* context_;
    std::size_t index_;
};

}  // namespace

State& state() {
    static State s;
    return s;
}

bool render(float* out, std::size_t frames, std::uint32_t rate) {
    if (g_open == nullptr) return false;
    g_open->render(out, frames, rate);
    return true;
}

}  // namespace recording_output

namespace bankplay::audio {

std::unique_ptr<Output> openOutput(RenderCallback render, void* context, std::string& reason) {
    auto& s = recording_output::state();
    if (s.failNextOpen) {
        // Cleared first, so only one open fails.
        s.failNextOpen = false;
        reason = s.reason;
        return nullptr;
    }
    return std::make_unique<recording_output::RecordingOutput>(render, context);
}

}  // namespace bankplay::audio
