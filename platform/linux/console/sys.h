// The system calls the console layer makes on standard input, standard
// output and the terminal, and its clock, behind one table of function
// pointers, so that a test can stand in for the system (a read that fails
// with EIO, EINTR or EAGAIN, a sleep a signal cuts short) without a
// pseudo-terminal. Sys puts the one policy for interrupted calls over them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include "platform/linux/clock.h"

namespace bankplay::console {

struct SysCalls {
    ssize_t (*read)(int fd, void* buffer, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*tcsetattr)(int fd, int when, const termios* modes);
    int (*tcgetattr)(int fd, termios* modes);
    int (*ttynameR)(int fd, char* name, std::size_t size);
    int (*open)(const char* path, int flags, ...);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* status);
    int (*fcntl)(int fd, int command, ...);
    int (*dup2)(int from, int to);
    int (*clockGettime)(clockid_t clock, timespec* now);
    // Returns an error number, not -1 with errno, as the system's does.
    int (*clockNanosleep)(clockid_t clock, int flags, const timespec* until, timespec* left);
};

// The system's own calls.
extern const SysCalls kSystemCalls;

// The one policy for a call that a signal interrupts (it fails with -1 and
// errno EINTR): the call is made again, until it succeeds or fails for
// another reason, or until giveUp() says the signal should end the wait.
// Async-signal-safe when the call and giveUp are.
template <typename Call, typename GiveUp>
auto retryInterrupted(Call&& call, GiveUp&& giveUp) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR || giveUp()) return result;
    }
}

template <typename Call>
auto retryInterrupted(Call&& call) {
    return retryInterrupted(call, [] { return false; });
}

// The calls with that policy applied; on failure errno is as the last
// attempt left it. Async-signal-safe.
class Sys {
public:
    constexpr explicit Sys(const SysCalls& calls = kSystemCalls) : calls_(&calls) {}

    ssize_t read(int fd, void* buffer, std::size_t size) const {
        return retryInterrupted([&] { return calls_->read(fd, buffer, size); });
    }

    // Writes all of data, unless a write fails (the terminal is gone, or it
    // would block): the rest is then dropped, since nothing waits for it.
    void writeAll(int fd, const char* data, std::size_t size) const {
        while (fd >= 0 && size > 0) {
            const ssize_t n = retryInterrupted([&] { return calls_->write(fd, data, size); });
            if (n <= 0) return;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int poll(pollfd* fds, nfds_t count, int timeoutMs) const {
        return retryInterrupted([&] { return calls_->poll(fds, count, timeoutMs); });
    }

    int setModes(int fd, const termios& modes) const {
        return retryInterrupted([&] { return calls_->tcsetattr(fd, TCSANOW, &modes); });
    }

    int getModes(int fd, termios& modes) const {
        return retryInterrupted([&] { return calls_->tcgetattr(fd, &modes); });
    }

    // The name of the terminal fd is open on, into name; false when it is
    // none or the name does not fit.
    bool terminalName(int fd, char* name, std::size_t size) const { return calls_->ttynameR(fd, name, size) == 0; }

    // Opening a FIFO waits for its other end, which a signal may interrupt.
    int open(const char* path, int flags) const {
        return retryInterrupted([&] { return calls_->open(path, flags); });
    }

    // Never made again: on Linux the descriptor is gone even when close
    // reports EINTR, and another thread may have been given its number since.
    int close(int fd) const { return calls_->close(fd); }

    int status(int fd, struct stat& status) const { return calls_->fstat(fd, &status); }

    // The file status flags (F_GETFL), or -1.
    int statusFlags(int fd) const { return calls_->fcntl(fd, F_GETFL); }
    // Whether fd is an open descriptor.
    bool isOpen(int fd) const { return calls_->fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

    int duplicate(int from, int to) const {
        return retryInterrupted([&] { return calls_->dup2(from, to); });
    }

    // The monotonic clock (platform/linux/clock.h), read through the table.
    platform::MonotonicClock::time_point clock() const { return platform::MonotonicClock::now(calls_->clockGettime); }

    // The monotonic clock in milliseconds, as the key state counts time.
    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch());
    }

    // Sleeps until the monotonic clock reaches until. A signal whose handler
    // returns resumes the same wait, to the same deadline, unless giveUp()
    // says that the signal ends it.
    template <typename GiveUp>
    void sleepUntil(platform::MonotonicClock::time_point until, GiveUp&& giveUp) const {
        const timespec deadline = platform::MonotonicClock::toTimespec(until);
        const auto pause = [&] {
            const int error = calls_->clockNanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
            if (error == 0) return 0;
            errno = error;
            return -1;
        };
        retryInterrupted(pause, giveUp);
    }

private:
    const SysCalls* calls_;
};

}  // namespace bankplay::console
