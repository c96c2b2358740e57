// The console's run from its start to the way out: what the first console
// call sets up, the input pumped between polls with what it asks for carried
// out, and the terminal restored at exit.
//
// Standard input is put into raw, non-echoing, non-blocking modes when it is
// a terminal, and read as it is when it is a pipe or a file. The terminal is
// restored on every way out: at exit, and by the signal handlers (signals.h).
// Nothing here allocates or blocks once started; the only output is the
// keyboard protocol's sequences, written to the terminal itself.
#pragma once

#include "platform/linux/console/input_pump.h"

namespace bankplay::console::session {

// Starts the console on the first call: standard output (output.h), the
// signals, the terminal in raw modes with the protocol query sent, and the
// restore at exit.
void start();
bool started();

// Pumps input once; held keys are forgotten first when the process was
// continued after a stop.
void pumpInput();
InputPump& input();

}  // namespace bankplay::console::session
