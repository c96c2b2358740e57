// Writing a bank file atomically, sample by sample.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/banktool/report.h"
#include "tools/banktool/result.h"
#include "tools/banktool/sample.h"

namespace bankplay::banktool {

// Samples go into a temporary file in the destination's directory. commit()
// flushes it to disk, checks it with the player's own reader and scanner, and
// renames it over the destination; until then the destination keeps whatever
// it held. A writer dropped without a successful commit removes its
// temporary file.
class BankWriter {
public:
    struct Opened : Result {
        std::unique_ptr<BankWriter> writer;  // null when the open failed
    };
    static Opened open(const std::string& path);
    ~BankWriter();
    BankWriter(const BankWriter&) = delete;
    BankWriter& operator=(const BankWriter&) = delete;

    // Appends one sample behind the canonical header. Fails when writing
    // fails or the bank would grow past the largest file the player reads.
    Result append(const Sample& sample);
    Result commit();

    const std::string& temporaryPath() const { return tempPath_; }
    std::size_t sampleCount() const { return offsets_.size(); }
    std::uint64_t size() const { return size_; }

private:
    BankWriter() = default;
    Result writeAll(const void* bytes, std::size_t length);
    void discard();

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    unsigned mode_ = 0644;
    std::uint64_t size_ = 0;
    std::vector<std::uint32_t> offsets_;
};

// Guards the sample against the scan's early resume (guardScanResume),
// telling the reporter about values changed under the sample's name, and
// appends it.
Result appendGuarded(BankWriter& writer, Sample& sample, const std::string& name, Reporter& reporter);

// The start of a command that writes a bank to out. Without force, what is
// at out is replaced only when it is missing or empty, or looks like a bank
// (no audio extension, a sample at offset 0, and a .bank name or a second
// sample): a sound file given where the output name belongs ("build kick.wav
// snare.wav") is the mistake this catches. A refusal (kExitUsage) and a
// writer that does not open (kExitFailed) are reported under out's name and
// leave writer null.
struct OpenedOutput {
    std::unique_ptr<BankWriter> writer;
    int exitStatus = kExitOk;
};
OpenedOutput openOutput(const std::string& out, bool force, Reporter& reporter);

// The end of such a command: commits the bank, then tells the given lines and
// "OUT: N instruments, B bytes". Returns the exit status.
int commitOutput(BankWriter& writer, const std::string& out, const std::vector<std::string>& lines, Reporter& reporter);

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of the writer
// open at the time before the process ends as the signal would end it.
void removeTemporaryFileOnSignal();

}  // namespace bankplay::banktool
