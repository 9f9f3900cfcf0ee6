#pragma once
// What the fuzz targets share: reporting a broken property, and a scratch
// file of their own.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tolvi::fuzzing {

// Ends the run on a broken property, so that libFuzzer keeps the input: prints
// "property failed: WHAT" and then each labelled text as LABEL[TEXT], one a
// line, to standard error.
[[noreturn]] inline void PropertyFailed(
    const char* what, std::initializer_list<std::pair<const char*, std::string_view>> shown = {}) {
    std::fprintf(stderr, "property failed: %s\n", what);
    for (const auto& [label, text] : shown) {
        std::fprintf(stderr, "%s[%.*s]\n", label, static_cast<int>(text.size()), text.data());
    }
    std::abort();
}

// A new empty file named after stem in $TMPDIR (else /tmp). libFuzzer ends the
// process with _Exit, so nothing here removes it: tools/fuzz points TMPDIR at a
// folder of its own (memory-backed where it can) and removes that.
inline std::string MakeScratchFile(const std::string& stem) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    name += "/" + stem + "-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    return name;
}

}  // namespace tolvi::fuzzing
