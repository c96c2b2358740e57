/*
 * Helpers for the benchmark programs. They generate synthetic banks of 16-bit PCM samples whose
 * data never holds the "RIFF" magic, load a file whole or just pull it into the page cache, read
 * memory and CPU figures from /proc and the CPU clocks, and rerun this same executable as a child,
 * parsing the key=value lines it prints with report. takeFlags strips the program's own flags
 * before runBenchmarks hands the rest to Google Benchmark, and median and percentile summarise the
 * timings.
 */
#include "bench/support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bank/wave_header.h"
#include "tests/support/process.h"

namespace bench {

void fillNoMagic(std::uint8_t* out, std::size_t n, std::uint64_t seed) {
    // The +1 means seed 0 still starts the xorshift state at 1; a zero state would stay zero
    // forever.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out + i, &x, 8);
    }
    // The last n % 8 bytes come from a simple formula of index and seed instead of the generator.
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    // Break the rare "RIFF" the generator makes by chance.
    std::size_t at = 0;
    // The n >= 4 test keeps n - 4 from wrapping on short buffers. memchr searches only n - 3 - at
    // bytes, so a hit lies at most at n - 4 and the four-byte memcmp stays in bounds. Turning 'I'
    // into 'X' cannot form a new magic, and the search resumes just past the hit.
    while (n >= 4 && at <= n - 4) {
        auto* p = static_cast<std::uint8_t*>(std::memchr(out + at, 'R', n - 3 - at));
        if (p == nullptr) break;
        if (std::memcmp(p, bankplay::kRiffMagic.data(), bankplay::kRiffMagic.size()) == 0) p[1] = 'X';
        at = static_cast<std::size_t>(p - out) + 1;
    }
}

bool writeBank(const std::string& path, std::uint64_t totalBytes, std::uint32_t instruments, std::uint64_t seed) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    static constexpr std::uint32_t kRates[] = {22050, 32000, 44100, 48000};
    // Each instrument gets an equal share; the remainder of the division is dropped.
    const std::uint64_t each = totalBytes / instruments;
    std::vector<std::uint8_t> sample;
    bool ok = true;
    for (std::uint32_t i = 0; i < instruments && ok; ++i) {
        // Even-indexed instruments are mono and odd ones stereo; block is the bytes of one 16-bit
        // frame.
        const std::uint16_t channels = (i % 2 == 0) ? 1 : 2;
        const std::uint32_t block = channels * 2u;
        // Rounds the data down to whole frames: with a stereo block of 4, 997 bytes left after the
        // header become 996.
        const auto dataBytes = static_cast<std::uint32_t>((each - bankplay::kHeaderBytes) / block * block);
        sample.resize(bankplay::kHeaderBytes + std::size_t{dataBytes});
        // The rate cycles through the four rates by instrument index.
        const auto header = bankplay::canonicalHeader({1, channels, kRates[i % 4], 16}, dataBytes);
        std::memcpy(sample.data(), header.data(), header.size());
        fillNoMagic(sample.data() + bankplay::kHeaderBytes, dataBytes, seed + i);
        // A short write stops the loop, but the file is still closed below.
        ok = std::fwrite(sample.data(), 1, sample.size(), f) == sample.size();
    }
    return std::fclose(f) == 0 && ok;
}

bool readWhole(const std::string& path, Block& out) {
    // Cleared first, so a failed read leaves an empty block.
    out.reset();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long end = ok ? std::ftell(f) : -1;
    ok = end >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        // Fresh, untouched memory, like the image's front before the read.
        const auto size = static_cast<std::size_t>(end);
        // Asks for at least one byte, so an empty file still gets a non-null block and succeeds.
        out.bytes.reset(static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size)));
        out.size = size;
        ok = out.bytes != nullptr && std::fread(out.bytes.get(), 1, size, f) == size;
    }
    std::fclose(f);
    return ok;
}

void warmPageCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> chunk(1 << 20);
    // Reads 1 MiB chunks and discards them until end of file or an error.
    while (read(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

std::uint64_t statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        // A starts-with test; the colon in the prefix stops "VmRSS" from matching a longer field
        // name. For example, "VmHWM:   2048 kB" gives 2097152.
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;  // the kernel says kB
        }
    }
    return 0;
}

double processCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const auto close = all.rfind(')');
    // Gives -1 when the file could not be read or has no ')'.
    if (close == std::string::npos) return -1;
    // Skips ") "; the next field is number 3 (the state), so utime and stime are fields 14 and 15,
    // in clock ticks.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) {
            stime = std::strtod(field.c_str(), nullptr);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {
double clockSeconds(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
}  // namespace

double selfCpuSeconds() { return clockSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }

std::map<std::string, double> runChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    // /proc/self/exe reruns this same binary, so the child has a fresh process.
    std::vector<std::string> argv = {"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    bankplay_test::Options options;
    options.env = extraEnv;
    options.timeoutMs = 0;
    const bankplay_test::Result child = bankplay_test::run(argv, options);
    // The child's standard error is passed through even when it succeeds.
    std::fputs(child.err.c_str(), stderr);
    if (child.exitCode != 0) {
        std::fprintf(stderr, "bench: child %s failed (exit code %d, signal %d)\n", args.empty() ? "" : args[0].c_str(),
                     child.exitCode, child.signal);
        return {};
    }
    std::map<std::string, double> result;
    std::istringstream lines(child.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Lines without '=' are skipped; a repeated key keeps its last value, and a non-numeric
        // value reads as 0.
        result[line.substr(0, eq)] = std::strtod(line.c_str() + eq + 1, nullptr);
    }
    return result;
}

std::vector<char*> takeFlags(int argc, char** argv, const std::vector<Flag>& flags) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        bool taken = false;
        for (const Flag& f : flags) {
            const std::string prefix = "--" + f.name + "=";
            // The i > 0 test always keeps argv[0]; only "--NAME=" with the equals sign matches,
            // and the first matching flag takes the argument.
            if (i > 0 && std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
                f.set(argv[i] + prefix.size());
                taken = true;
                break;
            }
        }
        if (!taken) rest.push_back(argv[i]);
    }
    return rest;
}

int runBenchmarks(std::vector<char*> args) {
    int count = static_cast<int>(args.size());
    // Initialize removes the arguments it recognises and lowers count; anything left over is
    // reported and gives exit status 1.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void report(const char* key, double value) { std::printf("%s=%.9g\n", key, value); }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the middle two: {1, 2, 3, 4} gives 2.5.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank: p = 90 over 10 values gives rank 9, that is v[8]. p = 0 gives rank 0, which
    // the clamp raises to 1, the minimum.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

}  // namespace bench
