// Key-to-sound latency of the real player: from a key written to its
// terminal to the moment the first non-silent frame of the note plays on the
// paced virtual sound card, read from the card's timestamped recording.
//
// Targets:
//   card      the player on the card through ALSA.
//   pulse     the player through a private PipeWire session over the
//             PulseAudio protocol (pipewire-pulse), whose sink is the card.
//   pipewire  the same session through SDL's native PipeWire driver.
// The card behaves like a sound card: an underrun stops its stream, and the
// run reports how many there were.
//
// A trial: a random pause, then "a" written to the terminal; the note is a
// short sine, so it has ended before the next trial. "to_device" is when the
// card received the note's first frame, "to_speaker" when that frame played.
// Trials come closer together than the player's idle pause; "after_idle"
// trials wait long enough for an idle output to be paused or closed first.
//
// Flags of its own, before Google Benchmark's: --player=PATH (required),
// --trials=N, --idle-trials=N.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support.h"
#include "tests/support/clock.h"
#include "tests/support/paced_card.h"
#include "tests/support/pipewire_session.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;

std::string g_player;
int g_trials = 60;
int g_idleTrials = 8;

// 30 ms of a 1 kHz sine at 44100 Hz, half scale: non-silent from its
// second frame, and over well before the next trial.
void writeBank(const std::string& path) {
    constexpr std::uint32_t kRate = 44100;
    const auto bytes = bankplay_test::wav({}, bankplay_test::sine16(1000, kRate, kRate * 3 / 100, 16383.0 / 32767));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Trials {
    std::vector<double> toDevice;
    std::vector<double> toSpeaker;
    int missed = 0;
};

// Runs trials with pauses drawn from [minGap, maxGap] seconds before each key.
void runTrials(bankplay_test::PtySession& player, bankplay_test::SoundWatcher& watcher, int count, double minGap,
               double maxGap, std::mt19937& random, Trials& out) {
    std::uniform_real_distribution<double> gap(minGap, maxGap);
    for (int t = 0; t < count; ++t) {
        player.waitUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(gap(random) * 1000)));
        watcher.poll();  // past what the earlier notes left
        const std::int64_t key = bankplay_test::monotonicNs();
        player.write("a");
        watcher.arm(key, 1e-3f);
        if (!player.waitUntil([&] { return watcher.poll(); }, 3s)) {
            ++out.missed;
            continue;
        }
        out.toDevice.push_back(static_cast<double>(watcher.writeNs() - key) * 1e-6);
        out.toSpeaker.push_back(static_cast<double>(watcher.playNs() - key) * 1e-6);
    }
}

void report(benchmark::State& state, const char* prefix, const Trials& t) {
    const std::string p = prefix;
    state.counters[p + "to_speaker_median_ms"] = bench::median(t.toSpeaker);
    state.counters[p + "to_speaker_p99_ms"] = bench::percentile(t.toSpeaker, 99);
    state.counters[p + "to_device_median_ms"] = bench::median(t.toDevice);
    state.counters[p + "trials"] = static_cast<double>(t.toSpeaker.size());
    state.counters[p + "missed"] = t.missed;
}

void BM_KeyToSound(benchmark::State& state, const std::string& target) {
    if (g_player.empty()) {
        state.SkipWithError("no --player=PATH");
        return;
    }
    bankplay_test::TempDir dir;
    const std::string bank = dir / "tone.bank";
    writeBank(bank);
    bankplay_test::CardOptions card;
    card.recordPath = dir / "card.rec";
    card.xruns = true;
    const std::string conf = dir / "asound.conf";
    bankplay_test::writeAsoundConf(conf, card);

    std::unique_ptr<bankplay_test::PipeWireSession> session;
    bankplay_test::PtyOptions options;
    options.args = {g_player, bank};
    if (target == "card") {
        options.env = bankplay_test::alsaEnvironment(conf);
    } else {
        bankplay_test::SessionOptions so;
        so.sinkName = "bench_card_sink";
        so.alsaConfig = conf;
        session = std::make_unique<bankplay_test::PipeWireSession>(so);
        if (!session->ok()) {
            state.SkipWithError(("PipeWire session: " + session->error()).c_str());
            return;
        }
        options.env = session->environment();
        if (target == "pulse")
            for (auto& entry : options.env)
                if (entry.rfind("SDL_AUDIODRIVER=", 0) == 0) entry = "SDL_AUDIODRIVER=pulseaudio";
    }
    Trials running, afterIdle;
    int xruns = 0;
    for (auto _ : state) {
        bankplay_test::PtySession player(options);
        if (!player.waitFor("Pitch:64", 20s)) {
            state.SkipWithError("the player did not start");
            return;
        }
        bankplay_test::SoundWatcher watcher(card.recordPath);
        std::mt19937 random(12345);
        runTrials(player, watcher, g_trials, 0.12, 0.4, random, running);
        runTrials(player, watcher, g_idleTrials, 1.6, 1.9, random, afterIdle);
        xruns = watcher.xruns();
        player.write("\x1b");
        player.waitExit(5s);
    }
    report(state, "", running);
    report(state, "after_idle_", afterIdle);
    state.counters["card_underruns"] = xruns;
}

}  // namespace

int main(int argc, char** argv) {
    const auto rest = bench::takeFlags(argc, argv,
                                       {{"player", [](const char* v) { g_player = v; }},
                                        {"trials", [](const char* v) { g_trials = std::max(1, std::atoi(v)); }},
                                        {"idle-trials",
                                         [](const char* v) { g_idleTrials = std::max(0, std::atoi(v)); }}});
    static const std::string targets[] = {"card", "pulse", "pipewire"};
    for (const std::string& t : targets)
        benchmark::RegisterBenchmark(("BM_KeyToSound/" + t).c_str(), BM_KeyToSound, t)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return bench::runBenchmarks(rest);
}
