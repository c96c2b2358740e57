// Standard output as a program over this console needs it. The player ignores
// errors of its output, so output must not be able to end or stall it: a
// closed pipe would kill it with SIGPIPE, and a pipe nobody reads would block
// its loop in a print once full.
//
// Nor may a standard stream be closed. The next descriptor the process opens
// (a sound server's socket, a timer) would take its number: with standard
// input closed the console would read keys from it and never see the input
// end, and with standard output closed the status lines would be written
// into it.
#pragma once

#include "platform/linux/console/sys.h"

namespace bankplay::console {

// Opens /dev/null on each of standard input, output and error that is
// closed: a closed standard input is then an input that has ended.
// Async-signal-safe; makes only the calls of sys.
void openClosedStandardStreams(const Sys& sys = Sys{});

// Opens the closed standard streams, ignores SIGPIPE (unless the program
// chose a handler of its own) and gives the process a non-blocking standard
// output of its own when that is a pipe. The console's start calls it; a
// program that prints before it starts the console links
// output_at_start.cpp, which opens the standard streams before anything else
// of the program runs, and calls this before main. Only the first call does
// anything.
void setUpOutput();

}  // namespace bankplay::console
