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

#include "bank/bank_file.h"
#include "bank/bank_image.h"
#include "bank/sound_bank.h"
#include "bench/support.h"
#include "tests/support/clock.h"
#include "tests/support/paced_card.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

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
    const double wall0 = bankplay_test::monotonicSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = bench::selfCpuSeconds() - cpu0;
    const double wall = bankplay_test::monotonicSeconds() - wall0;
    bench::report("cpu_s", cpu);
    bench::report("wall_s", wall);
    bench::report("core_percent", 100.0 * cpu / wall);
    return 0;
}

// g_runs children at once; the median of their figures, or nothing when one
// failed.
std::map<std::string, double> runConcurrently(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env) {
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
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    bankplay_test::ChildOptions options;
    options.argv = {g_player, g_bank};
    options.env = env;
    options.in = bankplay_test::Redirect::descriptor(in[0]);
    options.out = bankplay_test::Redirect::writeTo(outFile);
    options.err = bankplay_test::Redirect::null();
    bankplay_test::Child player;
    try {
        player = bankplay_test::Child(options);
    } catch (const std::exception&) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    close(in[0]);
    const pid_t pid = player.pid();
    bool ready = bankplay_test::waitUntil(
        [&] {
            std::ifstream out(outFile);
            const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
            return text.find("KEY ->") != std::string::npos;
        },
        std::chrono::seconds(10));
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
        const double wall0 = bankplay_test::monotonicSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
        const double cpu = bench::processCpuSeconds(pid) - cpu0;
        const double wall = bankplay_test::monotonicSeconds() - wall0;
        percent = 100.0 * cpu / wall;
        if (othersPercent != nullptr) *othersPercent = 100.0 * (othersCpu() - others0) / wall;
    }
    player.signal(SIGTERM);
    close(in[1]);
    player.wait();
    return percent;
}

void BM_IdlePlayer(benchmark::State& state, bool afterNote) {
    bankplay_test::TempDir dir;
    const auto env = cardEnvironment(dir);
    std::vector<double> percents(static_cast<std::size_t>(g_runs));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < percents.size(); ++i)
            threads.emplace_back(
                [&, i] { percents[i] = measurePlayer(env, dir / ("player" + std::to_string(i) + ".out"), afterNote); });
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
        const double wall0 = bankplay_test::monotonicSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
        double cpu1 = 0;
        for (pid_t p : servers) cpu1 += bench::processCpuSeconds(p);
        alone = 100.0 * (cpu1 - cpu0) / (bankplay_test::monotonicSeconds() - wall0);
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

    const auto rest = bench::takeFlags(argc, argv,
                                       {{"seconds", [](const char* v) { g_seconds = std::max(1.0, std::atof(v)); }},
                                        {"runs", [](const char* v) { g_runs = std::max(1, std::atoi(v)); }},
                                        {"player", [](const char* v) { g_player = v; }}});
    bankplay_test::TempDir dir;
    g_bank = dir / "idle.bank";
    if (!bench::writeBank(g_bank, kBankBytes, 256, 3)) {
        std::fprintf(stderr, "bench_idle: cannot write a bank\n");
        return 1;
    }
    for (bool played : {false, true}) {
        const std::string suffix = played ? "_after_play" : "";
        benchmark::RegisterBenchmark(("BM_IdleEngine/card" + suffix).c_str(), BM_IdleEngine, played)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    if (!g_player.empty()) {
        for (bool note : {false, true}) {
            const std::string suffix = note ? "_after_note" : "";
            benchmark::RegisterBenchmark(("BM_IdlePlayer/card" + suffix).c_str(), BM_IdlePlayer, note)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_IdlePlayer/pipewire" + suffix).c_str(), BM_IdlePipeWire, note)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return bench::runBenchmarks(rest);
} catch (const std::exception& e) {  // setup that failed (a temporary folder, a file, a child)
    std::fprintf(stderr, "bench_idle: %s\n", e.what());
    return 1;
}
