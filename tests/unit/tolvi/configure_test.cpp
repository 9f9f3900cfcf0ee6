/*
 * Exercises the configure step's helpers: TrimAndGetValue reading "key = value" text, builders of
 * grep and sed command lines for the properties file, editProperties changing a real file, and
 * createBrokerAccount calling rabbitmqctl. Several tests run the built commands through Bash
 * against files in a temporary directory, so the strings are checked by what they do as well as by
 * their text. The broker tests put a recording rabbitmqctl first on PATH and compare exact
 * argument vectors. LogCapture collects log lines, so each test can assert on what was logged, or
 * that nothing was.
 */
#include "tolvi/configure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "logging/logger.hpp"
#include "support/environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Returns only the command's standard output and drops its exit code; a grep that matches nothing
// gives an empty string, which TrimAndGetValue turns into "".
std::string runBash(const std::string& command) {
    Bash bash;
    bash.Command = command;
    return bash.RunWithReturn().out;
}

using testing::LogCapture;

// The cases show that a value comes back only when the whole input holds exactly one "=". A second
// line or an "=" inside the value gives "". Blanks, tabs, CR and LF around the value are trimmed
// and inner blanks stay, so "k =   a b  \n" gives "a b".
TEST(TrimAndGetValue, ValueOfExactlyOneAssignment) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"line with its line end", "CloudBus.rabbitmqUsername = guest\n", "guest"},
        {"blanks around and inside the value", "k =   a b  \n", "a b"},
        {"no blanks", "k=v", "v"},
        {"tabs and CRLF", "\tk\t=\tv\t\r\n", "v"},
        {"no =", "CloudBus.rabbitmqPassword\n", ""},
        {"two =", "CloudBus.rabbitmqPassword = a=b\n", ""},
        {"two matching lines", "#k = old\nk = new\n", ""},
        {"empty", "", ""},
        {"only white space", " \t\r\n", ""},
        {"empty value", "k =\n", ""},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case name, so a failing row in the table can be found.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimAndGetValue(c.in), c.want);
    }
}

// Runs the real grep against a file. grep prints every line that contains the key, so a
// commented-out copy adds a second line and a second "=", and TrimAndGetValue then returns "".
TEST(HaProperties, KeySearchFindsTheValueOnlyWhenOneLineHoldsTheKey) {
    struct Case {
        const char* name;
        std::string file;
        std::string want;
    };
    const Case cases[] = {
        {"one line", "a = 1\nCloudBus.rabbitmqPassword = s3cret \nb = 2\n", "s3cret"},
        {"also commented out",
         "#CloudBus.rabbitmqPassword = old\nCloudBus.rabbitmqPassword = new\n", ""},
        {"missing", "a = 1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new TempDir, so one case's file never affects the next.
        TempDir dir;
        dir.write("p", c.file);
        EXPECT_EQ(
            TrimAndGetValue(runBash(keySearchCommand("CloudBus.rabbitmqPassword", dir / "p"))),
            c.want);
    }
}

// Each case edits the same file twice and expects the same text after both runs. The sed
// substitutions rewrite values that are already local to themselves. The management line is
// appended only when grep -F finds its text nowhere in the file, not even in a comment.
TEST(HaProperties, EditsPointAtLocalMachineAndAddManagementLineOnce) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"prepared from a built image",
         "DB.url = jdbc:mysql://10.0.0.1:3306\nCloudBus.serverIp.0 = 10.0.0.2\nx = 1\n",
         "DB.url = jdbc:mysql://127.0.0.1:3306\nCloudBus.serverIp.0 = 127.0.0.1\nx = 1\n"
         "management.server.ip =\n"},
        {"keys missing: nothing added but the management line", "x = 1\n",
         "x = 1\nmanagement.server.ip =\n"},
        {"management text only in a comment", "#management.server.ip = 1.2.3.4\n",
         "#management.server.ip = 1.2.3.4\n"},
        {"last line without line end", "x = 1", "x = 1\nmanagement.server.ip =\n"},
        {"empty file", "", "management.server.ip =\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("p", c.before);
        // The second run must leave the file unchanged; any duplicated line would show up here.
        for (int run = 0; run < 2; run++) {
            LogCapture log;
            editProperties(dir / "p");
            EXPECT_EQ(dir.read("p"), c.after) << "run " << run + 1;
        }
    }
}

// Rebuilds the expected command with managementLineCommand. lineEndFirst is true only for a
// non-empty file whose last byte is not a line end, as in "x = 1", so that the appended line
// starts on its own line.
TEST(HaProperties, ManagementLineCommandIsThePlainAppendUnlessTheLastLineLacksItsEnd) {
    struct Case {
        const char* name;
        std::string before;  // holds no DB.url or bus line, so the sed edits change nothing
        bool lineEndFirst;
    };
    const Case cases[] = {
        {"line end last", "x = 1\n", false},
        {"empty file", "", false},
        {"no line end last", "x = 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("p", c.before);
        LogCapture log;
        editProperties(dir / "p");
        // Fixes the log layout at six lines, so index 4 is the management command. If
        // editProperties logs a different number of lines, this index has to change with it.
        ASSERT_EQ(log.lines().size(), 6u);
        EXPECT_EQ(log.lines()[4].second,
                  "ExecCmd Iutput:" + managementLineCommand(dir / "p", c.lineEndFirst));
    }
}

// With the defaults, every command targets the constant properties path under the tomcat webapp.
// The second sed line has two blanks after -i, and they are part of the exact text. With
// lineEndFirst set, the plain echo is replaced by printf '\n%s\n'.
TEST(HaCommands, DefaultsGiveTheFixedLines) {
    const std::string props =
        "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties";
    std::vector<std::string> edits = propertiesEditCommands();
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0],
              "/bin/sed -i \"s/^DB\\.url.*$/DB.url = jdbc:mysql:\\/\\/127.0.0.1:3306/\" " + props);
    EXPECT_EQ(
        edits[1],
        "/bin/sed -i  \"s/^CloudBus\\.serverIp\\.0.*$/CloudBus.serverIp.0 = 127.0.0.1/\" " + props);
    EXPECT_EQ(managementLineCommand(), "/bin/grep -q -F 'management.server.ip' " + props +
                                           " || echo 'management.server.ip =' >> " + props);
    EXPECT_EQ(managementLineCommand(props, true),
              "/bin/grep -q -F 'management.server.ip' " + props +
                  " || printf '\\n%s\\n' 'management.server.ip =' >> " + props);
    EXPECT_EQ(keySearchCommand("CloudBus.rabbitmqUsername"),
              "/bin/grep CloudBus.rabbitmqUsername " + props);
}

