#include "platform/linux/console/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/console/sys.h"

namespace bankplay::console::terminal {

namespace {

constexpr char kQueryProtocol[] = "\x1b[?u\x1b[c";  // protocol flags, then primary device attributes
constexpr char kPushProtocol[] = "\x1b[>3u";        // disambiguate keys, report event types
constexpr char kPopProtocol[] = "\x1b[<u";

// Set by open(); read by the signal handlers afterwards.
struct Terminal {
    int inputFd = STDIN_FILENO;
    int outFd = -1;  // where protocol sequences go; -1 when standard input is no terminal
    bool isTerminal = false;
    bool queried = false;
    termios savedModes{};
    termios rawModes{};

    volatile sig_atomic_t finished = 0;        // restored for good
    volatile sig_atomic_t rawActive = 0;       // raw modes are in force
    volatile sig_atomic_t protocolWanted = 0;  // the terminal agreed to the protocol
    volatile sig_atomic_t protocolPushed = 0;  // our flags are on the terminal's stack now
};

Terminal gTerminal;
constexpr Sys kSys;

template <std::size_t N>
void writeSequence(const char (&sequence)[N]) {
    kSys.writeAll(gTerminal.outFd, sequence, N - 1);
}

// The terminal's own device, opened anew for writing so that non-blocking
// writes do not change the file status of the shared standard input.
int openForWriting(int inputFd) {
    char name[256];
    if (kSys.terminalName(inputFd, name, sizeof name)) {
        const int fd = kSys.open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return inputFd;
}

}  // namespace

bool open() {
    Terminal& t = gTerminal;
    t.isTerminal = ::isatty(t.inputFd) == 1 && kSys.getModes(t.inputFd, t.savedModes) == 0;
    if (!t.isTerminal) return false;

    t.outFd = openForWriting(t.inputFd);
    t.rawModes = t.savedModes;
    t.rawModes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl+C still interrupts
    // Without flow control Ctrl+S is an ordinary byte: with it, the terminal
    // would stop taking output and the loop would block in its next print
    // until Ctrl+Q.
    t.rawModes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.rawModes.c_cc[VMIN] = 0;
    t.rawModes.c_cc[VTIME] = 0;
    return true;
}

bool isTerminal() { return gTerminal.isTerminal; }

bool inForeground() { return ::tcgetpgrp(gTerminal.inputFd) == ::getpgrp(); }

void enterRaw() {
    Terminal& t = gTerminal;
    kSys.setModes(t.inputFd, t.rawModes);
    t.rawActive = 1;
    if (t.protocolWanted && !t.protocolPushed) {
        writeSequence(kPushProtocol);
        t.protocolPushed = 1;
    }
}

void leaveRaw() {
    Terminal& t = gTerminal;
    if (t.protocolPushed) {
        writeSequence(kPopProtocol);
        t.protocolPushed = 0;
    }
    if (t.rawActive) {
        kSys.setModes(t.inputFd, t.savedModes);
        t.rawActive = 0;
    }
}

bool rawActive() { return gTerminal.rawActive != 0; }

void restoreForGood() {
    if (gTerminal.isTerminal) leaveRaw();
    gTerminal.finished = 1;
}

void resume() {
    if (!gTerminal.finished && inForeground()) enterRaw();
}

void sendQuery() {
    writeSequence(kQueryProtocol);
    gTerminal.queried = true;
}

bool queried() { return gTerminal.queried; }

void agreeToProtocol() {
    gTerminal.protocolWanted = 1;
    if (gTerminal.rawActive) enterRaw();
}

}  // namespace bankplay::console::terminal
