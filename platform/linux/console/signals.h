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

// Blocks every signal for its lifetime, so that no handler changes the
// terminal halfway through a change of ours.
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
