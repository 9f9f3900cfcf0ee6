/*
 * Tests the step that sets the machine's host name and adds a matching line to a hosts file.
 * hostnameCommand and hostsLineCommand build shell lines, and addHostsLine runs the hosts-line
 * command against a file in a temporary directory. execLineAppend asks a callback for the append
 * command, telling it whether a line end must come first. If the append stops partway, it cuts the
 * file back. The tests check file text, symlinks, permission bits and the logged command.
 */
#include "tolvi/hostname.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/quote.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

using testing::LogCapture;

// lstat does not follow links, so this reports whether the path itself is a symlink; a missing
// path gives false.
bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path is shell-quoted only when it needs quoting. With lineEndFirst set, echo is replaced by
// printf '\n%s\n', so the new line does not join a last line that lacks its line end.
TEST(Hostname, DefaultsGiveTheFixedLines) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"host name", hostnameCommand(),
         "hostnamectl set-hostname orvanemgmt --static --transient"},
        {"hosts line", hostsLineCommand(),
         "/bin/grep -q -F 'orvanemgmt' /etc/hosts || echo '127.0.0.1 orvanemgmt' >> /etc/hosts"},
        {"hosts line after a last line without line end", hostsLineCommand("/etc/hosts", true),
         "/bin/grep -q -F 'orvanemgmt' /etc/hosts || printf '\\n%s\\n' '127.0.0.1 orvanemgmt' >> "
         "/etc/hosts"},
        {"path quoted when it must be", hostsLineCommand("/srv/my hosts"),
         "/bin/grep -q -F 'orvanemgmt' '/srv/my hosts' || echo '127.0.0.1 orvanemgmt' >> "
         "'/srv/my hosts'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// grep -F matches substrings, so "orvanemgmt2" counts as present and nothing is added. A missing
// file or a dangling link ends with the target created and holding just the new line.
TEST(Hostname, HostsLineAddedOnlyWhenTheNameOccursNowhere) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string after;
        bool lineEndFirst;  // the command that runs puts a line end first
        bool linked;        // "hosts" is a link to "real/hosts"
    };
    const Case cases[] = {
        {"absent", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n", false,
         false},
        {"present", "10.0.0.5 orvanemgmt\n", "10.0.0.5 orvanemgmt\n", false, false},
        {"inside a longer word", "10.0.0.5 orvanemgmt2\n", "10.0.0.5 orvanemgmt2\n", false, false},
        {"last line without line end", "127.0.0.1 localhost",
         "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n", true, false},
        {"empty file", "", "127.0.0.1 orvanemgmt\n", false, false},
        {"no file", std::nullopt, "127.0.0.1 orvanemgmt\n", false, false},
        {"linked file", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n",
         false, true},
        {"linked file without line end", "127.0.0.1 localhost",
         "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n", true, true},
        {"dangling link", std::nullopt, "127.0.0.1 orvanemgmt\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // real is the file the assertions read. In linked cases, "hosts" is a symlink to
        // real/hosts and must still be one after the edit.
        const std::string real = c.linked ? "real/hosts" : "hosts";
        if (c.before) {
            dir.write(real, *c.before, 0640);
        }
        if (c.linked) {
            ::mkdir((dir / "real").c_str(), 0755);
            ASSERT_EQ(::symlink("real/hosts", (dir / "hosts").c_str()), 0);
        }
        // A copy the operator keeps is none of the step's business.
        dir.write("hosts.bak", "10.0.0.9 old\n", 0600);
        // Each case runs twice. Only the first run can need a leading line end, because after it
        // the file ends in "\n".
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run + 1);
            LogCapture log;
            addHostsLine(dir / "hosts");
            EXPECT_EQ(dir.read(real), c.after);
            EXPECT_EQ(dir.read("hosts.bak"), "10.0.0.9 old\n");
            EXPECT_EQ(isLink(dir / "hosts"), c.linked);
            // Each run logs two lines. The first is the command that actually ran, rebuilt here
            // with the lineEndFirst value expected for that run.
            ASSERT_EQ(log.lines().size(), 2u);
            EXPECT_EQ(
                log.lines()[0].second,
                "ExecCmd Iutput:" + hostsLineCommand(dir / "hosts", run == 0 && c.lineEndFirst));
        }
        // After the edit the file still has 0640, so the step must change the file in place rather
        // than replace it with a file that has default permissions.
        if (c.before) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / real).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permission bits";
        }
    }
}

// The callback's command writes c.appended and then exits 1, as if the append had failed. Unless
// the written text ends in a line end, the file is cut back to its earlier content; when no file
// existed before, it is left empty. The callback is asked exactly once, with lineEndFirst true
// only for a non-empty file whose last byte is not "\n".
TEST(LineAppend, AppendThatStopsHalfwayIsCutBack) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string appended;               // what the append manages to write
        std::string after;
        bool linked = false;  // "f" is a link to "real/f"
    };
    const Case cases[] = {
        {"half a line", "a\n", "127.0", "a\n"},
        {"line end and half a line", "a", "\n127.0", "a"},
        {"half a line into a new file", std::nullopt, "127.0", ""},
        {"through a link", "a\n", "127.0", "a\n", true},
        {"whole line stays", "a", "\nb\n", "a\nb\n"},
        {"nothing written", "a", "", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string real = c.linked ? "real/f" : "f";
        if (c.before) {
            dir.write(real, *c.before);
        }
        if (c.linked) {
            ::mkdir((dir / "real").c_str(), 0755);
            ASSERT_EQ(::symlink("real/f", (dir / "f").c_str()), 0);
        }
        LogCapture log;
        std::vector<bool> asked;
        execLineAppend(dir / "f", [&](bool lineEndFirst) {
            asked.push_back(lineEndFirst);
            return "printf %s " + ShellQuote(c.appended) + " >> " + ShellQuote(dir / "f") +
                   "; exit 1";
        });
        EXPECT_EQ(dir.read(real), c.after);
        EXPECT_EQ(asked,
                  std::vector<bool>{c.before && !c.before->empty() && c.before->back() != '\n'});
        EXPECT_EQ(isLink(dir / "f"), c.linked);
        // Even though the append fails, only Info lines are expected in the log.
        for (const auto& [level, msg] : log.lines()) {
            EXPECT_EQ(level, Level::Info) << msg;
        }
    }
}

}  // namespace
}  // namespace tolvi
