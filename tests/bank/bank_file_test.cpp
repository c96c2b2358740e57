/*
 * Checks what readBankFile reports for each kind of bank file. A normal file comes back whole and
 * byte for byte. A missing path and a directory both give cannotOpen. A sparse file of 2^31 bytes
 * is refused as tooLarge, with its length still given. An empty file reads as ok but holds no
 * sample.
 */
#include "bank/bank_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

using namespace bankplay;

namespace {

TEST(ReadBankFile, ReadsTheWholeFileAndNamesWhyAFileCannotBeRead) {
    const bankplay_test::TempDir dir;
    const bankplay_test::Bytes sample = bankplay_test::wav({}, bankplay_test::pattern(100));
    const std::string path = dir / "one.bank";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
    }
    ReadResult read = readBankFile(path.c_str());
    ASSERT_EQ(read.status, ReadStatus::ok);
    EXPECT_EQ(read.image.fileLength(), sample.size());
    EXPECT_EQ(std::memcmp(read.image.bytes().data(), sample.data(), sample.size()), 0);

    EXPECT_EQ(readBankFile((dir / "no such file").c_str()).status, ReadStatus::cannotOpen);
    // A directory gets the same status as a missing file, so the player prints "Can't open file"
    // for both.
    EXPECT_EQ(readBankFile(dir.path().c_str()).status, ReadStatus::cannotOpen);

    // A file of 2^31 bytes has offsets past 32 bits: refused, not wrapped.
    // Sparse, so it costs no disk.
    const std::string huge = dir / "huge.bank";
    {
        std::FILE* f = std::fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Extending the file with ftruncate sets its length without writing any data.
        ASSERT_EQ(ftruncate(fileno(f), std::int64_t{1} << 31), 0);
        std::fclose(f);
    }
    read = readBankFile(huge.c_str());
    EXPECT_EQ(read.status, ReadStatus::tooLarge);
    // The refused length is still filled in, because the player's tooLarge message prints it.
    EXPECT_EQ(read.fileLength, std::uint64_t{1} << 31);

    const std::string empty = dir / "empty.bank";
    std::ofstream{empty}.close();
    read = readBankFile(empty.c_str());
    ASSERT_EQ(read.status, ReadStatus::ok);
    EXPECT_EQ(read.image.fileLength(), 0u);
    // An empty file makes a valid image with nothing in it, so the scan from offset 0 finds no
    // magic.
    EXPECT_FALSE(findNextSample(read.image, 0));
}

}  // namespace
