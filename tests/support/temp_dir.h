// A fresh directory under $TMPDIR (or /tmp) for one test or benchmark,
// removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bankplay_test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "bankplay-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the owner's rights away; give them back so
        // that everything can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name inside the directory.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The names of the directory's entries, in no particular order.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : std::filesystem::directory_iterator(path_)) all.push_back(e.path().filename().string());
        return all;
    }
    // Bytes free on the directory's file system.
    std::uint64_t freeBytes() const {
        struct statvfs s {};
        if (::statvfs(path_.c_str(), &s) != 0) return 0;
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

private:
    std::filesystem::path path_;
};

}  // namespace bankplay_test
