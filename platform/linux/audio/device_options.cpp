/*
 * Builds mixer options from a resampler choice, keeping the MixerOptions defaults and overriding
 * only the interpolation or instruction set that the choice names.
 */
#include "platform/linux/audio/device_options.h"

#include <cstdlib>
#include <cstring>

namespace bankplay::audio {

mixer::MixerOptions mixerOptionsFor(ResamplerChoice choice) {
    mixer::MixerOptions o;
    if (choice == ResamplerChoice::environment) {
        const char* env = std::getenv("BANKPLAY_RESAMPLER");
        // Only the exact string linear picks straight lines; an unset variable or any other value
        // gives sinc.
        choice = env != nullptr && std::strcmp(env, "linear") == 0 ? ResamplerChoice::linear : ResamplerChoice::sinc;
    }
    switch (choice) {
    case ResamplerChoice::linear: o.interpolation = mixer::Interpolation::linear; break;
    case ResamplerChoice::sincScalar: o.isa = mixer::Isa::scalar; break;
    case ResamplerChoice::sincSse2: o.isa = mixer::Isa::sse2; break;
    case ResamplerChoice::sincAvx2: o.isa = mixer::Isa::avx2; break;
    case ResamplerChoice::linearScalar:
        o.interpolation = mixer::Interpolation::linear;
        o.isa = mixer::Isa::scalar;
        break;
    // sinc, including what environment resolved to, keeps the defaults.
    default: break;
    }
    return o;
}

}  // namespace bankplay::audio
