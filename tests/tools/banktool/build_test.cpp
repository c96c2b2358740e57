// banktool build over files in the formats people have, and over inputs it
// must refuse without touching the output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "tests/tools/banktool/support.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace bankplay_test;

// 16-bit data from values at full 32-bit scale, as rampInts makes them.
Bytes pcm16Data(const std::vector<int>& fullScale) {
    // Each value carries its 16-bit sample in its top half, so shifting right by 16 recovers it,
    // sign included: 0x12340000 becomes 0x1234, stored little-endian at byte 2*i.
    Bytes data(fullScale.size() * 2);
    for (std::size_t i = 0; i < fullScale.size(); ++i)
        putU16(data, 2 * i, static_cast<std::uint16_t>(fullScale[i] >> 16));
    return data;
}

// A WAV as editors write it: an odd-sized LIST chunk, with its pad byte,
// between the format and the data, so the data is not at offset 44.
Bytes wavWithListChunk(const std::vector<int>& values16) {
    // The length is given because the literal holds NUL bytes. Without it the string would end at
    // the first of them, just after the 0x05.
    const std::string info("INFOISFT\x05\x00\x00\x00test", 16);
    // "test" and its terminator make the chunk's length odd: a pad byte follows.
    Bytes list = join({text("LIST"), Bytes(4), text(info), Bytes{0, 0}});
    // The chunk's length is 17, the 16 bytes of info plus the terminator held in the first
    // trailing zero. The second zero is the pad byte and is not counted.
    putU32(list, 4, static_cast<std::uint32_t>(info.size() + 1));
    // The default Format is PCM (tag 1), mono, 44100 Hz and 16-bit.
    Bytes b = wav({}, pcm16Data(values16));
    // In the 44-byte header, offset 36 is where the data chunk begins: 12 bytes of RIFF header and
    // 24 of fmt chunk. The 26-byte LIST chunk goes in before it, so the sound now starts at offset
    // 70.
    b.insert(b.begin() + 36, list.begin(), list.end());
    // The RIFF size counts every byte after its first 8. It grew by 26 and must be written again.
    putU32(b, bankplay::kRiffSizeOffset, static_cast<std::uint32_t>(b.size() - 8));
    return b;
}

// What the bank's instrument built from one input should be: format tag (1 for PCM, 3 for float),
// channels, rate, bits and stored values.
struct Expected {
    std::string name;
    std::uint16_t tag, channels;
    std::uint32_t rate;
    std::uint16_t bits;
    std::vector<double> values;  // what each stored value should be, at full scale 1.0
    int toleranceLsb;            // 0 where the source's values must come through exactly
};

// Dividing by 2^31 maps the 32-bit full scale onto -1..1: 0x40000000 gives 0.5.
std::vector<double> scaled(const std::vector<int>& fullScale) {
    std::vector<double> v;
    for (int x : fullScale) v.push_back(x / 2147483648.0);
    return v;
}

// Six channels of constant levels, mixed down with the weights of each side
// (1 for a channel of that side, 0.7071 for centre, rear and side channels,
// 0 for the LFE) normalised to add up to one.
std::vector<double> mixOfConstants(const std::vector<double>& levels,
                                   const std::vector<std::pair<double, double>>& pans, std::size_t frames) {
    // For the mapped file, the left weights are 1,0,h,h,h,0, so lw = 1+3h ≈ 3.1213 and l ≈ 0.03 +
    // 0.7071*0.36 ≈ 0.2846, giving 0.0912. Every pan list used gives both sides at least one
    // non-zero weight, so neither divisor is zero.
    double l = 0, r = 0, lw = 0, rw = 0;
    for (std::size_t c = 0; c < levels.size(); ++c) {
        l += pans[c].first * levels[c], lw += pans[c].first;
        r += pans[c].second * levels[c], rw += pans[c].second;
    }
    std::vector<double> v;
    // The levels are the same in every frame, so each interleaved stereo frame is the same (left,
    // right) pair.
    for (std::size_t f = 0; f < frames; ++f) v.push_back(l / lw), v.push_back(r / rw);
    return v;
}

// The bank is built once for the whole suite from eight inputs. Every test here reads the same run
// result and bank bytes, and inputs[i] describes instrument i.
class BuildMixedBank : public ::testing::Test {
protected:
    // The frames in each input. The expected data lengths are derived from this, whatever the
    // channel count.
    static constexpr std::size_t kFrames = 3000;
    // Made in SetUpTestSuite and deleted in TearDownTestSuite, so the files outlive each single
    // test.
    static inline TempDir* dir = nullptr;
    static inline std::vector<Expected> inputs;
    static inline bankplay_test::Result run;
    static inline Bytes bank;

