// Standard output as a program over this console needs it. The player ignores
// errors of its output, so output must not be able to end or stall it: a
// closed pipe would kill it with SIGPIPE, and a pipe nobody reads would block
// its loop in a print once full.
#pragma once

namespace bankplay::console {

// Ignores SIGPIPE (unless the program chose a handler of its own) and gives
// the process a non-blocking standard output of its own when that is a pipe.
// The console's start calls it; a program that prints before it starts the
// console links output_at_start.cpp, which calls it before main. Only the
// first call does anything.
void setUpOutput();

}  // namespace bankplay::console
