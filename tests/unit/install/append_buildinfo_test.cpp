/*
 * Runs the tools/append-buildinfo script on a scratch file and checks what it leaves behind. The
 * original image must stay byte for byte at the front, a stored zip archive must follow it, and a
 * 64-byte trailer must end the file. LoadBuildArchive then reads the three facts back. A second
 * run on the same file must fail and leave it unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "op/install/buildinfo.hpp"
#include "support/temp_dir.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Writes the low width bytes of v, most significant first, so BigEndian(258, 2) gives the bytes
// 0x01 then 0x02.
std::string BigEndian(uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out;
}

int AppendBuildInfo(const std::string& exe, const std::string& sourceDir) {
    // SOURCE_DATE_EPOCH=0 pins the build time to the epoch so the buildtime fact is fixed. Each
    // operand is shell-quoted and stderr is discarded, so only the status from std::system is
    // checked, where 0 means a clean exit.
    std::string cmd = "SOURCE_DATE_EPOCH=0 " +
                      ShellQuote(std::string(TOLVI_SOURCE_DIR) + "/tools/append-buildinfo") + " " +
                      ShellQuote(exe) + " " + ShellQuote(sourceDir) + " 2>/dev/null";
    return std::system(cmd.c_str());
}

// Outside a git work tree the facts fall back to fixed texts, which makes
// the whole appended tail predictable.
TEST(AppendBuildInfo, AppendsStoredArchiveAndTrailer) {
    TempDir dir;
    std::string image(100, 'p');
    dir.write("prog", image);
    ASSERT_EQ(AppendBuildInfo(dir / "prog", dir.path()), 0);

    std::string file;
    ASSERT_FALSE(ReadFile(dir / "prog", file));
    ASSERT_GT(file.size(), image.size() + 64);
    EXPECT_EQ(file.substr(0, image.size()), image);
    // Whatever lies between the image and the 64-byte trailer is the archive, and the trailer
    // records both lengths.
    size_t zipSize = file.size() - image.size() - 64;
    EXPECT_EQ(file.substr(file.size() - 64),
              std::string("vesk\0\0\0\0", 8) + BigEndian(0, 2) + BigEndian(0, 2) + BigEndian(1, 2) +
                  BigEndian(image.size(), 8) + BigEndian(zipSize, 8) + std::string(34, '\0'));

    BuildArchive archive;
    ASSERT_EQ(LoadBuildArchive(file, archive).text(), "<nil>");
    EXPECT_EQ(archive, (BuildArchive{
                           {"vesk/buildtime", "Thu Jan  1 00:00:00 UTC 1970\n"},
                           {"vesk/branchname", "unknown\n"},
                           {"vesk/commitid", std::string(40, '0') + "\n"},
                       }));
    // Stored, not compressed: the texts stand in the archive as they are.
    EXPECT_NE(file.find("unknown\n"), std::string::npos);
}

TEST(AppendBuildInfo, RefusesAFileThatAlreadyCarriesIt) {
    TempDir dir;
    dir.write("prog", std::string(100, 'p'));
    ASSERT_EQ(AppendBuildInfo(dir / "prog", dir.path()), 0);
    std::string before = dir.read("prog");
    EXPECT_NE(AppendBuildInfo(dir / "prog", dir.path()), 0);
    EXPECT_EQ(dir.read("prog"), before);
}

}  // namespace
}  // namespace tolvi
