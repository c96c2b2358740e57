// Loading a bank: reading the file into an image of twice the file's length
// and SoundBank::init over a render-to-memory device, against reading
// the same file into memory (warm page cache) in the same run. Banks of 256
// instruments are generated into a temporary directory and removed afterwards.
//
// "PlainReadThp" reads the file into an anonymous mapping advised for
// transparent huge pages, the way BankImage::allocate could map the image.
// "DeviceOverhead" is the resident memory an open device (the mixer with its
// voices, tails and queue) costs before any sample, in a child.
//
// Memory: each configuration loads once in a child process of its own and
// reports its peak resident size (VmHWM) after the load and its resident size
// (VmRSS) once the image is freed.
//
// Flags of its own, before Google Benchmark's: --sizes=64,512 (MiB).
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bank/bank_file.h"
#include "bank/bank_image.h"
#include "bank/sound_bank.h"
#include "bench/support.h"
#include "platform/linux/audio/render_to_memory.h"
#include "tests/support/clock.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint32_t kInstruments = 256;
constexpr std::uint32_t kRenderRate = 48000;

// One load of the bank; the loaded state is kept in bank until it goes.
// Times the read and the hand-over to the device apart.
struct LoadTimes {
    double read = 0;
    double init = 0;
};

bool loadOnce(const std::string& file, bankplay::SoundBank& bank, bankplay::ReadResult& read, LoadTimes& times) {
    const double t0 = bankplay_test::monotonicSeconds();
    read = bankplay::readBankFile(file.c_str());
    const double t1 = bankplay_test::monotonicSeconds();
    bool ok = read.status == bankplay::ReadStatus::ok;
    const GUID device = bankplay::audio::renderToMemoryDevice(kRenderRate);
    if (ok) ok = bank.init(nullptr, read.image, &device) == 0 && bank.instrumentCount() == kInstruments;
    const double t2 = bankplay_test::monotonicSeconds();
    times.read = t1 - t0;
    times.init = t2 - t1;
    return ok;
}

// --- benchmarks -----------------------------------------------------------------

struct Bank {
    std::string file;
    std::uint64_t bytes = 0;
};

void BM_PlainRead(benchmark::State& state, const Bank& bank) {
    bench::warmPageCache(bank.file);
    bench::Block block;
    for (auto _ : state) {
        const double t0 = bankplay_test::monotonicSeconds();
        if (!bench::readWhole(bank.file, block)) {
            state.SkipWithError("cannot read the bank");
            return;
        }
        state.SetIterationTime(bankplay_test::monotonicSeconds() - t0);
        block.reset();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bank.bytes));
}

// The file into a fresh anonymous mapping of twice the file's length, advised
// for huge pages.
void BM_PlainReadThp(benchmark::State& state, const Bank& bank) {
    bench::warmPageCache(bank.file);
    for (auto _ : state) {
        const double t0 = bankplay_test::monotonicSeconds();
        const std::size_t size = static_cast<std::size_t>(bank.bytes) * 2;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            state.SkipWithError("no memory");
            return;
        }
        madvise(p, size, MADV_HUGEPAGE);
        std::FILE* f = std::fopen(bank.file.c_str(), "rb");
        const bool ok = f != nullptr && std::fread(p, 1, static_cast<std::size_t>(bank.bytes), f) == bank.bytes;
        if (f != nullptr) std::fclose(f);
        state.SetIterationTime(bankplay_test::monotonicSeconds() - t0);
        munmap(p, size);
        if (!ok) {
            state.SkipWithError("cannot read the bank");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bank.bytes));
}

void BM_Load(benchmark::State& state, const Bank& bank) {
    bench::warmPageCache(bank.file);
    double readSum = 0;
    double initSum = 0;
    for (auto _ : state) {
        auto soundBank = std::make_unique<bankplay::SoundBank>();
        bankplay::ReadResult read;
        LoadTimes times;
        if (!loadOnce(bank.file, *soundBank, read, times)) {
            state.SkipWithError("the load failed");
            return;
        }
        state.SetIterationTime(times.read + times.init);
        readSum += times.read;
        initSum += times.init;
        // Freeing is not part of the load.
        read.image = bankplay::BankImage{};
        soundBank.reset();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = readSum / n * 1e3;
    state.counters["init_ms"] = initSum / n * 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bank.bytes));
}

