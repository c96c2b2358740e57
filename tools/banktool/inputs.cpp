/*
 * Turns the arguments of build into an ordered list of sound-file paths, plus errors for arguments
 * that cannot be used. expandInputs stats each argument in turn. Anything that is not a directory
 * goes through unchanged. A directory is read once, its entries are filtered by hasAudioExtension
 * and a regular-file check, and the survivors are sorted and appended together. The result keeps
 * argument order, and within each directory it keeps name order.
 */
#include "tools/banktool/inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace bankplay::banktool {

bool hasAudioExtension(const std::string& fileName) {
    static const char* const kExtensions[] = {"wav", "wave", "bwf",  "w64", "rf64", "aif", "aiff", "aifc", "flac",
                                              "ogg", "oga",  "opus", "caf", "au",   "snd", "mp3",  "voc"};
    // A dot at position 0 alone marks a hidden name with no stem, so ".wav" is rejected.
    // "Kick.WAV" passes after its extension is lowercased to "wav". Only the last extension
    // counts, so "take.wav.bak" fails.
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

ExpandResult expandInputs(const std::vector<std::string>& arguments) {
    ExpandResult result;
    for (const std::string& arg : arguments) {
        struct stat st {};
        // An empty argument fails stat and goes through as a file, so arg.back() below only ever
        // sees a non-empty directory name.
        if (::stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Files, and whatever cannot be looked at, are decoded as given:
            // the decoder names the problem.
            result.files.push_back(arg);
            continue;
        }
        DIR* dir = ::opendir(arg.c_str());
        if (dir == nullptr) {
            result.errors.emplace_back(arg, std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // The leading-dot test also drops "." and "..". The stat below follows symbolic links,
            // so a link to a regular audio file is kept.
            if (name.empty() || name[0] == '.' || !hasAudioExtension(name)) continue;
            const std::string full = arg + (arg.back() == '/' ? "" : "/") + name;
            struct stat est {};
            if (::stat(full.c_str(), &est) == 0 && S_ISREG(est.st_mode)) names.push_back(name);
        }
        ::closedir(dir);
        if (names.empty()) {
            result.errors.emplace_back(arg, "directory holds no audio files");
            continue;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) result.files.push_back(arg + (arg.back() == '/' ? "" : "/") + name);
    }
    return result;
}

}  // namespace bankplay::banktool
