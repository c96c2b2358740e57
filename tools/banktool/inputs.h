// The inputs of banktool build: file arguments as given, directory arguments
// as the audio files in them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bankplay::banktool {

// Whether a file name ends in the extension of a sound file, in any case:
// the files a directory given to build contributes.
bool hasAudioExtension(const std::string& fileName);

struct ExpandResult {
    std::vector<std::string> files;
    // One "PATH: reason" pair per argument that could not be used.
    std::vector<std::pair<std::string, std::string>> errors;
};

// The inputs in order: a file argument as it is, a directory argument as its
// audio files (by extension, hidden files skipped, not recursive) sorted by
// name in byte order.
ExpandResult expandInputs(const std::vector<std::string>& arguments);

}  // namespace bankplay::banktool
