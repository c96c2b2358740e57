/*
 * Turns SDL's per-driver failure text into reasons a user can act on, and builds the one-line
 * advice on what to install and start. explainDriverFailure first checks for a client library the
 * loader could not find, naming it for three drivers, then scans kKnown in order and returns the
 * meaning of the first entry whose driver and message part match. Text that matches nothing is
 * passed back unchanged.
 */
#include "platform/linux/audio/output_advice.h"

#include <array>

namespace bankplay::audio {
namespace {

// Plain substring test; an empty part is always found.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A client library SDL loads at run time and did not find.
bool libraryMissing(std::string_view message) {
    // Either the dynamic loader's own wording, or a ".so" path together with a file-not-found
    // error.
    return contains(message, "cannot open shared object") ||
           (contains(message, ".so") && contains(message, "No such file or directory"));
}

// An empty driver matches every driver, and an empty part matches every message.
struct Known {
    std::string_view driver;  // empty: any driver
    std::string_view part;    // a part of SDL's message
    std::string_view meaning;
};

// SDL 2's messages, from its drivers' sources and as seen on Debian 12 and 13.
constexpr std::array kKnown = {
    Known{"pipewire", "hotplug detection context", "no PipeWire server is running"},
    Known{"pipewire", "no output device", "PipeWire has no output device"},
    Known{"pulseaudio", "connection to PulseAudio", "no PulseAudio server is running (nor PipeWire's pipewire-pulse)"},
    Known{"alsa", "No such file or directory", "no ALSA device"},
    Known{"alsa", "No such device", "no ALSA device"},
    Known{"alsa", "busy", "the ALSA device is busy (a sound server or another program holds it)"},
    Known{"alsa", "Permission denied", "no permission to open the ALSA device (not in the audio group)"},
    Known{"jack", "", "no JACK server is running"},
    Known{"sndio", "sio_open", "no sndio server is running"},
    Known{"dsp", "No such audio device", "no OSS device (/dev/dsp)"},
    Known{"", "not available", "SDL has no such driver"},
};

}  // namespace

std::string explainDriverFailure(std::string_view driver, std::string_view sdlMessage) {
    // This check runs before the table. Otherwise a missing ALSA .so, reported as "No such file or
    // directory", would match the ALSA entry and be told as "no ALSA device".
    if (libraryMissing(sdlMessage)) {
        if (driver == "pipewire") return "PipeWire's client library is not installed";
        if (driver == "pulseaudio") return "PulseAudio's client library is not installed";
        if (driver == "alsa") return "ALSA's library is not installed";
    }
    // The first match wins, so the order of kKnown matters. For example, ("alsa", "Device or
    // resource busy") skips the PipeWire, PulseAudio and earlier ALSA entries and returns the
    // busy-device meaning. The catch-all "not available" entry is reached only when no
    // driver-specific entry matched.
    for (const auto& known : kKnown) {
        if (!known.driver.empty() && known.driver != driver) continue;
        // JACK fails alike whether its library or its server is missing.
        if (known.part.empty() || contains(sdlMessage, known.part)) return std::string(known.meaning);
    }
    // An unknown message, or a known driver with an unknown message, is returned as SDL gave it.
    return std::string(sdlMessage);
}

// `available` is inserted verbatim between the parentheses, and none of the fixed text has a line
// break.
std::string noOutputAdvice(std::string_view available) {
    return "Start a sound server: on Debian or Ubuntu, install one with"
           " `sudo apt install pipewire pipewire-pulse wireplumber` and start it with"
           " `systemctl --user start pipewire pipewire-pulse wireplumber`;"
           " without systemd, install `pulseaudio` and run `pulseaudio --start`."
           " Or choose a driver with SDL_AUDIODRIVER (" +
           std::string(available) +
           "); or, to test without sound, write to a file with SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw";
}

}  // namespace bankplay::audio
