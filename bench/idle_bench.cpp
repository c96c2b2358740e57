// Idle cost: the CPU time a process uses while it holds an open output device
// and a loaded bank and no voice sounds, as a share of one core over a window
// of wall time.
//
// "engine": a child of this program loads a bank of 256 instruments through
// the sound bank onto the default output, the paced virtual sound card
// (it keeps real time like a sound card), frees the image and sleeps.
// "after_play" first sounds every voice once for a moment, then stops them.
// "player": the bankplay executable itself on such a bank, its standard
// input a pipe that stays open, measured from /proc/PID/stat once its help
// text has appeared (only with --player=PATH); "after_note" plays a note
// first and waits for it to end, so an output paused or closed while silent
// shows. On the card, and through a private PipeWire session (null sink),
// where the server's share (pipewire, pipewire-pulse, wireplumber) is
// measured over the same window, and before the player started.
//
// Each engine and card figure is the median of --runs windows measured at
// the same time in as many processes (they sleep nearly all the time, so
// they barely meet); the PipeWire figures come from one window.
//
// Flags of its own, before Google Benchmark's: --seconds=N, --runs=N,
// --player=PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bank/bank_image.h"
#include "bank/sound_bank.h"
#include "bench/support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/paced_card.h"
#include "tests/support/pipewire_session.h"

extern char** environ;

