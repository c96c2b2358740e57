// banktool's command line: help, version, usage errors and exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/tools/banktool/support.h"
#include "tests/support/wav_bytes.h"

namespace {

using namespace bankplay_test;

// Each case gives arguments, the expected exit status and text that must appear. A zero status
// must leave stderr empty, and any other status gives exactly one stderr line and no stdout.
TEST(Cli, HelpVersionAndUsageErrors) {
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* out;  // substring of stdout, or of stderr when exit != 0
    } cases[] = {
        {{"--help"}, 0, "Usage: banktool build [--force] OUT.bank FILE|DIR..."},
        {{"-h"}, 0, "banktool list [--json] BANK"},
        {{"build", "--help"}, 0, "Usage: banktool build"},
        {{"list", "x.bank", "-h"}, 0, "Usage: banktool list"},
        {{"demo", "--help"}, 0, "Usage: banktool demo [--force] OUT.bank"},
        {{"--version"}, 0, "banktool " BANKTOOL_VERSION "\n"},
        {{}, 2, "banktool: no command given (see 'banktool --help')"},
        {{"frob"}, 2, "banktool: frob: unknown command"},
        {{"--frob"}, 2, "banktool: --frob: unknown option"},
        {{"build", "out.bank"},
         2,
         "banktool: build: needs OUT.bank and at least one input (see 'banktool build --help')"},
        {{"build", "--quiet", "out.bank", "in.wav"}, 2, "banktool: build: unknown option --quiet"},
        {{"list"}, 2, "banktool: list: needs exactly one BANK"},
        {{"list", "a.bank", "b.bank"}, 2, "needs exactly one BANK"},
        {{"demo"}, 2, "banktool: demo: needs exactly one OUT.bank"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The joined arguments label each failure with the case that caused it.
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = banktool(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        if (c.exit == 0) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.out), std::string::npos) << r.err;
            EXPECT_EQ(lineCount(r.err), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// good.bank is a single mono sample. bad.bank adds a three-channel sample, which the player
// refuses.
TEST(Cli, ListExitsZeroOnlyWhenEverySampleLoads) {
    TempDir dir;
    writeFile(dir / "good.bank", wav({}, pattern(400)));
    // pattern(402) is a whole number of 3-channel 16-bit frames: 402/6 = 67.
    writeFile(dir / "bad.bank", join({wav({}, pattern(400)), wav(Format{.channels = 3}, pattern(402))}));
    fs::create_directory(dir / "folder");

    const auto good = banktool({"list", dir / "good.bank"});
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_NE(good.out.find("1 instrument, which loads"), std::string::npos) << good.out;
    const auto bad = banktool({"list", "--json", dir / "bad.bank"});
    EXPECT_EQ(bad.exitCode, 1);
    // The JSON report names each refusal, and exit 1 comes from the sample that does not load.
    EXPECT_NE(bad.out.find("\"refusal\": \"not mono or stereo\""), std::string::npos) << bad.out;

    // A missing path and a directory both fail with one line that names the path.
    for (const std::string name : {"missing.bank", "folder"}) {
        const auto r = banktool({"list", dir / name});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("banktool: " + dir / name + ": ", 0), 0u) << r.err;
        EXPECT_EQ(lineCount(r.err), 1u);
    }
}

// A file the player's reader refuses is described in the same words by list
// and by build's check of an existing output.
TEST(Cli, ListAndBuildNameABankTooLargeToReadAlike) {
    TempDir dir;
    writeInts(dir / "a.wav", {}, rampInts(100, 16));
    // Past the largest file the player reads; sparse, so it costs no disk.
    const std::string huge = dir / "huge";
    writeFile(huge, wav({}, pattern(400)));
    // Exactly 2^31 bytes, one byte past the largest size the message says the player reads.
    ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{1} << 31), 0);
    const std::string reason = "too large: the player reads banks below 2 GiB";

    const auto listed = banktool({"list", huge});
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "banktool: " + huge + ": " + reason + "\n");

    // When the same file is build's output, it is refused as an existing file with status 2, with
    // the list's reason inside the message.
    const auto built = banktool({"build", huge, dir / "a.wav"});
    EXPECT_EQ(built.exitCode, 2);
    // The message must start with this text and go on after the semicolon.
    EXPECT_EQ(built.err.rfind("banktool: " + huge + ": exists and cannot be checked: " + reason + ";", 0), 0u)
        << built.err;
    EXPECT_EQ(lineCount(built.err), 1u) << built.err;
}

}  // namespace
