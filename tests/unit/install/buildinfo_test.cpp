/*
 * Tests reading build facts from the zip archive and trailer appended to an executable. The
 * helpers build that tail by hand. MakeZip writes little-endian local headers, a central directory
 * and an end record, and Entry lets a test bend the method, CRC or declared size. EncodeTrailer
 * writes the big-endian 64-byte trailer that MakeExecutable places after a fake image. Loading is
 * exercised from bytes with LoadBuildArchive and from a file with ReadBuildArchive, and each
 * failure must leave the output map as it was. Later tests cover BuildFact, the version text built
 * from the file at StartupInfo().exePath, CleanPath and FindExecutablePath.
 */
#include "op/install/buildinfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <optional>

#include "support/temp_dir.hpp"
#include "tolvi/modes.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Little-endian order, as zip headers use it: PutLE(out, 0x0102, 2) appends 0x02 then 0x01.
void PutLE(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

// Big-endian order, as the trailer uses it: the same value appends 0x01 then 0x02.
void PutBE(std::string& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

// zlib CRC-32 of data, seeded with 0 so it is a fresh checksum rather than a continuation.
uint32_t Crc(std::string_view data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Window bits of -15 give a raw deflate stream with no zlib header or checksum, the form a zip
// entry with method 8 holds. deflateBound sizes the buffer so one Z_FINISH call completes, and
// total_out then trims the unused tail.
std::string RawDeflate(std::string_view data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One archive member. The defaults give a stored entry whose headers carry the true CRC and the
// true size.
struct Entry {
    Entry(std::string n, std::string d, uint16_t m = 0, uint32_t flip = 0,
          std::optional<uint32_t> declared = std::nullopt)
        : name(std::move(n)),
          data(std::move(d)),
          method(m),
          crcFlip(flip),
          declaredSize(declared) {}

    std::string name;
    std::string data;
    uint16_t method;                       // 0 stored, 8 deflated, anything else as given
    uint32_t crcFlip;                      // XORed into the recorded CRC-32
    std::optional<uint32_t> declaredSize;  // the uncompressed size the headers claim
};

// A zip archive built by hand, so each field can be bent on purpose.
std::string MakeZip(const std::vector<Entry>& entries) {
    std::string body;
    std::string central;
    for (const Entry& e : entries) {
        // Only method 8 is compressed. Any other method, including unsupported ones, stores the
        // raw bytes, so the reader must reject such an entry on the method field alone.
        std::string stored = e.method == 8 ? RawDeflate(e.data) : e.data;
        // The CRC always covers the uncompressed data and differs only where a test sets crcFlip.
        uint32_t crc = Crc(e.data) ^ e.crcFlip;
        // declaredSize changes only the uncompressed-size field, while the compressed size stays
        // the true stored length. A claim of 2 for one byte of data is therefore a pure length
        // mismatch.
        uint32_t size = e.declaredSize.value_or(static_cast<uint32_t>(e.data.size()));
        // Offset of this local header within body, written into the central entry so a reader can
        // find the header from the directory.
        auto offset = static_cast<uint32_t>(body.size());

        // Local file header: signature, version 20, no flags, method, zero time and date, CRC,
        // compressed and uncompressed sizes, name length and no extra field.
        PutLE(body, 0x04034b50, 4);
        PutLE(body, 20, 2);
        PutLE(body, 0, 2);
        PutLE(body, e.method, 2);
        PutLE(body, 0, 4);  // time and date
        PutLE(body, crc, 4);
        PutLE(body, stored.size(), 4);
        PutLE(body, size, 4);
        PutLE(body, e.name.size(), 2);
        PutLE(body, 0, 2);
        body += e.name;
        body += stored;

        // The central directory entry repeats the local header's fields and adds the made-by
        // version, comment length, disk, attributes and the local header offset.
        PutLE(central, 0x02014b50, 4);
        PutLE(central, 20, 2);
        PutLE(central, 20, 2);
        PutLE(central, 0, 2);
        PutLE(central, e.method, 2);
        PutLE(central, 0, 4);
        PutLE(central, crc, 4);
        PutLE(central, stored.size(), 4);
        PutLE(central, size, 4);
        PutLE(central, e.name.size(), 2);
        PutLE(central, 0, 2);  // extra
        PutLE(central, 0, 2);  // comment
        PutLE(central, 0, 2);  // disk
        PutLE(central, 0, 2);  // internal attributes
        PutLE(central, 0, 4);  // external attributes
        PutLE(central, offset, 4);
        central += e.name;
    }
    // End record: disk numbers 0, entry counts for this disk and in total, the central directory
    // size, and its offset. The offset equals body.size() because the directory directly follows
    // the bodies, so all offsets count from the archive's own start rather than from the start of
    // the executable.
    std::string zip = body + central;
    PutLE(zip, 0x06054b50, 4);
    PutLE(zip, 0, 2);
    PutLE(zip, 0, 2);
    PutLE(zip, entries.size(), 2);
    PutLE(zip, entries.size(), 2);
    PutLE(zip, central.size(), 4);
    PutLE(zip, body.size(), 4);
    PutLE(zip, 0, 2);
    return zip;
}

// Fields of the 64-byte trailer. The defaults give the tag, version 0.0.1 and the true sizes that
// a valid file carries.
struct Trailer {
    std::string tag = std::string("vesk\0\0\0\0", 8);
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t revision = 1;
    std::optional<int64_t> exeSize;  // default: the image's length
    std::optional<int64_t> zipSize;  // default: the archive's length
};

// Layout is an 8-byte tag, three 2-byte numbers, two 8-byte sizes and 34 zero bytes, so 8 + 6 + 16
// + 34 = 64. Negative sizes are cast to uint64_t, so -1 becomes eight 0xff bytes, which the reader
// shows as -1 and so must read as signed.
std::string EncodeTrailer(const Trailer& t, size_t imageSize, size_t zipSize) {
    std::string out = t.tag;
    PutBE(out, t.major, 2);
    PutBE(out, t.minor, 2);
    PutBE(out, t.revision, 2);
    PutBE(out, static_cast<uint64_t>(t.exeSize.value_or(static_cast<int64_t>(imageSize))), 8);
    PutBE(out, static_cast<uint64_t>(t.zipSize.value_or(static_cast<int64_t>(zipSize))), 8);
    out.append(34, '\0');
    return out;
}

// An executable image, the archive, and the trailer, as the build lays them out.
std::string MakeExecutable(const std::string& zip, const Trailer& t = {}) {
    // exeSize defaults to this image's length, which is the byte at which the archive begins.
    std::string image =
        "\x7f"
        "ELF fake program image";
    return image + zip + EncodeTrailer(t, image.size(), zip.size());
}

// Builds the three stored facts that the version text reads, named buildtime, branchname and
// commitid under vesk/.
std::string Facts(std::string_view buildtime, std::string_view branch, std::string_view commit) {
    return MakeZip({{"vesk/buildtime", std::string(buildtime)},
                    {"vesk/branchname", std::string(branch)},
                    {"vesk/commitid", std::string(commit)}});
}

TEST(BuildInfo, LoadsStoredEntries) {
    BuildArchive archive;
    ASSERT_EQ(LoadBuildArchive(MakeExecutable(Facts("Mon\n", "main\n", "abc\n")), archive).text(),
              "<nil>");
    EXPECT_EQ(archive, (BuildArchive{{"vesk/buildtime", "Mon\n"},
                                     {"vesk/branchname", "main\n"},
                                     {"vesk/commitid", "abc\n"}}));
}

TEST(BuildInfo, LoadsDeflatedEntries) {
    std::string text(1000, 'x');
    BuildArchive archive;
    ASSERT_FALSE(LoadBuildArchive(MakeExecutable(MakeZip({{"vesk/buildtime", text, 8}})), archive));
    EXPECT_EQ(archive["vesk/buildtime"], text);
}

// Backslashes in names become slashes, so "vesk\\commitid" and the later "vesk/commitid" share one
// key and the later data is kept. Names outside vesk/ are loaded too.
TEST(BuildInfo, LoadsEveryEntryWithSlashesAndLaterDuplicatesWinning) {
    BuildArchive archive;
    ASSERT_FALSE(LoadBuildArchive(MakeExecutable(MakeZip({
                                      {"vesk\\commitid", "first"},
                                      {"other/name", "kept"},
                                      {"vesk/commitid", "second"},
                                  })),
                                  archive));
    EXPECT_EQ(archive, (BuildArchive{{"other/name", "kept"}, {"vesk/commitid", "second"}}));
}

// With zipSize 1 the full archive still loads, so the bytes read run from exeSize up to the
// trailer rather than being cut to zipSize. The version fields are not checked at all.
TEST(BuildInfo, AcceptsAnyVersionAndAnyPositiveZipSize) {
    Trailer t;
    t.major = 7;
    t.minor = 65535;
    t.revision = 0;
    t.zipSize = 1;
    BuildArchive archive;
    EXPECT_FALSE(LoadBuildArchive(MakeExecutable(Facts("a", "b", "c"), t), archive));
    EXPECT_EQ(archive["vesk/branchname"], "b");
}

TEST(BuildInfo, RejectsBadTrailersAndArchives) {
    std::string good = Facts("a", "b", "c");
    std::string image =
        "\x7f"
        "ELF fake program image";
    auto withTrailer = [](const Trailer& t) { return MakeExecutable(Facts("a", "b", "c"), t); };
    auto tagged = [&](std::string tag) {
        Trailer t;
        t.tag = std::move(tag);
        return withTrailer(t);
    };
    auto sized = [&](std::optional<int64_t> exe, std::optional<int64_t> zip) {
        Trailer t;
        t.exeSize = exe;
        t.zipSize = zip;
        return withTrailer(t);
    };
    // Method 12 has no decoder. badCrc spoils only the second entry so the first still reads fine,
    // badDeflatedCrc spoils a compressed entry, and longer claims 2 uncompressed bytes for one.
    std::string unsupported = MakeZip({{"vesk/buildtime", "a", 12}});
    std::string badCrc = MakeZip({{"vesk/buildtime", "a"}, {"vesk/commitid", "c", 0, 1}});
    std::string badDeflatedCrc = MakeZip({{"vesk/commitid", std::string(100, 'c'), 8, 0x100}});
    std::string longer = MakeZip({{"vesk/commitid", "c", 8, 0, 2}});
    std::string notZip(200, 'z');

    struct Case {
        const char* name;
        std::string file;
        std::string want;
    };
    // The tag is shown up to its first zero byte, so "ves\0k" prints as ves. The executable size
    // is checked before the zip size. An exeSize of image plus archive plus 1 points one byte past
    // the trailer's start, and an exeSize equal to that start leaves an empty archive range.
    const Case cases[] = {
        {"empty file", "",
         "missing build information: the file is 0 bytes long, shorter than its trailer"},
        {"one byte short of a trailer", std::string(63, '\0'),
         "missing build information: the file is 63 bytes long, shorter than its trailer"},
        {"linker output without archive", image + std::string(64, 'A'),
         "Invalid app signature: AAAAAAAA"},
        {"other tag", tagged(std::string("abcd\0\0\0\0", 8)), "Invalid app signature: abcd"},
        {"tag followed by non-zero bytes",
         tagged(std::string("vesk\0\0\0\0", 8).replace(4, 1, "X")), "Invalid app signature: veskX"},
        {"tag cut by an early zero byte", tagged(std::string("ves\0k\0\0\0", 8)),
         "Invalid app signature: ves"},
        {"empty tag", tagged(std::string(8, '\0')), "Invalid app signature: "},
        {"executable size 0", sized(0, std::nullopt), "Invalid size signature: 0"},
        {"negative executable size", sized(-5, std::nullopt), "Invalid size signature: -5"},
        {"size checked before zip size", sized(0, 0), "Invalid size signature: 0"},
        {"zip size 0", sized(std::nullopt, 0), "Invalid zip signature: 0"},
        {"negative zip size", sized(std::nullopt, -1), "Invalid zip signature: -1"},
        {"executable size beyond trailer",
         sized(static_cast<int64_t>(image.size() + good.size() + 1), std::nullopt),
         "missing build information: the archive would start at byte " +
             std::to_string(image.size() + good.size() + 1) + ", beyond its trailer at byte " +
             std::to_string(image.size() + good.size())},
        {"empty archive range", sized(static_cast<int64_t>(image.size() + good.size()), 1),
         "zip: not a valid zip file"},
        {"archive start inside the zip", sized(static_cast<int64_t>(image.size() + 4), 1),
         "zip: not a valid zip file"},
        {"not a zip", MakeExecutable(notZip), "zip: not a valid zip file"},
        {"unsupported compression", MakeExecutable(unsupported),
         "zip: unsupported compression algorithm"},
        {"stored entry with bad checksum", MakeExecutable(badCrc), "zip: checksum error"},
        {"deflated entry with bad checksum", MakeExecutable(badDeflatedCrc), "zip: checksum error"},
        {"declared length longer than the data", MakeExecutable(longer),
         "zip: not a valid zip file"},
    };
    // Each case starts from a non-empty map that a failure must leave intact, and runs twice: once
    // from memory and once from a file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildArchive archive = {{"left", "alone"}};
        EXPECT_EQ(LoadBuildArchive(c.file, archive).text(), c.want);
        EXPECT_EQ(archive, (BuildArchive{{"left", "alone"}}));
        // Read from a file, only the trailer and the archive are read; the
        // results are the same.
        TempDir dir;
        dir.write("tolvi", c.file);
        EXPECT_EQ(ReadBuildArchive(dir / "tolvi", archive).text(), c.want);
        EXPECT_EQ(archive, (BuildArchive{{"left", "alone"}}));
    }
}

// Mixes a stored entry, a backslash-named entry and a deflated entry, so the file path must decode
// all three the same way the in-memory path does.
TEST(BuildInfo, ReadingAFileLoadsWhatTheBytesHold) {
    TempDir dir;
    dir.write("tolvi", MakeExecutable(MakeZip({{"vesk/buildtime", "Mon\n"},
                                               {"vesk\\branchname", "main\n"},
                                               {"vesk/commitid", std::string(100, 'c'), 8}})));
    BuildArchive archive;
    ASSERT_FALSE(ReadBuildArchive(dir / "tolvi", archive));
    EXPECT_EQ(archive, (BuildArchive{{"vesk/buildtime", "Mon\n"},
                                     {"vesk/branchname", "main\n"},
                                     {"vesk/commitid", std::string(100, 'c')}}));
}

// With no zero byte in the tag, all eight characters are printed.
TEST(BuildInfo, TagOfEightLettersIsShownWhole) {
    Trailer t;
    t.tag = "veskvesk";
    BuildArchive archive;
    EXPECT_EQ(LoadBuildArchive(MakeExecutable(Facts("a", "b", "c"), t), archive).text(),
              "Invalid app signature: veskvesk");
}

// BuildFact removes each line feed but keeps the carriage return. Names resolve lexically, so
// ./buildtime and x/../buildtime both find vesk/buildtime, and a missing key gives the empty
// string.
TEST(BuildInfo, FactsDropEveryLineFeed) {
    BuildArchive archive = {
        {"vesk/buildtime", "a\nb\n"},
        {"vesk/branchname", "dev\r\n"},
        {"vesk/commitid", "\n"},
    };
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"buildtime", "ab"}, {"branchname", "dev\r"}, {"commitid", ""},
        {"missing", ""},     {"./buildtime", "ab"},   {"x/../buildtime", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildFact(archive, c.name), c.want);
    }
}

TEST(BuildInfo, ReadingAMissingFileNamesIt) {
    TempDir dir;
    BuildArchive archive;
    EXPECT_EQ(ReadBuildArchive(dir / "none", archive).text(),
              "open " + (dir / "none") + ": no such file or directory");
}

// Points StartupInfo().exePath at a scratch executable and restores the previous path in TearDown,
// since that path is shared state that other tests read.
class VersionText : public ::testing::Test {
protected:
    void SetUp() override { saved_ = StartupInfo().exePath; }
    void TearDown() override { MutableStartupInfo().exePath = saved_; }

    void useExecutable(const std::string& zip) {
        dir_.write("tolvi", MakeExecutable(zip));
        MutableStartupInfo().exePath = dir_ / "tolvi";
    }

private:
    TempDir dir_;
    std::string saved_;
};

TEST_F(VersionText, JoinsTheThreeFacts) {
    useExecutable(Facts("Wed Dec 16 00:54:17 UTC 2026\n", "main\n",
                        "e91ec3dc75b05f998d37f90cfd389e1fb532555a\n"));
    EXPECT_EQ(getVersionInfo(StartupInfo().exePath),
              "App Version: 2.2.4.0\n"
              "Build Date: Wed Dec 16 00:54:17 UTC 2026\n"
              "Branch Name: main\n"
              "Commit ID: e91ec3dc75b05f998d37f90cfd389e1fb532555a\n");
}

// A missing fact yields an empty value rather than an error, so only that line's value is blank.
TEST_F(VersionText, MissingBranchLeavesItsLineEmpty) {
    useExecutable(MakeZip({{"vesk/buildtime", "then\n"}, {"vesk/commitid", "abc\n"}}));
    EXPECT_EQ(getVersionInfo(StartupInfo().exePath),
              "App Version: 2.2.4.0\nBuild Date: then\nBranch Name: \nCommit ID: abc\n");
}

TEST_F(VersionText, ShowVersionPrintsItUnchanged) {
    useExecutable(Facts("a\n", "b\n", "c\n"));
    ::testing::internal::CaptureStdout();
    doShowVersion();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "App Version: 2.2.4.0\nBuild Date: a\nBranch Name: b\nCommit ID: c\n");
}