namespace {

constexpr std::uint64_t kBankBytes = std::uint64_t{16} << 20;

double g_seconds = 20;
int g_runs = 3;
std::string g_player;
std::string g_bank;

// The environment that sends a process's sound to the card (not recording).
std::vector<std::string> cardEnvironment(const bankplay_test::TempDir& dir) {
    const std::string conf = dir / "asound.conf";
    bankplay_test::writeAsoundConf(conf, {});
    return bankplay_test::alsaEnvironment(conf);
}

int idleChild(const std::string& bankFile, double seconds, bool playFirst) {
    auto read = bankplay::readBankFile(bankFile.c_str());
    if (read.status != bankplay::ReadStatus::ok) return 1;
    auto bank = std::make_unique<bankplay::SoundBank>();
    if (bank->init(nullptr, read.image) != 0) return 1;
    read.image = bankplay::BankImage{};
    if (playFirst) {
        for (std::uint32_t i = 0; i < bank->instrumentCount(); ++i)
            for (auto* v : bank->row(i))
                if (v != nullptr) v->Play(0, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (std::uint32_t i = 0; i < bank->instrumentCount(); ++i)
            for (auto* v : bank->row(i))
                if (v != nullptr) v->Stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the load's last effects
    const double cpu0 = bench::selfCpuSeconds();
    const double wall0 = bench::monotonicSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = bench::selfCpuSeconds() - cpu0;
    const double wall = bench::monotonicSeconds() - wall0;
    bench::report("cpu_s", cpu);
    bench::report("wall_s", wall);
    bench::report("core_percent", 100.0 * cpu / wall);
    return 0;
}

// g_runs children at once; the median of their figures, or nothing when one
// failed.
std::map<std::string, double> runConcurrently(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::map<std::string, double>> results(static_cast<std::size_t>(g_runs));
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &args, &env] { r = bench::runChild(args, env); });
    for (auto& t : threads) t.join();
    std::map<std::string, std::vector<double>> values;
    for (const auto& r : results) {
        if (r.empty()) return {};
        for (const auto& [k, v] : r) values[k].push_back(v);
    }
    std::map<std::string, double> out;
    for (const auto& [k, v] : values) out[k] = bench::median(v);
    out["runs"] = g_runs;
    return out;
}

void BM_IdleEngine(benchmark::State& state, bool playFirst) {
    bankplay_test::TempDir dir;
    const auto env = cardEnvironment(dir);
    std::map<std::string, double> got;
    for (auto _ : state) {
        got = runConcurrently({"--idle-child", g_bank, std::to_string(g_seconds), playFirst ? "1" : "0"}, env);
        if (got.empty()) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    for (const auto& [k, v] : got) state.counters[k] = v;
}

// The player on the bank with its input a pipe held open and its output in a
// file; its CPU time is read from /proc once the help text is there (and,
// with afterNote, once a note has sounded and a while has passed). Returns
// its share of a core in percent, or a negative number when it did not
// start; also the share of the given other processes over the same window.
double measurePlayer(const std::vector<std::string>& env, const std::string& outFile, bool afterNote,
                     const std::vector<pid_t>& others = {}, double* othersPercent = nullptr) {
    int in[2];
    if (pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = g_player;
    std::string bankArg = g_bank;
    char* argv[] = {exe.data(), bankArg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream out(outFile);
        std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        ready = text.find("KEY ->") != std::string::npos;
    }
    double percent = -1;
    if (ready) {
        if (afterNote) {
            // The first instrument's note, then past its end and an idle pause.
            if (write(in[1], "a", 1) != 1) ready = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto othersCpu = [&] {
            double sum = 0;
            for (pid_t p : others) sum += bench::processCpuSeconds(p);
            return sum;
        };
        const double cpu0 = bench::processCpuSeconds(pid);
        const double others0 = othersCpu();
        const double wall0 = bench::monotonicSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
        const double cpu = bench::processCpuSeconds(pid) - cpu0;
        const double wall = bench::monotonicSeconds() - wall0;
        percent = 100.0 * cpu / wall;
        if (othersPercent != nullptr) *othersPercent = 100.0 * (othersCpu() - others0) / wall;
    }
    kill(pid, SIGTERM);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return percent;
}

void BM_IdlePlayer(benchmark::State& state, bool afterNote) {
    bankplay_test::TempDir dir;
    const auto env = cardEnvironment(dir);
    std::vector<double> percents(static_cast<std::size_t>(g_runs));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < percents.size(); ++i)
            threads.emplace_back([&, i] {
                percents[i] = measurePlayer(env, dir / ("player" + std::to_string(i) + ".out"), afterNote);
            });
        for (auto& t : threads) t.join();
    }
    for (double p : percents) {
        if (p < 0) {
            state.SkipWithError("the player did not show its help text");
            return;
        }
    }
    state.counters["core_percent"] = bench::median(percents);
    state.counters["runs"] = g_runs;
}

// The player through a private PipeWire session, and the session's daemons.
void BM_IdlePipeWire(benchmark::State& state, bool afterNote) {
    bankplay_test::TempDir dir;
    bankplay_test::PipeWireSession session;
    if (!session.ok()) {
        state.SkipWithError(("PipeWire session: " + session.error()).c_str());
        return;
    }
    const std::vector<pid_t> servers = {session.pidOf("pipewire"), session.pidOf("pipewire-pulse"),
                                        session.pidOf("wireplumber")};
    double alone = 0, withPlayer = 0, player = -1;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double cpu0 = 0;
        for (pid_t p : servers) cpu0 += bench::processCpuSeconds(p);
        const double wall0 = bench::monotonicSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
        double cpu1 = 0;
        for (pid_t p : servers) cpu1 += bench::processCpuSeconds(p);
        alone = 100.0 * (cpu1 - cpu0) / (bench::monotonicSeconds() - wall0);
        player = measurePlayer(session.environment(), dir / "player.out", afterNote, servers, &withPlayer);
    }
    if (player < 0) {
        state.SkipWithError("the player did not show its help text");
        return;
    }
    state.counters["core_percent"] = player;
    state.counters["server_core_percent"] = withPlayer;
    state.counters["server_alone_core_percent"] = alone;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 5 && std::strcmp(argv[1], "--idle-child") == 0)
        return idleChild(argv[2], std::atof(argv[3]), std::strcmp(argv[4], "1") == 0);

    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            g_seconds = std::max(1.0, std::atof(argv[i] + 10));
        } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            g_runs = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strncmp(argv[i], "--player=", 9) == 0) {
            g_player = argv[i] + 9;
        } else {
            rest.push_back(argv[i]);
        }
    }
    bankplay_test::TempDir dir;
    g_bank = dir / "idle.bank";
    if (dir.path().empty() || !bench::writeBank(g_bank, kBankBytes, 256, 3)) {
        std::fprintf(stderr, "bench_idle: cannot write a bank\n");
        return 1;
    }
    for (bool played : {false, true}) {
        const std::string suffix = played ? "_after_play" : "";
        benchmark::RegisterBenchmark(("BM_IdleEngine/card" + suffix).c_str(), BM_IdleEngine, played)
            ->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    if (!g_player.empty()) {
        for (bool note : {false, true}) {
            const std::string suffix = note ? "_after_note" : "";
            benchmark::RegisterBenchmark(("BM_IdlePlayer/card" + suffix).c_str(), BM_IdlePlayer, note)
                ->Iterations(1)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_IdlePlayer/pipewire" + suffix).c_str(), BM_IdlePipeWire, note)
                ->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
} catch (const std::exception& e) {  // setup that failed (a temporary folder, a file, a child)
    std::fprintf(stderr, "bench_idle: %s\n", e.what());
    return 1;
}
