// banktool list over banks made by hand, good and bad.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/tools/banktool/support.h"
#include "tests/support/wav_bytes.h"
#include "tools/banktool/inspect.h"
#include "tools/banktool/list.h"
#include "tools/banktool/list_format.h"

namespace {

using namespace bankplay_test;
using bankplay::banktool::BankReport;
using bankplay_test::Format;
using bankplay_test::join;
using bankplay_test::pattern;
using bankplay_test::wav;

// A canonical WAV holding bytes of pattern data, 400 by default.
Bytes good(std::size_t bytes = 400) { return wav({}, pattern(bytes)); }

// Overwrites the four bytes at at, so at 8 replaces "WAVE" and at 12 replaces "fmt ".
Bytes withTagAt(Bytes b, std::size_t at, const char* tag) {
    std::memcpy(b.data() + at, tag, 4);
    return b;
}

// A WAV with the 18-byte format chunk many programs write: "data" sits at
// offset 38, and the player reads "ta" and two length bytes as the length,
// which for 4096 bytes of data is 0x10006174.
Bytes eighteenByteFmt() {
    Bytes b = wav({}, pattern(4096));
    // The fmt chunk's length field at offset 16 now says 18.
    bankplay_test::putU32(b, 16, 18);
    // The two zero bytes go at 36, right after the 16-byte fmt body at 20..35. Offset 36 then
    // reads 00 00 'd' 'a', as the expected warning shows.
    b.insert(b.begin() + 36, {0, 0});
    return b;
}

// count is how many samples inspection reports, and firstRefused is the index of the first refused
// one, if any.
struct Case {
    const char* what;
    Bytes bank;
    std::size_t count;
    std::optional<std::uint32_t> firstRefused;
    std::size_t sample;   // the sample whose problem is checked
    const char* refusal;  // substring, or "" for none
    const char* warning;  // substring of one warning, or "" for none
};

std::vector<Case> cases() {
    Bytes riffTail = pattern(400);
    // This "RIFF" lies 10 bytes before the data's end, inside the last 44 bytes. The scanner
    // therefore reports a second sample starting inside instrument 0.
    std::memcpy(riffTail.data() + 390, "RIFF", 4);
    return {
        {"canonical", join({good(), good(800)}), 2, std::nullopt, 1, "", ""},
        {"zero data length", join({wav({}, {}, 0), good()}), 1, 0, 0, "data length below 4 bytes", "zero data length"},
        {"format tag 2", join({good(), wav(Format{.tag = 2}, pattern(400)), good()}), 3, 1, 1,
         "format tag other than PCM (1) or float (3)", ""},
        {"data past the end", wav({}, pattern(400), 1000), 1, std::nullopt, 0, "", "data runs 600 bytes past the end"},
        {"no WAVE", withTagAt(good(), 8, "AVI "), 1, std::nullopt, 0, "",
         "no \"WAVE\" tag at offset 8 (found \"AVI \")"},
        {"no fmt", withTagAt(good(), 12, "JUNK"), 1, std::nullopt, 0, "", "no \"fmt \" tag at offset 12"},
        {"18-byte fmt chunk", eighteenByteFmt(), 1, 0, 0, "data length above",
         "no \"data\" tag at offset 36 (found \"\\x00\\x00da\")"},
        // The sample found in the tail reads "fmt " of the next header as
        // its channel count.
        {"RIFF in a tail", join({wav({}, riffTail), good()}), 2, 1, 1, "not mono or stereo",
         "starts inside instrument 0"},
        {"no sample", bankplay_test::text("nothing here"), 0, std::nullopt, 0, "", ""},
        {"header cut short", bankplay_test::text("RIFF$"), 1, 0, 0, "data length below",
         "header runs past the end of the file"},
    };
}

// For each bank this checks the sample count, the first refusal, and that allLoad holds only when
// some sample is found and none is refused. Then it matches the chosen sample's refusal and
// warning as substrings, where "" means none.
TEST(ListReport, FindsWhatThePlayerLoadsAndWhyNot) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const BankReport r = inspectBytes(c.bank);
        ASSERT_EQ(r.samples.size(), c.count);
        EXPECT_EQ(r.firstRefused, c.firstRefused);
        EXPECT_EQ(r.allLoad(), c.count > 0 && !c.firstRefused);
        if (c.count == 0) continue;
        const auto& s = r.samples[c.sample];
        if (*c.refusal == '\0') EXPECT_EQ(s.refusal, "");
        else EXPECT_NE(s.refusal.find(c.refusal), std::string::npos) << s.refusal;
        if (*c.warning == '\0') {
            // The message streams only on failure, when warnings is not empty, so front() has an
            // element.
            EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
        } else {
            std::string all;
            for (const auto& w : s.warnings) all += w + "\n";
            EXPECT_NE(all.find(c.warning), std::string::npos) << all;
        }
    }
}

TEST(ListReport, StopsAtThePlayersLimitAndSaysMoreFollow) {
    Bytes bank;
    // Each sample is 44 header bytes plus 8 data bytes, 52 in all, so 257 of them take 13364
    // bytes.
    for (int i = 0; i < 257; ++i) bank = join({bank, wav({}, pattern(8))});
    const BankReport r = inspectBytes(bank);
    EXPECT_EQ(r.samples.size(), 256u);
    EXPECT_TRUE(r.samplesIgnored);
    EXPECT_TRUE(r.allLoad());

    // Dropping the last sample's 52 bytes leaves 256, the limit itself, so nothing is reported as
    // ignored.
    bank.resize(bank.size() - 52);  // exactly 256
    EXPECT_FALSE(inspectBytes(bank).samplesIgnored);
}

