// The whole player on a real bank: the bankplay executable on the paced
// virtual sound card (tests/pacedcard), a bank of 256 distinct 12 s samples
// of 16-bit audio (alternately mono and stereo at 44100 and 48000 Hz, about
// 420 MB), and A S D F held sounding on every instrument: 1024 voices, each
// reading its own memory. The keys go in through a pipe, instrument after
// instrument (Right), again and again, so every voice is fired anew every
// few seconds and all of them sound for the whole window.
//
// Figures over a window of wall time, from /proc: the process's share of one
// core, each thread's share, the audio thread's scheduling policy and
// priority (what real-time scheduling was granted), and the card's
// underruns (an underrun stops its stream, as on a sound card), with the
// longest gap between two of the audio thread's writes to the card; and as
// their floor, how often a thread beside it that only sleeps 1 ms at a time,
// with the same scheduling, wakes later than a 128-frame period. "busy" runs
// a spinning thread per processor beside it for the window. "_no_rt" runs the
// player with BANKPLAY_REALTIME=0, its audio thread left at normal
// priority, as where the system refuses real time.
//
// Flags of its own, before Google Benchmark's: --player=PATH (required),
// --seconds=N (the window, 20 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bank/wave_header.h"
#include "bench/support.h"
#include "tests/support/clock.h"
#include "tests/support/paced_card.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint32_t kInstruments = 256;
constexpr double kSampleSeconds = 12.0;

double g_seconds = 20;
std::string g_player;
std::string g_bank;

bool writeDistinctBank(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<std::uint8_t> sample;
    bool ok = true;
    for (std::uint32_t i = 0; i < kInstruments && ok; ++i) {
        const std::uint16_t channels = i % 2 == 0 ? 1 : 2;
        const std::uint32_t rate = i % 4 < 2 ? 44100 : 48000;
        const auto dataBytes = static_cast<std::uint32_t>(kSampleSeconds * rate) * channels * 2u;
        sample.resize(bankplay::kHeaderBytes + std::size_t{dataBytes});
        const auto header = bankplay::canonicalHeader({1, channels, rate, 16}, dataBytes);
        std::memcpy(sample.data(), header.data(), header.size());
        bench::fillNoMagic(sample.data() + bankplay::kHeaderBytes, dataBytes, 1000 + i);
        // Quieter than full scale, so the sum is not all limiter.
        for (std::size_t b = bankplay::kHeaderBytes + 1; b < sample.size(); b += 2)
            sample[b] = static_cast<std::uint8_t>(static_cast<std::int8_t>(sample[b]) / 16);
        ok = std::fwrite(sample.data(), 1, sample.size(), f) == sample.size();
    }
    return std::fclose(f) == 0 && ok;
}

struct ThreadTimes {
    std::string name;
    double cpu = 0;
    int priority = 0;  // rt_priority
    int policy = 0;
};

// Every thread of a process by thread id: name, CPU seconds and scheduling.
std::map<int, ThreadTimes> threadsOf(int pid) {
    std::map<int, ThreadTimes> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/stat");
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = all.find('(');
        const auto close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadTimes t;
        t.name = all.substr(open + 1, close - open - 1);
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14 || i == 15) t.cpu += std::strtod(field.c_str(), nullptr) / tick;
            if (i == 40) t.priority = std::atoi(field.c_str());
            if (i == 41) t.policy = std::atoi(field.c_str());
        }
        out[std::atoi(e->d_name)] = t;
    }
    closedir(d);
    return out;
}

