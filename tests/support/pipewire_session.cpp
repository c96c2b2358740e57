#include "tests/support/pipewire_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/clock.h"

namespace bankplay_test {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string tail(const std::string& path, std::size_t bytes = 1500) {
    std::ifstream in(path);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Whether `program` is an executable in a folder of PATH.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// WirePlumber's configuration for a headless session: no Bluetooth, and so no
// systemd-logind, which WirePlumber 0.4 needs for Bluetooth and without which
// it exits (status 70) where no systemd runs, as in a container. 0.4 reads
// the Lua file, 0.5 and later the profile.
void writeWirePlumberConfig(const std::string& configHome) {
    const std::string dir = configHome + "/wireplumber";
    for (const std::string& sub : {dir, dir + "/bluetooth.lua.d", dir + "/wireplumber.conf.d"})
        mkdir(sub.c_str(), 0700);
    std::ofstream(dir + "/bluetooth.lua.d/80-bankplay-test.lua") << "bluez_monitor.enabled = false\n";
    std::ofstream(dir + "/wireplumber.conf.d/80-bankplay-test.conf")
        << "wireplumber.profiles = {\n  main = {\n    monitor.bluez = disabled\n    monitor.bluez-midi = disabled\n"
           "    support.logind = disabled\n  }\n}\n";
}

// The environment changes for a process of the session: without the
// variables that would lead a client to another session, and with the
// session's own entries.
std::vector<std::string> sessionEnvironment(const std::vector<std::string>& own) {
    std::vector<std::string> env = {"PIPEWIRE_REMOTE", "PULSE_SERVER",     "PULSE_RUNTIME_PATH", "DISPLAY",
                                    "WAYLAND_DISPLAY", "ALSA_CONFIG_PATH", "SDL_AUDIODRIVER"};
    env.insert(env.end(), own.begin(), own.end());
    return env;
}

}  // namespace

PipeWireSession::PipeWireSession(const SessionOptions& options)
    : sink_(options.sinkName), alsaConfig_(options.alsaConfig) {
    try {
        runtime_.emplace("bankplay-pw");
    } catch (const std::exception& e) {
        fail(std::string("cannot make a runtime directory: ") + e.what());
        return;
    }
    dir_ = runtime_->path().string();
    // What the system lacks, in one line, rather than a daemon that did not start.
    for (const char* program :
         {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "pw-cli", "pw-record"}) {
        if (!onPath(program)) {
            fail(std::string(program) + " is not installed (scripts/install-deps installs it)");
            return;
        }
    }
    for (const char* sub : {"/config", "/state", "/data"}) mkdir((dir_ + sub).c_str(), 0700);
    writeWirePlumberConfig(dir_ + "/config");
    env_ = {"XDG_RUNTIME_DIR=" + dir_, "PIPEWIRE_RUNTIME_DIR=" + dir_,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus",
            // Nothing of the user's own configuration or state.
            "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_DATA_HOME=" + dir_ + "/data", "PULSE_RUNTIME_PATH=" + dir_ + "/pulse"};

    if (!start("dbus-daemon",
               {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_ + "/bus"}) ||
        !waitFor("the session bus", [&] { return exists(dir_ + "/bus"); }))
        return;
    startServer();
}

bool PipeWireSession::start(const std::string& name, const std::vector<std::string>& argv) {
    children_.emplace_back(name, Child{});
    return spawn(name, argv, children_.back().second);
}

bool PipeWireSession::startServer() {
    if (!ok()) return false;
    if (!start("pipewire", {"pipewire"}) || !waitFor("pipewire", [&] { return exists(dir_ + "/pipewire-0"); }))
        return false;
    if (!start("wireplumber", {"wireplumber"}) || !start("pipewire-pulse", {"pipewire-pulse"})) return false;
    if (!waitFor("pipewire-pulse", [&] { return exists(dir_ + "/pulse/native") && run({"pactl", "info"}) == 0; }))
        return false;
    if (alsaConfig_.empty()) {
        if (run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_}) != 0)
            return fail("pactl could not load a null sink");
    } else {
        // pipewire-pulse has no module-alsa-sink: the sink is made in the
        // server, and lingers after pw-cli has gone.
        const std::string props = "{ factory.name = api.alsa.pcm.sink node.name = " + sink_ +
                                  " media.class = Audio/Sink api.alsa.path = default object.linger = true"
                                  " audio.rate = 48000 audio.channels = 2 }";
        if (run({"pw-cli", "create-node", "adapter", props}) != 0) return fail("pw-cli could not make an ALSA sink");
    }
    // The default sink is kept by wireplumber: once it reports the null sink
    // as the default, the policy is running and will link new streams to it.
    return waitFor("the null sink as the default sink", [&] {
        run({"pactl", "set-default-sink", sink_});
        std::string out;
        return run({"pactl", "get-default-sink"}, &out) == 0 && out == sink_ + "\n";
    });
}

