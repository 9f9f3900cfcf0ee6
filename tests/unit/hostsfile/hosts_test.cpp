/*
 * Tests a hosts-file model and its checks. NewHostsLine splits one raw line into an address,
 * names, a comment flag and an error, and IsIpAddress decides which first fields count as
 * addresses. NewHosts and Load split a file into lines, HostsPath picks the file, Add merges names
 * into the model, and Flush writes it back. A last group runs HostsFile::Open and Update on the
 * same inputs as NewHosts, Add and Flush, and expects the same error text and the same file bytes.
 * Tests that touch files each use their own TempDir.
 */
#include "hostsfile/hosts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/environment.hpp"
#include "support/invalid_addresses.hpp"
#include "support/temp_dir.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Copies each line's Raw text in order, so a test can compare the whole model with a plain string
// list and check that a failed Load or Add left Lines as they were.
std::vector<std::string> Raws(const Hosts& hosts) {
    std::vector<std::string> raws;
    for (const HostsLine& line : hosts.Lines) {
        raws.push_back(line.Raw);
    }
    return raws;
}

TEST(HostsLine, ClassifiesLines) {
    struct Case {
        const char* name;
        std::string raw;
        std::string ip;
        std::vector<std::string> hosts;
        bool comment;
        std::string err;  // empty: no error
    };
    // A '#' starts a comment only as the first non-blank character; after an address it is an
    // ordinary name. The two-byte UTF-8 no-break space separates fields, but a lone 0xA0 byte does
    // not, so the whole text becomes one bad address field. Bad lines still keep their fields in
    // IP and Hosts, and the error quotes Raw with C-style escapes.
    const Case cases[] = {
        {"empty", "", "", {}, false, ""},
        {"blank", " \t ", "", {}, false, ""},
        {"comment", "# 192.0.2.10 mgmt", "", {}, true, ""},
        {"indented comment", " \t#x", "", {}, true, ""},
        {"hash after the address is a name",
         "192.0.2.10 a #b c",
         "192.0.2.10",
         {"a", "#b", "c"},
         false,
         ""},
        {"tabs and runs of blanks", "\t192.0.2.10\t a  \tb ", "192.0.2.10", {"a", "b"}, false, ""},
        {"address only", "::1", "::1", {}, false, ""},
        {"no-break space separates", "192.0.2.10\xc2\xa0mgmt", "192.0.2.10", {"mgmt"}, false, ""},
        {"invalid byte does not separate",
         "192.0.2.10\xa0mgmt",
         "192.0.2.10\xa0mgmt",
         {},
         false,
         "Bad hosts line: \"192.0.2.10\\xa0mgmt\""},
        {"bad first field keeps fields",
         "server 192.0.2.10",
         "server",
         {"192.0.2.10"},
         false,
         "Bad hosts line: \"server 192.0.2.10\""},
        {"bad line quoted with escapes",
         "x\t\"y\\",
         "x",
         {"\"y\\"},
         false,
         "Bad hosts line: \"x\\t\\\"y\\\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostsLine line = NewHostsLine(c.raw);
        EXPECT_EQ(line.Raw, c.raw);
        EXPECT_EQ(line.IP, c.ip);
        EXPECT_EQ(line.Hosts, c.hosts);
        EXPECT_EQ(line.IsComment(), c.comment);
        // Err is tested as a boolean, and its text is read only when it is set, so an empty
        // expected string means "no error".
        EXPECT_EQ(line.Err ? line.Err.text() : "", c.err);
    }
}

TEST(HostsLine, AcceptsTextualAddressesOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool want;
    };
    // Only a bare address passes: dotted IPv4 with four parts, each at most 255 and without
    // leading zeros, or IPv6, which may carry one non-empty zone. A zone made of letters, digits,
    // dot, underscore or dash passes. A blank, tab, slash, second percent sign, non-ASCII byte,
    // NUL or line feed fails, so a zone cannot carry a second mapping into the file. The NUL cases
    // are built with an explicit length so that the byte stays in the string.
    const Case cases[] = {
        {"IPv4", "192.0.2.10", true},
        {"IPv4 zeros", "0.0.0.0", true},
        {"IPv6 loopback", "::1", true},
        {"IPv6 upper case", "2001:DB8::A", true},
        {"IPv6 with IPv4 tail", "::ffff:192.0.2.10", true},
        {"IPv6 with zone", "fe80::1%eth0", true},
        {"zone of a VLAN", "fe80::1%eth0.100", true},
        {"zone with underscore and dash", "fe80::1%br_0-a", true},
        {"numeric zone", "fe80::1%25", true},
        {"empty", "", false},
        {"leading zero", "010.0.0.1", false},
        {"leading zero in IPv4 tail", "::ffff:192.0.2.010", false},
        {"three parts", "192.0.2", false},
        {"octet too large", "192.0.2.256", false},
        {"trailing blank", "192.0.2.10 ", false},
        {"empty zone", "fe80::1%", false},
        {"line end and a second mapping in the zone", "fe80::1%x\n203.0.113.66 db.example.com",
         false},
        {"blank in the zone", "fe80::1%eth 0", false},
        {"tab in the zone", "fe80::1%eth0\t", false},
        {"second percent sign", "fe80::1%a%b", false},
        {"slash in the zone", "fe80::1%a/b", false},
        {"non-ASCII letter in the zone", "fe80::1%\xc3\xa9", false},
        {"NUL in the zone", std::string("fe80::1%a\0b", 11), false},
        {"zone on IPv4", "192.0.2.10%eth0", false},
        {"inner NUL", std::string("192.0.2.10\0x", 12), false},
        {"name", "localhost", false},
        {"nine groups", "1:2:3:4:5:6:7:8:9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsIpAddress(c.text), c.want);
    }
}

TEST(HostsLoad, SplitsLinesAtLineFeeds) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> want;
    };
    // Only a line feed ends a line. One carriage return right before a line feed, or at end of
    // file, is dropped, and any other carriage return is kept. Trailing text without a line feed
    // is still a line. An empty file gives no lines, while a single line feed gives one empty
    // line.
    const Case cases[] = {
        {"empty file", "", {}},
        {"one line feed", "\n", {""}},
        {"last line without line feed", "a\nb", {"a", "b"}},
        {"carriage return before line feed dropped", "a\r\nb\r\n", {"a", "b"}},
        {"carriage return at end of file dropped", "a\r", {"a"}},
        {"only one carriage return dropped", "a\r\r\n", {"a\r"}},
        {"inner carriage return kept", "a\rb\n", {"a\rb"}},
        {"blank lines kept", "a\n\n \nb\n", {"a", "", " ", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("hosts", c.content);
        // NewHosts returns the model and an error together, and the model records the path it was
        // given.
        auto [hosts, err] = NewHosts(dir / "hosts");
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(hosts.Path, dir / "hosts");
        EXPECT_EQ(Raws(hosts), c.want);
    }
}

TEST(HostsLoad, RejectsLinesLongerThan65535Bytes) {
    struct Case {
        const char* name;
        std::string content;
        bool tooLong;
    };
    // 65535 bytes is the longest line that is accepted. A carriage return counts before it is
    // dropped: 65535 'a' plus "\r\n" gives 65536 bytes before the line feed, so that line is too
    // long.
    const std::string longest(65535, 'a');
    const Case cases[] = {
        {"65535 bytes and line feed", longest + "\nb\n", false},
        {"65535 bytes at end of file", "b\n" + longest, false},
        {"65536 bytes and line feed", longest + "a\nb\n", true},
        {"65535 bytes, carriage return and line feed", longest + "\r\n", true},
        {"65536 bytes at end of file", "b\n" + longest + "a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("hosts", c.content);
        // The model starts with a "kept" line. On failure Lines must still hold only that line. On
        // success it holds exactly the two lines of the file, so Load replaces Lines rather than
        // adding to them.
        Hosts hosts{dir / "hosts", {NewHostsLine("kept")}};
        Error err = hosts.Load();
        if (c.tooLong) {
            EXPECT_EQ(err.text(), "read " + (dir / "hosts") + ": line too long");
            EXPECT_EQ(Raws(hosts), std::vector<std::string>{"kept"});
        } else {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(hosts.Lines.size(), 2u);
        }
    }
}

TEST(HostsLoad, MissingFileKeepsLines) {
    TempDir dir;
    Hosts hosts{dir / "hosts", {NewHostsLine("kept")}};
    Error err = hosts.Load();
    // A missing file gives an "open <path>:" error, and the lines loaded before stay as they were.
    EXPECT_EQ(err.text(), "open " + (dir / "hosts") + ": no such file or directory");
    EXPECT_EQ(Raws(hosts), std::vector<std::string>{"kept"});
}

TEST(HostsPath, FromEnvironmentWhenSetAndNotEmpty) {
    struct Case {
        const char* name;
        const char* value;
        std::string want;
    };
    // An unset HOSTS_PATH (passed here as nullptr) and an empty one both fall back to /etc/hosts.
    const Case cases[] = {
        {"unset", nullptr, "/etc/hosts"},
        {"empty", "", "/etc/hosts"},
        {"set", "/tmp/other-hosts", "/tmp/other-hosts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv env("HOSTS_PATH", c.value);
        EXPECT_EQ(HostsPath(), c.want);
    }
}

TEST(HostsAdd, AddsMissingNamesOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string address;
        std::vector<std::string> names;
        std::vector<std::string> want;
    };
    // Addresses are matched as exact strings, so a different letter case counts as a new address.
    // With no match, Add appends "address name..." joined by single blanks. Otherwise only the
    // first matching line gains the names it lacks, in the given order, and is rewritten with
    // single blanks. A bad line before it does not stop the search.
    const Case cases[] = {
        {"new line with every name", {"# x"}, "192.0.2.10", {"a", "b"}, {"# x", "192.0.2.10 a b"}},
        {"only missing names appended, in order",
         {"192.0.2.10\tb"},
         "192.0.2.10",
         {"a", "b", "c"},
         {"192.0.2.10 b a c"}},
        {"first matching line only",
         {"192.0.2.10 x", "192.0.2.10 y"},
         "192.0.2.10",
         {"a"},
         {"192.0.2.10 x a", "192.0.2.10 y"}},
        {"matching line with bad neighbour",
         {"bad line", "::1  a"},
         "::1",
         {"a"},
         {"bad line", "::1 a"}},
        {"case of the address matters",
         {"2001:DB8::A a"},
         "2001:db8::a",
         {"a"},
         {"2001:DB8::A a", "2001:db8::a a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts hosts;
        for (const std::string& raw : c.lines) {
            hosts.Lines.push_back(NewHostsLine(raw));
        }
        Error err = hosts.Add(c.address, c.names);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(Raws(hosts), c.want);
    }
}

TEST(HostsAdd, RebuiltLineIsParsedAgain) {
    // After Add the rebuilt line is parsed again, so IP and Hosts agree with the new Raw and "#c"
    // stays a name.
    Hosts hosts{"", {NewHostsLine("192.0.2.10\tx #c")}};
    ASSERT_FALSE(hosts.Add("192.0.2.10", {"a"}));
    ASSERT_EQ(hosts.Lines.size(), 1u);
    EXPECT_EQ(hosts.Lines[0].IP, "192.0.2.10");
    EXPECT_EQ(hosts.Lines[0].Hosts, (std::vector<std::string>{"x", "#c", "a"}));
    EXPECT_EQ(hosts.Lines[0].Raw, "192.0.2.10 x #c a");
}

TEST(HostsAdd, InvalidAddressChangesNothing) {
    // Each entry gives an address and the exact error Add must return. The check on Raws shows
    // that Add rejects the address before it changes any line.
    for (const testing::InvalidAddress& c : testing::kInvalidAddresses) {
        SCOPED_TRACE(c.name);
        Hosts hosts{"", {NewHostsLine("192.0.2.10 a")}};
        Error err = hosts.Add(c.address, {"b"});
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(Raws(hosts), std::vector<std::string>{"192.0.2.10 a"});
    }
}

TEST(HostsFlush, WritesEveryLineWithLineFeed) {
    TempDir dir;
    // Flush writes each Raw followed by one line feed. Carriage returns dropped during loading
    // stay dropped, the bad line is written unchanged, and the last line gains a line feed.
    dir.write("hosts", "a\r\n\r\n# c\nbad line");
    auto [hosts, err] = NewHosts(dir / "hosts");
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(hosts.Flush());
    EXPECT_EQ(dir.read("hosts"), "a\n\n# c\nbad line\n");
}

TEST(HostsFlush, KeepsFileMode) {
    TempDir dir;
    // The mask 07777 keeps only the permission and special bits, so the check shows that Flush
    // preserved mode 0600.
    dir.write("hosts", "127.0.0.1 localhost\n", 0600);
    auto [hosts, err] = NewHosts(dir / "hosts");
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(hosts.Add("192.0.2.10", {"mgmt"}));
    ASSERT_FALSE(hosts.Flush());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "hosts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.read("hosts"), "127.0.0.1 localhost\n192.0.2.10 mgmt\n");
}

TEST(HostsFlush, FollowsSymbolicLink) {
    TempDir dir;
    dir.write("real/hosts", "127.0.0.1 localhost\n");
    // The link target is relative. After Flush, lstat still finds a link and the target holds the
    // new text, so Flush writes through the link and does not replace it.
    ASSERT_EQ(::symlink("real/hosts", (dir / "hosts").c_str()), 0);
    auto [hosts, err] = NewHosts(dir / "hosts");
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(hosts.Add("192.0.2.10", {"mgmt"}));
    ASSERT_FALSE(hosts.Flush());
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "hosts").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.read("real/hosts"), "127.0.0.1 localhost\n192.0.2.10 mgmt\n");
}

TEST(HostsFlush, ReportsWriteError) {
    TempDir dir;
    // The parent directory does not exist, so Flush fails at open.
    Hosts hosts{dir / "missing/hosts", {NewHostsLine("a")}};
    EXPECT_EQ(hosts.Flush().text(),
              "open " + (dir / "missing/hosts") + ": no such file or directory");
}

// What NewHosts, Add and Flush make of a file: the error and the file after.
std::pair<std::string, std::string> ByRecords(const std::string& path, const std::string& address) {
    // Stops at the first error. The file is read back in either case, so a failed run is compared
    // on the bytes it left as well as on its error.
    auto [hosts, err] = NewHosts(path);
    if (!err) {
        err = hosts.Add(address, {"mgmt", "alias"});
    }
    if (!err) {
        err = hosts.Flush();
    }
    // Binary mode keeps carriage returns, so the comparison is byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream after;
    after << in.rdbuf();
    return {err ? err.text() : "", after.str()};
}

// The same through HostsFile.
std::pair<std::string, std::string> ByPasses(const std::string& path, const std::string& address) {
    // Update does the work of both Add and Flush, so there is no separate write step.
    auto [file, err] = HostsFile::Open(path);
    if (!err) {
        err = file.Update(address, {"mgmt", "alias"});
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream after;
    after << in.rdbuf();
    return {err ? err.text() : "", after.str()};
}

TEST(HostsFile, GivesWhatLoadAddAndFlushGive) {
    // Lines of 65,535 bytes make the reader carry lines across its buffer.
    std::string big;
    for (int i = 0; i < 12; ++i) {
        big += "10.0.0." + std::to_string(i) + " " + std::string(65535 - 9, 'h') + "\n";
    }
    struct Case {
        const char* name;
        std::string content;
        std::string address;
    };
    // The cases target places where a text scan can disagree with line parsing: an address that is
    // a prefix of another field, Unicode blanks before or after it, a cut UTF-8 sequence,
    // comments, carriage returns, lines that are too long, and invalid addresses.
    const Case cases[] = {
        {"new last line", "127.0.0.1 localhost\n127.0.0.1 mgmt\n", "192.0.2.10"},
        {"rebuilt in place, missing names only", "192.0.2.10\tmgmt other\n::1 x\n", "192.0.2.10"},
        {"first matching line only", "192.0.2.10 a\n192.0.2.10 b\n", "192.0.2.10"},
        {"address alone on its line", "192.0.2.10\n", "192.0.2.10"},
        {"address as the start of another", "192.0.2.100 a\n192.0.2.1x b\n", "192.0.2.10"},
        {"leading white space, Unicode too", " \t192.0.2.10 a\n\u3000192.0.2.10 b\n", "192.0.2.10"},
        {"Unicode space after the address", "192.0.2.10\u00a0a\n", "192.0.2.10"},
        {"no-break space inside the first field", "192.0.2.10\xc2 a\n", "192.0.2.10"},
        {"comment and inline comment", "# 192.0.2.10 a\n192.0.2.10 b # c\n", "192.0.2.10"},
        {"commented address with leading blank", "  #192.0.2.10 a\n", "192.0.2.10"},
        {"carriage returns and no last line feed", "a\r\n\r\n192.0.2.10 x\r", "192.0.2.10"},
        {"two carriage returns", "a\r\r\nb", "192.0.2.10"},
        {"blank and bad lines", "\n  \nbad line\n\xff\xfe\n", "2001:db8::10"},
        {"empty file", "", "192.0.2.10"},
        {"long lines across the buffer", big + "192.0.2.10 a\n" + big, "192.0.2.10"},
        {"line too long", "a\n" + std::string(65536, 'b') + "\n", "192.0.2.10"},
        {"too long at the end", "a\n" + std::string(65536, 'b'), "192.0.2.10"},
        {"invalid address", "127.0.0.1 localhost\n", "192.0.2.10 "},
        {"zone with a blank", "fe80::1%eth 0 a\nfe80::1%eth 0\n", "fe80::1%eth 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("hosts", c.content);
        auto want = ByRecords(dir / "hosts", c.address);
        // The content is written again, because ByRecords may have changed the file.
        dir.write("hosts", c.content);
        EXPECT_EQ(ByPasses(dir / "hosts", c.address), want);
    }
}

TEST(HostsFile, MissingFileIsAnOpenError) {
    TempDir dir;
    auto [file, err] = HostsFile::Open(dir / "hosts");
    EXPECT_EQ(err.text(), "open " + (dir / "hosts") + ": no such file or directory");
    // Open does not create the file when it is missing.
    EXPECT_FALSE(dir.exists("hosts"));
}

TEST(HostsFile, FileThatTurnsUnreadableBeforeTheUpdateIsLeftAsItIs) {
    TempDir dir;
    dir.write("hosts", "127.0.0.1 localhost\n");
    auto [file, err] = HostsFile::Open(dir / "hosts");
    ASSERT_FALSE(err) << err.text();
    // Rewritten in place, so the open file sees it.
    const std::string changed = "a\n" + std::string(65536, 'b') + "\n";
    {
        std::ofstream out(dir / "hosts", std::ios::binary | std::ios::trunc);
        out << changed;
    }
    // The too-long line appears only after Open, so Update reads the file when it runs, reports
    // the read error, and writes nothing.
    EXPECT_EQ(file.Update("192.0.2.10", {"mgmt"}).text(),
              "read " + (dir / "hosts") + ": line too long");
    EXPECT_EQ(dir.read("hosts"), changed);
    // No temporary file is left behind.
    size_t entries = 0;
    // Every directory entry is counted, so the hosts file must be the only one.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tolvi
