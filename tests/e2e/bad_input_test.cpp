// The real player over a matrix of bad banks and paths: each row loads or
// fails with its exact message and status, prints nothing else, and never
// crashes or hangs. Sound goes to the paced virtual sound card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include "player/player.h"
#include "tests/support/paced_card.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using bankplay_test::Bytes;

// One directory per test process, as ctest runs the cases side by side;
// removed when the process ends.
const bankplay_test::TempDir kDir("bad_input");

std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = kDir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

bankplay_test::Result play(const std::string& bank) {
    const std::string conf = kDir / "asound.conf";
    bankplay_test::writeAsoundConf(conf, {});
    bankplay_test::Options options;
    options.env = bankplay_test::alsaEnvironment(conf);
    return bankplay_test::run({BANKPLAY_PATH, bank}, options);
}

Bytes validSample(std::uint8_t seed = 1) { return bankplay_test::wav({}, bankplay_test::pattern(200, seed)); }

Bytes withFormat(const std::function<void(bankplay_test::Format&)>& change, std::int64_t length = -1) {
    bankplay_test::Format f;
    change(f);
    return bankplay_test::wav(f, bankplay_test::pattern(200), length);
}

Bytes repeated(std::size_t n, const Bytes& tail = {}) {
    Bytes all;
    for (std::size_t i = 0; i < n; ++i) {
        const Bytes s = validSample(static_cast<std::uint8_t>(i));
        all.insert(all.end(), s.begin(), s.end());
    }
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

constexpr const char* kLoads = "";  // help text, then status lines
const std::string kSize = "Failed DirectSound CreateSoundBuffer:80070057";
const std::string kFormat = "Failed DirectSound CreateSoundBuffer:88780064";

struct Row {
    std::string name;
    std::string path;  // the bank to play
    int status;
    std::string out;  // exact, or kLoads
};

std::vector<Row> rows() {
    std::vector<Row> r;
    auto file = [&](const std::string& name, const Bytes& bytes, int status, const std::string& out) {
        const std::string path = writeFile(name, bytes);
        r.push_back({name, path, status,
                     out == kLoads   ? out
                     : out == "none" ? "No samples in file " + path + "\n"
                                     : out});
    };
    const std::string missing = kDir / "missing.bank";
    r.push_back({"missing", missing, 1, "Can't open file " + missing + "\n"});
    r.push_back({"directory", kDir.path().string(), 1, "Can't open file " + kDir.path().string() + "\n"});
    {
        const std::string locked = writeFile("unreadable", validSample());
        chmod(locked.c_str(), 0);
        // Permissions do not stop root, who reads the file like any other.
        if (geteuid() == 0) {
            r.push_back({"unreadable (as root)", locked, 0, kLoads});
        } else {
            r.push_back({"unreadable", locked, 1, "Can't open file " + locked + "\n"});
        }
    }
    file("empty", {}, 1, "none");
    for (int n = 1; n <= 3; ++n)
        file("bytes" + std::to_string(n),
             bankplay_test::text(std::string("RIF").substr(0, static_cast<std::size_t>(n))), 1, "none");
    file("riff_last", bankplay_test::join({bankplay_test::pattern(30), bankplay_test::text("RIFF")}), 1, kSize);
    file("riff_only", bankplay_test::text("RIFF"), 1, kSize);
    for (std::size_t cut = 4; cut <= 43; ++cut) {
        Bytes header = validSample();
        header.resize(cut);
        // Cut before the data length is whole, the length reads as zero from
        // the image's tail; from byte 41 on its low byte (200) is there.
        file("header_cut_" + std::to_string(cut), header, cut <= 40 ? 1 : 0, cut <= 40 ? kSize : kLoads);
    }
    file("data_length_0", bankplay_test::wav({}, bankplay_test::pattern(20), 0), 1, kSize);
    file("data_length_max", bankplay_test::wav({}, bankplay_test::pattern(20), 0xFFFFFFFFu), 1, kSize);
    file("channels_0", withFormat([](auto& f) { f.channels = 0; }), 1, kFormat);
    file("channels_9", withFormat([](auto& f) { f.channels = 9; }), 1, kFormat);
    for (std::uint16_t bits : {std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{12}})
        file("bits_" + std::to_string(bits), withFormat([&](auto& f) { f.bits = bits; }), 1, kFormat);
    file("rate_0", withFormat([](auto& f) { f.rate = 0; }), 1, kFormat);
    file("rate_4000000", withFormat([](auto& f) { f.rate = 4000000; }), 1, kFormat);
    {
        Bytes b = validSample();
        bankplay_test::putU16(b, 32, 3);
        file("block_align", b, 1, kFormat);
    }
    file("tag_2", withFormat([](auto& f) { f.tag = 2; }), 1, kFormat);
    file("tag_fffe", withFormat([](auto& f) { f.tag = 0xFFFE; }), 1, kFormat);
    file("second_refused", bankplay_test::join({validSample(), withFormat([](auto& f) { f.tag = 2; })}), 1, kFormat);
    file("256_then_garbage", repeated(256, bankplay_test::text("RIFF garbage after the bank")), 0, kLoads);
    file("300_samples", repeated(300), 0, kLoads);
    file("zero_length_loop", bankplay_test::wav({}, {}, 0), 1, kSize);
    return r;
}

// Unopenable paths say "Can't open file", banks without a magic "No samples",
// a header cut short or a bad data length the size error, a refused format
// the format error; banks that only look odd load.
TEST(BadInput, OpenSampleSizeAndFormatFaultsEndWithTheirMessageAndTheRestLoads) {
    const std::regex statusLines("(Inst:[0-9]+, Pitch:64   \r)*");
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto result = play(row.path);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, row.status);
        EXPECT_EQ(result.err, "");
        if (row.out == kLoads) {
            ASSERT_EQ(result.out.rfind(bankplay::kHelpText, 0), 0u) << result.out;
            EXPECT_TRUE(std::regex_match(result.out.substr(std::strlen(bankplay::kHelpText)), statusLines))
                << result.out;
        } else {
            EXPECT_EQ(result.out, row.out);
        }
    }
}

TEST(BadInput, NoSoundDeviceIsReportedWithItsReason) {
    const std::string absent = kDir / "card_absent";
    std::ofstream(absent) << "";
    const std::string card = kDir / "absent_card.conf";
    bankplay_test::CardOptions options;
    options.absentFile = absent;
    bankplay_test::writeAsoundConf(card, options);
    const std::string noCard = kDir / "no_card.conf";
    std::ofstream(noCard) << "pcm.!default { type hw card 99 }\n";
    for (const std::string& conf : {noCard, card}) {
        SCOPED_TRACE(conf);
        bankplay_test::Options run;
        run.env = bankplay_test::alsaEnvironment(conf);
        const auto result = bankplay_test::run({BANKPLAY_PATH, writeFile("for_no_device", validSample())}, run);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "Failed DirectSoundCreate8:88780078\n");
        // One line of the player's own, with the sound system's reason in
        // it, and none of the libraries' chatter.
        EXPECT_TRUE(std::regex_match(result.err, std::regex("bankplay: [^\n]+\n"))) << result.err;
    }
}

}  // namespace
