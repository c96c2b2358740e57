#include "platform/linux/console/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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
void makeOwnNonBlockingStdout() {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISFIFO(out.st_mode)) return;
    // The pipe may be open for reading and writing (a named pipe opened O_RDWR);
    // keep the same access mode.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", STDOUT_FILENO);
    // Non-blocking already at open: a pipe without readers then fails at once
    // (ENXIO) instead of waiting for one.
    const int fd = ::open(path, (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat reopened {};
    if (::fstat(fd, &reopened) == 0 && reopened.st_dev == out.st_dev && reopened.st_ino == out.st_ino) {
        ::dup2(fd, STDOUT_FILENO);  // the duplicate is not close-on-exec, as standard output was not
    }
    ::close(fd);
}

}  // namespace

void setUpOutput() {
    if (gDone) return;
    gDone = true;
    ignoreSigpipe();
    makeOwnNonBlockingStdout();
}

}  // namespace bankplay::console
