// Starts the programs of the tests and benchmarks: the one way to run a child
// with its arguments, environment, standard streams, working directory,
// process group or terminal, and to wait for it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bankplay_test {

// Where one of a child's standard streams goes.
struct Redirect {
    enum class Kind { inherit, file, descriptor, closed, capture };
    Kind kind = Kind::inherit;
    std::string path;  // file
    int flags = 0;     // file: how it is opened
    int fd = -1;       // descriptor: dup'ed onto the stream; above 2

    static Redirect inherit() { return {}; }
    static Redirect null() { return {Kind::file, "/dev/null", O_RDWR, -1}; }
    static Redirect readFrom(std::string path) { return {Kind::file, std::move(path), O_RDONLY, -1}; }
    // Created or emptied.
    static Redirect writeTo(std::string path) {
        return {Kind::file, std::move(path), O_WRONLY | O_CREAT | O_TRUNC, -1};
    }
    // Created, and written at its end.
    static Redirect appendTo(std::string path) {
        return {Kind::file, std::move(path), O_WRONLY | O_CREAT | O_APPEND, -1};
    }
    static Redirect descriptor(int fd) { return {Kind::descriptor, {}, 0, fd}; }
    static Redirect closed() { return {Kind::closed, {}, 0, -1}; }
    // A pipe this process reads from the Child (standard output and error only).
    static Redirect capture() { return {Kind::capture, {}, 0, -1}; }
};

struct ChildOptions {
    // argv[0] is the program: a path, or a name looked up in PATH.
    std::vector<std::string> argv;
    // "NAME=value" sets a variable on top of the inherited environment;
    // "NAME" alone removes it.
    std::vector<std::string> env;
    bool inheritEnv = true;
    Redirect in = Redirect::null();
    Redirect out = Redirect::inherit();
    Redirect err = Redirect::inherit();
    // Working directory of the program; empty for this process's own.
    std::string cwd;
    // -1: the child stays in this process's group; 0: it leads a new one;
    // above 0: it joins that group.
    pid_t processGroup = -1;
    // A terminal (its slave side): the child leads a session of its own with
    // it as its controlling terminal and its standard streams, before in,
    // out and err apply.
    int terminal = -1;
    // With a terminal: the program runs as the foreground job of a small
    // supervisor in the terminal's session, as a shell runs it. Without one
    // the program leads its own session, its process group is orphaned, and
    // the system discards Ctrl+Z and SIGTSTP instead of stopping it.
    bool jobControl = false;
};

// A started child. Its signals are at their defaults and unblocked, it dumps
// no core, and it holds no descriptor of this process's but the standard
// streams it was given. When the object goes, a child still running is
// killed, with the process group it leads and its job, and reaped, also when
// a test fails half-way.
class Child {
public:
    Child() = default;
    // Starts the program; throws std::system_error when it cannot. A program
    // that cannot be executed ends with status 127 (126 for a failed set-up),
    // its reason on its standard error.
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The forked process.
    pid_t pid() const { return pid_; }
    // The program: the child, or its job under jobControl.
    pid_t programPid() const { return programPid_; }
    // The read ends of captured streams; -1 when not captured or closed.
    int outFd() const { return captured_[0]; }
    int errFd() const { return captured_[1]; }

    // Sends a signal to the program; false when it cannot.
    bool signal(int sig) const;
    // The wait status once the child has ended, reaping it; nothing while it
    // runs.
    std::optional<int> poll();
    // Blocks until the child ends; its wait status.
    int wait();
    // Checks every `step` until the child ends; nothing when the timeout
    // passes first.
    std::optional<int> waitFor(std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds step = std::chrono::milliseconds(10));
    // Reads the captured streams until both end, appending to out and err
    // (either may be null); false when the timeout passes first (0: none).
    bool readCaptured(std::string* out, std::string* err, std::chrono::milliseconds timeout = {});

private:
    void killAndReap();
    void closeCaptured();

    pid_t pid_ = -1;
    pid_t programPid_ = -1;
    bool leadsGroup_ = false;
    bool reaped_ = false;
    int status_ = 0;
    int captured_[2] = {-1, -1};
};

// A program run to its end with its output and error captured.
struct Result {
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct Options {
    // As ChildOptions::env.
    std::vector<std::string> env;
    std::string stdinPath = "/dev/null";
    std::string cwd;
    // After this the program is killed and the result says timedOut; 0: no limit.
    int timeoutMs = 20000;
};

Result run(const std::vector<std::string>& argv, const Options& options = {});

// What a wait status says, for messages.
std::string describeStatus(int status);

}  // namespace bankplay_test
