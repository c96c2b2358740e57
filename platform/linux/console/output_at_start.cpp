// Linked by a program that prints before its first console call (the player
// reports a bank it cannot read before it starts the console): its standard
// output is set up before main, so those prints are covered too.
#include "platform/linux/console/output.h"

namespace {

// The closed standard streams are opened from the executable's pre-init
// array, which the dynamic linker runs before any library's constructor and
// any static object of the program: nothing opened at start can take their
// numbers.
void openStandardStreamsFirst(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    bankplay::console::openClosedStandardStreams();
}

using PreinitEntry = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] PreinitEntry gOpenStandardStreamsFirst = openStandardStreamsFirst;

struct OutputAtStart {
    OutputAtStart() { bankplay::console::setUpOutput(); }
} gOutputAtStart;

}  // namespace
