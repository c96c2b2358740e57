#include "platform/linux/console/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/console/sys.h"

namespace bankplay::console {

namespace {

bool gDone = false;

void ignoreSigpipe() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

// O_NONBLOCK belongs to the open file description, which a pipe's writers
// share with the shell and the rest of the pipeline: set there, the next
// writer would fail with EAGAIN. So the pipe is opened anew through
// /proc/self/fd, which gives this process a description of its own, and that
// one is made non-blocking. Where that cannot be done (a socket, or no /proc)
// standard output stays as it was, blocking.
void makeOwnNonBlockingStdout(const Sys& sys) {
    struct stat out {};
    if (sys.status(STDOUT_FILENO, out) != 0 || !S_ISFIFO(out.st_mode)) return;
    // The pipe may be open for reading and writing (a named pipe opened O_RDWR);
    // keep the same access mode.
    const int flags = sys.statusFlags(STDOUT_FILENO);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    static_assert(STDOUT_FILENO == 1);
    // Non-blocking already at open: a pipe without readers then fails at once
    // (ENXIO) instead of waiting for one.
    const int fd = sys.open("/proc/self/fd/1", (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat reopened {};
    if (sys.status(fd, reopened) == 0 && reopened.st_dev == out.st_dev && reopened.st_ino == out.st_ino) {
        sys.duplicate(fd, STDOUT_FILENO);  // the duplicate is not close-on-exec, as standard output was not
    }
    sys.close(fd);
}

}  // namespace

void openClosedStandardStreams(const Sys& sys) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (sys.isOpen(fd)) continue;
        // The lowest free descriptor, so fd itself: the ones below it are open.
        const int opened = sys.open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            sys.duplicate(opened, fd);
            sys.close(opened);
        }
    }
}

void setUpOutput() {
    if (gDone) return;
    gDone = true;
    constexpr Sys sys;
    openClosedStandardStreams(sys);
    ignoreSigpipe();
    makeOwnNonBlockingStdout(sys);
}

}  // namespace bankplay::console
