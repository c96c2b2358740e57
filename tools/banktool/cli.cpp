/*
 * Dispatches the banktool command line. The first argument picks the top-level help or version,
 * which print straight to out, or one of the commands build, list and demo. For a command, parse
 * splits the remaining arguments into the flags that command knows and its operands. Usage
 * mistakes are one line on err and return kExitUsage. Otherwise the command runs with a
 * StreamReporter that sends errors and notes to err and info to out.
 */
#include "tools/banktool/cli.h"

#include <algorithm>
#include <string_view>

#include "tools/banktool/build.h"
#include "tools/banktool/demo.h"
#include "tools/banktool/list.h"
#include "tools/banktool/report.h"

#ifndef BANKTOOL_VERSION
#error "BANKTOOL_VERSION must be defined by the build"
#endif

namespace bankplay::banktool {

namespace {

constexpr const char* kUsage =
    "Usage: banktool build [--force] OUT.bank FILE|DIR...\n"
    "       banktool list [--json] BANK\n"
    "       banktool demo [--force] OUT.bank\n"
    "       banktool --help | --version\n"
    "\n"
    "Makes and inspects the sample banks the bankplay player loads.\n"
    "\n"
    "Commands:\n"
    "  build   decode sound files into a bank, one instrument per input\n"
    "  list    show what the player will load from a bank\n"
    "  demo    write a small bank of synthesised instruments\n"
    "\n"
    "Run 'banktool COMMAND --help' for a command's options.\n";

constexpr const char* kBuildUsage =
    "Usage: banktool build [--force] OUT.bank FILE|DIR...\n"
    "\n"
    "Decodes each input (WAV, AIFF, FLAC, Ogg and whatever else libsndfile reads)\n"
    "and writes it into OUT.bank with the plain 44-byte header the player reads,\n"
    "in the order given: the first input becomes instrument 0, the next 1, and so\n"
    "on. A directory stands for its audio files in name order.\n"
    "\n"
    "Rates are kept (100-200000 Hz); mono and stereo are kept, more channels are\n"
    "mixed down to stereo. 8/16-bit sources are written as 16-bit PCM, deeper and\n"
    "float sources as 32-bit float. OUT.bank is replaced only when every input\n"
    "decodes; on any failure it is left as it was. OUT.bank may not be one of\n"
    "the inputs.\n"
    "\n"
    "Options:\n"
    "  --force   write more than the 256 samples the player loads, and replace an\n"
    "            existing OUT.bank that does not look like a bank (a sound file,\n"
    "            a single sample, or a file with no sample at its start)\n"
    "  -h, --help  show this help\n";

constexpr const char* kListUsage =
    "Usage: banktool list [--json] BANK\n"
    "\n"
    "Shows each sample the player will load from BANK, found with the player's\n"
    "own scanner: instrument number, offset, format tag, channels, rate, bits,\n"
    "data length and duration, with a warning where the audio layer will refuse\n"
    "a sample or its header is not the canonical one. Exits 0 when the player\n"
    "will load every sample, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --json    print the same as one JSON object\n"
    "  -h, --help  show this help\n";

constexpr const char* kDemoUsage =
    "Usage: banktool demo [--force] OUT.bank\n"
    "\n"
    "Writes a bank of seven synthesised instruments (sine, plucked string, soft\n"
    "square lead, FM bell, kick, snare, hi-hat), 44100 Hz mono 16-bit, tuned to\n"
    "sound in the C4-A4 region at the player's default pitch.\n"
    "\n"
    "Options:\n"
    "  --force   replace an existing OUT.bank that does not look like a bank\n"
    "  -h, --help  show this help\n";

// Errors and notes share the "banktool: SUBJECT: text" form on err, while info goes unprefixed to
// out, so out carries only a command's own output.
class StreamReporter : public Reporter {
public:
    StreamReporter(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
    void error(std::string_view subject, std::string_view reason) override { line(err_, subject, reason); }
    void note(std::string_view subject, std::string_view text) override { line(err_, subject, text); }
    void info(std::string_view text) override {
        // %.*s with the view's size is used because a string_view need not end in a NUL.
        std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
    }

private:
    static void line(std::FILE* f, std::string_view subject, std::string_view text) {
        std::fprintf(f, "banktool: %.*s: %.*s\n", static_cast<int>(subject.size()), subject.data(),
                     static_cast<int>(text.size()), text.data());
    }
    std::FILE* out_;
    std::FILE* err_;
};

// A command's arguments split into the options it knows and its operands;
// "--" ends the options.
struct Parsed {
    bool help = false;
    std::vector<std::string> flags;
    std::vector<std::string> operands;
    std::string unknown;
};

Parsed parse(const std::vector<std::string>& args, std::size_t from, std::initializer_list<std::string_view> known) {
    Parsed p;
    bool optionsDone = false;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" has size 1 and so counts as an operand, as does anything after "--"; "--"
        // itself is consumed by the next branch.
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            p.operands.push_back(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "-h" || a == "--help") {
            p.help = true;
        } else if (std::find(known.begin(), known.end(), a) != known.end()) {
            p.flags.push_back(a);
        } else if (p.unknown.empty()) {
            p.unknown = a;
        }
    }
    return p;
}

bool has(const Parsed& p, std::string_view flag) {
    return std::find(p.flags.begin(), p.flags.end(), flag) != p.flags.end();
}

// One line: "banktool: [SUBJECT: ]reason (see 'banktool [COMMAND ]--help')".
int usageError(std::FILE* err, const std::string& subject, const std::string& reason, const std::string& helpFor) {
    const std::string prefix = subject.empty() ? "" : subject + ": ";
    const std::string help = helpFor.empty() ? "" : helpFor + " ";
    std::fprintf(err, "banktool: %s%s (see 'banktool %s--help')\n", prefix.c_str(), reason.c_str(), help.c_str());
    return kExitUsage;
}

}  // namespace

int runBanktool(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    if (args.empty()) return usageError(err, "", "no command given", "");
    const std::string& command = args[0];
    // Top-level help and version are recognised only as the first argument; after a command,
    // --version is an unknown option of that command.
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, out);
        return kExitOk;
    }
    if (command == "--version") {
        std::fprintf(out, "banktool %s\n", BANKTOOL_VERSION);
        return kExitOk;
    }

    // The reporter is created only after help and version, which write directly and never report.
    StreamReporter reporter(out, err);
    if (command == "build") {
        const Parsed p = parse(args, 1, {"--force"});
        // The comma operator prints the command's help and then returns kExitOk.
        if (p.help) return std::fputs(kBuildUsage, out), kExitOk;
        if (!p.unknown.empty()) return usageError(err, command, "unknown option " + p.unknown, command);
        // The first operand is the output and the rest are inputs, so "build out.bank a.wav --
        // -b.wav" builds from a.wav and -b.wav.
        if (p.operands.size() < 2) return usageError(err, command, "needs OUT.bank and at least one input", command);
        const std::vector<std::string> inputs(p.operands.begin() + 1, p.operands.end());
        return buildBank(p.operands[0], inputs, BuildOptions{has(p, "--force")}, reporter);
    }
    if (command == "list") {
        const Parsed p = parse(args, 1, {"--json"});
        if (p.help) return std::fputs(kListUsage, out), kExitOk;
        if (!p.unknown.empty()) return usageError(err, command, "unknown option " + p.unknown, command);
        if (p.operands.size() != 1) return usageError(err, command, "needs exactly one BANK", command);
        return listBankFile(p.operands[0], ListOptions{has(p, "--json")}, reporter);
    }
    if (command == "demo") {
        const Parsed p = parse(args, 1, {"--force"});
        if (p.help) return std::fputs(kDemoUsage, out), kExitOk;
        if (!p.unknown.empty()) return usageError(err, command, "unknown option " + p.unknown, command);
        if (p.operands.size() != 1) return usageError(err, command, "needs exactly one OUT.bank", command);
        return writeDemoBank(p.operands[0], has(p, "--force"), reporter);
    }
    // Size above one keeps a lone "-" on the unknown-command path; "-x" gives "banktool: -x:
    // unknown option (see 'banktool --help')".
    if (command.size() > 1 && command[0] == '-') return usageError(err, command, "unknown option", "");
    return usageError(err, command, "unknown command", "");
}

}  // namespace bankplay::banktool
