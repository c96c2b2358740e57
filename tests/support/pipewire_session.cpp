#include "tests/support/pipewire_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace bankplay_test {
namespace {

double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string tail(const std::string& path, std::size_t bytes = 1500) {
    std::ifstream in(path);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// The inherited environment with these entries set on top, and without the
// variables that would lead a client to another session.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    static const char* const kDropped[] = {"PIPEWIRE_REMOTE", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "DISPLAY",
                                           "WAYLAND_DISPLAY", "ALSA_CONFIG_PATH", "SDL_AUDIODRIVER"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const char* d : kDropped) drop = drop || name == d;
        for (const auto& x : extra) drop = drop || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

PipeWireSession::PipeWireSession(const SessionOptions& options)
    : sink_(options.sinkName), alsaConfig_(options.alsaConfig) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bankplay-pw-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fail(std::string("cannot make a runtime directory: ") + std::strerror(errno));
        return;
    }
    dir_ = pattern;
    chmod(dir_.c_str(), 0700);
    for (const char* sub : {"/config", "/state", "/data"}) mkdir((dir_ + sub).c_str(), 0700);
    env_ = {"XDG_RUNTIME_DIR=" + dir_,
            "PIPEWIRE_RUNTIME_DIR=" + dir_,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus",
            // Nothing of the user's own configuration or state.
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_DATA_HOME=" + dir_ + "/data",
            "PULSE_RUNTIME_PATH=" + dir_ + "/pulse"};

    if (spawn("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + dir_ + "/bus"}) < 0 ||
        !waitFor("the session bus", [&] { return exists(dir_ + "/bus"); }))
        return;
    if (spawn("pipewire", {"pipewire"}) < 0 || !waitFor("pipewire", [&] { return exists(dir_ + "/pipewire-0"); }))
        return;
    if (spawn("wireplumber", {"wireplumber"}) < 0 || spawn("pipewire-pulse", {"pipewire-pulse"}) < 0) return;
    if (!waitFor("pipewire-pulse", [&] { return exists(dir_ + "/pulse/native") && run({"pactl", "info"}) == 0; }))
        return;
    if (alsaConfig_.empty()) {
        if (run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_}) != 0) {
            fail("pactl could not load a null sink");
            return;
        }
    } else {
        // pipewire-pulse has no module-alsa-sink: the sink is made in the
        // server, and lingers after pw-cli has gone.
        const std::string props = "{ factory.name = api.alsa.pcm.sink node.name = " + sink_ +
                                  " media.class = Audio/Sink api.alsa.path = default object.linger = true"
                                  " audio.rate = 48000 audio.channels = 2 }";
        if (run({"pw-cli", "create-node", "adapter", props}) != 0) {
            fail("pw-cli could not make an ALSA sink");
            return;
        }
    }
    // The default sink is kept by wireplumber: once it reports the null sink
    // as the default, the policy is running and will link new streams to it.
    waitFor("the null sink as the default sink", [&] {
        run({"pactl", "set-default-sink", sink_});
        std::string out;
        return run({"pactl", "get-default-sink"}, &out) == 0 && out == sink_ + "\n";
    });
}

PipeWireSession::~PipeWireSession() {
    stopAll();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::vector<std::string> PipeWireSession::environment() const {
    std::vector<std::string> env = env_;
    env.push_back("SDL_AUDIODRIVER=pipewire");
    return env;
}

pid_t PipeWireSession::spawn(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = mergedEnvironment(env_);
    if (!alsaConfig_.empty()) env.push_back("ALSA_CONFIG_PATH=" + alsaConfig_);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    const std::string log = dir_ + "/" + name + ".log";
    const pid_t pid = fork();
    if (pid < 0) {
        fail("cannot fork for " + name);
        return -1;
    }
    if (pid == 0) {
        // One process group for the whole session, so one kill ends it.
        setpgid(0, group_ > 0 ? group_ : 0);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0) dup2(in, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, group_ > 0 ? group_ : pid);  // also here, against the race with the child
    if (group_ <= 0) group_ = pid;
    children_.emplace_back(name, pid);
    return pid;
}

bool PipeWireSession::waitFor(const std::string& what, const std::function<bool()>& ready, double seconds) {
    const double deadline = monotonicSeconds() + seconds;
    while (monotonicSeconds() < deadline) {
        if (ready()) return true;
        for (const auto& [name, pid] : children_) {
            int status = 0;
            if (pid != recorder_ && waitpid(pid, &status, WNOHANG) == pid)
                return fail(name + " ended while waiting for " + what + " (status " + std::to_string(status) + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("timed out waiting for " + what);
}

bool PipeWireSession::fail(const std::string& why) {
    if (!error_.empty()) return false;
    error_ = why;
    for (const auto& [name, pid] : children_) error_ += "\n--- " + name + ".log:\n" + tail(dir_ + "/" + name + ".log");
    return false;
}

int PipeWireSession::run(const std::vector<std::string>& argv, std::string* out) const {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = mergedEnvironment(env_);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t PipeWireSession::pidOf(const std::string& name) const {
    for (const auto& [n, pid] : children_)
        if (n == name) return pid;
    return -1;
}

bool PipeWireSession::startRecording(const std::string& wavPath) {
    if (!ok() || recorder_ > 0) return false;
    recording_ = wavPath;
    std::remove(wavPath.c_str());
    recorder_ = spawn("pw-record", {"pw-record", "--target", sink_, "-P", "{ stream.capture.sink = true }", "--rate",
                                    "48000", "--channels", "2", "--format", "f32", "--latency", "10ms", wavPath});
    if (recorder_ < 0) return false;
    // Samples arriving: the file grows past its header.
    return waitFor("the sink's recording", [&] {
        struct stat st {};
        return stat(wavPath.c_str(), &st) == 0 && st.st_size > 4096;
    });
}

bool PipeWireSession::stopRecording() {
    if (recorder_ <= 0) return false;
    kill(recorder_, SIGINT);  // it finishes the WAV header on the way out
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(recorder_, &status, WNOHANG) == recorder_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(recorder_, SIGKILL);
        waitpid(recorder_, &status, 0);
    }
    std::erase_if(children_, [&](const auto& c) { return c.second == recorder_; });
    recorder_ = -1;
    return ended;
}

void PipeWireSession::stopAll() {
    if (recorder_ > 0) stopRecording();
    if (group_ > 0) kill(-group_, SIGTERM);
    const double deadline = monotonicSeconds() + 3;
    for (const auto& [name, pid] : children_) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (monotonicSeconds() > deadline) {
                kill(-group_, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Whatever a daemon started on its own in the group.
    if (group_ > 0) kill(-group_, SIGKILL);
    children_.clear();
    group_ = -1;
}

}  // namespace bankplay_test
