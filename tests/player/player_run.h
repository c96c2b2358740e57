// Runs the player's loop in this process, over the recording audio double and
// the scripted console double, and reads back what it printed and did.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/fake_audio.h"
#include "tests/fakes/fake_console.h"

namespace bankplay_test {

// Removes path (a file or a folder) when the test program ends.
void removeAtExit(const std::string& path);

// Writes a bank of the given number of small instruments into the temporary
// folder, named per process since ctest runs the cases side by side.
std::string writeBank(std::size_t instruments, const std::string& name = "player_test.bank");

struct Run {
    int status;
    std::string out;
};

// runPlayer with args after the program name, the console scripted frame by
// frame and the audio double set up by audio; standard output is captured.
Run play(std::vector<std::string> args, std::vector<fake_console::Frame> frames, fake_audio::Config audio = {});

// The last status line printed.
std::string lastStatus(const std::string& out);

// The voice calls of the audio double's log, after the load.
std::vector<std::string> voiceCalls();

}  // namespace bankplay_test