TEST(ListText, ShowsOneRowPerInstrumentWarningsBelowAndASummary) {
    // Offsets follow as 0, 44 + 8820 = 8864 and 8864 + 44 + 80 = 8988. Durations come from the
    // declared length: 8820 / (2 ch * 2 bytes) / 22050 = 0.100 s, and 80 / 1 / 8000 = 0.010 s. The
    // third gives 1000 / 4 / 48000, about 0.0052 s, shown as 0.005 s.
    const Bytes bank = join({wav(Format{.channels = 2, .rate = 22050}, pattern(8820)),
                             wav(Format{.tag = 7, .rate = 8000, .bits = 8}, pattern(80)),
                             wav(Format{.tag = 3, .rate = 48000, .bits = 32}, pattern(400), 1000)});
    // Default options give the text table, not JSON.
    const auto listed = bankplay::banktool::listBank(imageOf(bank), {});
    EXPECT_FALSE(listed.allLoad);
    EXPECT_EQ(listed.text,
              "inst     offset  tag  ch    rate  bits      length  duration\n"
              "   0          0    1   2   22050    16        8820  0.100 s\n"
              "   1       8864    7   1    8000     8          80  0.010 s\n"
              "     warning: the audio layer refuses it: format tag other than PCM (1) or float (3)\n"
              "   2       8988    3   1   48000    32        1000  0.005 s\n"
              "     warning: header not canonical: data runs 600 bytes past the end of the file\n"
              "3 instruments: instrument 1 is refused by the audio layer, and the player's load stops there; "
              "1 header is not canonical and may play wrongly: 'banktool build OUT.bank FILE...' rewrites it from "
              "the sound files\n");
}

// A WAV with a LIST chunk before its data loads, and the player plays the
// chunk's bytes as sound: the summary says so, and how to fix it, while the
// exit status still says whether every sample loads.
TEST(ListText, SummaryCountsHeadersThatAreNotCanonical) {
    Bytes listChunk = wav({}, pattern(400));
    const Bytes chunk = bankplay_test::text(std::string("LIST\x04\0\0\0INFO", 12));
    // The 12-byte LIST chunk goes at offset 36, between the fmt chunk and "data".
    listChunk.insert(listChunk.begin() + 36, chunk.begin(), chunk.end());
    // The RIFF length at offset 4 must again equal the file's size minus its first 8 bytes.
    bankplay_test::putU32(listChunk, 4, static_cast<std::uint32_t>(listChunk.size() - 8));

    const struct {
        const char* what;
        Bytes bank;
        bool loads;
        const char* summary;
    } cases[] = {
        {"one LIST chunk", listChunk, true,
         "1 instrument, which loads; 1 header is not canonical and may play wrongly: "
         "'banktool build OUT.bank FILE...' rewrites it from the sound files\n"},
        {"two of three", join({listChunk, good(), withTagAt(good(), 12, "JUNK")}), true,
         "3 instruments, all load; 2 headers are not canonical and may play wrongly: "
         "'banktool build OUT.bank FILE...' rewrites them from the sound files\n"},
        {"all canonical", join({good(), good()}), true, "2 instruments, all load\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto listed = bankplay::banktool::listBank(imageOf(c.bank), {});
        EXPECT_EQ(listed.allLoad, c.loads);
        const std::string& out = listed.text;
        ASSERT_GE(out.size(), std::strlen(c.summary));
        // rfind starts at size - 2 to skip the final newline, and + 1 steps past the newline
        // before it, leaving just the summary line.
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), c.summary) << out;
    }
}

// Checks the JSON listing's top-level keys, each instrument's key types, and the refusal and
// warning of the 18-byte-fmt sample.
TEST(ListJson, ParsesWithStableKeysAndEscapedText) {
    const Bytes bank = join({good(), eighteenByteFmt()});
    const auto listed = bankplay::banktool::listBank(imageOf(bank), {.json = true});
    EXPECT_FALSE(listed.allLoad);

    const auto j = nlohmann::json::parse(listed.text);  // throws on malformed JSON
    EXPECT_EQ(j.at("fileLength"), bank.size());
    EXPECT_EQ(j.at("count"), 2);
    EXPECT_EQ(j.at("allLoad"), false);
    EXPECT_EQ(j.at("firstRefused"), 1);
    EXPECT_EQ(j.at("samplesIgnored"), false);
    EXPECT_EQ(j.at("nonCanonical"), 1);
    ASSERT_EQ(j.at("instruments").size(), 2u);
    for (const auto& s : j.at("instruments")) {
        for (const char* key : {"instrument", "offset", "formatTag", "channels", "sampleRate", "avgBytesPerSec",
                                "blockAlign", "bitsPerSample", "dataLength"})
            EXPECT_TRUE(s.at(key).is_number_unsigned()) << key;
        EXPECT_TRUE(s.at("durationSeconds").is_number());
        EXPECT_TRUE(s.at("warnings").is_array());
    }
    const auto& first = j["instruments"][0];
    EXPECT_TRUE(first.at("refusal").is_null());
    // 400 bytes of 16-bit mono data is 200 frames, and 200 / 44100 is about 0.004535 s.
    EXPECT_NEAR(first.at("durationSeconds").get<double>(), 400.0 / 2 / 44100, 1e-6);
    const auto& second = j["instruments"][1];
    // The second sample starts where the first, a good() bank, ends.
    EXPECT_EQ(second.at("offset"), good().size());
    EXPECT_EQ(second.at("refusal"), "data length above 0x0FFFFFFF bytes");
    EXPECT_EQ(second.at("warnings")[0], "no \"data\" tag at offset 36 (found \"\\x00\\x00da\")");

    EXPECT_EQ(bankplay::banktool::jsonString(std::string("a\"b\\c\n\x01\xE9", 8)), "\"a\\\"b\\\\c\\n\\u0001\\u00E9\"");
}

}  // namespace
