// The real player when memory runs out during the load. A build of it with
// the allocation-failure seam (bankplay_failalloc) fails each allocation of a
// small bank's run in turn; the release build runs a larger bank in an
// address space too small for it. Every run ends with status 0 or 1 and the
// message for what failed, never with a signal or a sanitizer's report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "player/player.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace {

using bankplay_test::Bytes;

const bankplay_test::TempDir kDir("out_of_memory");

std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = kDir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// What a run may print on standard output: the help text and status lines
// of a run that loaded, or one of the load's failure messages.
// SDL's drivers report a thread they cannot start as no output at all.
void expectCleanEnd(const bankplay_test::Result& r, const std::string& bank, std::uint64_t length,
                    bool noOutputAllowed = false) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    if (r.exitCode == 0) {
        static const std::regex statusLines("(Inst:[0-9]+, Pitch:64   \r)*");
        ASSERT_EQ(r.out.rfind(bankplay::kHelpText, 0), 0u) << r.out;
        EXPECT_TRUE(std::regex_match(r.out.substr(std::strlen(bankplay::kHelpText)), statusLines)) << r.out;
        return;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string noMemory = "Not enough memory to load file " + bank + " (" + std::to_string(length) + " bytes)\n";
    EXPECT_TRUE(r.out == "Failed DirectSoundCreate8:8007000E\n" ||
                r.out == "Failed DirectSound CreateSoundBuffer:8007000E" || r.out == noMemory ||
                (noOutputAllowed && r.out == "Failed DirectSoundCreate8:88780078\n"))
        << r.out << "\n"
        << r.err;
}

TEST(OutOfMemory, EveryFailedAllocationOfALoadEndsWithItsMessage) {
    Bytes bank = bankplay_test::wav({}, bankplay_test::pattern(400, 1));
    const Bytes second = bankplay_test::wav({1, 2, 22050, 16}, bankplay_test::pattern(800, 2));
    bank.insert(bank.end(), second.begin(), second.end());
    const std::string path = writeFile("two.bank", bank);
    // A key, then the end of the input, which ends the run.
    const std::string keys = writeFile("keys", bankplay_test::text("a"));
    std::uint64_t n = 1;
    for (; n < 5000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::string mark = kDir / ("hit_" + std::to_string(n));
        bankplay_test::Options options;
        options.env = {"SDL_AUDIODRIVER=dummy", "BANKPLAY_FAIL_ALLOC=" + std::to_string(n),
                       "BANKPLAY_FAIL_ALLOC_MARK=" + mark};
        options.stdinPath = keys;
        options.timeoutMs = 60000;
        const auto r = bankplay_test::run({BANKPLAY_FAILALLOC_PATH, path}, options);
        expectCleanEnd(r, path, bank.size());
        if (!exists(mark)) {
            EXPECT_EQ(r.exitCode, 0) << "no allocation failed, yet the run did";
            break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(n, 10u) << "the run allocated almost nothing: is the seam linked?";
    std::printf("%llu allocations swept\n", static_cast<unsigned long long>(n - 1));
}

TEST(OutOfMemory, AnAddressSpaceTooSmallForTheBankEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit leaves";
#else
    // One 64 MiB sample: the image takes twice the file, the sample as much
    // again. From a limit the image does not fit in, in steps small enough
    // to fail each allocation of the device in turn, up to one the bank
    // loads in, each run ends with a message or plays.
    constexpr std::uint32_t kData = 64u << 20;
    const Bytes header = bankplay_test::wav({}, Bytes(2), kData);  // truncate() sets the length
    const std::string path = writeFile("big.bank", header);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(44 + kData)), 0);
    const std::uint64_t length = 44 + std::uint64_t{kData};
    const std::string keys = writeFile("no_keys", {});
    int refused = 0;
    bool loaded = false;
    for (int limitMiB = 128; limitMiB <= 2048 && !loaded; limitMiB += 4) {
        SCOPED_TRACE("address space " + std::to_string(limitMiB) + " MiB");
        bankplay_test::Options options;
        options.env = {"SDL_AUDIODRIVER=dummy"};
        options.stdinPath = keys;
        const auto r = bankplay_test::run({"/bin/sh", "-c",
                                           "ulimit -v " + std::to_string(limitMiB * 1024) + " && exec \"$0\" \"$@\"",
                                           BANKPLAY_PATH, path},
                                          options);
        expectCleanEnd(r, path, length, true);
        loaded = r.exitCode == 0;
        if (r.exitCode == 1) ++refused;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(refused, 0) << "no limit was small enough";
    EXPECT_TRUE(loaded) << "no limit was large enough";
#endif
}

}  // namespace
