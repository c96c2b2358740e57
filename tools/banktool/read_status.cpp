/*
 * Maps each ReadStatus to a phrase that follows a bank's name in a user message.
 */
#include "tools/banktool/read_status.h"

namespace bankplay::banktool {

const char* describeReadStatus(ReadStatus status) {
    switch (status) {
    case ReadStatus::ok: return "read";
    case ReadStatus::cannotOpen: return "cannot be opened";
    case ReadStatus::tooLarge: return "too large: the player reads banks below 2 GiB";
    case ReadStatus::noLength: return "not a seekable file";
    case ReadStatus::noMemory: return "not enough memory to read it";
    case ReadStatus::readError: return "read error";
    }
    // Reached for a status outside the listed enumerators.
    return "cannot be read";
}

}  // namespace bankplay::banktool
