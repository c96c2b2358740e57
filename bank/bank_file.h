// Reading a bank file into an image the way the player does: the whole file
// in one read into the front of an image twice the file's length.
#pragma once

#include <cstdint>

#include "bank/bank_image.h"

namespace bankplay {

enum class ReadStatus {
    ok,
    cannotOpen,  // missing, unreadable, or a directory
    tooLarge,    // more than kMaxBankFileBytes
    noLength,    // the length could not be found (not a seekable file)
    noMemory,    // the image could not be allocated
    readError,   // the system reported an error while reading
};

struct ReadResult {
    ReadStatus status = ReadStatus::ok;
    std::uint64_t fileLength = 0;  // known once the length was found
    BankImage image;               // empty unless status is ok
};

// Reads the file at path into a new image; bytes the read does not deliver
// (the file shrank meanwhile) stay zero.
ReadResult readBankFile(const char* path);

}  // namespace bankplay