    static void SetUpTestSuite() {
        dir = new TempDir;
        inputs.clear();
        // The output comes first. add then appends each input in order, so the argument order and
        // inputs stay parallel.
        std::vector<std::string> args = {"build", *dir / "mixed.bank"};
        auto add = [&](Expected e) {
            args.push_back(*dir / e.name);
            inputs.push_back(std::move(e));
        };

        const auto v16 = rampInts(kFrames, 16, 1);
        writeFile(*dir / "list-chunk.wav", wavWithListChunk(v16));
        add({"list-chunk.wav", 1, 1, 44100, 16, scaled(v16), 0});

        // Twice the values because the file is stereo and its frames are interleaved.
        const auto v24 = rampInts(2 * kFrames, 24, 2);
        writeInts(*dir / "extensible-24.wav", {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2, 48000, {}}, v24);
        // A 24-bit source is expected to be stored as 32-bit float (tag 3) with no tolerance. A
        // float holds every 24-bit integer exactly.
        add({"extensible-24.wav", 3, 2, 48000, 32, scaled(v24), 0});

        std::vector<float> f32;
        // These are brought down to -1..1 floats the same way scaled does it.
        for (int x : rampInts(2 * kFrames, 24, 3)) f32.push_back(static_cast<float>(x / 2147483648.0));
        f32[10] = 1.5f;  // float sources may go past full scale; nothing clips them
        writeFloats(*dir / "stereo-float.wav", {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 32000, {}}, f32);
        add({"stereo-float.wav", 3, 2, 32000, 32, std::vector<double>(f32.begin(), f32.end()), 0});

        const auto vFlac = rampInts(kFrames, 16, 4);
        writeInts(*dir / "mono.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 22050, {}}, vFlac);
        add({"mono.flac", 1, 1, 22050, 16, scaled(vFlac), 0});

        const auto v8 = rampInts(kFrames, 8, 5);
        writeInts(*dir / "unsigned-8.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 11025, {}}, v8);
        // An 8-bit source is expected widened to 16-bit PCM. Every 8-bit step is a whole number of
        // 16-bit steps, so the values survive exactly.
        add({"unsigned-8.wav", 1, 1, 11025, 16, scaled(v8), 0});

        const auto vAiff = rampInts(kFrames, 16, 6);
        writeInts(*dir / "big-endian.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, {}}, vAiff);
        // The AIFF samples are big-endian. The bank is expected to hold the same values as
        // little-endian 16-bit PCM.
        add({"big-endian.aiff", 1, 1, 8000, 16, scaled(vAiff), 0});

        // One constant level per channel, in the file's channel order.
        const std::vector<double> levels = {0.03, 0.06, 0.09, 0.12, 0.15, 0.18};
        auto constants = [&](int bits) {
            std::vector<int> v;
            for (std::size_t f = 0; f < kFrames; ++f)
                for (double level : levels)
                    v.push_back(static_cast<int>(std::lround(level * (1 << (bits - 1)))) * (1 << (32 - bits)));
            return v;
        };
        // h ≈ 1/√2, the weight of a channel that feeds a side only in part.
        constexpr double h = 0.70710678;
        // A channel map that differs from the usual 5.1 order: the fourth
        // channel is the rear centre, to be heard on both sides, not an LFE.
        writeInts(*dir / "six-mapped.wav",
                  {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
                   6,
                   44100,
                   {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
                    SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT}},
                  constants(16));
        // Here the fourth channel is the rear centre, given h on both sides. The expected result
        // is 16-bit PCM stereo.
        add({"six-mapped.wav", 1, 2, 44100, 16,
             mixOfConstants(levels, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}}, kFrames), 1});
        // No map: the usual order, front left, right, centre, LFE, rear left, right.
        writeInts(*dir / "six.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 6, 96000, {}}, constants(24));
        // With the usual order the fourth channel is the LFE, weighted 0 on both sides. The 24-bit
        // source is expected as float stereo.
        add({"six.flac", 3, 2, 96000, 32,
             mixOfConstants(levels, {{1, 0}, {0, 1}, {h, h}, {0, 0}, {h, 0}, {0, h}}, kFrames), 1});

        // Only this run is shared by every test in the suite. The bank is read back once, right
        // after it.
        run = banktool(args);
        bank = readFile(*dir / "mixed.bank");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
};

// Checks each instrument's header against its input, then that the whole bank lists cleanly.
TEST_F(BuildMixedBank, EveryInputBecomesOneLoadableCanonicalInstrumentInOrder) {
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(scanOffsets(bank).size(), inputs.size());

    const auto report = inspectBytes(bank);
    ASSERT_EQ(report.samples.size(), inputs.size());
    EXPECT_TRUE(report.allLoad());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& s = report.samples[i];
        const auto& e = inputs[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(s.formatTag, e.tag);
        EXPECT_EQ(s.channels, e.channels);
        EXPECT_EQ(s.sampleRate, e.rate);
        EXPECT_EQ(s.bitsPerSample, e.bits);
        // For the stereo float inputs this is 3000*2*32/8 = 24000 bytes; for 16-bit mono, 6000.
        EXPECT_EQ(s.dataLength, kFrames * e.channels * e.bits / 8);
        EXPECT_EQ(s.refusal, "");
        // The message after << is evaluated only when the expectation fails, which is when
        // warnings is non-empty.
        EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
    }

    const auto listed = banktool({"list", *dir / "mixed.bank"});
    EXPECT_EQ(listed.exitCode, 0);
    // 8 matches the eight calls to add.
    EXPECT_NE(listed.out.find("8 instruments, all load"), std::string::npos) << listed.out;
    // Only the downmixes are worth a note.
    EXPECT_EQ(lineCount(run.err), 2u) << run.err;
    EXPECT_NE(run.err.find("six.flac: 6 channels mixed down to stereo"), std::string::npos) << run.err;
}

TEST_F(BuildMixedBank, SamplesHoldTheSourceValues) {
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto offsets = scanOffsets(bank);
    ASSERT_EQ(offsets.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& e = inputs[i];
        SCOPED_TRACE(e.name);
        // Every instrument in the bank is expected with the plain 44-byte header: its data length
        // at offset 40 and its data right after. This holds even for the input whose data sat at
        // offset 70.
        const std::size_t data = offsets[i] + 44;
        const std::size_t bytes = u32At(bank, offsets[i] + 40);
        std::vector<double> got;
        double lsb;
        // PCM instruments are 16-bit here. Every other instrument is float.
        if (e.tag == 1) {
            for (int v : pcm16At(bank, data, bytes)) got.push_back(v / 32768.0);
            lsb = 1.0 / 32768;
        } else {
            for (float v : floatAt(bank, data, bytes)) got.push_back(v);
            // Float instruments come from 24-bit or float sources, so one step is 2^-23.
            lsb = 1.0 / 8388608;  // a 24-bit step
        }
        ASSERT_EQ(got.size(), e.values.size());
        std::size_t off = 0;
        for (std::size_t k = 0; k < got.size(); ++k)
            off += std::fabs(got[k] - e.values[k]) > e.toleranceLsb * lsb + 1e-12;
        EXPECT_EQ(off, 0u) << "first: got " << got[0] << ", want " << e.values[0];
    }
}

// 16-bit values whose bytes spell "RIFF" as stored (0x4952, 0x4646), and one
// straddling two values at an odd offset ('R' high byte, "IF", 'F' low byte).
std::vector<int> withRiffInTail(std::size_t frames) {
    // set writes a 16-bit value into the top half, so pcm16Data turns it back into exactly that
    // sample.
    auto v = rampInts(frames, 16, 9);
    auto set = [&](std::size_t fromEnd, int value) { v[frames - fromEnd] = value * 65536; };
    set(2, 0x4952), set(1, 0x4646);                   // bytes L-4..L-1
    set(10, 0x5200), set(9, 0x4649), set(8, 0x0146);  // bytes L-19..L-16
    return v;
}

// A sample whose data holds the bytes "RIFF" would make a bank scanner see a sample start inside
// it. build is expected to alter the sound by one step and say so.
TEST(BuildGuard, RiffInALastSampleTailIsNudgedByOneStepAndNamed) {
    TempDir dir;
    constexpr std::size_t kFrames = 500;
    const auto source = withRiffInTail(kFrames);
    writeInts(dir / "riff-tail.wav", {}, source);
    writeInts(dir / "plain.wav", {}, rampInts(kFrames, 16, 3));
    // Stored as they are, these values do fool the scanner.
    const Bytes data = pcm16Data(source);
    // This guards the premise. Stored unchanged, the data makes scanOffsets find something other
    // than the two real starts at 0 and 44+data.size().
    ASSERT_NE(scanOffsets(join({wav({}, data), wav({}, pattern(100))})),
              (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(44 + data.size())}));

    // Both orders, so the altered sample is checked as the bank's last and as the one followed by
    // another.
    for (const auto& order : {std::vector<std::string>{"riff-tail.wav", "plain.wav"}, {"plain.wav", "riff-tail.wav"}}) {
        SCOPED_TRACE(order[0]);
        const auto r = banktool({"build", dir / "out.bank", dir / order[0], dir / order[1]});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only the altered input is reported, and once.
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        // One value changed for each of the two places where the bytes appeared.
        EXPECT_NE(r.err.find("banktool: " + dir / "riff-tail.wav" + ": changed 2 values"), std::string::npos) << r.err;

        const Bytes bank = readFile(dir / "out.bank");
        const auto offsets = scanOffsets(bank);
        ASSERT_EQ(offsets.size(), 2u);
        // Picks the offset of the riff-tail instrument, which depends on the order.
        const std::size_t at = order[0] == "riff-tail.wav" ? offsets[0] : offsets[1];
        const auto got = pcm16At(bank, at + 44, kFrames * 2);
        int changed = 0;
        for (std::size_t k = 0; k < kFrames; ++k) {
            // Back from 32-bit scale to the 16-bit value that was written.
            const int want = source[k] / 65536;
            EXPECT_LE(std::abs(got[k] - want), 1) << k;
            changed += got[k] != want;
        }
        // Exactly two of the samples differ, each by one step, per the check above.
        EXPECT_EQ(changed, 2);
    }
}

// Each bad input sits between two good ones. Every failure must name only it, and must leave an
// existing output byte-for-byte alone with no new files.
TEST(BuildFailure, AnyBadInputIsNamedAndLeavesTheOutputAsItWas) {
    TempDir dir;
    writeInts(dir / "good.wav", {}, rampInts(100, 16));
    writeFile(dir / "notes.txt", bankplay_test::text("these are not sounds, just words about them\n"));
    writeInts(dir / "empty.wav", {}, {});
    // 50 Hz is below the 100-200000 Hz range the error message names.
    writeInts(dir / "slow.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 50, {}}, rampInts(100, 16));
    fs::create_directory(dir / "no-audio");
    writeFile(dir / "no-audio/readme.txt", bankplay_test::text("x"));
    {
        // Declares 0x10000000 bytes of 16-bit data: a sparse file, no disk used.
        Bytes header = bankplay_test::wav({}, {}, 0x10000000);
        // The file is extended to its full declared length, so it is refused for size and not as
        // truncated. 0x10000000 is one byte over 0x0FFFFFFF.
        writeFile(dir / "huge.wav", header);
        ASSERT_EQ(::truncate((dir / "huge.wav").c_str(), 44 + 0x10000000), 0);
    }
    // Cut short: a header that declares 600 s over 5.7 s of 16-bit mono,
    // and files in the other containers whose last two thirds are gone.
    writeFile(dir / "600s.wav", bankplay_test::wav({}, pattern(2 * 251370), 600 * 88200));
    for (const auto& [name, format] : {std::pair{"cut.aiff", SF_FORMAT_AIFF}, std::pair{"cut.au", SF_FORMAT_AU},
                                       std::pair{"cut.rf64", SF_FORMAT_RF64}, std::pair{"cut.wav", SF_FORMAT_WAVEX}}) {
        // 3000 frames at 44100 Hz is 0.068 s, the length each header still declares after the file
        // is cut to a third.
        writeInts(dir / name, {format | SF_FORMAT_PCM_16, 1, 44100, {}}, rampInts(3000, 16));
        ASSERT_EQ(::truncate((dir / name).c_str(), static_cast<off_t>(fs::file_size(dir / name) / 3)), 0);
    }
    // An existing two-sample bank, to be compared byte-for-byte after every failed run.
    const Bytes before = join({wav({}, pattern(100)), wav({}, pattern(200))});
    writeFile(dir / "out.bank", before);
    // Only the count is compared later. A leftover temporary file or a created new.bank would
    // change it.
    const auto namesBefore = dir.names();

    const struct {
        std::string input, reason;
    } cases[] = {
        {"notes.txt", "not a sound file"},
        {"missing.wav", "No such file or directory"},
        {"empty.wav", "0 frames"},
        {"slow.wav", "sample rate 50 Hz is outside the 100-200000 Hz"},
        {"no-audio", "no audio files"},
        {"huge.wav", "exceed the 0x0FFFFFFF bytes"},
        {"600s.wav", "truncated: its header declares 600.000 s of sound, the file holds 5.700 s"},
        {"cut.aiff", "truncated: its header declares 0.068 s"},
        {"cut.au", "truncated: its header declares 0.068 s"},
        {"cut.rf64", "truncated: its header declares 0.068 s"},
        {"cut.wav", "truncated: its header declares 0.068 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each case runs once over the existing bank and once over a name that does not yet exist.
        for (const std::string out : {"out.bank", "new.bank"}) {
            const auto r = banktool({"build", dir / out, dir / "good.wav", dir / c.input, dir / "good.wav"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            // rfind with position 0 tests that the message starts with this prefix.
            EXPECT_EQ(r.err.rfind("banktool: " + dir / c.input + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(lineCount(r.err), 1u) << r.err;
            EXPECT_EQ(readFile(dir / "out.bank"), before);
            EXPECT_EQ(dir.names().size(), namesBefore.size()) << "a temporary file or new.bank was left";
        }
    }
}

// Checking goes on past the first bad input, so a.txt and b.txt each get a line even with a good
// file between them. No output is made.
TEST(BuildFailure, EveryBadInputOfARunIsNamed) {
    TempDir dir;
    writeInts(dir / "good.wav", {}, rampInts(100, 16));
    writeFile(dir / "a.txt", bankplay_test::text("no"));
    writeFile(dir / "b.txt", bankplay_test::text("nor this"));
    const auto r = banktool({"build", dir / "out.bank", dir / "a.txt", dir / "good.wav", dir / "b.txt"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lineCount(r.err), 2u) << r.err;
    EXPECT_NE(r.err.find(dir / "b.txt"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.bank"));
}

TEST(BuildLimit, MoreInputsThanThePlayerLoadsNeedForce) {
    TempDir dir;
    writeInts(dir / "tick.wav", {}, rampInts(4, 16));
    std::vector<std::string> args = {"build", dir / "out.bank"};
    // 257 is one more input than the 256 the list report says the player uses.
    for (int i = 0; i < 257; ++i) args.push_back(dir / "tick.wav");

    const auto refused = banktool(args);
    // Exit 2, the same status the CLI cases use for usage errors, and nothing is written.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(lineCount(refused.err), 1u);
    EXPECT_NE(refused.err.find("257 inputs"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "out.bank"));

    // --force goes straight after the command, where the build usage puts it.
    args.insert(args.begin() + 1, "--force");
    const auto forced = banktool(args);
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(scanOffsets(readFile(dir / "out.bank")).size(), 257u);
    const auto listed = banktool({"list", dir / "out.bank"});
    EXPECT_EQ(listed.exitCode, 0);
    // The bank holds all 257 samples, but list reports only the first 256 as loading.
    EXPECT_NE(listed.out.find("256 instruments, all load; samples after the first 256 are ignored"), std::string::npos)
        << listed.out.substr(listed.out.size() - 200);
}

// "build kick.wav snare.wav" (the output name left out) and "build pad.wav
// pad.wav" once replaced a sound file with a bank.
TEST(BuildOutput, AnInputOrAFileThatIsNotABankIsNotReplaced) {
    TempDir dir;
    writeInts(dir / "kick.wav", {}, rampInts(100, 16));
    writeInts(dir / "snare.wav", {}, rampInts(120, 16, 2));
    writeFile(dir / "notes.txt", bankplay_test::text("notes, not a bank"));
    writeFile(dir / "single", readFile(dir / "kick.wav"));
    fs::create_symlink(dir / "snare.wav", dir / "link.bank");

    // forceReplaces says whether --force overrides the refusal. An output that is also an input is
    // refused even with --force.
    const struct {
        std::vector<std::string> args;
        std::string out, reason;
        bool forceReplaces;
    } cases[] = {
        {{dir / "kick.wav", dir / "snare.wav"}, "kick.wav", "is a sound file, not a bank", true},
        {{dir / "notes.txt", dir / "kick.wav"}, "notes.txt", "exists and is not a bank", true},
        {{dir / "single", dir / "kick.wav"}, "single", "exists and holds a single sample", true},
        {{dir / "snare.wav", dir / "kick.wav", dir / "snare.wav"}, "snare.wav", "is also an input", false},
        {{dir / "link.bank", dir / "kick.wav", dir / "snare.wav"}, "link.bank", "is also an input", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The file as it was, to check it is untouched after each refusal.
        const Bytes before = readFile(dir / c.out);
        std::vector<std::string> args = {"build"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto refused = banktool(args);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err.rfind("banktool: " + dir / c.out + ": " + c.reason, 0), 0u) << refused.err;
        EXPECT_EQ(lineCount(refused.err), 1u) << refused.err;
        EXPECT_EQ(readFile(dir / c.out), before);

        args.insert(args.begin() + 1, "--force");
        const auto forced = banktool(args);
        if (c.forceReplaces) {
            EXPECT_EQ(forced.exitCode, 0) << forced.err;
            // The first argument is the output, so the bank holds one sample for each remaining
            // argument.
            EXPECT_EQ(inspectBytes(readFile(dir / c.out)).samples.size(), c.args.size() - 1);
            // The file is put back so it is as it was for the rest of the test.
            writeFile(dir / c.out, before);
        } else {
            EXPECT_EQ(forced.exitCode, 2) << forced.err;
            EXPECT_EQ(readFile(dir / c.out), before);
        }
    }

    // demo's output is checked against a sound file in the same words.
    const auto demo = banktool({"demo", dir / "kick.wav"});
    EXPECT_EQ(demo.exitCode, 2);
    EXPECT_NE(demo.err.find("is a sound file, not a bank"), std::string::npos) << demo.err;
}

TEST(BuildOutput, ABankIsReplacedAndTheCountReadsAsEnglish) {
    TempDir dir;
    writeInts(dir / "kick.wav", {}, rampInts(100, 16));
    const std::string out = dir / "one.bank";
    // The first run makes one.bank. The second must replace it without --force because it is
    // already a bank.
    for (int run = 0; run < 2; ++run) {  // the second run replaces a one-sample .bank
        const auto r = banktool({"build", out, dir / "kick.wav"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(out + ": 1 instrument, "), std::string::npos) << r.out;
    }
    // This file has no .bank name but holds two samples, which is enough for it to be replaced
    // without --force.
    writeFile(dir / "two", join({wav({}, pattern(100)), wav({}, pattern(200))}));
    const auto r = banktool({"build", dir / "two", dir / "kick.wav", dir / "kick.wav"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(": 2 instruments, "), std::string::npos) << r.out;
}

// A directory's decodable files are taken in name order, and files and subdirectories that do not
// decode are skipped.
TEST(BuildInputs, ADirectoryStandsForItsAudioFilesInNameOrder) {
    TempDir dir;
    fs::create_directory(dir / "kit");
    writeInts(dir / "first.aiff", {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 16000, {}}, rampInts(50, 16));
    writeInts(dir / "kit/b.wav", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {}}, rampInts(50, 16));
    writeInts(dir / "kit/A.WAV", {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 11025, {}}, rampInts(50, 16));
    writeInts(dir / "kit/a.flac", {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 22050, {}}, rampInts(50, 16));
    // Neither of these decodes: including one would fail the build.
    writeFile(dir / "kit/._b.wav", bankplay_test::text("resource fork"));
    writeFile(dir / "kit/notes.txt", bankplay_test::text("kit notes"));
    // A directory whose name ends in .wav must also be skipped.
    fs::create_directory(dir / "kit/sub.wav");

    const auto r = banktool({"build", dir / "out.bank", dir / "first.aiff", dir / "kit"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto report = inspectBytes(readFile(dir / "out.bank"));
    std::vector<std::uint32_t> rates;
    for (const auto& s : report.samples) rates.push_back(s.sampleRate);
    // first.aiff comes first as given, then A.WAV, a.flac and b.wav. Upper-case 'A' sorts before
    // 'a'.
    EXPECT_EQ(rates, (std::vector<std::uint32_t>{16000, 11025, 22050, 8000}));
    // first.aiff is instrument 0, so instrument 1 is the first file taken from the directory.
    EXPECT_NE(r.out.find("instrument 1: " + dir / "kit/A.WAV"), std::string::npos) << r.out;
}

}  // namespace
