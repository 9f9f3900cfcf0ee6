#pragma once

#include <string>

namespace tolvi::testing {

// A per-test temporary folder under $TMPDIR (or /tmp). It is removed when the
// test passes and kept, with its path printed, when the test fails.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes content to path()/relative, making parent folders.
    void write(const std::string& relative, const std::string& content, int mode = 0644) const;
    // The content of path()/relative; fails the test when it cannot be read.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string path_;
};

}  // namespace tolvi::testing
