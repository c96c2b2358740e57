/*
 * Helpers that run the player inside the test process. Banks are written as WAV instruments placed
 * one after another under the temporary folder. Every path made is recorded so that a gtest global
 * environment removes it after the last test. play resets both doubles and then calls runPlayer
 * with standard output captured. The two readers pick the last status line and the voice calls out
 * of what a run left behind.
 */
#include "tests/player/player_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "player/player.h"
#include "tests/support/wav_bytes.h"

namespace bankplay_test {
namespace {

// The files and folders the tests made, removed when the run ends.
std::vector<std::string> gMade;

class RemoveWhatWasMade : public ::testing::Environment {
public:
    // Runs once, after all tests; the error_code form of remove_all makes a path that is already
    // gone a quiet no-op instead of an exception.
    void TearDown() override {
        std::error_code ignored;
        for (const std::string& path : gMade) std::filesystem::remove_all(path, ignored);
    }
};
// Registered during static initialisation, so it is in place before main runs the tests; gtest
// owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const gRemoveWhatWasMade = ::testing::AddGlobalTestEnvironment(
    new RemoveWhatWasMade);

}  // namespace

void removeAtExit(const std::string& path) { gMade.push_back(path); }

std::string writeBank(std::size_t instruments, const std::string& name) {
    // The pid in the name keeps test processes running side by side from writing the same file.
    const std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "." + name;
    gMade.push_back(path);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < instruments; ++i) {
        // The index passed to pattern gives each instrument samples of its own.
        const auto w = bankplay_test::wav({}, bankplay_test::pattern(100, static_cast<std::uint8_t>(i)));
        out.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    }
    return path;
}

Run play(std::vector<std::string> args, std::vector<fake_console::Frame> frames, fake_audio::Config audio) {
    fake_audio::reset(audio);
    fake_console::script(std::move(frames));
    // runPlayer sees the program name as argv[0]; argv points into args, which outlives the call.
    args.insert(args.begin(), "bankplay");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    const int status = bankplay::runPlayer(static_cast<int>(argv.size()), argv.data());
    return {status, ::testing::internal::GetCapturedStdout()};
}

std::string lastStatus(const std::string& out) {
    const auto end = out.rfind('\r');
    if (end == std::string::npos) return "";
    const auto start = out.rfind('\r', end - 1);
    const auto help = out.rfind('\n', end);
    // The line starts after the '\r' before it, or after the last newline if that comes later, as
    // for the first status line after the help text: "help\nA\rB\r" gives "B\r", and "help\nA\r"
    // gives "A\r".
    const auto from = std::max(start == std::string::npos ? 0 : start + 1, help == std::string::npos ? 0 : help + 1);
    return out.substr(from, end - from + 1);
}

std::vector<std::string> voiceCalls() {
    std::vector<std::string> calls;
    // rfind(op, 0) == 0 is a prefix test, so only lines that begin with one of the four operations
    // are kept, in log order.
    for (const auto& line : fake_audio::recorder().log)
        for (const char* op : {"Stop ", "SetCurrentPosition ", "SetFrequency ", "Play "})
            if (line.rfind(op, 0) == 0) calls.push_back(line);
    return calls;
}

}  // namespace bankplay_test
