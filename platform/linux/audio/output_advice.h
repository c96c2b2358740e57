// What to tell a user whose machine gives the player no sound output: SDL's
// per-driver failure messages put into words a user can act on, and what to
// install and start. Pure text functions, so that they can be tested without
// a sound system.
#pragma once

#include <string>
#include <string_view>

namespace bankplay::audio {

// Why `driver` could not play, from SDL's message for it (without the
// driver's name in front): "no PipeWire server is running" for PipeWire's
// failed hotplug connection, and so on. A message it does not know is
// returned as it is.
std::string explainDriverFailure(std::string_view driver, std::string_view sdlMessage);

// What to do when no driver played, in one line without a line break: the
// packages to install and how to start them on Debian and Ubuntu, with and
// without systemd, and the other choices. `available` lists the drivers this
// SDL has, separated by ", ".
std::string noOutputAdvice(std::string_view available);

}  // namespace bankplay::audio
