// The real player in a pseudo-terminal, with its sound played on the paced
// virtual sound card, which records it: what a person types, sees and hears.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "player/player.h"
#include "tests/support/clock.h"
#include "tests/support/paced_card.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_analysis.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

// One directory per test process, as ctest runs the cases side by side;
// removed when the process ends.
const bankplay_test::TempDir kDir("player_pty");
const std::string kRecording = kDir / "out.rec";

std::string setUpFiles() {
    // Two instruments: a 1 kHz sine at 44100 Hz, 3 s long, and a short one.
    std::ofstream bank(kDir / "sine.bank", std::ios::binary);
    for (const auto& w : {bankplay_test::wav({}, bankplay_test::sine16(1000, 44100, 3 * 44100)),
                          bankplay_test::wav({}, bankplay_test::sine16(500, 44100, 4410))})
        bank.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    return kDir / "sine.bank";
}

// The environment that sends the player's sound to the card, configured
// with these options and recording into kRecording.
std::vector<std::string> cardEnvironment(bankplay_test::CardOptions options = {}) {
    options.recordPath = kRecording;
    const std::string conf = kDir / "asound.conf";
    EXPECT_TRUE(bankplay_test::writeAsoundConf(conf, options));
    return bankplay_test::alsaEnvironment(conf);
}

std::unique_ptr<bankplay_test::PtySession> startPlayer(bool jobControl = false,
                                                       const bankplay_test::CardOptions& card = {}) {
    bankplay_test::PtyOptions options;
    options.args = {BANKPLAY_PATH, setUpFiles()};
    options.env = cardEnvironment(card);
    options.jobControl = jobControl;
    std::remove(kRecording.c_str());
    auto session = std::make_unique<bankplay_test::PtySession>(options);
    // The terminal turns each line feed into CR LF.
    EXPECT_TRUE(session->waitFor("[RIGHT]IncInst\r\n", kPatience)) << session->output();
    return session;
}

// The left channel the card played, on one timeline (silence while the
// output was stopped), and its rate.
struct Heard {
    std::vector<float> left;
    std::uint32_t rate = 0;
};
Heard recordedLeft() {
    const auto rec = bankplay_test::readRecording(kRecording);
    Heard h;
    for (const auto& s : rec.streams)
        if (!s.syncNs.empty()) {
            h.rate = s.rate;
            break;
        }
    if (h.rate != 0) h.left = rec.timeline(0, h.rate);
    return h;
}

TEST(PlayerInTerminal, ShowsHelpAndStatusAndQuitsOnEscWithTheTerminalRestored) {
    auto player = startPlayer();
    EXPECT_NE(player->output().find("KEY -> [A,S,D,F]Oneshot, [Q,W,E,R]stop\r\n[DOWN]PitchDown, [UP]PitchUp, "
                                    "[LEFT]decrInst, [RIGHT]IncInst\r\n"),
              std::string::npos);
    EXPECT_TRUE(player->waitFor("Inst:0, Pitch:64   \r", kPatience));
    player->write("\x1b[C\x1b[A");  // Right, Up
    EXPECT_TRUE(player->waitFor("Inst:1, Pitch:65   \r", kPatience)) << player->unread();
    player->write("\x1bOD\x1b[1;2B");  // Left, shifted Down
    EXPECT_TRUE(player->waitFor("Inst:0, Pitch:64   \r", kPatience)) << player->unread();
    player->write("\x1b");
    const auto status = player->waitExit(kPatience);
    if (!status) FAIL() << "the player did not end";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
    EXPECT_TRUE(bankplay_test::sameModes(player->modes(), player->initialModes()));
    // After Esc nothing more is printed: the last status line stays.
    const std::string& out = player->output();
    EXPECT_EQ(out.substr(out.size() - std::strlen("Inst:0, Pitch:64   \r")), "Inst:0, Pitch:64   \r");
}

TEST(PlayerInTerminal, InterruptReleasesEverythingAndEndsAsInterrupted) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto player = startPlayer();
        ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
        kill(player->pid(), signal);
        const auto status = player->waitExit(kPatience);
        if (!status) FAIL() << "the player did not end after signal " << signal;
        EXPECT_TRUE(status->signaled() && status->signal() == signal) << status->describe();
        EXPECT_TRUE(bankplay_test::sameModes(player->modes(), player->initialModes())) << signal;
    }
}

TEST(PlayerInTerminal, SignalDuringTheLoadEndsItCleanly) {
    // A bank big enough to take a moment to load.
    setUpFiles();
    {
        std::ofstream big(kDir / "big.bank", std::ios::binary);
        const auto w = bankplay_test::wav({}, bankplay_test::sine16(100, 44100, 5 * 44100));
        for (int i = 0; i < 60; ++i)
            big.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    }
    for (int signal : {SIGINT, SIGTERM}) {
        for (auto delay : {0ms, 20ms, 60ms}) {
            bankplay_test::PtyOptions options;
            options.args = {BANKPLAY_PATH, kDir / "big.bank"};
            options.env = cardEnvironment();
            bankplay_test::PtySession player(options);
            std::this_thread::sleep_for(delay);
            kill(player.pid(), signal);
            const auto status = player.waitExit(kPatience);
            if (!status) FAIL() << "the player did not end";
            EXPECT_TRUE(status->signaled() && status->signal() == signal) << status->describe();
            EXPECT_TRUE(bankplay_test::sameModes(player.modes(), player.initialModes()));
        }
    }
}

