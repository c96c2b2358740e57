// The device under allocation failures: the bank's whole load over the real
// device (render-to-memory, and playing over an output double), with each
// allocation of it failed in turn through the allocation-failure seam. Every
// call keeps to its result codes, the load ends with the bank's message, and
// what was made is freed exactly once (the sanitizers and the heap's own
// checks see a second free, or a use after one, on the mixer's side).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank/sound_bank.h"
#include "platform/linux/audio/render_to_memory.h"
#include "tests/fakes/recording_output.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/wav_bytes.h"

namespace {

using bankplay_test::Bytes;
namespace fail_alloc = bankplay_test::fail_alloc;

// Two instruments: 16-bit mono, and float stereo (written again under a lock
// while it plays, which takes a copy).
bankplay::BankImage twoInstruments() {
    Bytes file = bankplay_test::wav({}, bankplay_test::pattern(400));
    bankplay_test::Format f;
    f.tag = WAVE_FORMAT_IEEE_FLOAT;
    f.channels = 2;
    f.bits = 32;
    std::vector<double> values(200);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * std::sin(static_cast<double>(i) / 7);
    const Bytes floats = bankplay_test::wav(f, bankplay_test::encodeSamples(values, true, 32));
    file.insert(file.end(), floats.begin(), floats.end());
    return *bankplay::BankImage::fromBytes(std::as_bytes(std::span(file.data(), file.size())));
}

struct Outcome {
    bool hit = false;  // the armed allocation was reached
    HRESULT load = 0;
    std::string out;
};

// One run of the load with the nth allocation failing: the bank's init, a
// note on each instrument, a lock of the sounding float sample, renders in
// between, and the release.
Outcome loadFailing(std::uint64_t n, const GUID* device, const bankplay::BankImage& image) {
    Outcome o;
    bankplay::SoundBank bank;
    std::vector<float> out(2 * 256);
    auto renderSome = [&] {
        if (device != nullptr) bankplay::audio::renderToMemory(bank.device(), out.data(), 256);
        else recording_output::render(out.data(), 256, 48000);
    };
    ::testing::internal::CaptureStdout();
    {
        fail_alloc::Scope failing(n);
        o.load = bank.init(reinterpret_cast<HWND>(1), image, device);
        if (o.load == 0) {
            for (std::uint32_t i = 0; i < bank.instrumentCount(); ++i) bank.row(i)[0]->Play(0, 0, DSBPLAY_LOOPING);
            renderSome();
            LPVOID p1 = nullptr;
            LPVOID p2 = nullptr;
            DWORD n1 = 0;
            DWORD n2 = 0;
            const HRESULT lock = bank.row(1)[3]->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER);
            EXPECT_TRUE(lock == DS_OK || lock == DSERR_OUTOFMEMORY) << std::hex << lock;
            if (lock == DS_OK) {
                std::memset(p1, 0xFF, n1);  // NaN, made silent by Unlock
                EXPECT_EQ(bank.row(1)[3]->Unlock(p1, n1, p2, n2), DS_OK);
            }
        }
        renderSome();
        o.hit = fail_alloc::hit();
    }
    o.out = ::testing::internal::GetCapturedStdout();
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
    bank.release();
    renderSome();
    return o;
}

void sweep(const GUID* device) {
    const bankplay::BankImage image = twoInstruments();
    std::uint64_t n = 1;
    for (; n < 10000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // The output double records into these; room is made before any
        // allocation can fail, as its setActive may not throw.
        recording_output::state() = {};
        recording_output::state().changes.reserve(64);
        recording_output::state().activeOf.reserve(8);
        const Outcome o = loadFailing(n, device, image);
        if (!o.hit) {
            EXPECT_EQ(o.load, 0);
            break;
        }
        if (o.load == 0) {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_EQ(o.load, DSERR_OUTOFMEMORY);
            EXPECT_TRUE(o.out == "Failed DirectSoundCreate8:8007000E\n" ||
                        o.out == "Failed DirectSound CreateSoundBuffer:8007000E")
                << o.out;
        }
        EXPECT_FALSE(recording_output::state().open) << "an output outlived its device";
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(n, 3u) << "the load allocated almost nothing: is the seam linked?";
    std::printf("%llu allocations swept\n", static_cast<unsigned long long>(n - 1));
}

TEST(DeviceAllocation, EveryFailedAllocationOfARenderToMemoryLoadIsOutOfMemory) {
    const GUID device = bankplay::audio::renderToMemoryDevice(48000);
    sweep(&device);
}

TEST(DeviceAllocation, EveryFailedAllocationOfAPlayingLoadIsOutOfMemory) { sweep(nullptr); }

}  // namespace
