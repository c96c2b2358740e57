/*
 * Runs the whole player in-process through play, each case given as a list of console frames. The
 * cases check what it printed, the pauses it asked of the console double, and that the audio
 * double ends with no live handle. They also check the exit status and message of each failure,
 * and that the bank falls back to a file called samples in the current folder. Status-line
 * expectations include the trailing spaces and the closing '\r'.
 */
#include "player/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "tests/fakes/fake_audio.h"
#include "tests/fakes/fake_console.h"
#include "tests/player/player_run.h"
#include "tests/support/wav_bytes.h"

using namespace bankplay;
using namespace bankplay_test;

namespace {

// Two empty frames give two loop passes, each printing one status line and pausing 16 ms, with the
// help text printed once before them.
TEST(Player, StartsAtInstrumentZeroPitch64AndPacesAt16Ms) {
    const auto run = play({writeBank(3)}, {{}, {}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(kHelpText) + "Inst:0, Pitch:64   \rInst:0, Pitch:64   \r");
    EXPECT_EQ(fake_console::record().sleeps, (std::vector<DWORD>{16, 16}));
    EXPECT_EQ(fake_audio::recorder().liveHandles, 0);  // released at the end
}

TEST(Player, LeftOnceWrapsTheCounterModuloTheCount) {
    // The expectations fit a counter that Left takes from 0 to 255 and that is shown modulo the
    // count: 255 % 3 = 0, 255 % 7 = 3, 255 % 256 = 255, 255 % 1 = 0.
    for (auto [count, expected] : {std::pair{3, 0}, {7, 3}, {256, 255}, {1, 0}}) {
        const auto run = play({writeBank(static_cast<std::size_t>(count))}, {{{VK_LEFT}, {}}});
        EXPECT_EQ(lastStatus(run.out), "Inst:" + std::to_string(expected) + ", Pitch:64   \r") << count;
    }
}

TEST(Player, ArrowsStepInstrumentAndPitch) {
    // Five Right presses with five instruments come back to 0 (5 % 5), and seven land on 2.
    auto run = play({writeBank(5)}, fake_console::presses(VK_RIGHT, 5));
    EXPECT_EQ(lastStatus(run.out), "Inst:0, Pitch:64   \r");
    run = play({writeBank(5)}, fake_console::presses(VK_RIGHT, 7));
    EXPECT_EQ(lastStatus(run.out), "Inst:2, Pitch:64   \r");
    run = play({writeBank(2)}, fake_console::presses(VK_UP, 12));
    EXPECT_EQ(lastStatus(run.out), "Inst:0, Pitch:76   \r");
    // Pitch has no lower bound: 65 Down presses take 64 to -1.
    run = play({writeBank(2)}, fake_console::presses(VK_DOWN, 65));
    EXPECT_EQ(lastStatus(run.out), "Inst:0, Pitch:-1   \r");
    // Left and Right in one iteration cancel; the counter keeps its full value.
    run = play({writeBank(3)}, {{{VK_LEFT}, {}}, {{VK_LEFT, VK_RIGHT}, {}}, {{VK_RIGHT}, {}}});
    // Traced: Left gives 255 (shown as 0), the cancelling frame leaves 255, and Right takes it
    // past 255 to 0, shown as 0. A counter stored as 255 % 3 = 0 would have shown 1 after Right.
    EXPECT_EQ(lastStatus(run.out), "Inst:0, Pitch:64   \r");
}

TEST(Player, EscHeldAtStartPrintsTheHelpAndNoStatusLine) {
    // Esc in both lists of the first frame ends the run before any status line or pause, so only
    // the help text is printed.
    const auto run = play({writeBank(2)}, {{{VK_ESCAPE}, {VK_ESCAPE}}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHelpText);
    EXPECT_TRUE(fake_console::record().sleeps.empty());
    EXPECT_EQ(fake_audio::recorder().liveHandles, 0);
}

TEST(Player, EscPressedButNotHeldDoesNotEndTheRun) {
    // With Esc only in the first list, both frames still run and each pauses once.
    const auto run = play({writeBank(2)}, {{{VK_ESCAPE}, {}}, {}});
    EXPECT_EQ(fake_console::record().sleeps.size(), 2u);
    EXPECT_EQ(run.status, 0);
}

TEST(Player, FailuresEndWithStatusOneAndTheirMessage) {
    fake_audio::Config refused;
    // refuseBuffer set to 2 makes the double refuse a buffer. The printed message ends without a
    // newline, and liveHandles 0 shows that the failure path released what it had made.
    refused.refuseBuffer = 2;
    auto run = play({writeBank(3)}, {}, refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed DirectSound CreateSoundBuffer:88780064");
    EXPECT_EQ(fake_audio::recorder().liveHandles, 0);

    const std::string missing = ::testing::TempDir() + "/no such bank";
    run = play({missing}, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open file " + missing + "\n");
    EXPECT_TRUE(fake_audio::recorder().log.empty());  // the device is never opened

    // A folder given as the bank fails with the same message as a missing file.
    run = play({::testing::TempDir()}, {});
    EXPECT_EQ(run.out, "Can't open file " + ::testing::TempDir() + "\n");

    // A bank without a sample has nothing to play.
    const std::string empty = writeBank(0, "empty.bank");
    run = play({empty}, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No samples in file " + empty + "\n");
    EXPECT_EQ(fake_audio::recorder().liveHandles, 0);
}

// "bankplay --help", or no argument and no "samples" here: the specified
// line on standard output, and on standard error how to run the player and
// make a bank. A bank path that is simply missing gets the line alone.
TEST(Player, AnOptionOrNoBankAddsAUsageHintOnStandardError) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The default bank name is looked up in the current folder, so the test moves to the temporary
    // folder and removes any samples file there; the original folder is restored at the end.
    ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
    std::remove("samples");
    const std::string missing = ::testing::TempDir() + "/no such bank";
    const struct {
        std::vector<std::string> args;
        std::string out;
        bool hint;
    } cases[] = {
        {{"--help"}, "Can't open file --help\n", true},
        {{"-h"}, "Can't open file -h\n", true},
        {{}, "Can't open file samples\n", true},
        {{"a", "b"}, "Can't open file samples\n", true},
        {{missing}, "Can't open file " + missing + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        ::testing::internal::CaptureStderr();
        // An option is taken as the bank path itself, while no argument or two arguments fall back
        // to samples; only the explicit missing path gets no hint.
        const auto run = play(c.args, {});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        if (c.hint) {
            // rfind(..., 0) == 0 checks that the usage line opens standard error.
            EXPECT_EQ(err.rfind("Usage: bankplay [BANK]", 0), 0u) << err;
            EXPECT_NE(err.find("banktool demo my.bank"), std::string::npos) << err;
            EXPECT_NE(err.find("banktool build my.bank"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(Player, WithoutExactlyOneArgumentTheBankIsSamples) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A folder of this test's own, named per process, so the samples file it writes is not seen by
    // the other case that relies on samples being absent.
    const std::string dir = ::testing::TempDir() + "/player_samples_dir." + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    removeAtExit(dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::remove("samples");
    // No samples file exists yet, so the run fails with status 1.
    auto run = play({}, {});
    EXPECT_EQ(run.out, "Can't open file samples\n");
    EXPECT_EQ(run.status, 1);
    {
        std::ofstream out("samples", std::ios::binary);
        const auto w = bankplay_test::wav({}, bankplay_test::pattern(100));
        out.write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size()));
    }
    // Two arguments are not exactly one, so the one-instrument samples file written above is
    // loaded; with no frames scripted the output is the help text alone and the status is 0.
    run = play({"a", "b"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kHelpText);
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
