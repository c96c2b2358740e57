// The terminal on standard input: its raw, non-echoing, non-blocking modes,
// the keyboard enhancement protocol pushed onto it and popped off it, and its
// restoration. Everything but open() is async-signal-safe, for the signal
// handlers that restore the terminal on the way out.
//
// At start-up the terminal is asked whether it speaks the keyboard
// enhancement protocol (CSI ? u, then CSI c); nothing waits for the answers.
// If it does, our flags (disambiguate, report event types) are pushed while
// the modes are raw and popped whenever they are left.
#pragma once

namespace bankplay::console::terminal {

// Looks at standard input and saves its modes when it is a terminal; changes
// nothing yet. Returns whether it is a terminal.
bool open();
bool isTerminal();
// Whether this process's group is the terminal's foreground group.
bool inForeground();

// Raw modes, and the protocol's flags when the terminal agreed to it.
void enterRaw();
// The saved modes and no protocol flags, as far as this process changed them.
void leaveRaw();
bool rawActive();
// Leaves raw modes for good: resume() no longer enters them again.
void restoreForGood();
// Enters raw modes again after a stop, unless they were left for good or the
// process is not in the foreground.
void resume();

// Sends the start-up query for the protocol.
void sendQuery();
bool queried();
// The terminal offered the protocol: pushed now if the modes are raw, and at
// every later enterRaw(). Call with the signals that touch the terminal blocked.
void agreeToProtocol();

}  // namespace bankplay::console::terminal
