// Writes the seed corpus for the fuzz targets, one folder each under DIR:
// well-formed banks and the malformed shapes worth starting from for the
// targets that read a bank, and key sequences for the key layer's.
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "tests/support/wav_bytes.h"

namespace {

// Writes one seed file and returns false, after printing the reason, when it cannot be opened,
// fully written or closed.
bool write(const std::filesystem::path& dir, const std::string& name, const bankplay_test::Bytes& b) {
    const std::string path = (dir / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    // An empty seed skips fwrite but still leaves an empty file.
    const bool written = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::filesystem::path bankTargets[] = {dir / "load_fuzzer", dir / "bank_list_fuzzer"};
    const std::filesystem::path keyTarget = dir / "key_parser_fuzzer";
    // The error_code form turns a failure into a message and exit status 1 instead of an
    // exception.
    for (const auto& folder : {bankTargets[0], bankTargets[1], keyTarget}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            std::fprintf(stderr, "make_seeds: cannot make %s: %s\n", folder.c_str(), error.message().c_str());
            return 1;
        }
    }
    bool ok = true;
    const auto bank = [&](const std::string& name, const bankplay_test::Bytes& b) {
        // The write comes before && ok, so every folder is still written after an earlier failure;
        // both bank-reading targets get the same seeds.
        for (const auto& folder : bankTargets) ok = write(folder, name, b) && ok;
    };
    const auto keys = [&](const std::string& name, const bankplay_test::Bytes& b) {
        ok = write(keyTarget, name, b) && ok;
    };

    using bankplay_test::join;
    using bankplay_test::pattern;
    using bankplay_test::wav;
    const auto sine = bankplay_test::sine16(440, 8000, 200);
    const bankplay_test::Format mono16;
    bankplay_test::Format stereo8;
    stereo8.channels = 2;
    stereo8.bits = 8;
    bankplay_test::Format float32;
    float32.tag = 3;
    float32.bits = 32;
    bankplay_test::Format pcm24;
    pcm24.bits = 24;

    bank("one_sample", wav(mono16, sine));
    bank("three_formats",
         join({wav(mono16, sine), wav(stereo8, pattern(64)), wav(float32, pattern(64)), wav(pcm24, pattern(60))}));
    auto truncated = wav(mono16, sine);
    // Cut to 30 bytes, inside the header.
    truncated.resize(30);
    bank("truncated_header", truncated);
    bank("huge_length", wav(mono16, pattern(32), 0xFFFFFFFFu));
    bank("zero_length", wav(mono16, {}));
    bankplay_test::Bytes many;
    // Forty magics, each followed by only two zero bytes, so each candidate is too short to be a
    // sample.
    for (int i = 0; i < 40; ++i) many.insert(many.end(), {'R', 'I', 'F', 'F', 0, 0});
    bank("many_magics", many);
    // The magic fills the last four bytes, the last offset where a magic can start.
    bank("magic_at_end", join({pattern(50), bankplay_test::text("RIFF")}));
    bankplay_test::Format bad;
    // A 0xFFFE tag with nine channels, for the malformed-format paths.
    bad.tag = 0xFFFE;
    bad.channels = 9;
    bank("bad_format", wav(bad, pattern(40)));
    // Keys: arrows, letters, escapes and the keyboard protocol's replies.
    keys("keys_plain", bankplay_test::text("asdfqwerASDF"));
    // Arrow keys in both the CSI and SS3 forms, and one with a modifier.
    keys("keys_arrows", bankplay_test::text("\x1b[A\x1b[B\x1bOC\x1b[1;5D"));
    keys("keys_protocol", bankplay_test::text("\x1b[?0u\x1b[?62;22c\x1b[27u\x1b[27;1:3u\x1b[1;1:2A"));
    // Exits 1 if any seed failed to write.
    return ok ? 0 : 1;
}
