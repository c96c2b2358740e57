#include "platform/linux/console/session.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/console/output.h"
#include "platform/linux/console/signals.h"
#include "platform/linux/console/terminal.h"

namespace bankplay::console::session {

namespace {

// How long the exit waits for the terminal's answer to the start-up query, so
// that a late answer does not land in the shell's input.
constexpr std::chrono::milliseconds kAnswerDrain{150};

bool gStarted = false;
InputPump gInput{STDIN_FILENO};

void carryOut(unsigned requests) {
    if (requests & kRequestPushProtocol) {
        {
            signals::BlockAll blocked;
            terminal::agreeToProtocol();
        }
        gInput.keys().setProtocolActive(true);
    }
    if (requests & kRequestInterrupt) signals::sendAsTerminalWould(SIGINT);
    if (requests & kRequestQuit) signals::sendAsTerminalWould(SIGQUIT);
    if (requests & kRequestSuspend) signals::sendAsTerminalWould(SIGTSTP);
}

void restoreAtExit() {
    signals::BlockAll blocked;
    if (terminal::isTerminal() && terminal::queried() && terminal::rawActive()) gInput.drainAnswers(kAnswerDrain);
    terminal::restoreForGood();
    if (const int sig = signals::stopSignal(); sig != 0) {
        // Die by the signal that ended the run, as its sender expects.
        std::fflush(nullptr);
        signals::dieBy(sig);
    }
}

}  // namespace

void start() {
    if (gStarted) return;
    gStarted = true;
    setUpOutput();
    const bool isTerminal = terminal::open();
    signals::catchTerminating();
    std::atexit(restoreAtExit);
    if (!isTerminal) return;

    signals::guardTerminal();
    {
        signals::BlockAll blocked;
        terminal::enterRaw();
    }
    // Answers are read as keys arrive; nothing waits for them here.
    terminal::sendQuery();
}

bool started() { return gStarted; }

void pumpInput() {
    if (signals::takeResumed()) gInput.keys().releaseAll();
    gInput.pump(carryOut);
}

InputPump& input() { return gInput; }

}  // namespace bankplay::console::session