// A tail that cannot be read ends the process with status 2 and writes only the loader's error
// line. EXPECT_EXIT runs the call in a child, and the parent restores the path afterwards.
TEST(VersionTextDeath, UnreadableArchiveFaultsWithStatus2) {
    TempDir dir;
    dir.write("tolvi", std::string(100, 'A'));
    std::string saved = StartupInfo().exePath;
    MutableStartupInfo().exePath = dir / "tolvi";
    EXPECT_EXIT(getVersionInfo(StartupInfo().exePath), ::testing::ExitedWithCode(2),
                "^Invalid app signature: AAAAAAAA\n$");
    MutableStartupInfo().exePath = saved;
}

// CleanPath works on text only. It drops repeated slashes, "." parts and a trailing slash, and
// resolves ".." against the previous part. It keeps leading ".." on relative paths, drops ".."
// directly under the root, and yields "." when nothing remains.
TEST(CleanPath, IsLexical) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//usr///local/bin/", "/usr/local/bin"},
        {"/usr/./bin/../lib", "/usr/lib"},
        {"/../a", "/a"},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"vesk/buildtime", "vesk/buildtime"},
        {"vesk/../x", "x"},
        {"./.", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CleanPath(c.in), c.want);
    }
}

// FindExecutablePath returns a symlink's target after lexical cleaning, and an empty string when
// there is no link.
TEST(ExecutablePath, IsTheCleanLinkTarget) {
    TempDir dir;
    ASSERT_EQ(::symlink("/usr//local/./bin/../bin/tolvi", (dir / "exe").c_str()), 0);
    EXPECT_EQ(FindExecutablePath(dir / "exe"), "/usr/local/bin/tolvi");
    EXPECT_EQ(FindExecutablePath(dir / "none"), "");
}

// A target of 1 + 300 + 1 + 300 = 602 characters must come back whole and unchanged.
TEST(ExecutablePath, LongTargetIsReadWhole) {
    TempDir dir;
    std::string target = "/" + std::string(300, 'a') + "/" + std::string(300, 'b');
    ASSERT_EQ(::symlink(target.c_str(), (dir / "exe").c_str()), 0);
    EXPECT_EQ(FindExecutablePath(dir / "exe"), target);
}

}  // namespace
}  // namespace tolvi
