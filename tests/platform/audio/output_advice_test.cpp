/*
 * Tests the two helpers that turn SDL audio failures into text for the user. explainDriverFailure
 * maps a driver name and SDL's raw message to a reason, and noOutputAdvice builds one line of
 * setup hints around a list of drivers. Both tests check for substrings only, so the wording
 * around each expected phrase may change.
 */
#include "platform/linux/audio/output_advice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using bankplay::audio::explainDriverFailure;
using bankplay::audio::noOutputAdvice;

TEST(OutputAdvice, SdlMessagesBecomeReasons) {
    struct Case {
        const char* driver;
        const char* sdl;
        // A phrase the explanation must contain somewhere, not its whole text; for untranslated
        // messages it is the SDL message itself.
        const char* said;
    };
    // SDL's messages as its drivers give them on Debian 12 and 13, without
    // the driver's name in front.
    const Case cases[] = {
        {"pipewire", "Failed to connect hotplug detection context (112)", "no PipeWire server is running"},
        {"pipewire", "libpipewire-0.3.so.0: cannot open shared object file: No such file or directory",
         "PipeWire's client library is not installed"},
        {"pulseaudio", "Could not setup connection to PulseAudio", "no PulseAudio server is running"},
        {"pulseaudio", "libpulse-simple.so.0: cannot open shared object file: No such file or directory",
         "PulseAudio's client library is not installed"},
        {"alsa", "Couldn't open audio device: No such file or directory", "no ALSA device"},
        {"alsa", "Couldn't open audio device: Device or resource busy", "the ALSA device is busy"},
        {"alsa", "Couldn't open audio device: Permission denied", "audio group"},
        {"sndio", "sio_open() failed", "no sndio server is running"},
        {"dsp", "No such audio device", "no OSS device"},
        {"jack", "Audio target 'jack' not available", "no JACK server is running"},
        {"nonexistent", "Audio target 'nonexistent' not available", "SDL has no such driver"},
        // A message nobody translated stays as SDL said it, so nothing is lost.
        {"pipewire", "something new", "something new"},
        {"alsa", "Failed to set hardware parameters", "Failed to set hardware parameters"},
    };
    for (const auto& c : cases) {
        const std::string said = explainDriverFailure(c.driver, c.sdl);
        // On failure, prints the driver, the SDL message and the full result, so a changed mapping
        // is easy to spot.
        EXPECT_NE(said.find(c.said), std::string::npos) << c.driver << ": \"" << c.sdl << "\" gave: " << said;
    }
}

TEST(OutputAdvice, AdviceIsOneLineNamingWhatToInstallAndStart) {
    // The driver list passed in must come back word for word, in parentheses after
    // SDL_AUDIODRIVER.
    const std::string advice = noOutputAdvice("pipewire, pulseaudio, alsa, disk, dummy");
    EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
    // The advice must name the packages to install, how to start them with and without systemd,
    // how to choose a driver, and the disk driver as a fallback.
    for (const char* part : {"sudo apt install pipewire pipewire-pulse wireplumber",
                             "systemctl --user start pipewire pipewire-pulse wireplumber", "without systemd",
                             "SDL_AUDIODRIVER (pipewire, pulseaudio, alsa, disk, dummy)",
                             "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw"})
        EXPECT_NE(advice.find(part), std::string::npos) << part << " not in: " << advice;
}

}  // namespace
