#include "platform/linux/console/signals.h"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/linux/console/terminal.h"

namespace bankplay::console::signals {

namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Their default action ends the process at once (SIGQUIT with a core dump).
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGQUIT};

volatile sig_atomic_t gStopSignal = 0;  // the first terminating signal received
volatile sig_atomic_t gResumed = 0;     // continued after a stop: held keys are stale
alignas(16) char gAltStack[64 * 1024];

void installHandler(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int blocked : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) sigaddset(&action.sa_mask, blocked);
    ::sigaction(sig, &action, nullptr);
}

bool ignoredAtStart(int sig) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

void onTerminatingSignal(int sig) {
    if (gStopSignal != 0) dieBy(sig);
    gStopSignal = sig;
}

void onCrashSignal(int sig) {
    // SA_RESETHAND has put back the default action; the signal is blocked
    // until the handler returns, then the raised one (or the fault itself,
    // happening again) ends the process.
    const int saved = errno;
    if (terminal::isTerminal()) terminal::leaveRaw();
    ::raise(sig);
    errno = saved;
}

void onSuspendSignal(int sig) {
    const int saved = errno;
    const bool wasRaw = terminal::rawActive();
    terminal::leaveRaw();
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);  // stops here until SIGCONT, whose handler enters raw modes again
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    installHandler(sig, onSuspendSignal, SA_RESTART);
    // A stop is discarded in an orphaned process group, so no SIGCONT came.
    if (wasRaw && !terminal::rawActive()) terminal::resume();
    gResumed = 1;
    errno = saved;
}

void onContinueSignal(int) {
    const int saved = errno;
    // A job continued in the background leaves the terminal alone: the shell
    // sends SIGCONT again when it brings the job to the foreground. The modes
    // may have been changed while stopped, so they are set even when this
    // process had not left them.
    terminal::resume();
    gResumed = 1;
    errno = saved;
}

// A stack for the crash handlers, so a stack overflow still restores the
// terminal; left alone when something (a sanitizer) has set one already.
void installAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t stack{};
    stack.ss_sp = gAltStack;
    stack.ss_size = sizeof gAltStack;
    ::sigaltstack(&stack, nullptr);
}

}  // namespace

void catchTerminating() {
    for (int sig : kTerminatingSignals) {
        if (!ignoredAtStart(sig)) installHandler(sig, onTerminatingSignal, SA_RESTART);
    }
}

void guardTerminal() {
    installAltStack();
    for (int sig : kCrashSignals) {
        if (!ignoredAtStart(sig)) installHandler(sig, onCrashSignal, static_cast<int>(SA_RESETHAND | SA_ONSTACK));
    }
    installHandler(SIGTSTP, onSuspendSignal, SA_RESTART);
    installHandler(SIGCONT, onContinueSignal, SA_RESTART);
}

int stopSignal() { return gStopSignal; }

bool takeResumed() {
    if (!gResumed) return false;
    gResumed = 0;
    return true;
}

void dieBy(int sig) {
    const int saved = errno;
    terminal::restoreForGood();
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    errno = saved;
    ::_exit(128 + sig);  // reached only if the signal did not end the process
}

void sendAsTerminalWould(int sig) {
    if (terminal::isTerminal() && terminal::inForeground()) ::kill(0, sig);
    else ::raise(sig);
}

BlockAll::BlockAll() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

BlockAll::~BlockAll() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace bankplay::console::signals
