/*
 * Turns the build command's arguments into a bank: expandInputs yields the files, checks that need
 * no output run first, openOutput then starts a writer, each input is decoded with decodeSoundFile
 * and appended through appendGuarded, and commitOutput finishes. Every refusal before openOutput
 * returns without touching out. After openOutput, any return other than through commitOutput drops
 * the writer uncommitted, which leaves out as it was.
 */
#include "tools/banktool/build.h"

#include "bank/limits.h"
#include "tools/banktool/bank_writer.h"
#include "tools/banktool/decode.h"
#include "tools/banktool/inputs.h"
#include "tools/banktool/sample.h"

namespace bankplay::banktool {

int buildBank(const std::string& out, const std::vector<std::string>& arguments, const BuildOptions& options,
              Reporter& reporter) {
    const ExpandResult inputs = expandInputs(arguments);
    for (const auto& [path, reason] : inputs.errors) reporter.error(path, reason);
    if (!inputs.errors.empty()) return kExitFailed;
    // The count is checked before anything is decoded or opened, so an oversized build fails at
    // once rather than after decoding every input.
    if (inputs.files.size() > kMaxInstruments && !options.force) {
        reporter.error(out, std::to_string(inputs.files.size()) + " inputs, but the player loads only the first " +
                                std::to_string(kMaxInstruments) + " (--force writes them all)");
        return kExitUsage;
    }

    for (const std::string& input : inputs.files) {
        // sameFile only matches files that already exist, so a new output name never collides
        // here; checking before openOutput means the refusal creates no temporary file.
        if (sameFile(out, input)) {
            reporter.error(out, "is also an input; give the bank a name of its own");
            return kExitUsage;
        }
    }
    const OpenedOutput output = openOutput(out, options.force, reporter);
    if (!output.writer) return output.exitStatus;
    BankWriter& writer = *output.writer;

    // Every input is decoded even after a failure, so that one run names all
    // the files that need attention; nothing more is written after the first.
    bool failed = false;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < inputs.files.size(); ++i) {
        const std::string& path = inputs.files[i];
        DecodeResult decoded = decodeSoundFile(path);
        if (!decoded.ok()) {
            reporter.error(path, decoded.error);
            failed = true;
            continue;
        }
        for (const std::string& note : decoded.notes) reporter.note(path, note);
        // After a failure, later inputs are still decoded and their notes and errors reported, but
        // they are no longer appended.
        if (failed) continue;
        if (const Result appended = appendGuarded(writer, decoded.sample, path, reporter); !appended.ok()) {
            reporter.error(out, appended.error);
            failed = true;
            continue;
        }
        // i is the input's position, which equals the instrument number because any earlier
        // failure stops the run before commit; these lines are only printed after a successful
        // commit.
        lines.push_back("instrument " + std::to_string(i) + ": " + path + " (" + describeSample(decoded.sample) + ")");
    }
    if (failed) return kExitFailed;
    return commitOutput(writer, out, lines, reporter);
}

}  // namespace bankplay::banktool
