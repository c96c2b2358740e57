#include "bank/bank_file.h"

#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "bank/limits.h"
#include "platform/file.h"

namespace bankplay {

ReadResult readBankFile(const char* path) {
    ReadResult result;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        result.status = ReadStatus::cannotOpen;
        return result;
    }
    struct FileCloser {
        std::FILE* f;
        ~FileCloser() { std::fclose(f); }
    } closer{file};

    // A directory may open for reading but is no file to read. The check
    // builds a path, which allocates: without the memory for it the load goes
    // on, and the image or the read then fails with its own message.
    std::error_code error;
    bool directory = false;
    try {
        directory = std::filesystem::is_directory(path, error);
    } catch (const std::bad_alloc&) {
    }
    if (directory) {
        result.status = ReadStatus::cannotOpen;
        return result;
    }
    const std::int64_t end = platform::fileLength(file);
    if (end < 0) {
        result.status = ReadStatus::noLength;
        return result;
    }
    result.fileLength = static_cast<std::uint64_t>(end);
    if (result.fileLength > kMaxBankFileBytes) {
        result.status = ReadStatus::tooLarge;
        return result;
    }
    auto image = BankImage::allocate(result.fileLength);
    if (!image) {
        result.status = ReadStatus::noMemory;
        return result;
    }
    result.image = std::move(*image);
    // The file's bytes in one read. A short count (the file shrank meanwhile)
    // leaves zeros; an error of the system is reported, not loaded as silence.
    auto front = result.image.fileBytes();
    if (!front.empty()) {
        (void)std::fread(front.data(), 1, front.size(), file);
        if (std::ferror(file)) {
            result.image = BankImage{};
            result.status = ReadStatus::readError;
        }
    }
    return result;
}

}  // namespace bankplay
