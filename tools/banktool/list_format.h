// banktool list's report as the text table people read and as JSON.
#pragma once

#include <string>
#include <string_view>

#include "tools/banktool/inspect.h"

namespace bankplay::banktool {

// One row per instrument with its warnings below, then a summary line.
std::string formatText(const BankReport& report);
// One JSON object with the summary's fields and an array of instruments.
std::string formatJson(const BankReport& report);

// A string as a JSON string literal, quotes included. Bytes that are not
// printable ASCII are written as \u00XX.
std::string jsonString(std::string_view text);

}  // namespace bankplay::banktool
