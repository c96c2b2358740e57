#include "bank/bank_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <ostream>
#include <random>

#include "tests/support/wav_bytes.h"

using namespace bankplay;
using bankplay_test::Bytes;

namespace {

// The image of a test's bytes; throws, failing the test, when they make none.
BankImage imageOf(const Bytes& b) {
    auto image = BankImage::fromBytes(std::as_bytes(std::span(b.data(), b.size())));
    if (!image) throw std::runtime_error("the test's bytes make no bank image");
    return std::move(*image);
}

// Every sample the scan finds, the way the bank walks the image (with a
// bound, since a zero data length finds the same magic forever).
std::vector<SampleView> scanAll(const BankImage& image, std::size_t limit = 300) {
    std::vector<SampleView> found;
    std::uint32_t at = 0;
    while (found.size() < limit) {
        auto s = findNextSample(image, at);
        if (!s) break;
        found.push_back(*s);
        at = s->resumeOffset;
    }
    return found;
}

bool withinImage(const BankImage& image, std::span<const std::byte> view) {
    const auto all = image.bytes();
    return view.empty() || (view.data() >= all.data() && view.data() + view.size() <= all.data() + all.size());
}

struct ScanCase {
    const char* name;
    Bytes file;
    std::vector<std::uint32_t> magicOffsets;
};

// The case's name, not its bytes (which hold pointers), in test listings.
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

const bankplay_test::Format kMono16;
const Bytes kA = bankplay_test::wav(kMono16, bankplay_test::pattern(100, 1));
const Bytes kB = bankplay_test::wav(kMono16, bankplay_test::pattern(60, 2));

// The last 44 bytes of a sample's data are scanned again.
Bytes riffInTail() {
    Bytes data = bankplay_test::pattern(100);
    std::memcpy(data.data() + 70, "RIFF", 4);
    return bankplay_test::wav(kMono16, data);
}
Bytes riffBeforeTail() {
    Bytes data = bankplay_test::pattern(100);
    std::memcpy(data.data() + 10, "RIFF", 4);
    return bankplay_test::wav(kMono16, data);
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, FindsMagicsAtAnyOffsetAndResumesAtMagicPlusDataLength) {
    const auto image = imageOf(GetParam().file);
    std::vector<std::uint32_t> offsets;
    for (const auto& s : scanAll(image, 5)) {
        offsets.push_back(s.magicOffset);
        EXPECT_TRUE(withinImage(image, s.format));
        EXPECT_TRUE(withinImage(image, s.data));
    }
    EXPECT_EQ(offsets, GetParam().magicOffsets);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ScanTable,
    ::testing::Values(
        ScanCase{"empty", {}, {}}, ScanCase{"oneByte", bankplay_test::text("R"), {}},
        ScanCase{"threeBytes", bankplay_test::text("RIF"), {}}, ScanCase{"noMagic", bankplay_test::pattern(500), {}},
        ScanCase{"twoEndToEnd", bankplay_test::join({kA, kB}), {0, 144}},
        ScanCase{"junkBeforeAndBetween",
                 bankplay_test::join({bankplay_test::text("xyz"), kA, bankplay_test::text("RIF.junk"), kB}),
                 {3, 155}},
        ScanCase{"oddOffset", bankplay_test::join({bankplay_test::text("R"), kA}), {1}},
        ScanCase{"magicInLast44BytesIsANewSample", riffInTail(), {0, 114, 114, 114, 114}},
        ScanCase{"magicEarlierInDataIsNotSeen", riffBeforeTail(), {0}},
        // A zero data length resumes at its own magic: found again and again.
        ScanCase{"zeroDataLengthRepeats", bankplay_test::wav(kMono16, {}), {0, 0, 0, 0, 0}},
        ScanCase{"magicAsLastFourBytes",
                 bankplay_test::join({bankplay_test::pattern(50), bankplay_test::text("RIFF")}),
                 {50, 50, 50, 50, 50}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Scan, SampleFieldsComeFromTheHeader) {
    const auto image = imageOf(bankplay_test::join({kA, kB}));
    const auto s = findNextSample(image, 0);
    if (!s) FAIL() << "no sample found";
    EXPECT_EQ(s->dataLength, 100u);
    EXPECT_EQ(s->resumeOffset, 100u);  // magic + data length, not the end of the sample
    ASSERT_EQ(s->format.size(), 16u);
    EXPECT_EQ(s->format.data(), image.bytes().data() + 20);
    ASSERT_EQ(s->data.size(), 100u);
    EXPECT_EQ(s->data.data(), image.bytes().data() + 44);
    EXPECT_FALSE(findNextSample(image, image.fileLength() - 3));  // start + 4 past the file
    EXPECT_FALSE(findNextSample(image, 0xFFFFFFF0u));
}

TEST(Scan, HeaderNearTheEndReadsTheZeroTail) {
    // A magic 10 bytes before the end of a 60-byte file: the data length lies
    // beyond the file and reads as zero.
    Bytes file = bankplay_test::pattern(60);
    std::memcpy(file.data() + 50, "RIFF", 4);
    file[56] = 7;
    const auto image = imageOf(file);
    const auto s = findNextSample(image, 0);
    if (!s) FAIL() << "no sample found";
    EXPECT_EQ(s->magicOffset, 50u);
    EXPECT_EQ(s->dataLength, 0u);
    EXPECT_EQ(s->format.size(), 16u);
    EXPECT_EQ(std::to_integer<int>(s->format[0]), 0);
}

TEST(Scan, ReadsPastTheImageAreCutToWhatItHolds) {
    // A header in a file shorter than 40 bytes reaches past the image, twice
    // the file's length:
    // the format record is cut and the data length reads as zero.
    const auto shortImage = imageOf(bankplay_test::join({bankplay_test::pattern(6), bankplay_test::text("RIFF")}));
    auto s = findNextSample(shortImage, 0);
    if (!s) FAIL() << "no sample found";
    EXPECT_EQ(s->magicOffset, 6u);
    EXPECT_EQ(s->format.size(), 0u);  // 26..42 lies past the 20-byte image
    EXPECT_EQ(s->dataLength, 0u);
    EXPECT_TRUE(s->data.empty());

    // A data length running past the image: the data is cut at its end, and
    // the resume offset ends the scan without wrapping round.
    const auto huge = imageOf(bankplay_test::wav(kMono16, bankplay_test::pattern(16), 0xFFFFFFFFu));
    s = findNextSample(huge, 0);
    if (!s) FAIL() << "no sample found";
    EXPECT_EQ(s->dataLength, 0xFFFFFFFFu);
    EXPECT_EQ(s->data.size(), huge.bytes().size() - 44);
    EXPECT_TRUE(withinImage(huge, s->data));
    EXPECT_EQ(s->resumeOffset, 0xFFFFFFFFu);
    EXPECT_FALSE(findNextSample(huge, s->resumeOffset));

    const Bytes hugeLength = bankplay_test::wav(kMono16, bankplay_test::pattern(16), 0xFFFFFFFEu);
    Bytes offsetMagic = bankplay_test::join({bankplay_test::pattern(3), hugeLength});
    s = findNextSample(imageOf(offsetMagic), 0);
    if (!s) FAIL() << "no sample found";
    EXPECT_EQ(s->resumeOffset, 0xFFFFFFFFu);  // 3 + 0xFFFFFFFE saturates
}

TEST(Scan, ImageIsTwiceTheFileWithAZeroTail) {
    const auto image = imageOf(kA);
    ASSERT_EQ(image.bytes().size(), 2 * kA.size());
    EXPECT_EQ(image.fileLength(), kA.size());
    for (std::size_t i = kA.size(); i < image.bytes().size(); ++i) ASSERT_EQ(std::to_integer<int>(image.bytes()[i]), 0);
    EXPECT_FALSE(BankImage::allocate(kMaxBankFileBytes + 1));
}

}  // namespace

namespace {

TEST(Scan, DenseRunsOfRStillFindTheMagicExactly) {
    // 'R' bytes everywhere, with near misses, then the magic at odd places:
    // the search that takes over in dense data must find the same offsets.
    for (std::size_t at : {3u, 70u, 5000u, 9999u, 10000u}) {
        Bytes file(10004, 'R');
        for (std::size_t i = 1; i < file.size(); i += 7) file[i] = 'I';
        std::memcpy(file.data() + at, "RIFF", 4);
        const auto image = imageOf(file);
        const auto s = findNextSample(image, 0);
        if (!s) FAIL() << "no sample found, magic at " << at;
        EXPECT_EQ(s->magicOffset, at);
        EXPECT_FALSE(findNextSample(imageOf(Bytes(10000, 'R')), 0));
    }
}

TEST(Scan, DenseDataFindsTheFirstMagicFromEveryStart) {
    // Mostly 'R', 'I' and 'F' of every length and start: each lane of the
    // word-at-a-time search, the bytewise tail and the file's last candidate
    // must agree with a plain search.
    std::mt19937 random(9);
    const char letters[] = "RRRRIFFx";
    for (int round = 0; round < 300; ++round) {
        Bytes file(std::uniform_int_distribution<std::size_t>(4, 300)(random));
        for (auto& b : file) b = static_cast<std::uint8_t>(letters[random() % 8]);
        const auto image = imageOf(file);
        const std::uint8_t magic[] = {'R', 'I', 'F', 'F'};
        for (std::uint32_t start = 0; start + 4 <= file.size(); ++start) {
            const auto want = std::search(file.begin() + start, file.end(), magic, magic + 4);
            const auto got = findNextSample(image, start);
            if (want == file.end()) {
                ASSERT_FALSE(got) << "round " << round << " start " << start;
            } else {
                if (!got) FAIL() << "no sample found: round " << round << " start " << start;
                ASSERT_EQ(got->magicOffset, want - file.begin()) << "round " << round << " start " << start;
            }
        }
    }
}

}  // namespace