// One load in a child; the ratios are against the file size.
void BM_LoadMemory(benchmark::State& state, const Bank& bank, const char* mode) {
    std::map<std::string, double> got;
    for (auto _ : state) {
        got = bench::runChild({"--memory-child", mode, bank.file});
        if (got.empty()) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    const auto l = static_cast<double>(bank.bytes);
    state.counters["peak_over_L"] = got["peak"] / l;
    state.counters["steady_over_L"] = got["steady"] / l;
    state.counters["start_MiB"] = got["start"] / 1048576.0;
}

// Resident memory of an open device with no sample yet.
void BM_DeviceOverhead(benchmark::State& state) {
    std::map<std::string, double> got;
    for (auto _ : state) {
        got = bench::runChild({"--overhead-child"});
        if (got.empty()) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    state.counters["MiB"] = got["bytes"] / 1048576.0;
}

int overheadChild() {
    const double before = static_cast<double>(bench::statusBytes("VmRSS"));
    const GUID guid = bankplay::audio::renderToMemoryDevice(kRenderRate);
    LPDIRECTSOUND8 device = nullptr;
    if (DirectSoundCreate8(&guid, &device, nullptr) != DS_OK) return 1;
    std::vector<float> out(2 * 1024);
    bankplay::audio::renderToMemory(device, out.data(), 1024);  // every table touched once
    bench::report("bytes", static_cast<double>(bench::statusBytes("VmRSS")) - before);
    device->Release();
    return 0;
}

// The child's side: loads once and says its peak and steady resident sizes.
int memoryChild(const std::string& mode, const std::string& file) {
    bench::report("start", static_cast<double>(bench::statusBytes("VmRSS")));
    if (mode == "plain") {
        bench::Block block;
        if (!bench::readWhole(file, block)) return 1;
        bench::report("peak", static_cast<double>(bench::statusBytes("VmHWM")));
        bench::report("steady", static_cast<double>(bench::statusBytes("VmRSS")));
        return 0;
    }
    auto soundBank = std::make_unique<bankplay::SoundBank>();
    bankplay::ReadResult read;
    LoadTimes times;
    if (!loadOnce(file, *soundBank, read, times)) return 1;
    read.image = bankplay::BankImage{};
    bench::report("peak", static_cast<double>(bench::statusBytes("VmHWM")));
    bench::report("steady", static_cast<double>(bench::statusBytes("VmRSS")));
    return 0;
}

std::vector<std::uint64_t> parseSizes(const std::string& list) {
    std::vector<std::uint64_t> sizes;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 4 && std::strcmp(argv[1], "--memory-child") == 0) return memoryChild(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "--overhead-child") == 0) return overheadChild();

    std::vector<std::uint64_t> sizes = {64, 512};
    const auto rest = bench::takeFlags(argc, argv, {{"sizes", [&](const char* v) { sizes = parseSizes(v); }}});

    bankplay_test::TempDir dir;
    std::uint64_t needed = 0;
    for (auto mib : sizes) needed += mib << 20;
    if (dir.freeBytes() < needed + (std::uint64_t{256} << 20)) {
        std::fprintf(stderr, "bench_load: not enough room in the temporary directory for %llu MiB of banks\n",
                     static_cast<unsigned long long>(needed >> 20));
        return 1;
    }
    static std::vector<Bank> banks;
    banks.reserve(sizes.size());
    for (auto mib : sizes) {
        Bank bank;
        bank.file = dir / ("bank-" + std::to_string(mib) + "MiB");
        if (!bench::writeBank(bank.file, mib << 20, kInstruments, mib)) {
            std::fprintf(stderr, "bench_load: cannot write %s\n", bank.file.c_str());
            return 1;
        }
        bank.bytes = static_cast<std::uint64_t>(std::filesystem::file_size(bank.file));
        banks.push_back(bank);
    }
    for (const Bank& bank : banks) {
        const std::string mib = std::to_string(bank.bytes >> 20) + "MiB";
        benchmark::RegisterBenchmark(("BM_PlainRead/" + mib).c_str(), BM_PlainRead, std::cref(bank))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_PlainReadThp/" + mib).c_str(), BM_PlainReadThp, std::cref(bank))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Load/layer/" + mib).c_str(), BM_Load, std::cref(bank))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        for (const char* mode : {"plain", "layer"})
            benchmark::RegisterBenchmark(("BM_LoadMemory/" + std::string(mode) + "/" + mib).c_str(), BM_LoadMemory,
                                         std::cref(bank), mode)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_DeviceOverhead", BM_DeviceOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);
    return bench::runBenchmarks(rest);
} catch (const std::exception& e) {  // setup that failed (a temporary folder, a file, a child)
    std::fprintf(stderr, "bench_load: %s\n", e.what());
    return 1;
}
