// banktool demo: a small bank of instruments synthesised from code.
#pragma once

#include <string>
#include <vector>

#include "tools/banktool/report.h"
#include "tools/banktool/sample.h"

namespace bankplay::banktool {

struct DemoInstrument {
    std::string name;
    Sample sample;  // 44100 Hz, mono, 16-bit PCM
};

// The player plays a sample at 400 * 2^(pitch / 12) Hz, truncated to whole
// hertz, so at its default pitch of 64 a 44100 Hz sample sounds lower and
// lasts longer than recorded. The instruments are designed for what is heard
// at that pitch; defaultPlaybackRatio() is how much the player slows them.
inline constexpr double kDemoRate = 44100.0;
double defaultPlaybackRatio();

// The instruments in bank order, the same bytes on every run.
std::vector<DemoInstrument> demoInstruments();

// Writes the demo bank to out atomically; returns an exit status. An existing
// out that does not look like a bank is replaced only when forced.
int writeDemoBank(const std::string& out, bool force, Reporter& reporter);

}  // namespace bankplay::banktool
