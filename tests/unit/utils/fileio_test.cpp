#include "utils/fileio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

size_t Entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

TEST(WriteFileAtomicStream, WritesThePiecesInOrder) {
    // Small pieces are gathered, big ones go out as they are.
    const std::string big(200 * 1024, 'b');
    TempDir dir;
    dir.write("f", "old", 0600);
    Error err = WriteFileAtomicStream(dir / "f", [&](const auto& put) {
        for (std::string_view piece : {std::string_view("a"), std::string_view(big),
                                       std::string_view(""), std::string_view("c\n")}) {
            if (!put(piece)) {
                break;
            }
        }
        return Error();
    });
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(dir.read("f"), "a" + big + "c\n");
    EXPECT_EQ(Stat(dir / "f").st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteFileAtomicStream, ProducerErrorLeavesTheFileAsItWas) {
    TempDir dir;
    dir.write("f", "old");
    Error err = WriteFileAtomicStream(dir / "f", [](const auto& put) {
        put(std::string(100 * 1024, 'x'));
        return Error("read f: line too long");
    });
    EXPECT_EQ(err.text(), "read f: line too long");
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteFileIfChanged, LeavesAFileThatAlreadyHoldsTheContent) {
    TempDir dir;
    dir.write("f", "same\n", 0600);
    ino_t before = Stat(dir / "f").st_ino;
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n"));
    EXPECT_EQ(Stat(dir / "f").st_ino, before);
    EXPECT_EQ(dir.read("f"), "same\n");
}

TEST(WriteFileIfChanged, ReplacesOrCreatesOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        int mode;
        int wantMode;
    };
    const Case cases[] = {
        {"other content keeps its mode", "old\n", 0600, 0600},
        {"same size, other content", "sane\n", 0640, 0640},
        {"missing file gets the creation mode", std::nullopt, 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) {
            dir.write("f", *c.before, c.mode);
        }
        ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n", 0644));
        EXPECT_EQ(dir.read("f"), "same\n");
        EXPECT_EQ(Stat(dir / "f").st_mode & 07777, static_cast<unsigned>(c.wantMode));
    }
}

TEST(WriteFileIfChanged, FollowsASymbolicLink) {
    TempDir dir;
    dir.write("real/f", "same\n");
    ASSERT_EQ(::symlink("real/f", (dir / "f").c_str()), 0);
    ino_t before = Stat(dir / "real/f").st_ino;
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "same\n"));
    EXPECT_EQ(Stat(dir / "real/f").st_ino, before);
    ASSERT_FALSE(WriteFileIfChanged(dir / "f", "other\n"));
    EXPECT_EQ(dir.read("real/f"), "other\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace tolvi
