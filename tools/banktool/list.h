// banktool list: what the player will load from a bank, as text or JSON.
#pragma once

#include <string>

#include "bank/bank_image.h"
#include "tools/banktool/report.h"

namespace bankplay::banktool {

struct ListOptions {
    bool json = false;
};

struct ListResult {
    std::string text;  // the report, one line after another
    // The bank holds samples and the player will load every one of them.
    bool allLoad = false;
};

// The report on an image.
ListResult listBank(const BankImage& image, const ListOptions& options);

// Reads the bank at path as the player does and reports on it. Returns an
// exit status: kExitOk when the player will load every sample, kExitFailed
// when it will not or the bank cannot be read.
int listBankFile(const std::string& path, const ListOptions& options, Reporter& reporter);

}  // namespace bankplay::banktool
