// A private, headless PipeWire session for end-to-end tests and benchmarks:
// its own runtime directory and D-Bus session bus, pipewire, wireplumber and
// pipewire-pulse, and a null sink as the default sink, whose monitor can be
// recorded to a WAV file. Needs no sound card and works as root. Every
// process it starts is in one process group, killed when the session goes,
// also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace bankplay_test {

struct SessionOptions {
    std::string sinkName = "bankplay_test_sink";
    // Empty: the sink is a null sink. Otherwise it is the default device of
    // this ALSA configuration (the paced card, whose recording then tells
    // when the server played each frame), opened by the daemons.
    std::string alsaConfig;
};

class PipeWireSession {
public:
    // Starts the daemons and waits, by polling their sockets and the sink,
    // until a client can play to the sink; ok() says whether it got there.
    explicit PipeWireSession(const SessionOptions& options = {});
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    bool ok() const { return error_.empty(); }
    // Why it did not start, with the tail of the daemons' logs.
    const std::string& error() const { return error_; }

    // NAME=value entries that make a client use this session: its runtime
    // directory and bus, and SDL's native PipeWire driver.
    std::vector<std::string> environment() const;
    const std::string& runtimeDir() const { return dir_; }
    const std::string& sinkName() const { return sink_; }

    // Records the sink's monitor as 32-bit float stereo at 48 kHz into a WAV
    // file, returning once samples are arriving; false when they do not.
    bool startRecording(const std::string& wavPath);
    // Stops the recorder and waits until it has finished the file.
    bool stopRecording();

    // Stops the sound server (pipewire, wireplumber, pipewire-pulse) and
    // starts it again, as when a server is lost and comes back; the bus and
    // the runtime directory stay. startServer waits as the constructor does,
    // and says whether a client can play to the sink again.
    void stopServer();
    bool startServer();

    // Runs a tool (pactl, pw-cli) in the session; its exit status and output.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
    // The pid of a started daemon ("pipewire", "wireplumber", "pipewire-pulse").
    pid_t pidOf(const std::string& name) const;

private:
    // Starts a daemon of the session, and a program into `child`, its output
    // in NAME.log.
    bool start(const std::string& name, const std::vector<std::string>& argv);
    bool spawn(const std::string& name, const std::vector<std::string>& argv, Child& child);
    bool waitFor(const std::string& what, const std::function<bool()>& ready, double seconds = 20);
    bool fail(const std::string& why);
    void stopAll();

    std::optional<TempDir> runtime_;
    std::string dir_;
    std::string sink_;
    std::string error_;
    pid_t group_ = -1;
    std::vector<std::pair<std::string, Child>> children_;  // the daemons
    Child recorder_;
    std::vector<std::string> env_;
    std::string alsaConfig_;
};

}  // namespace bankplay_test