TEST(PlayerInTerminal, ClosingTheTerminalEndsThePlayer) {
    auto player = startPlayer();
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->closeMaster();
    const auto status = player->waitExit(kPatience);
    if (!status) FAIL() << "the player did not end";
    EXPECT_TRUE(status->signaled() && status->signal() == SIGHUP) << status->describe();
}

TEST(PlayerInTerminal, LostOutputIsSaidOnceAndThePlayerStaysResponsive) {
    // The card fails a tenth of a second into the first note, and stays
    // away: the player must say so once and keep working without sound.
    bankplay_test::CardOptions card;
    card.failAfterFrames = 4800;
    card.absentFile = kDir / "card_absent";
    std::remove(card.absentFile.c_str());
    auto player = startPlayer(false, card);
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->write("a");
    ASSERT_TRUE(player->waitUntil([] { return bankplay_test::readRecording(kRecording).lost == 1; }, kPatience))
        << bankplay_test::readRecording(kRecording).describe() << player->output();
    // The player may notice at once or at the next key that needs the output.
    player->write("s");
    ASSERT_TRUE(player->waitFor("the sound output was lost", kPatience)) << player->output();
    player->write("\x1b[C");
    EXPECT_TRUE(player->waitFor("Inst:1, Pitch:64   \r", kPatience));
    // The card comes back: the output reopens by itself, and the next note
    // sounds on it without a restart.
    std::remove(card.absentFile.c_str());
    ASSERT_TRUE(player->waitFor("the sound output is back", kPatience)) << player->output();
    player->write("\x1b[D");
    ASSERT_TRUE(player->waitFor("Inst:0, Pitch:64   \r", kPatience));
    player->write("a");
    EXPECT_TRUE(player->waitUntil(
        [] {
            const auto rec = bankplay_test::readRecording(kRecording);
            if (rec.streams.size() < 2) return false;
            for (float v : rec.streams.back().samples)
                if (std::fabs(v) > 1e-3f) return true;
            return false;
        },
        kPatience))
        << bankplay_test::readRecording(kRecording).describe();
    player->write("\x1b");
    const auto status = player->waitExit(kPatience);
    if (!status) FAIL() << "the player did not end";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
    // Said once while the card was away (the card fails each stream after
    // the same number of frames, so the note after the reopen loses it again).
    const std::string& out = player->output();
    const std::string away = out.substr(0, out.find("the sound output is back"));
    EXPECT_EQ(away.find("the sound output was lost"), away.rfind("the sound output was lost"));
    // Said on a line of its own, not in the middle of the status line.
    EXPECT_NE(out.find("\r\nbankplay: the sound output was lost"), std::string::npos) << out;
    EXPECT_TRUE(bankplay_test::sameModes(player->modes(), player->initialModes()));
}

