// The signals that must not leave the terminal in raw modes, and how the run
// ends by them.
//
// SIGINT, SIGTERM and SIGHUP end the run like Esc: the first one is recorded,
// the loop sees Esc held, and the process dies by that signal once the
// terminal is restored at exit. A second one while the first is recorded
// restores the terminal and kills the process at once: if shutting down
// hangs, the user can still get out.
//
// With a terminal, the crash signals restore it and are raised again with
// their default action, and Ctrl+Z restores it, stops, and enters raw modes
// again on SIGCONT.
//
// Which thread runs the handlers: a signal sent to the process goes to a
// thread that does not block it. Every thread the audio layer starts blocks
// the terminating signals, SIGTSTP and SIGCONT for its whole life, so those
// handlers run on the program's own thread, the one that calls the console.
// A crash signal runs its handler on the thread that faulted.
#pragma once

#include <signal.h>

namespace bankplay::console::signals {

// Catches SIGINT, SIGTERM and SIGHUP, each unless it was ignored at start
// (nohup, a background job).
void catchTerminating();
// Catches the crash signals, SIGTSTP and SIGCONT, for a terminal in raw modes.
void guardTerminal();

// The first terminating signal received, or 0.
int stopSignal();
// Whether the process was continued after a stop since the last call: the
// releases of held keys may have been lost meanwhile.
bool takeResumed();

// Restores the terminal for good, then ends the process by sig with its
// default action.
[[noreturn]] void dieBy(int sig);
// Sends a signal the way the terminal would for a key: to the foreground
// process group when that is ours, else to this process only.
void sendAsTerminalWould(int sig);

// Blocks every signal on the calling thread for its lifetime. Held on the
// program's own thread, where the terminating and stop signals' handlers run
// (see above), it keeps them from changing the terminal halfway through a
// change of ours: a signal that arrives meanwhile waits, pending, until the
// block ends.
class BlockAll {
public:
    BlockAll();
    ~BlockAll();
    BlockAll(const BlockAll&) = delete;
    BlockAll& operator=(const BlockAll&) = delete;

private:
    sigset_t previous_;
};

}  // namespace bankplay::console::signals
