// A build without a sound system: the device reports why there is no output.
#include "platform/linux/audio/output.h"

namespace bankplay::audio {

std::unique_ptr<Output> openOutput(RenderCallback, void*, std::string& reason) {
    reason = "no sound output in this build";
    return nullptr;
}

}  // namespace bankplay::audio
