// The system calls the console layer makes on standard input and the
// terminal, behind one table of function pointers, so that a test can stand
// in for the system (a read that fails with EIO, EINTR or EAGAIN) without a
// pseudo-terminal. Sys puts the one policy for interrupted calls over them.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace bankplay::console {

struct SysCalls {
    ssize_t (*read)(int fd, void* buffer, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*tcsetattr)(int fd, int when, const termios* modes);
    int (*clockGettime)(clockid_t clock, timespec* now);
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

    // The monotonic clock.
    std::chrono::milliseconds now() const {
        timespec ts{};
        calls_->clockGettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::milliseconds{static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000};
    }

private:
    const SysCalls* calls_;
};

}  // namespace bankplay::console
