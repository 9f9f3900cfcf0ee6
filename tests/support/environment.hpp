#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tolvi::testing {

// Sets an environment variable, or clears it when value is null, while it
// lives; after, the variable is as it was before (set to its old value, or
// not set).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A program first on PATH while it lives: the script is written to
// dir/bin/name (executable), and dir/bin goes before the PATH of the time.
class FakeProgram {
public:
    FakeProgram(const TempDir& dir, const std::string& name, const std::string& script);

private:
    static std::string PathWith(const std::string& bin);

    ScopedEnv path_;
};

}  // namespace tolvi::testing
