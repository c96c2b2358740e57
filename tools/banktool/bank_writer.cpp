/*
 * Writes a bank into a temporary file beside its target and puts it in place by rename only after
 * the player's reader and scanner find each sample where it was written. openOutput first refuses
 * to replace anything that does not look like a bank unless forced, then BankWriter::open creates
 * the temporary file and records it for the signal handler. append adds a canonical header and
 * data per sample and records each offset, and appendGuarded runs guardScanResume first. commit
 * sets permissions, syncs, verifies, renames and syncs the directory, while discard, also run by
 * the destructor, closes and unlinks an uncommitted file.
 */
#include "tools/banktool/bank_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "bank/bank_file.h"
#include "bank/bank_image.h"
#include "bank/limits.h"
#include "bank/wave_header.h"
#include "tools/banktool/inputs.h"
#include "tools/banktool/read_status.h"

namespace bankplay::banktool {

namespace {

// The temporary file a signal handler removes; set while a writer holds one.
char gTempPath[4096];
// A signal handler reads this flag; it is 1 only while gTempPath holds a whole, current path.
volatile std::sig_atomic_t gHaveTemp = 0;

void setSignalTemp(const std::string& path) {
    // The flag is cleared before the buffer is rewritten, so a signal arriving meanwhile removes
    // nothing.
    gHaveTemp = 0;
    // A path too long for the buffer with its terminating NUL leaves the flag clear, so such a
    // file is never removed on a signal.
    if (path.size() >= sizeof gTempPath) return;
    std::memcpy(gTempPath, path.c_str(), path.size() + 1);
    gHaveTemp = 1;
}

// Restores the default action and raises the signal again, so the process still ends the way that
// signal ends it.
extern "C" void onFatalSignal(int sig) {
    if (gHaveTemp) ::unlink(gTempPath);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// "a/b.bank" gives "a", "b.bank" gives "." and "/b.bank" gives "/".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a bank may replace what is at path, as openOutput describes.
Result replaceableByBank(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {};  // the writer reports a directory itself
    if (!S_ISREG(st.st_mode)) return {"exists and is not a regular file"};
    // Missing paths, directories and empty files pass; only non-empty regular files are checked
    // further.
    if (st.st_size == 0) return {};
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (hasAudioExtension(name)) return {"is a sound file, not a bank (was the output name left out?)"};
    std::byte magic[kRiffMagic.size()] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"exists and cannot be checked: " + errnoText("open")};
    const ssize_t got = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // A file shorter than the magic reads short and counts as not a bank.
    if (got != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, kRiffMagic.data(), sizeof magic) != 0)
        return {"exists and is not a bank (no sample at its start)"};
    if (endsWith(name, ".bank")) return {};
    // No name to go by: a bank holds more than one sample.
    const ReadResult read = readBankFile(path.c_str());
    if (read.status != ReadStatus::ok)
        return {"exists and cannot be checked: " + std::string(describeReadStatus(read.status))};
    const auto first = findNextSample(read.image, 0);
    // A file whose scan yields no second sample is taken for a single sound file, not a bank.
    if (!first || !findNextSample(read.image, first->resumeOffset))
        return {"exists and holds a single sample, not a bank"};
    return {};
}

}  // namespace

// force skips only the replaceability check; a failure to open still fails, with the failed status
// rather than the usage one.
OpenedOutput openOutput(const std::string& out, bool force, Reporter& reporter) {
    OpenedOutput output;
    if (const Result replaceable = replaceableByBank(out); !replaceable.ok() && !force) {
        reporter.error(out, replaceable.error + "; name a new OUT.bank, or give --force to replace it");
        output.exitStatus = kExitUsage;
        return output;
    }
    BankWriter::Opened opened = BankWriter::open(out);
    if (!opened.ok()) {
        reporter.error(out, opened.error);
        output.exitStatus = kExitFailed;
        return output;
    }
    output.writer = std::move(opened.writer);
    return output;
}

int commitOutput(BankWriter& writer, const std::string& out, const std::vector<std::string>& lines,
                 Reporter& reporter) {
    // The notes and the summary line are printed only once the bank is in place.
    if (const Result committed = writer.commit(); !committed.ok()) {
        reporter.error(out, committed.error);
        return kExitFailed;
    }
    for (const std::string& line : lines) reporter.info(line);
    reporter.info(out + ": " + countOf(writer.sampleCount(), "instrument") + ", " + std::to_string(writer.size()) +
                  " bytes");
    return kExitOk;
}

// Same device and inode means the same file; if either stat fails, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

