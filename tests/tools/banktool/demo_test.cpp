// banktool demo: stable bytes, loadable, click-free and in tune.
#include <gtest/gtest.h>

#include <cmath>

#include "bank/byte_order.h"
#include "tests/tools/banktool/support.h"
#include "tools/banktool/demo.h"

namespace {

using namespace bankplay_test;
using bankplay::banktool::demoInstruments;

// Each of the seven demo instruments must be mono 16-bit at 44100 Hz and last 0.5 to 1.5 s. Its
// first and last 16-bit values must be zero. The bank these samples make must come to between 200
// 000 and 1 000 000 bytes.
TEST(Demo, InstrumentsAreShortMonoSamplesThatStartAndEndSilent) {
    const auto instruments = demoInstruments();
    ASSERT_EQ(instruments.size(), 7u);
    std::size_t total = 0;
    for (const auto& i : instruments) {
        SCOPED_TRACE(i.name);
        const auto& s = i.sample;
        EXPECT_EQ(s.encoding, bankplay::banktool::Encoding::pcm16);
        EXPECT_EQ(s.channels, 1);
        EXPECT_EQ(s.sampleRate, 44100u);
        // frames() over the rate gives seconds, so 22050 frames is 0.5 s, the shortest allowed.
        const double seconds = static_cast<double>(s.frames()) / 44100;
        EXPECT_GE(seconds, 0.5);
        EXPECT_LE(seconds, 1.5);
        // A first or last value away from zero is a click at the start or end.
        EXPECT_EQ(s.data[0], std::byte{0});
        EXPECT_EQ(s.data[1], std::byte{0});
        EXPECT_EQ(s.data[s.data.size() - 2], std::byte{0});
        EXPECT_EQ(s.data[s.data.size() - 1], std::byte{0});
        // Each sample takes a 44-byte canonical header plus its data in a bank, so this sums the
        // bank's length.
        total += 44 + s.data.size();
    }
    EXPECT_GT(total, 200'000u);
    EXPECT_LT(total, 1'000'000u);
}

TEST(Demo, SineSoundsA4AtThePlayersDefaultPitch) {
    const auto instruments = demoInstruments();
    const auto& sine = instruments.front().sample;
    // Upward zero crossings over the whole sample count its periods.
    std::vector<int> v;
    for (std::size_t i = 0; i + 1 < sine.data.size(); i += 2)
        v.push_back(static_cast<std::int16_t>(bankplay::readLe16(&sine.data[i])));
    std::size_t first = 0, last = 0, periods = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i - 1] < 0 && v[i] >= 0) {
            // first keeps the first crossing and last moves to each later one, so last - first
            // spans periods - 1 whole periods.
            if (periods++ == 0) first = i;
            last = i;
        }
    ASSERT_GT(periods, 100u);
    // For example, 441 crossings with 44000 samples between the first and last give 440 * 44100 /
    // 44000 = 441 Hz.
    const double sourceHz = static_cast<double>(periods - 1) * 44100 / static_cast<double>(last - first);
    // The factor 400 * 2^(64/12) / 44100 is about 0.366, so a heard 440 Hz needs about 1203 Hz in
    // the sample.
    const double heardHz = sourceHz * 400 * std::exp2(64.0 / 12) / 44100;
    // 1200 * log2 of the ratio is the error in cents, and it must stay within 5.
    EXPECT_NEAR(1200 * std::log2(heardHz / 440), 0.0, 5.0) << heardHz << " Hz";
}

// Runs the demo command twice and requires identical bytes. The player's scanner must find seven
// samples, each loading without warnings. The command's output must state the count and the byte
// size.
TEST(Demo, CommandWritesTheSameLoadableBankEveryTime) {
    TempDir dir;
    const auto a = banktool({"demo", dir / "a.bank"});
    const auto b = banktool({"demo", dir / "b.bank"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const Bytes bytes = readFile(dir / "a.bank");
    EXPECT_EQ(bytes, readFile(dir / "b.bank"));
    EXPECT_EQ(scanOffsets(bytes).size(), 7u);

    const auto report = inspectBytes(bytes);
    EXPECT_TRUE(report.allLoad());
    for (const auto& s : report.samples) EXPECT_TRUE(s.warnings.empty()) << s.instrument;
    EXPECT_NE(a.out.find("7 instruments, " + std::to_string(bytes.size()) + " bytes"), std::string::npos) << a.out;
}

}  // namespace
