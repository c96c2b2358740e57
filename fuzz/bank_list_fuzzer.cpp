// banktool list's report, text and JSON, over arbitrary bytes as a bank.
#include <cstdint>
#include <span>
#include <string>

#include "bank/bank_image.h"
#include "tools/banktool/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = bankplay::BankImage::fromBytes(std::as_bytes(std::span(data, size)));
    if (!image) return 0;
    const auto text = bankplay::banktool::listBank(*image, {false});
    const auto json = bankplay::banktool::listBank(*image, {true});
    // Both forms judge the bank alike, and JSON never carries a raw control byte.
    if (text.allLoad != json.allLoad) __builtin_trap();
    for (char c : json.text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') __builtin_trap();
    return 0;
}