// Notes in the recording: runs of sound with at least a tenth of a second of
// silence before each.
int countNotes() {
    const auto [left, rate] = recordedLeft();
    int notes = 0;
    long quiet = rate;
    for (float v : left) {
        if (std::fabs(v) > 1e-3f) {
            if (quiet > rate / 10) ++notes;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return notes;
}

// Nanoseconds since the player last wrote to the card; 0 before any write.
std::int64_t sinceLastWrite() {
    const auto rec = bankplay_test::readRecording(kRecording);
    std::int64_t last = 0;
    for (const auto& stream : rec.streams)
        if (!stream.writeNs.empty()) last = std::max(last, stream.writeNs.back());
    if (last == 0) return 0;
    return bankplay_test::monotonicNs() - last;
}

TEST(PlayerInTerminal, OutputPausesWhileNothingSoundsAndWakesForTheNextNote) {
    // The card records when the player writes to it: a paused or closed
    // output writes nothing, one left running writes silence at the pace.
    // Instrument 1 is short, so the output is soon idle after its note.
    auto player = startPlayer();
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->write("\x1b[C");
    ASSERT_TRUE(player->waitFor("Inst:1, Pitch:64", kPatience));
    player->write("a");
    ASSERT_TRUE(player->waitUntil([] { return countNotes() == 1; }, kPatience))
        << bankplay_test::readRecording(kRecording).describe();
    // Half a second without a write: the output has stopped.
    EXPECT_TRUE(player->waitUntil([] { return sinceLastWrite() >= 500'000'000; }, 3 * kPatience))
        << "the output never stopped after the note\n"
        << bankplay_test::readRecording(kRecording).describe();
    // And it wakes for the next note, which is recorded whole.
    player->write("a");
    EXPECT_TRUE(player->waitUntil([] { return countNotes() == 2; }, kPatience))
        << bankplay_test::readRecording(kRecording).describe();
    player->write("\x1b");
    const auto status = player->waitExit(kPatience);
    if (!status) FAIL() << "the player did not end";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << player->output();
    EXPECT_EQ(player->output().find("lost"), std::string::npos) << player->output();
}

// The sound from the first frame louder than the threshold, once at least
// `frames` of it are recorded after that frame; empty until then.
std::vector<float> soundFrom(const Heard& h, std::size_t frames) {
    for (std::size_t i = 0; i < h.left.size(); ++i)
        if (std::fabs(h.left[i]) > 1e-3f)
            return h.left.size() - i >= frames ? std::vector<float>(h.left.begin() + static_cast<long>(i), h.left.end())
                                               : std::vector<float>{};
    return {};
}

// The rate a voice plays at for a pitch, as the player computes it.
double voiceRate(int pitch) { return std::floor(400.0 * std::pow(2.0, pitch / 12.0)); }

TEST(PlayerInTerminal, KeyQStopsTheSoundingVoice) {
    auto player = startPlayer();
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->write("a");
    ASSERT_TRUE(player->waitUntil([] { return !soundFrom(recordedLeft(), 4800).empty(); }, kPatience))
        << bankplay_test::readRecording(kRecording).describe() << player->output();
    player->write("q");
    // Silence follows, long before the sample's end: 3 s at 44100 Hz last
    // more than 8 s at pitch 64.
    long first = -1, last = -1;
    std::uint32_t rate = 0;
    ASSERT_TRUE(player->waitUntil(
        [&] {
            const auto h = recordedLeft();
            rate = h.rate;
            last = bankplay_test::lastSounding(h.left, 1e-3f);
            first = static_cast<long>(
                std::find_if(h.left.begin(), h.left.end(), [](float v) { return std::fabs(v) > 1e-3f; }) -
                h.left.begin());
            return last >= 0 && static_cast<long>(h.left.size()) - last > static_cast<long>(h.rate / 5);
        },
        kPatience));
    player->write("\x1b");
    ASSERT_TRUE(player->waitExit(kPatience));
    EXPECT_LT(last - first, 4L * rate) << "the voice sounded on after Q";
}

TEST(PlayerInTerminal, ChordKeysSoundFourVoicesAtTheirIntervals) {
    auto player = startPlayer();
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->write("asdf");
    std::uint32_t rate = 0;
    std::vector<float> sound;
    ASSERT_TRUE(player->waitUntil(
        [&] {
            const auto h = recordedLeft();
            rate = h.rate;
            sound = soundFrom(h, h.rate / 2);
            return !sound.empty();
        },
        kPatience))
        << bankplay_test::readRecording(kRecording).describe() << player->output();
    player->write("\x1b");
    ASSERT_TRUE(player->waitExit(kPatience));
    // A quarter of a second after the voices have all begun.
    const std::vector<float> part(sound.begin() + rate / 10, sound.begin() + rate / 10 + rate / 4);
    double quietest = 1;
    for (int step : {0, 4, 7, 11}) {
        const double hz = 1000.0 * voiceRate(64 + step) / 44100;
        quietest = std::min(quietest, bankplay_test::amplitudeAt(part, hz, rate));
    }
    double between = 0;  // between the chord's tones, and around them
    for (double hz : {300.0, 410.0, 505.0, 610.0, 760.0})
        between = std::max(between, bankplay_test::amplitudeAt(part, hz, rate));
    EXPECT_GT(quietest, 0.2) << "each voice near its full level";
    EXPECT_GT(quietest, 30 * between) << "four tones, and nothing between them";
}

TEST(PlayerInTerminal, KeyASoundsTheSampleAtThePredictedPitch) {
    auto player = startPlayer();
    ASSERT_TRUE(player->waitFor("Pitch:64", kPatience));
    player->write("a");
    // Let it sound for a while (the card plays in real time), then quit.
    std::this_thread::sleep_for(1000ms);
    player->write("\x1b");
    ASSERT_TRUE(player->waitExit(kPatience));
    const auto [left, rate] = recordedLeft();
    const long first = [&left = left] {
        for (std::size_t i = 0; i < left.size(); ++i)
            if (std::fabs(left[i]) > 1e-3f) return static_cast<long>(i);
        return -1L;
    }();
    ASSERT_GE(first, 0) << "no sound in " << left.size() << " frames";
    // A 1 kHz sine recorded at 44100 Hz played at 16126 Hz.
    // A quarter of a second of the tone, or what sounded before Esc cut it.
    const long last = bankplay_test::lastSounding(left, 1e-3f);
    const long begin = first + 1000;
    const long end = std::min<long>(begin + rate / 4, last - 100);
    ASSERT_GT(end - begin, 2400) << "too little sound: " << first << " to " << last;
    std::vector<float> tone(left.begin() + begin, left.begin() + end);
    const double expected = 1000.0 * 16126 / 44100;
    EXPECT_NEAR(bankplay_test::cents(bankplay_test::frequency(tone, rate), expected), 0.0, 2.0);
    EXPECT_NEAR(bankplay_test::peak(tone), 0.5, 0.02);  // mono at full level
}

}  // namespace
