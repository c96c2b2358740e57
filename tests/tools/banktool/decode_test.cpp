// Decoding a file that is not whole: one cut short while it is read, which
// only the count of frames read against the count declared at the opening
// shows, and the lengths a recording to a pipe leaves in its header, which
// mean "to the end of the file" and are not a cut.
#include "tools/banktool/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/wav_bytes.h"
#include "tests/tools/banktool/support.h"

namespace {

using namespace bankplay_test;
using bankplay::banktool::decodeOpened;
using bankplay::banktool::decodeSoundFile;

// A file libsndfile opens whole and whose reads then end at cut, as when
// another program truncates it meanwhile.
struct ShrinkingFile {
    Bytes bytes;
    std::size_t cut;
    sf_count_t position = 0;
};

ShrinkingFile& of(void* user) { return *static_cast<ShrinkingFile*>(user); }

SF_VIRTUAL_IO shrinkingIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); };
    io.seek = [](sf_count_t offset, int whence, void* user) {
        ShrinkingFile& f = of(user);
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? f.position
                                                     : static_cast<sf_count_t>(f.bytes.size());
        f.position = base + offset;
        return f.position;
    };
    io.read = [](void* out, sf_count_t count, void* user) {
        ShrinkingFile& f = of(user);
        const auto end = static_cast<sf_count_t>(f.cut);
        const sf_count_t n = std::clamp<sf_count_t>(end - f.position, 0, count);
        std::memcpy(out, f.bytes.data() + f.position, static_cast<std::size_t>(n));
        f.position += n;
        return n;
    };
    io.write = [](const void*, sf_count_t, void*) { return sf_count_t{0}; };
    io.tell = [](void* user) { return of(user).position; };
    return io;
}

TEST(Decode, AFileCutShortWhileBeingReadIsRefused) {
    ShrinkingFile file{wav({}, pattern(2 * 3000)), 44 + 2 * 1000};
    SF_VIRTUAL_IO io = shrinkingIo();
    SF_INFO info{};
    SNDFILE* opened = sf_open_virtual(&io, SFM_READ, &info, &file);
    ASSERT_NE(opened, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(info.frames, 3000);
    const auto decoded = decodeOpened(opened, info);
    sf_close(opened);
    EXPECT_EQ(decoded.error, "truncated: 1000 of the 3000 frames it declares could be read");
}

TEST(Decode, ALengthARecordingToAPipeLeavesMeansTheRestOfTheFile) {
    TempDir dir;
    for (const std::uint32_t unknown : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x7FFFF000u}) {
        SCOPED_TRACE(unknown);
        writeFile(dir / "piped.wav", wav({}, pattern(2 * 3000), unknown));
        const auto decoded = decodeSoundFile(dir / "piped.wav");
        EXPECT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.sample.data.size(), 2u * 3000);
    }
}

}  // namespace
