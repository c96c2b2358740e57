// Pieces of the benchmark programs alone: generated banks, whole-file reads,
// process statistics from /proc and CPU clocks, running this same program as
// a child so that each measured configuration has a fresh process, and the
// statistics of the figures, and the start of Google Benchmark. What the tests
// share with them (temporary directories, the monotonic clock, running
// programs) is in tests/support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Fills out with pseudo-random bytes in which the four bytes "RIFF" never
// occur; 'R' itself appears at its natural rate of one byte in 256.
void fillNoMagic(std::uint8_t* out, std::size_t n, std::uint64_t seed);

// Writes a bank of `instruments` 16-bit PCM samples, alternately mono and
// stereo at a few rates, totalling about totalBytes. Returns false when the
// file cannot be written.
bool writeBank(const std::string& path, std::uint64_t totalBytes, std::uint32_t instruments, std::uint64_t seed);

// A block of malloc'd memory.
struct Block {
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> bytes;
    std::size_t size = 0;
    void reset() {
        bytes.reset();
        size = 0;
    }
};
// Reads the whole file into a fresh block of its size with one read, the way
// a program loads a file it needs whole; false on failure.
bool readWhole(const std::string& path, Block& out);
// Reads the file once and drops it, so that its pages are in the page cache.
void warmPageCache(const std::string& path);

// Fields of /proc/self/status in bytes (VmHWM, VmRSS, ...); 0 when missing.
std::uint64_t statusBytes(const char* field);
// User plus system CPU seconds of a process, from /proc/PID/stat.
double processCpuSeconds(int pid);
double selfCpuSeconds();
double threadCpuSeconds();

// Runs this program again with the given arguments and extra environment,
// and returns what it printed on standard output as key=value pairs, one a
// line. Empty when it failed; the reason goes to standard error.
std::map<std::string, double> runChild(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extraEnv = {});
// Prints a key=value line for runChild.
void report(const char* key, double value);

// A flag of a benchmark program's own, "--NAME=value", given before Google
// Benchmark's; `set` takes the value.
struct Flag {
    std::string name;
    std::function<void(const char*)> set;
};
// Takes the program's own flags out of argv and returns the rest, argv[0]
// first, for runBenchmarks.
std::vector<char*> takeFlags(int argc, char** argv, const std::vector<Flag>& flags);
// Runs the registered benchmarks with Google Benchmark's flags; the exit status.
int runBenchmarks(std::vector<char*> args);

// Median and the given percentile (0..100, nearest rank) of a set.
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

}  // namespace bench
