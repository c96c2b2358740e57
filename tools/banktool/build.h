// banktool build: a bank from sound files, input n becoming instrument n.
#pragma once

#include <string>
#include <vector>

#include "tools/banktool/report.h"

namespace bankplay::banktool {

struct BuildOptions {
    // Writes more samples than the player loads (kMaxInstruments), and
    // replaces an existing output that does not look like a bank.
    bool force = false;
};

// Expands directory arguments, decodes every input and writes the bank
// atomically. Every failing input is reported; any failure leaves out as it
// was. Returns an exit status: kExitOk, kExitFailed for a failed input or
// output, kExitUsage for an output that is also an input, and, without force,
// for more inputs than the player loads or an output that is not a bank.
int buildBank(const std::string& out, const std::vector<std::string>& arguments, const BuildOptions& options,
              Reporter& reporter);

}  // namespace bankplay::banktool
