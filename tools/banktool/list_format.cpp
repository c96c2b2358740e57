/*
 * Renders a BankReport two ways: as a text table with one right-aligned row per instrument, its
 * warnings beneath it and a closing summary sentence, or as one JSON object with summary fields
 * followed by an instruments array. Both read the same report data (samples, firstRefused,
 * samplesIgnored, nonCanonical()). jsonString quotes the refusal and warning text for JSON, and
 * formatDouble writes the durations.
 */
#include "tools/banktool/list_format.h"

#include <charconv>
#include <cstdio>

#include "bank/limits.h"
#include "tools/banktool/report.h"

namespace bankplay::banktool {

namespace {

// std::to_chars writes fixed notation with exactly the given decimals and no locale, so 1.25 with
// 3 decimals gives "1.250"; result.ptr marks where the digits end.
std::string formatDouble(double value, int decimals) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

}  // namespace

std::string formatText(const BankReport& report) {
    // The headings are spaced to end where the row format's right-aligned fields end, for example
    // "inst     offset" over "%4u %10u".
    std::string out = "inst     offset  tag  ch    rate  bits      length  duration\n";
    char line[160];
    for (const SampleReport& s : report.samples) {
        // A sample with no known duration shows "-" in its column.
        const std::string duration = s.durationSeconds ? formatDouble(*s.durationSeconds, 3) + " s" : "-";
        std::snprintf(line, sizeof line, "%4u %10u %4u %3u %7u %5u %11u  %s\n", s.instrument, s.offset, s.formatTag,
                      s.channels, s.sampleRate, s.bitsPerSample, s.dataLength, duration.c_str());
        out += line;
        // The refusal line comes first, then one line per non-canonical header warning, indented
        // under the row.
        if (!s.refusal.empty()) out += "     warning: the audio layer refuses it: " + s.refusal + "\n";
        for (const std::string& w : s.warnings) out += "     warning: header not canonical: " + w + "\n";
    }

    // The summary takes one of three branches: an empty bank, a refused instrument, or all
    // loading. For example, two samples with none refused give "2 instruments, all load".
    out += countOf(report.samples.size(), "instrument");
    if (report.samples.empty()) out += ": no sample found, the player has nothing to load";
    else if (report.firstRefused)
        out += ": instrument " + std::to_string(*report.firstRefused) +
               " is refused by the audio layer, and the player's load stops there";
    else out += report.samples.size() == 1 ? ", which loads" : ", all load";
    // Appended to whichever branch was taken, so it can follow any of the three.
    if (report.samplesIgnored) out += "; samples after the first " + std::to_string(kMaxInstruments) + " are ignored";
    // With n = 2 this reads "; 2 headers are not canonical ... rewrites them from the sound
    // files".
    if (const std::size_t n = report.nonCanonical(); n > 0)
        out += "; " + countOf(n, "header") + (n == 1 ? " is" : " are") +
               " not canonical and may play wrongly: 'banktool build OUT.bank FILE...' rewrites " +
               (n == 1 ? "it" : "them") + " from the sound files";
    out += "\n";
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // The cast to unsigned char makes bytes from 0x80 up compare as large values, not negative
        // ones.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string formatJson(const BankReport& report) {
    std::string out = "{\n";
    out += "  \"fileLength\": " + std::to_string(report.fileLength) + ",\n";
    out += "  \"count\": " + std::to_string(report.samples.size()) + ",\n";
    out += std::string("  \"allLoad\": ") + (report.allLoad() ? "true" : "false") + ",\n";
    out += "  \"firstRefused\": " + (report.firstRefused ? std::to_string(*report.firstRefused) : "null") + ",\n";
    out += std::string("  \"samplesIgnored\": ") + (report.samplesIgnored ? "true" : "false") + ",\n";
    out += "  \"nonCanonical\": " + std::to_string(report.nonCanonical()) + ",\n";
    out += "  \"instruments\": [";
    for (std::size_t i = 0; i < report.samples.size(); ++i) {
        const SampleReport& s = report.samples[i];
        // A comma goes before every element but the first, so the array has no trailing comma.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"instrument\": " + std::to_string(s.instrument);
        out += ", \"offset\": " + std::to_string(s.offset);
        out += ", \"formatTag\": " + std::to_string(s.formatTag);
        out += ", \"channels\": " + std::to_string(s.channels);
        out += ", \"sampleRate\": " + std::to_string(s.sampleRate);
        out += ", \"avgBytesPerSec\": " + std::to_string(s.avgBytesPerSec);
        out += ", \"blockAlign\": " + std::to_string(s.blockAlign);
        out += ", \"bitsPerSample\": " + std::to_string(s.bitsPerSample);
        out += ", \"dataLength\": " + std::to_string(s.dataLength);
        out += ", \"durationSeconds\": " + (s.durationSeconds ? formatDouble(*s.durationSeconds, 6) : "null");
        out += ", \"refusal\": " + (s.refusal.empty() ? std::string("null") : jsonString(s.refusal));
        out += ", \"warnings\": [";
        for (std::size_t w = 0; w < s.warnings.size(); ++w) out += (w == 0 ? "" : ", ") + jsonString(s.warnings[w]);
        out += "]}";
    }
    // With no instruments the array closes on the same line, giving "[]".
    out += report.samples.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    return out;
}

}  // namespace bankplay::banktool
