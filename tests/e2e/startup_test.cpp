/*
 * Checks what the program does at start-up, before any option is read: it makes the log folder and
 * file, writes the logrotate rules, and stops with a fixed status when either cannot be made. Each
 * test first shapes the sandbox tree and runs the built program with some arguments. It then
 * checks the status, both streams, the modes and content of the files, and that no fake tool was
 * called. The log folder is handled before the rules, so a log-folder failure leaves no rules
 * file, and a rules failure still leaves the folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace tolvi::testing {
namespace {

using ::testing::StartsWith;

class Startup : public SandboxTest {};

// The exact rules text expected; the one tab-indented line must match byte for byte.
const char* const kRules =
    "/var/log/k/k.log {\n"
    "    su root root\n"
    "    rotate 500\n"
    "    daily\n"
    "    size=250M\n"
    "    dateext\n"
    "    compress\n"
    "\tdelaycompress\n"
    "    missingok\n"
    "    notifempty\n"
    "    copytruncate\n"
    "}\n";

// Start-up comes before the options are read, so it behaves alike in every mode.
const std::vector<std::vector<std::string>> kEveryMode = {{},     {"-h"}, {"-v"}, {"-k"},
                                                          {"-c"}, {"-i"}, {"-u"}};

// Labels an argument list for SCOPED_TRACE: {"-h"} gives "args: -h" and the empty list gives
// "args:".
std::string Words(const std::vector<std::string>& args) {
    std::string out = "args:";
    for (const std::string& a : args) {
        out += " " + a;
    }
    return out;
}

// Folder and file both get 0666 less the umask, so 022 gives 0644 and 077 gives 0600; the folder
// is removed before each case so every case makes it anew.
TEST_F(Startup, MakesLogFolderAndFileWithReadWriteBitsLessUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        int want;
    };
    const Case cases[] = {
        {"usual umask", 022, 0644},
        {"private umask", 077, 0600},
        {"no umask", 0, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/var/log/k");
        RunResult r = box.run({}, RunOptions().withUmask(c.umask));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(box.isDirectory("/var/log/k"));
        EXPECT_EQ(box.mode("/var/log/k"), c.want);
        EXPECT_EQ(box.mode("/var/log/k/k.log"), c.want);
    }
}

TEST_F(Startup, MakesMissingParentsOfLogFolder) {
    // Removing all of /var/log means every parent of the log folder has to be created.
    box.remove("/var/log");
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.isDirectory("/var/log/k"));
    EXPECT_TRUE(box.exists("/var/log/k/k.log"));
}

// The modes set here differ from what start-up would choose, so matching modes show that the
// existing folder and file were reused, and StartsWith shows the earlier line stays at the front.
TEST_F(Startup, UsesExistingLogFolderAndKeepsEarlierLines) {
    const std::string earlier = "time=\"2018-02-08T13:03:34Z\" level=info msg=UpdateHosts \n";
    box.mkdir("/var/log/k", 0700);
    box.write("/var/log/k/k.log", earlier, 0640);
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.mode("/var/log/k"), 0700);
    EXPECT_EQ(box.mode("/var/log/k/k.log"), 0640);
    EXPECT_THAT(box.read("/var/log/k/k.log"), StartsWith(earlier));
}

TEST_F(Startup, WritesLogrotateRules) {
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/etc/logrotate.d/k.log"), kRules);
    EXPECT_EQ(box.mode("/etc/logrotate.d/k.log"), 0644);
}

// The content is replaced with the standard rules, but the file keeps its 0600 mode.
TEST_F(Startup, RewritesEditedRulesKeepingTheirMode) {
    box.write("/etc/logrotate.d/k.log", "/var/log/k/k.log {\n    rotate 1\n}\n", 0600);
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/etc/logrotate.d/k.log"), kRules);
    EXPECT_EQ(box.mode("/etc/logrotate.d/k.log"), 0600);
}

// Both files are removed before each run, so the no-argument, help and version runs must each make
// them again.
TEST_F(Startup, LogFilesExistAfterHelpAndVersion) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"},
                             std::vector<std::string>{"-v"}}) {
        SCOPED_TRACE(Words(args));
        box.remove("/var/log/k");
        box.remove("/etc/logrotate.d/k.log");
        box.run(args);
        EXPECT_TRUE(box.exists("/var/log/k/k.log"));
        EXPECT_EQ(box.read("/etc/logrotate.d/k.log"), kRules);
    }
}

// The fatal message goes to stdout with status 1. The file standing in the folder's place is left
// unchanged, and no rules file or fake call follows.
TEST_F(Startup, LogFolderThatIsAFileStopsEveryModeWithStatus1) {
    box.write("/var/log/k", "not a folder\n");
    for (const auto& args : kEveryMode) {
        SCOPED_TRACE(Words(args));
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "fatal:  mkdir /var/log/k/: not a directory\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(box.exists("/etc/logrotate.d/k.log"));
        EXPECT_TRUE(box.calls().empty());
    }
    EXPECT_EQ(box.read("/var/log/k"), "not a folder\n");
}

// A folder at the log file's path makes opening the file fail. The notice then goes to stderr in
// key=value form, and the run still exits 0 and writes the rules.
TEST_F(Startup, UnopenableLogFileFallsBackToStderrAndGoesOn) {
    box.mkdir("/var/log/k/k.log");
    RunResult r = box.run({});
    EXPECT_EQ(r.status, 0);
    // No zone is configured in the sandbox, so local time is UTC.
    const std::regex notice(
        "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\" level=info "
        "msg=\"Failed to log to file\\[/var/log/k/k\\.log\\], using default stderr\" \n");
    EXPECT_TRUE(std::regex_match(r.err, notice)) << r.err;
    EXPECT_EQ(box.read("/etc/logrotate.d/k.log"), kRules);
}

// On a terminal the notice takes the coloured form: INFO in the blue escape code, a four-digit
// bracketed number, then the message.
TEST_F(Startup, NoticeIsColouredWhenStderrIsATerminal) {
    box.mkdir("/var/log/k/k.log");
    RunResult r = box.run({}, RunOptions().withStderrTerminal());
    EXPECT_EQ(r.status, 0);
    // Longer than the 44-character column, so neither cut nor padded.
    const std::regex notice(
        "\x1b\\[34mINFO\x1b\\[0m\\[[0-9]{4}\\] "
        "Failed to log to file\\[/var/log/k/k\\.log\\], using default stderr \n");
    EXPECT_TRUE(std::regex_match(r.err, notice)) << r.err;
}

// Each case spoils a fresh sandbox. Every mode must then stop with status 2 and the open error on
// stderr, after the log folder has already been made.
TEST_F(Startup, UnwritableRulesFolderStopsEveryModeWithStatus2) {
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> spoil;
        std::string want;
    };
    const Case cases[] = {
        {"folder missing", [](Sandbox& b) { b.remove("/etc/logrotate.d"); },
         "open /etc/logrotate.d/k.log: no such file or directory\n"},
        {"folder read-only", [](Sandbox& b) { b.makeReadOnly("/etc/logrotate.d"); },
         "open /etc/logrotate.d/k.log: read-only file system\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate Sandbox per case keeps the first case's removed folder out of the second
        // case.
        Sandbox fresh;
        c.spoil(fresh);
        for (const auto& args : kEveryMode) {
            SCOPED_TRACE(Words(args));
            RunResult r = fresh.run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.want);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(fresh.isDirectory("/var/log/k"));
            EXPECT_TRUE(fresh.calls().empty());
        }
    }
}

}  // namespace
}  // namespace tolvi::testing