BankWriter::Opened BankWriter::open(const std::string& path) {
    Opened opened;
    std::unique_ptr<BankWriter> writer(new BankWriter);
    writer->path_ = path;

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            opened.error = "is a directory";
            return opened;
        }
        // 07777 keeps the setuid, setgid and sticky bits along with the rwx bits.
        writer->mode_ = st.st_mode & 07777;  // a rebuilt bank keeps its permissions
    } else {
        // umask can only be read by setting it, so it is set to 0 and restored at once. A mask of
        // 022 gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        writer->mode_ = 0666 & ~mask;
    }

    const std::string dir = directoryOf(path);
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // For "out/x.bank" this is "out/.x.bank.banktool-XXXXXX", in the same directory so the final
    // rename stays on one filesystem. The root case skips the directory so "/x.bank" does not give
    // "//".
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".banktool-XXXXXX";
    // mkostemp replaces XXXXXX in the buffer itself, which is why tmpl now holds the real name.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        opened.error = errnoText("cannot create a temporary file beside it");
        return opened;
    }
    writer->fd_ = fd;
    writer->tempPath_ = tmpl;
    setSignalTemp(tmpl);
    opened.writer = std::move(writer);
    return opened;
}

BankWriter::~BankWriter() { discard(); }

// Running it twice does nothing more the second time. The signal flag is cleared before the
// unlink, so the handler does not remove the name as well.
void BankWriter::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) {
        gHaveTemp = 0;
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

Result BankWriter::writeAll(const void* bytes, std::size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        // write may store fewer bytes than asked, so the loop continues from where it stopped; an
        // interrupted write is retried.
        const ssize_t n = ::write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errnoText("write failed")};
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

Result BankWriter::append(const Sample& sample) {
    if (fd_ < 0) return {"the bank is no longer open"};
    // The bank's size before this sample becomes its offset. The limit is checked in 64 bits
    // before anything is written.
    const std::uint64_t end = size_ + kHeaderBytes + sample.data.size();
    if (end > kMaxBankFileBytes)
        return {"the bank would exceed the " + std::to_string(kMaxBankFileBytes) + " bytes the player can read"};
    const auto header = canonicalHeader(sample);
    if (Result written = writeAll(header.data(), header.size()); !written.ok()) return written;
    if (Result written = writeAll(sample.data.data(), sample.data.size()); !written.ok()) return written;
    // The offset is recorded only after both header and data were written.
    offsets_.push_back(static_cast<std::uint32_t>(size_));
    size_ = end;
    return {};
}

Result BankWriter::commit() {
    if (fd_ < 0) return {"the bank is no longer open"};
    // mkostemp creates the file as 0600, so the mode chosen in open is applied here.
    if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return {errnoText("cannot set permissions")};
    if (::fsync(fd_) != 0) return {errnoText("cannot flush to disk")};
    const int fd = fd_;
    // fd_ is cleared before close, so discard never closes it again, while tempPath_ stays set and
    // the destructor still unlinks the file on any failure below.
    fd_ = -1;
    if (::close(fd) != 0) return {errnoText("cannot close")};

    // The player's reader and scanner must find each sample exactly where it
    // was written, and nothing else.
    const ReadResult read = readBankFile(tempPath_.c_str());
    if (read.status != ReadStatus::ok)
        return {std::string("cannot read the written bank back: ") + describeReadStatus(read.status)};
    std::vector<std::uint32_t> found;
    std::uint32_t start = 0;
    // Scanning stops one sample past the written count, so an extra find shows as a mismatch
    // without scanning the whole file.
    while (found.size() <= offsets_.size()) {
        const auto next = findNextSample(read.image, start);
        if (!next) break;
        found.push_back(next->magicOffset);
        start = next->resumeOffset;
    }
    if (found != offsets_) {
        return {"internal error: the player's scanner finds " + std::to_string(found.size()) + " samples where " +
                std::to_string(offsets_.size()) + " were written"};
    }

    // rename replaces the target in one step. The temporary name is then gone, so neither discard
    // nor the handler may touch it.
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) return {errnoText("cannot replace it")};
    gHaveTemp = 0;
    tempPath_.clear();
    // The rename itself is made durable through the directory.
    const int dirFd = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

Result appendGuarded(BankWriter& writer, Sample& sample, const std::string& name, Reporter& reporter) {
    // The guard changes sample in place, and the writer then stores the changed values.
    if (const std::size_t changed = guardScanResume(sample); changed > 0) {
        reporter.note(name, "changed " + std::to_string(changed) + (changed == 1 ? " value" : " values") +
                                " by one least significant bit so the player's scan does not take \"RIFF\" "
                                "in its last 44 bytes for a new sample");
    }
    return writer.append(sample);
}

void removeTemporaryFileOnSignal() {
    // Only interrupt, terminate and hangup are caught; on each, the handler removes the temporary
    // file and then ends the process as that signal would.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onFatalSignal);
}

}  // namespace bankplay::banktool