// A fake rabbitmqctl first on PATH, recording each call's arguments.
class FakeRabbitmqctl {
public:
    // The script appends the argument count and then each argument to DIR/calls, each one ended by
    // a NUL byte. An argument cannot hold a NUL, so blanks, quotes and line ends are recorded
    // unchanged.
    explicit FakeRabbitmqctl(const TempDir& dir)
        : dir_(dir),
          program_(
              dir, "rabbitmqctl",
              "#!/bin/bash\nprintf '%s\\0' \"$#\" \"$@\" >> " + ShellQuote(dir / "calls") + "\n") {}

    // Splits the record at every NUL, then reads a count n and takes the next n fields as one
    // call. For example, the fields "3", "add_user", "admin", "pw" give the call {add_user, admin,
    // pw}. When no call was made, the file does not exist and the result is empty.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        if (!dir_.exists("calls")) {
            return out;
        }
        std::string raw = dir_.read("calls");
        std::vector<std::string> fields;
        // Any text after the last NUL would be dropped, but the script ends every field with a
        // NUL, so no field is lost.
        for (size_t at = 0, end; (end = raw.find('\0', at)) != std::string::npos; at = end + 1) {
            fields.push_back(raw.substr(at, end - at));
        }
        for (size_t i = 0; i < fields.size();) {
            size_t n = std::stoul(fields[i++]);
            out.emplace_back(fields.begin() + static_cast<long>(i),
                             fields.begin() + static_cast<long>(i + n));
            i += n;
        }
        return out;
    }

private:
    // dir_ is held by reference, so the TempDir passed in must outlive the fake.
    const TempDir& dir_;
    testing::FakeProgram program_;
};

// Every name holds shell syntax. The test expects exactly the three rabbitmqctl calls, with each
// name passed through verbatim. It also expects that no injected touch created MARK in the outer
// directory and that nothing was logged.
TEST(BrokerAccount, HostileNamesReachTheToolExactlyAndRunNothingElse) {
    TempDir dir;
    const std::string mark = dir / "MARK";
    struct Case {
        const char* name;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"blanks", "ad min", "pass word  x"},
        {"quotes", "o'neil", "a'b\"c'"},
        {"dollar", "u$HOME", "$PATH$1${x}"},
        {"semicolon", "u;touch " + mark, "p; touch " + mark},
        {"backquotes", "`touch " + mark + "`", "`touch " + mark + "`"},
        {"command substitution", "$(touch " + mark + ")", "$(touch " + mark + ")"},
        {"glob and backslash", "*", "\\.* ?"},
        {"line end", "u\nrabbitmqctl x", "p\ntouch " + mark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory and fake, so calls() sees only this case's invocations.
        TempDir run;
        FakeRabbitmqctl fake(run);
        LogCapture log;
        createBrokerAccount(c.user, c.password);
        std::vector<std::vector<std::string>> want = {
            {"add_user", c.user, c.password},
            {"set_user_tags", c.user, "administrator"},
            {"set_permissions", "-p", "/", c.user, ".*", ".*", ".*"},
        };
        EXPECT_EQ(fake.calls(), want);
        EXPECT_FALSE(dir.exists("MARK"));
        EXPECT_TRUE(log.lines().empty());
    }
}

// When a field is empty, rabbitmqctl is never called. One Error line is logged for each empty
// field, with the user checked before the password, and both lines appear when both fields are
// empty.
TEST(BrokerAccount, EmptyUserOrPasswordCreatesNothingAndSaysWhich) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"empty user", "", "secret", {"broker user name is empty, account not created"}},
        {"empty password", "admin", "", {"broker password is empty, account not created"}},
        {"both empty",
         "",
         "",
         {"broker user name is empty, account not created",
          "broker password is empty, account not created"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        FakeRabbitmqctl fake(run);
        LogCapture log;
        createBrokerAccount(c.user, c.password);
        EXPECT_TRUE(fake.calls().empty());
        std::vector<std::string> got;
        for (const auto& [level, msg] : log.lines()) {
            EXPECT_EQ(level, Level::Error);
            got.push_back(msg);
        }
        EXPECT_EQ(got, c.want);
    }
}

// brokerAccountCalls puts the program name first in each vector. The fake's record lacks it
// because "$@" does not include $0.
TEST(BrokerAccount, CallsForPlainNames) {
    std::vector<std::vector<std::string>> want = {
        {"rabbitmqctl", "add_user", "admin", "pw"},
        {"rabbitmqctl", "set_user_tags", "admin", "administrator"},
        {"rabbitmqctl", "set_permissions", "-p", "/", "admin", ".*", ".*", ".*"},
    };
    EXPECT_EQ(brokerAccountCalls("admin", "pw"), want);
}

}  // namespace
}  // namespace tolvi
