/*
 * Sets or clears one environment variable for as long as a ScopedEnv lives, and on destruction
 * restores it from the value saved at construction or unsets it. FakeProgram uses one to put
 * dir/bin ahead of PATH.
 */
#include "support/environment.hpp"

#include <cstdlib>
#include <utility>

namespace tolvi::testing {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied out before setenv or unsetenv runs, because a later setenv may
    // overwrite the text that getenv pointed to.
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    if (value == nullptr) {
        ::unsetenv(name_.c_str());
    } else {
        ::setenv(name_.c_str(), value, 1);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string FakeProgram::PathWith(const std::string& bin) {
    const char* old = std::getenv("PATH");
    // With PATH unset the result is bin alone, with no trailing colon, since an empty PATH entry
    // would add the current folder.
    return old == nullptr ? bin : bin + ":" + old;
}

FakeProgram::FakeProgram(const TempDir& dir, const std::string& name, const std::string& script)
    : path_("PATH", PathWith(dir / "bin").c_str()) {
    dir.write("bin/" + name, script, 0755);
}

}  // namespace tolvi::testing
