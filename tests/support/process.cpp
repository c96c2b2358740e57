/*
 * Starts programs for the tests and tracks them until they end. The Child constructor forks and
 * sets up the new process: an optional terminal, redirected standard streams, a process group,
 * only descriptors 0 to 2 left open (plus a pid pipe on 3 under job control), default signals and
 * no core dumps. It then execs the program, directly or under a supervisor that runs it as a
 * foreground job. Owning a Child means owning the process: destroying or overwriting it kills and
 * reaps the process first. run() builds on Child, capturing both output streams and reporting the
 * exit code or the signal.
 */
#include "tests/support/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tests/support/clock.h"

extern char** environ;

namespace bankplay_test {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Entries in options.env apply in order: each removes every variable of that name, and is added
// only if it has '='. So "DISPLAY" unsets DISPLAY, and a later "X=2" replaces an earlier "X=1".
std::vector<std::string> buildEnvironment(const ChildOptions& options) {
    std::vector<std::string> env;
    if (options.inheritEnv) {
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    }
    for (const std::string& change : options.env) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) {
            // The '=' check keeps "PATHX=..." when "PATH" is removed.
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
        });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers point into the strings' own buffers, so `strings` must stay alive and unchanged
// until exec. The null entry ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// In a forked child: only async-signal-safe calls from here on.
void childFail(const char* what) {
    const char* reason = std::strerror(errno);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
}

// Capture has no pipe for stdin (-1 is passed), so asking to capture stdin fails the child.
bool redirect(const Redirect& r, int stream, int pipeWrite) {
    switch (r.kind) {
    case Redirect::Kind::inherit: return true;
    case Redirect::Kind::file: {
        const int fd = ::open(r.path.c_str(), r.flags, 0644);
        if (fd < 0) return false;
        // open reused the stream's own number because it was closed; closing fd here would lose
        // it.
        if (fd == stream) return true;
        const bool ok = ::dup2(fd, stream) >= 0;
        ::close(fd);
        return ok;
    }
    case Redirect::Kind::descriptor: return ::dup2(r.fd, stream) >= 0;
    case Redirect::Kind::closed: ::close(stream); return true;
    case Redirect::Kind::capture: return pipeWrite >= 0 && ::dup2(pipeWrite, stream) >= 0;
    }
    return false;
}

// Ignored signals and the signal mask survive exec, so they are reset to give the program the
// defaults.
void resetSignals() {
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The exit code 127 means the program could not be run, as a shell reports a missing command.
[[noreturn]] void execProgram(char** argv, char** envp) {
    ::execvpe(argv[0], argv, envp);
    childFail(argv[0]);
    ::_exit(127);
}

// The supervisor of a job: puts it in its own process group in the
// foreground, tells the parent its pid, and ends the way the job ends.
[[noreturn]] void superviseJob(char** argv, char** envp, int pidPipe) {
    // Only the job takes a new group and the terminal. The supervisor stays in the child's group
    // and session.
    const pid_t job = ::fork();
    if (job < 0) {
        childFail("fork");
        ::_exit(126);
    }
    if (job == 0) {
        ::close(pidPipe);
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);  // taking the foreground from the background
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        execProgram(argv, envp);
    }
    ::setpgid(job, job);
    (void)!::write(pidPipe, &job, sizeof job);
    ::close(pidPipe);
    int status = 0;
    while (::waitpid(job, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(126);
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // The job's signal is raised again on the supervisor, so whoever waits for it sees the same
    // WIFSIGNALED status. 128+sig is used only if that signal does not end it.
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

}  // namespace

Child::Child(const ChildOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("Child: no program given");
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = buildEnvironment(options);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int pidPipe[2] = {-1, -1};
    // Job control needs a terminal; without one the flag is ignored.
    const bool jobControl = options.jobControl && options.terminal >= 0;
    if ((options.out.kind == Redirect::Kind::capture && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.err.kind == Redirect::Kind::capture && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (jobControl && ::pipe2(pidPipe, O_CLOEXEC) != 0)) {
        // errno is saved because close may change it before the exception reads it.
        const int saved = errno;
        closeAll({outPipe[0], outPipe[1], errPipe[0], errPipe[1], pidPipe[0], pidPipe[1]});
        errno = saved;
        throwErrno("pipe2");
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        closeAll({outPipe[0], outPipe[1], errPipe[0], errPipe[1], pidPipe[0], pidPipe[1]});
        errno = saved;
        throwErrno("fork");
    }
    if (pid == 0) {
        // login_tty starts a new session with the terminal as the controlling terminal and
        // standard streams. The redirects below can still replace those streams.
        if (options.terminal >= 0 && ::login_tty(options.terminal) != 0) ::_exit(126);
        if (!redirect(options.in, STDIN_FILENO, -1) || !redirect(options.out, STDOUT_FILENO, outPipe[1]) ||
            !redirect(options.err, STDERR_FILENO, errPipe[1])) {
            childFail("redirect");
            ::_exit(126);
        }
        // Under a terminal the child leads its own session, whose group cannot be changed.
        if (options.terminal < 0 && options.processGroup >= 0) ::setpgid(0, options.processGroup);
        // Nothing of this process's descriptors but the standard streams, and
        // the supervisor's way to say the job's pid.
        int keep = -1;
        // If dup2 fails, keep is -1 and descriptor 3 is closed too. The supervisor's write then
        // fails, and the parent's read gets 0 bytes and throws.
        if (jobControl) keep = pidPipe[1] == 3 ? 3 : ::dup2(pidPipe[1], 3);
        ::close_range(keep == 3 ? 4 : 3, ~0U, 0);
        resetSignals();
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            childFail("chdir");
            ::_exit(126);
        }
        if (jobControl) superviseJob(argv.data(), envp.data(), keep);
        execProgram(argv.data(), envp.data());
    }

    // These stay equal unless job control replaces programPid_ with the job's pid.
    pid_ = pid;
    programPid_ = pid;
    if (options.terminal >= 0) {
        leadsGroup_ = true;  // a session leader leads its process group
    } else if (options.processGroup >= 0) {
        // Also here, against the race with the child.
        ::setpgid(pid, options.processGroup == 0 ? pid : options.processGroup);
        leadsGroup_ = options.processGroup == 0;
    }
    // The write ends must close here so the reads see end-of-file once the child's copies are
    // gone.
    closeAll({outPipe[1], errPipe[1]});
    captured_[0] = outPipe[0];
    captured_[1] = errPipe[0];
    if (jobControl) {
        ::close(pidPipe[1]);
        pid_t job = -1;
        ssize_t got;
        while ((got = ::read(pidPipe[0], &job, sizeof job)) < 0 && errno == EINTR) {
        }
        ::close(pidPipe[0]);
        // A short read means the supervisor ended before writing, for example when its fork
        // failed.
        if (got != static_cast<ssize_t>(sizeof job)) {
            killAndReap();
            throw std::runtime_error("Child: the job did not start");
        }
        programPid_ = job;
    }
}

Child::~Child() { killAndReap(); }

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Whatever this object held is killed and reaped before taking over. The moved-from object
        // is left with pid -1, so its destructor kills nothing.
        killAndReap();
        pid_ = std::exchange(other.pid_, -1);
        programPid_ = std::exchange(other.programPid_, -1);
        leadsGroup_ = std::exchange(other.leadsGroup_, false);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = std::exchange(other.status_, 0);
        captured_[0] = std::exchange(other.captured_[0], -1);
        captured_[1] = std::exchange(other.captured_[1], -1);
    }
    return *this;
}

