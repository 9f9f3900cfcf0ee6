/*
 * Makes a fresh folder with mkdtemp under TMPDIR (or /tmp), offers file helpers relative to it,
 * and on destruction removes it unless the current gtest test has failed, so a failing test's
 * files stay for inspection.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tolvi::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place, hence the mutable
    // buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvi-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Destruction after a failure keeps the folder and prints its path.
    if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
        std::cerr << "kept temporary folder: " << path_ << "\n";
        return;
    }
    std::error_code ec;
    // The error_code overload keeps a removal error from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content, int mode) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::read(const std::string& relative) const {
    std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << relative;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::exists(const std::string& relative) const {
    struct stat st {};
    // lstat, so a dangling link still counts as existing.
    return ::lstat((path_ + "/" + relative).c_str(), &st) == 0;
}

}  // namespace tolvi::testing
