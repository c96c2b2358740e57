// Why banktool could not read a bank the way the player reads it, in words.
#pragma once

#include "bank/bank_file.h"

namespace bankplay::banktool {

// The reason a read of a bank failed, as a phrase that reads after the bank's
// name ("banktool: x.bank: cannot be opened") or after a colon.
const char* describeReadStatus(ReadStatus status);

}  // namespace bankplay::banktool