void BM_Player(benchmark::State& state, bool busy, bool realtime) {
    bankplay_test::TempDir dir;
    // The card records from the player's audio thread: into memory (tmpfs)
    // where there is one, so that a disk busy with other work cannot hold
    // up its writes and count as the player's underruns.
    std::string record = dir / "card.rec";
    char inMemory[] = "/dev/shm/bankplay-card-XXXXXX";
    const bool shm = mkdtemp(inMemory) != nullptr;
    if (shm) record = std::string(inMemory) + "/card.rec";
    struct RemoveAfter {
        std::string path;
        ~RemoveAfter() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    } removeAfter{shm ? inMemory : ""};
    const std::string conf = dir / "asound.conf";
    bankplay_test::CardOptions card;
    card.recordPath = record;
    card.xruns = true;
    bankplay_test::writeAsoundConf(conf, card);
    auto env = bankplay_test::alsaEnvironment(conf);
    if (!realtime) env.push_back("BANKPLAY_REALTIME=0");

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    const std::string outFile = dir / "player.out";
    bankplay_test::ChildOptions options;
    options.argv = {g_player, g_bank};
    options.env = env;
    options.in = bankplay_test::Redirect::descriptor(in[0]);
    options.out = bankplay_test::Redirect::writeTo(outFile);
    options.err = bankplay_test::Redirect::null();
    bankplay_test::Child player(options);
    close(in[0]);
    const pid_t pid = player.pid();
    const bool ready = bankplay_test::waitUntil(
        [&] {
            std::ifstream out(outFile);
            const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
            return text.find("KEY ->") != std::string::npos;
        },
        std::chrono::seconds(120));
    if (!ready) {
        close(in[1]);
        player.signal(SIGTERM);
        player.wait();
        state.SkipWithError("the player did not show its help text");
        return;
    }
    // The keys: A S D F on an instrument, then the next; a 16 ms poll
    // apart, so each press is seen.
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread keys([&] {
        const char chord[] = "asdf\x1b[C";
        while (!stop.load()) {
            for (std::uint32_t i = 0; i < kInstruments && !stop.load(); ++i) {
                if (write(in[1], chord, sizeof chord - 1) != static_cast<ssize_t>(sizeof chord - 1)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            passes.fetch_add(1);
        }
    });
    // Every voice fired once before the window opens.
    while (passes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::thread> load;
    std::atomic<bool> loadStop{false};
    if (busy) {
        for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
            load.emplace_back([&] {
                volatile std::uint64_t x = 0;
                while (!loadStop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    // Beside the player, a thread that does nothing but sleep 1 ms at a
    // time, with the player's scheduling: how often the machine itself wakes
    // such a thread later than a 128-frame period allows, the floor under the
    // player's underruns.
    std::atomic<bool> probeStop{false};
    int lateWakeups = 0;
    double worstLateMs = 0;
    std::thread probe([&] {
        if (realtime) {
            sched_param param{};
            param.sched_priority = 10;
            (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        }
        while (!probeStop.load(std::memory_order_relaxed)) {
            const std::int64_t t0 = bankplay_test::monotonicNs();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double late = static_cast<double>(bankplay_test::monotonicNs() - t0) / 1e6 - 1.0;
            worstLateMs = std::max(worstLateMs, late);
            if (late > 128.0 / 48.0) ++lateWakeups;
        }
    });
    const auto before = threadsOf(pid);
    const double cpu0 = bench::processCpuSeconds(pid);
    const int xruns0 = bankplay_test::readRecording(record).xruns();
    const double wall0 = bankplay_test::monotonicSeconds();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    const double wall = bankplay_test::monotonicSeconds() - wall0;
    const double cpu = bench::processCpuSeconds(pid) - cpu0;
    const auto after = threadsOf(pid);
    probeStop.store(true);
    probe.join();
    loadStop.store(true);
    for (auto& t : load) t.join();
    stop.store(true);
    keys.join();
    const auto recording = bankplay_test::readRecording(record);
    (void)!write(in[1], "\x1b", 1);
    close(in[1]);
    player.signal(SIGTERM);
    player.wait();

    state.counters["core_percent"] = 100.0 * cpu / wall;
    // The thread that used the most is the one that renders.
    double top = -1;
    for (const auto& [tid, t] : after) {
        const auto was = before.find(tid);
        const double used = t.cpu - (was != before.end() ? was->second.cpu : 0.0);
        std::fprintf(stderr, "  thread %d %-16s %6.2f %% of a core, policy %d, rt priority %d\n", tid, t.name.c_str(),
                     100.0 * used / wall, t.policy, t.priority);
        if (used > top) {
            top = used;
            state.counters["audio_thread_percent"] = 100.0 * used / wall;
            state.counters["audio_policy"] = t.policy;  // 0 normal, 1 FIFO, 2 RR
            state.counters["audio_rt_priority"] = t.priority;
        }
    }
    state.counters["underruns"] = recording.xruns() - xruns0;
    // The longest the audio thread left the card waiting between two writes
    // in the window: a stall there (a wait, not work) shows as a gap far
    // longer than a period.
    // An underrun ends a stream, so the writes of every stream are taken
    // together.
    std::vector<std::int64_t> writes;
    const auto from = static_cast<std::int64_t>(wall0 * 1e9);
    for (const auto& stream : recording.streams)
        for (const std::int64_t w : stream.writeNs)
            if (w >= from) writes.push_back(w);
    std::sort(writes.begin(), writes.end());
    double gap = 0;
    for (std::size_t w = 1; w < writes.size(); ++w)
        gap = std::max(gap, static_cast<double>(writes[w] - writes[w - 1]) / 1e6);
    state.counters["longest_write_gap_ms"] = gap;
    state.counters["probe_late_wakeups"] = lateWakeups;
    state.counters["probe_worst_late_ms"] = worstLateMs;
    state.counters["window_s"] = wall;
}

}  // namespace

int main(int argc, char** argv) try {
    const auto rest = bench::takeFlags(argc, argv,
                                       {{"seconds", [](const char* v) { g_seconds = std::max(1.0, std::atof(v)); }},
                                        {"player", [](const char* v) { g_player = v; }}});
    if (g_player.empty()) {
        std::fprintf(stderr, "bench_player: --player=PATH is required\n");
        return 2;
    }
    bankplay_test::TempDir dir;
    g_bank = dir / "distinct.bank";
    if (!writeDistinctBank(g_bank)) {
        std::fprintf(stderr, "bench_player: cannot write the bank\n");
        return 1;
    }
    bench::warmPageCache(g_bank);
    for (bool busy : {false, true})
        for (bool realtime : {true, false}) {
            const std::string name = std::string("BM_Player/") + (busy ? "busy" : "idle") + (realtime ? "" : "_no_rt");
            benchmark::RegisterBenchmark(name.c_str(), BM_Player, busy, realtime)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    return bench::runBenchmarks(rest);
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_player: %s\n", e.what());
    return 1;
}