void Child::closeCaptured() {
    for (int& fd : captured_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void Child::killAndReap() {
    closeCaptured();
    if (pid_ <= 0) return;
    // The job's group under jobControl; a child that leads its group takes
    // whatever it started there with it.
    if (programPid_ > 0 && programPid_ != pid_ && ::kill(-programPid_, 0) == 0) ::kill(-programPid_, SIGKILL);
    if (!reaped_) {
        // A group leader is killed with its whole group, including processes it started there.
        if (leadsGroup_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait();
    }
    pid_ = -1;
    programPid_ = -1;
}

// Under job control this signals the job, not the supervisor.
bool Child::signal(int sig) const { return programPid_ > 0 && ::kill(programPid_, sig) == 0; }

// Does not block. Once reaped, the saved status is returned on every later call.
std::optional<int> Child::poll() {
    if (!reaped_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
        }
    }
    if (!reaped_) return std::nullopt;
    return status_;
}

int Child::wait() {
    if (!reaped_ && pid_ > 0) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        // A failed waitpid still counts as reaped, with status -1, so the wait is not retried.
        status_ = r == pid_ ? status : -1;
    }
    return status_;
}

std::optional<int> Child::waitFor(std::chrono::nanoseconds timeout, std::chrono::nanoseconds step) {
    waitUntil([&] { return poll().has_value(); }, timeout, step);
    return poll();
}

// A timeout of zero or less waits without limit. Returns true once both streams reach end-of-file
// and false when the deadline passes first.
bool Child::readCaptured(std::string* out, std::string* err, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    std::string* into[2] = {out, err};
    for (;;) {
        pollfd fds[2] = {{captured_[0], POLLIN, 0}, {captured_[1], POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) return true;
        int wait = -1;
        if (timeout.count() > 0) {
            if (deadline.passed()) return false;
            wait = static_cast<int>(deadline.left().count()) + 1;
        }
        if (::poll(fds, 2, wait) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error also lead to a read, which returns 0 or fails and closes that
            // stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // A null target drops the data but still drains the pipe, so the child never
                // blocks on a full pipe.
                if (into[i] != nullptr) into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(captured_[i]);
                captured_[i] = -1;
            }
        }
    }
}

// timeoutMs bounds only the reading of output. After a timeout the child is killed and then
// reaped.
Result run(const std::vector<std::string>& argv, const Options& options) {
    Result result;
    ChildOptions c;
    c.argv = argv;
    c.env = options.env;
    c.in = Redirect::readFrom(options.stdinPath);
    c.out = Redirect::capture();
    c.err = Redirect::capture();
    c.cwd = options.cwd;
    Child child;
    try {
        child = Child(c);
    } catch (const std::exception&) {
        // A program that cannot be started yields the Result as default-constructed.
        return result;
    }
    if (!child.readCaptured(&result.out, &result.err, std::chrono::milliseconds(options.timeoutMs))) {
        result.timedOut = true;
        child.signal(SIGKILL);
    }
    const int status = child.wait();
    // At most one of exitCode and signal is filled in from the status.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Example: a child that exited 70 reads "exited with code 70".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    return "wait status " + std::to_string(status);
}

}  // namespace bankplay_test
