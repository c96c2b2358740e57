// Linked by a program that prints before its first console call (the player
// reports a bank it cannot read before it starts the console): its standard
// output is set up before main, so those prints are covered too.
#include "platform/linux/console/output.h"

namespace {

struct OutputAtStart {
    OutputAtStart() { bankplay::console::setUpOutput(); }
} gOutputAtStart;

}  // namespace
