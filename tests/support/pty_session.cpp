/*
 * Runs a program under a pseudo-terminal. The constructor opens a master and slave pair sized from
 * the options, keeps the slave's starting modes, and optionally fills a pipe for standard input.
 * It then hands the slave to Child as the controlling terminal and afterwards holds only the
 * master. pumpOutput appends whatever the master yields to one growing buffer, and waitFor,
 * waitUntil and waitExit loop over it against a deadline, so output is read only while a test
 * waits. Closing the master marks the output ended, and stop closes it before replacing the Child.
 */
#include "tests/support/pty_session.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/clock.h"

namespace bankplay_test {
namespace {

using Duration = PtySession::Duration;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string ExitStatus::describe() const { return describeStatus(raw); }

PtySession::PtySession(const PtyOptions& options) {
    if (options.args.empty()) throw std::invalid_argument("PtySession: no program given");
    winsize size{};
    size.ws_row = options.rows;
    size.ws_col = options.cols;
    int slave = -1;
    // The window size goes in with openpty, so the program sees rows by cols from its first size
    // query.
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) throwErrno("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The modes are read before the program can change them, and initialModes() reports them
    // later; errno is saved because the closes may overwrite it.
    if (::tcgetattr(slave, &initialModes_) != 0) {
        const int saved = errno;
        ::close(slave);
        ::close(master_);
        errno = saved;
        throwErrno("tcgetattr");
    }

    // Filled and closed here, before the program exists.
    int input[2] = {-1, -1};
    if (options.pipedInput) {
        // A write of at most PIPE_BUF bytes goes in whole, so the pipe is filled before any reader
        // exists and one count check covers it; with a PIPE_BUF of 4096, 5000 bytes throw.
        if (options.pipedInput->size() > PIPE_BUF || ::pipe2(input, O_CLOEXEC) != 0 ||
            ::write(input[1], options.pipedInput->data(), options.pipedInput->size()) !=
                static_cast<ssize_t>(options.pipedInput->size())) {
            const int saved = errno;
            for (int fd : {slave, master_, input[0], input[1]}) {
                if (fd >= 0) ::close(fd);
            }
            errno = saved;
            throwErrno("piped input");
        }
        ::close(input[1]);
    }

    ChildOptions child;
    child.argv = options.args;
    child.env = options.env;
    child.inheritEnv = options.inheritEnv;
    child.terminal = slave;
    // The pipe's read end becomes standard input; otherwise the stream stays on the terminal that
    // child.terminal sets up.
    child.in = input[0] >= 0 ? Redirect::descriptor(input[0]) : Redirect::inherit();
    child.cwd = options.cwd;
    child.jobControl = options.jobControl;
    try {
        child_ = Child(child);
    } catch (...) {
        for (int fd : {slave, master_, input[0]}) {
            if (fd >= 0) ::close(fd);
        }
        master_ = -1;
        throw;
    }
    ::close(slave);
    if (input[0] >= 0) ::close(input[0]);
}

PtySession::~PtySession() { stop(); }

void PtySession::stop() {
    closeMaster();
    // The master closes first; assigning an empty Child then ends the old one, killing and reaping
    // a program still running.
    child_ = Child{};
}

void PtySession::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // One write may take only part of the bytes, so the loop continues from where it stopped
        // and retries after EINTR.
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write to the terminal");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool PtySession::pumpOutput(Duration wait) {
    if (outputEnded_) return false;
    pollfd request{master_, POLLIN, 0};
    const int ready = ::poll(&request, 1, static_cast<int>(wait.count()));
    // A timeout or a poll error both count as output still open; only the read below or missing
    // POLLIN ends it.
    if (ready <= 0) return true;
    // Readiness without POLLIN, such as a hang-up or error, means nothing more will arrive.
    if ((request.revents & POLLIN) == 0) {
        outputEnded_ = true;
        return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    outputEnded_ = true;  // EIO: no process has the terminal open any more
    return false;
}

bool PtySession::waitFor(std::string_view needle, Duration timeout) {
    const Deadline deadline(timeout);
    for (;;) {
        // The search starts at readPosition_, so a match already consumed is not found again; two
        // "$ " prompts need two calls.
        const std::size_t found = output_.find(needle, readPosition_);
        if (found != std::string::npos) {
            readPosition_ = found + needle.size();
            return true;
        }
        const Duration left = deadline.left();
        if (outputEnded_ || left.count() <= 0) return false;
        // Each pump waits at most 50 ms, so the deadline and new output are checked often.
        pumpOutput(std::min(left, Duration{50}));
    }
}

bool PtySession::waitUntil(const std::function<bool()>& condition, Duration timeout) {
    const Deadline deadline(timeout);
    for (;;) {
        if (condition()) return true;
        const Duration left = deadline.left();
        if (left.count() <= 0) return false;
        // Once output has ended, pumpOutput returns at once, so the 5 ms sleep keeps the loop from
        // spinning while waiting for, say, an exit.
        if (!pumpOutput(std::min(left, Duration{5}))) std::this_thread::sleep_for(Duration{5});
    }
}

termios PtySession::modes() const {
    termios current{};
    // The master side reports the modes the program's side has.
    if (::tcgetattr(master_, &current) != 0) throwErrno("tcgetattr");
    return current;
}

void PtySession::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    outputEnded_ = true;
}

std::optional<ExitStatus> PtySession::waitExit(Duration timeout) {
    std::optional<ExitStatus> result;
    waitUntil(
        [&] {
            const auto status = child_.poll();
            if (status) result = ExitStatus{*status};
            return status.has_value();
        },
        timeout);
    // Collect what the program wrote last.
    while (result && !outputEnded_) {
        pollfd request{master_, POLLIN, 0};
        if (::poll(&request, 1, 0) <= 0) break;
        pumpOutput(Duration{0});
    }
    return result;
}

bool PtySession::waitStopped(Duration timeout) {
    // programPid, so under jobControl this watches the job, not its supervisor.
    const std::string path = "/proc/" + std::to_string(child_.programPid()) + "/stat";
    return waitUntil(
        [&] {
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            // The state follows the command name, which is in parentheses.
            const std::size_t close = line.rfind(')');
            // rfind copes with a name that itself holds ')': in "12 (a) b) T 1", the character two
            // past the last ')' is the state, and 'T' means stopped.
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
        },
        timeout);
}

bool sameModes(const termios& a, const termios& b) {
    // Only these members are compared, so any other member or padding of termios makes no
    // difference.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

}  // namespace bankplay_test
