// How many bytes of sound a file's header declares, for the containers whose
// shortfall libsndfile hides: for WAV (RIFF, RIFX, RF64), AIFF and AU it
// counts the frames of a file cut short from what is there, and decodes the
// rest without a word. Comparing the declared length with the file's tells a
// complete file from one cut short (a copy or download that stopped, a
// recording that crashed).
#pragma once

#include <cstdint>
#include <optional>

namespace bankplay::banktool {

struct DeclaredData {
    std::uint64_t offset = 0;    // where the sound data starts
    std::uint64_t declared = 0;  // its length as the header gives it
};

// The sound data a WAV, AIFF or AU file's header declares, read with pread
// from fd, whose length is fileSize. Nothing for other formats, for a header
// that cannot be walked, and for a length that writers put in when they
// cannot know it (a recording to a pipe: 0xFFFFFFFF, or at or near 2 GiB),
// which means the data runs to the end of the file.
std::optional<DeclaredData> declaredSoundData(int fd, std::uint64_t fileSize);

}  // namespace bankplay::banktool