void PipeWireSession::stopServer() {
    if (recorder_.started()) stopRecording();
    for (const char* name : {"pipewire-pulse", "wireplumber", "pipewire"}) {
        for (auto& [n, child] : children_) {
            if (n != name) continue;
            child.signal(SIGTERM);
            child.wait();
        }
        std::erase_if(children_, [&](const auto& c) { return c.first == name; });
    }
    // So that a restart waits for the new server's sockets.
    std::remove((dir_ + "/pipewire-0").c_str());
    std::remove((dir_ + "/pulse/native").c_str());
}

PipeWireSession::~PipeWireSession() { stopAll(); }

std::vector<std::string> PipeWireSession::environment() const {
    std::vector<std::string> env = env_;
    env.push_back("SDL_AUDIODRIVER=pipewire");
    return env;
}

bool PipeWireSession::spawn(const std::string& name, const std::vector<std::string>& argv, Child& child) {
    ChildOptions options;
    options.argv = argv;
    options.env = sessionEnvironment(env_);
    if (!alsaConfig_.empty()) options.env.push_back("ALSA_CONFIG_PATH=" + alsaConfig_);
    // One process group for the whole session, so one kill ends it.
    options.processGroup = group_ > 0 ? group_ : 0;
    const int log = open((dir_ + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) options.out = options.err = Redirect::descriptor(log);
    try {
        child = Child(options);
    } catch (const std::exception& e) {
        if (log >= 0) close(log);
        return fail("cannot start " + name + ": " + e.what());
    }
    if (log >= 0) close(log);
    if (group_ <= 0) group_ = child.pid();
    return true;
}

bool PipeWireSession::waitFor(const std::string& what, const std::function<bool()>& ready, double seconds) {
    std::string ended;
    const bool got = waitUntil(
        [&] {
            if (ready()) return true;
            for (auto& [name, child] : children_) {
                if (const auto status = child.poll()) {
                    ended = name + " ended while waiting for " + what + " (" + describeStatus(*status) + ")";
                    return true;
                }
            }
            return false;
        },
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), 20ms);
    if (!ended.empty()) return fail(ended);
    return got || fail("timed out waiting for " + what);
}

bool PipeWireSession::fail(const std::string& why) {
    if (!error_.empty()) return false;
    error_ = why;
    for (const auto& [name, child] : children_)
        error_ += "\n--- " + name + ".log:\n" + tail(dir_ + "/" + name + ".log");
    if (recorder_.started()) error_ += "\n--- pw-record.log:\n" + tail(dir_ + "/pw-record.log");
    return false;
}

int PipeWireSession::run(const std::vector<std::string>& argv, std::string* out) const {
    Options options;
    options.env = sessionEnvironment(env_);
    options.timeoutMs = 0;
    const Result result = bankplay_test::run(argv, options);
    if (out != nullptr) *out = result.out;
    return result.exitCode;
}

pid_t PipeWireSession::pidOf(const std::string& name) const {
    for (const auto& [n, child] : children_)
        if (n == name) return child.pid();
    return -1;
}

bool PipeWireSession::startRecording(const std::string& wavPath) {
    if (!ok() || recorder_.started()) return false;
    std::remove(wavPath.c_str());
    if (!spawn("pw-record",
               {"pw-record", "--target", sink_, "-P", "{ stream.capture.sink = true }", "--rate", "48000", "--channels",
                "2", "--format", "f32", "--latency", "10ms", wavPath},
               recorder_))
        return false;
    // Samples arriving: the file grows past its header.
    return waitFor("the sink's recording", [&] {
        struct stat st {};
        return stat(wavPath.c_str(), &st) == 0 && st.st_size > 4096;
    });
}

bool PipeWireSession::stopRecording() {
    if (!recorder_.started()) return false;
    recorder_.signal(SIGINT);  // it finishes the WAV header on the way out
    const bool ended = recorder_.waitFor(5s).has_value();
    if (!ended) {
        recorder_.signal(SIGKILL);
        recorder_.wait();
    }
    recorder_ = Child{};
    return ended;
}

void PipeWireSession::stopAll() {
    if (recorder_.started()) stopRecording();
    if (group_ > 0) kill(-group_, SIGTERM);
    const Deadline deadline(3s);
    for (auto& [name, child] : children_) {
        if (!child.waitFor(deadline.left())) {
            kill(-group_, SIGKILL);
            child.wait();
        }
    }
    // Whatever a daemon started on its own in the group.
    if (group_ > 0) kill(-group_, SIGKILL);
    children_.clear();
    group_ = -1;
}

}  // namespace bankplay_test
