// Writes the seed corpus for the fuzz targets: well-formed banks and the
// malformed shapes worth starting from.
#include <cstdio>
#include <string>

#include "tests/support/wav_bytes.h"

namespace {

void write(const std::string& dir, const std::string& name, const bankplay_test::Bytes& b) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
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

    write(dir, "one_sample", wav(mono16, sine));
    write(dir, "three_formats", bankplay_test::join({wav(mono16, sine), wav(stereo8, bankplay_test::pattern(64)),
                                                wav(float32, bankplay_test::pattern(64)), wav(pcm24, bankplay_test::pattern(60))}));
    auto truncated = wav(mono16, sine);
    truncated.resize(30);
    write(dir, "truncated_header", truncated);
    write(dir, "huge_length", wav(mono16, bankplay_test::pattern(32), 0xFFFFFFFFu));
    write(dir, "zero_length", wav(mono16, {}));
    bankplay_test::Bytes many;
    for (int i = 0; i < 40; ++i) many.insert(many.end(), {'R', 'I', 'F', 'F', 0, 0});
    write(dir, "many_magics", many);
    write(dir, "magic_at_end", bankplay_test::join({bankplay_test::pattern(50), bankplay_test::text("RIFF")}));
    bankplay_test::Format bad;
    bad.tag = 0xFFFE;
    bad.channels = 9;
    write(dir, "bad_format", wav(bad, bankplay_test::pattern(40)));
    // Keys: arrows, letters, escapes and the keyboard protocol's replies.
    write(dir, "keys_plain", bankplay_test::text("asdfqwerASDF"));
    write(dir, "keys_arrows", bankplay_test::text("\x1b[A\x1b[B\x1bOC\x1b[1;5D"));
    write(dir, "keys_protocol", bankplay_test::text("\x1b[?0u\x1b[?62;22c\x1b[27u\x1b[27;1:3u\x1b[1;1:2A"));
    return 0;
}
