/*
 * End-to-end tests of the agent's "-c" configure run inside a sandbox: each test writes a
 * properties file, fakes the external tools (rabbitmqctl, systemctl, hostnamectl), runs the agent
 * and checks the recorded tool calls, the rewritten files and the agent's log at /var/log/k/k.log.
 * SetUp seeds a hosts file, a leftover mnesia node and a canned list_users reply. The helpers read
 * back the calls the fakes recorded, and pull each logged "ExecCmd Iutput:" command line and the
 * message after it from the parsed info log. The expected append commands are constants, so tests
 * can check which form the agent chose: a plain echo, or a printf that first ends an open last
 * line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/logfile.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

namespace tolvi::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using example::kProperties;
using example::kPropertiesDir;

// Canned stdout of the fake "rabbitmqctl list_users". A successful configure run prints it
// followed by one line end, so tests compare r.out with kUsers + "\n".
const char* const kUsers = "Listing users ...\nuser\ttags\norvane\t[administrator]\n";

class Configure : public SandboxTest {
protected:
    // The base SetUp must run first because it builds box; when it marks the test skipped, nothing
    // is written into the sandbox.
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        box.write("/etc/hosts", "127.0.0.1   localhost localhost.localdomain\n");
        // A stale node directory and pid file under mnesia; the first test expects the mnesia
        // directory to survive but to be emptied of both.
        box.write("/var/lib/rabbitmq/mnesia/rabbit@old/DECISION_TAB.LOG", "x");
        box.write("/var/lib/rabbitmq/mnesia/rabbit@old.pid", "1");
        FakeReply users;
        users.out = kUsers;
        // The reply is matched on the argument list {"list_users"}, so only that call prints
        // kUsers.
        box.fake("rabbitmqctl", {"list_users"}, users);
    }

    void properties(const std::string& user, const std::string& password,
                    const std::string& more = "") {
        box.write(kProperties,
                  "# Management service settings\nDB.url = jdbc:mysql://10.0.0.5:3306\n"
                  "DB.user = orvane\nCloudBus.serverIp.0 = 10.0.0.5\n"
                  "CloudBus.rabbitmqUsername = " +
                      user + "\nCloudBus.rabbitmqPassword = " + password + "\n" + more);
    }

    // Every recorded rabbitmqctl call in call order, each as FakeCall::line() renders it, e.g.
    // "rabbitmqctl list_users".
    std::vector<std::string> rabbitmqctlCalls() const {
        std::vector<std::string> out;
        for (const FakeCall& c : box.calls()) {
            if (c.program == "rabbitmqctl") {
                out.push_back(c.line());
            }
        }
        return out;
    }

    // The agent's log inside the sandbox; the tests remove it between cases so each case reads
    // only its own run.
    std::string logText() const { return box.read("/var/log/k/k.log"); }

    // The command lines ExecCmd ran, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string& m : Messages(ParseLog(logText()), "info")) {
            // substr(15) drops exactly the 15-character prefix "ExecCmd Iutput:", leaving the
            // command line as it was run.
            if (m.starts_with("ExecCmd Iutput:")) {
                out.push_back(m.substr(15));
            }
        }
        return out;
    }
    // The "ExecCmd Output:" message that follows the command line.
    std::string outputOf(const std::string& command) const {
        // Messages are scanned in pairs, so the answer is the message right after the first exact
        // match of the prefixed command. A command that was never logged, or that is the last
        // message, records a non-fatal failure and yields "", so the caller's own expectation
        // still runs.
        std::vector<std::string> msgs = Messages(ParseLog(logText()), "info");
        for (size_t i = 0; i + 1 < msgs.size(); ++i) {
            if (msgs[i] == "ExecCmd Iutput:" + command) {
                return msgs[i + 1];
            }
        }
        ADD_FAILURE() << "not run: " << command;
        return {};
    }

    bool isLink(const std::string& inside) const {
        struct stat st {};
        // lstat looks at the link itself rather than its target; a missing path is also reported
        // as not a link.
        return ::lstat(box.host(inside).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

// grep -q -F tests for the fixed string and appends only when it is absent, so a second run adds
// nothing.
const std::string kHostsLine =
    "/bin/grep -q -F 'orvanemgmt' /etc/hosts || echo '127.0.0.1 orvanemgmt' >> /etc/hosts";
// The printf form writes a line end before the new line, so it cannot join a last line that has no
// line end; "\\n" reaches the shell as the two characters backslash and n.
const std::string kHostsLineAfterOpenLine =
    "/bin/grep -q -F 'orvanemgmt' /etc/hosts || printf '\\n%s\\n' '127.0.0.1 orvanemgmt' >> "
    "/etc/hosts";
// The same test-then-append pair for the properties file, keyed on the fixed string
// management.server.ip.
const std::string kManagementLine = std::string("/bin/grep -q -F 'management.server.ip' ") +
                                    kProperties + " || echo 'management.server.ip =' >> " +
                                    kProperties;
const std::string kManagementLineAfterOpenLine =
    std::string("/bin/grep -q -F 'management.server.ip' ") + kProperties +
    " || printf '\\n%s\\n' 'management.server.ip =' >> " + kProperties;

TEST_F(Configure, PreparesServicesPropertiesHostNameAndBrokerAccount) {
    properties("orvane", "example-only", "management.server.ip =\nchrony.serverIp.0 = 1.2.3.4\n");
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kUsers) + "\n");
    EXPECT_THAT(
        CallLines(box.calls()),
        ElementsAre("systemctl stop NetworkManager.service",
                    "systemctl disable NetworkManager.service", "systemctl stop orvane.service",
                    "systemctl disable orvane.service", "systemctl disable rabbitmq-server.service",
                    "systemctl enable serial-getty@ttyS0.service",
                    "systemctl start serial-getty@ttyS0.service",
                    "hostnamectl set-hostname orvanemgmt --static --transient",
                    "systemctl stop rabbitmq-server.service",
                    "systemctl start rabbitmq-server.service",
                    "rabbitmqctl add_user orvane example-only",
                    "rabbitmqctl set_user_tags orvane administrator",
                    "rabbitmqctl set_permissions -p / orvane .* .* .*", "rabbitmqctl list_users"));
    EXPECT_EQ(box.read(kProperties),
              "# Management service settings\nDB.url = jdbc:mysql://127.0.0.1:3306\n"
              "DB.user = orvane\nCloudBus.serverIp.0 = 127.0.0.1\n"
              "CloudBus.rabbitmqUsername = orvane\nCloudBus.rabbitmqPassword = example-only\n"
              "management.server.ip =\nchrony.serverIp.0 = 1.2.3.4\n");
    EXPECT_EQ(box.read("/etc/hosts"),
              "127.0.0.1   localhost localhost.localdomain\n127.0.0.1 orvanemgmt\n");
    // The stale node files are gone, but the directory itself must remain.
    EXPECT_TRUE(box.isDirectory("/var/lib/rabbitmq/mnesia"));
    EXPECT_TRUE(box.list("/var/lib/rabbitmq/mnesia").empty());
    // Commands are logged, yet the password must appear nowhere in the log.
    EXPECT_THAT(logText(), Not(HasSubstr("example-only")));
    std::vector<std::string> errors = Messages(ParseLog(logText()), "error");
    EXPECT_TRUE(errors.empty());
}

TEST_F(Configure, RunTwiceAppendsTheManagementLineOnce) {
    properties("orvane", "pw");
    // SCOPED_TRACE tags failures with run 1 or run 2; on the second run both grep tests find their
    // lines, so neither file grows.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run + 1);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read(kProperties),
                  "# Management service settings\nDB.url = jdbc:mysql://127.0.0.1:3306\n"
                  "DB.user = orvane\nCloudBus.serverIp.0 = 127.0.0.1\n"
                  "CloudBus.rabbitmqUsername = orvane\nCloudBus.rabbitmqPassword = pw\n"
                  "management.server.ip =\n");
        EXPECT_EQ(box.read("/etc/hosts"),
                  "127.0.0.1   localhost localhost.localdomain\n127.0.0.1 orvanemgmt\n");
    }
}

TEST_F(Configure, HostsLineFollowsLinksAndLeavesTheOperatorsCopyAlone) {
    struct Case {
        const char* name;
        std::string before;  // empty: no hosts file
        bool linked;         // /etc/hosts links to /srv/hosts
        std::string after;
        std::string command;  // the logged host-name line
    };
    const std::string local = "127.0.0.1   localhost localhost.localdomain";
    const std::string added = local + "\n127.0.0.1 orvanemgmt\n";
    const Case cases[] = {
        {"plain file", local + "\n", false, added, kHostsLine},
        {"linked file", local + "\n", true, added, kHostsLine},
        {"no line end last", local, false, added, kHostsLineAfterOpenLine},
        {"linked file, no line end last", local, true, added, kHostsLineAfterOpenLine},
        {"no file", "", false, "127.0.0.1 orvanemgmt\n", kHostsLine},
        {"name present", "10.0.0.5 orvanemgmt\n", false, "10.0.0.5 orvanemgmt\n", kHostsLine},
    };
    properties("orvane", "pw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, hosts file and /srv are cleared for each case, so no case sees another's files or
        // logged commands.
        box.remove("/var/log/k/k.log");
        box.remove("/etc/hosts");
        box.remove("/srv");
        // The file that holds the content: the link's target when linked, otherwise /etc/hosts
        // itself.
        const std::string real = c.linked ? "/srv/hosts" : "/etc/hosts";
        if (!c.before.empty()) {
            // Mode 0640 is set so the check below proves the append keeps the file's mode.
            box.write(real, c.before, 0640);
        }
        if (c.linked) {
            // A relative link, resolved from /etc to /srv/hosts.
            box.symlink("../srv/hosts", "/etc/hosts");
        }
        // A neighbouring file with its own content and mode 0600 that the run must leave
        // unchanged.
        box.write("/etc/hosts.bak", "10.0.0.9 kept by the operator\n", 0600);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read(real), c.after);
        EXPECT_EQ(isLink("/etc/hosts"), c.linked);
        if (!c.before.empty()) {
            EXPECT_EQ(box.mode(real), 0640);
        }
        EXPECT_EQ(box.read("/etc/hosts.bak"), "10.0.0.9 kept by the operator\n");
        EXPECT_THAT(commands(), Contains(c.command));
        // grep's complaint about a missing file is part of the output.
        EXPECT_THAT(outputOf(c.command), StartsWith("ExecCmd Output:0, , "));
    }
}

TEST_F(Configure, ManagementLineNeverFusesWithTheLastLine) {
    struct Case {
        const char* name;
        std::string more;  // ends the properties file
        std::string command;
    };
    const Case cases[] = {
        {"line end last", "chrony.serverIp.0 = 1.2.3.4\n", kManagementLine},
        {"no line end last", "chrony.serverIp.0 = 1.2.3.4", kManagementLineAfterOpenLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/var/log/k/k.log");
        properties("orvane", "pw", c.more);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read(kProperties),
                  "# Management service settings\nDB.url = jdbc:mysql://127.0.0.1:3306\n"
                  "DB.user = orvane\nCloudBus.serverIp.0 = 127.0.0.1\n"
                  "CloudBus.rabbitmqUsername = orvane\nCloudBus.rabbitmqPassword = pw\n"
                  "chrony.serverIp.0 = 1.2.3.4\nmanagement.server.ip =\n");
        EXPECT_THAT(commands(), Contains(c.command));
    }
}

// The hosts file (through a link) and the properties file each on a small
// tmpfs that is full but for the end of the file's last page: the appends
// stop halfway and the files are cut back to what they were.
TEST_F(Configure, AppendsThatDoNotFitLeaveNoHalfLine) {
    constexpr size_t kPage = 4096;
    struct Case {
        const char* name;
        bool lineEndLast;
    };
    const Case cases[] = {{"line end last", true}, {"no line end last", false}};
    box.mkdir("/full");
    box.mkdir(kPropertiesDir);
    box.mkdir("/out");
    // Each tmpfs holds 16 pages, 65536 bytes, so the filler written below soon runs out of room.
    box.mountTmpfs("/full", 16 * kPage);
    box.mountTmpfs(kPropertiesDir, 16 * kPage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten bytes of room in the last page: less than either line needs.
        auto nearPageEnd = [&](std::string text) {
            // The padding brings the text to 4086 bytes. For the hosts text of 22 bytes: 22 + 2 +
            // (4096 - 10 - 22 - 3 = 4061) + 1 = 4086, which is 10 bytes short of 4096. The last
            // byte is "\n" or "y", which chooses whether the file ends with an open line.
            text += "# " + std::string(kPage - 10 - text.size() - 3, 'x');
            return c.lineEndLast ? text + "\n" : text + "y";
        };
        const std::string hosts = nearPageEnd("127.0.0.1   localhost\n");
        const std::string props = nearPageEnd("DB.user = orvane\n");
        // The files are staged outside the tmpfs mounts and copied in by the script below with cp
        // -a, which keeps the 0640 mode.
        box.write("/stage/hosts", hosts);
        box.write("/stage/orvane.properties", props, 0640);
        box.remove("/etc/hosts");
        box.symlink("/full/hosts", "/etc/hosts");
        box.remove("/var/log/k/k.log");
        const std::string dir = kPropertiesDir;
        // The script fills each tmpfs with dd until it fails for lack of room, with its complaint
        // discarded. It then runs the agent, saves its exit status, and copies both files out to
        // /out so they can be read after the run; cp -p keeps the properties file's mode.
        const std::string script =
            "set -u\ncp -a /stage/hosts /full/hosts\n"
            "cp -a /stage/orvane.properties " +
            dir +
            "/\n"
            "dd if=/dev/zero of=/full/.filler bs=4096 2>/dev/null\n"
            "dd if=/dev/zero of=" +
            dir +
            "/.filler bs=4096 2>/dev/null\n"
            "/opt/tolvi/tolvi -c\necho $? > /out/status\n"
            "cp /full/hosts /out/hosts\ncp -p " +
            dir + "/orvane.properties /out/properties\n";
        // The status is that of the script's last cp; the agent's own status is checked through
        // /out/status.
        RunResult r = box.exec({"/bin/bash", "-c", script});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read("/out/status"), "0\n");
        // The comparison is done with == inside EXPECT_TRUE, so a mismatch prints the short
        // message rather than two 4 KB strings.
        EXPECT_TRUE(box.read("/out/hosts") == hosts) << "the hosts file was changed";
        EXPECT_TRUE(box.read("/out/properties") == props) << "the properties file was changed";
        EXPECT_EQ(box.mode("/out/properties"), 0640);
        EXPECT_THAT(outputOf(c.lineEndLast ? kHostsLine : kHostsLineAfterOpenLine),
                    HasSubstr("No space left on device"));
        EXPECT_THAT(outputOf(c.lineEndLast ? kManagementLine : kManagementLineAfterOpenLine),
                    HasSubstr("No space left on device"));
        // An error entry that mentions "cut" would mean a file could not be cut back to its old
        // length.
        for (const std::string& e : Messages(ParseLog(logText()), "error")) {
            EXPECT_THAT(e, Not(HasSubstr("cut"))) << "the cut back failed";
        }
        EXPECT_TRUE(isLink("/etc/hosts"));
    }
}

TEST_F(Configure, HostilePasswordReachesTheToolAsOneArgumentAndNeverTheLog) {
    // Spaces, both quote kinds, a variable, a semicolon, backticks, $( ) and a trailing backslash.
    // A shell that parsed the password would split it or run touch /MARK.
    const std::string password = "p w'\"$HOME;touch /MARK `touch /MARK` $(touch /MARK) \\";
    properties("ad min", password);
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<FakeCall> calls;
    for (const FakeCall& c : box.calls()) {
        if (c.program == "rabbitmqctl") {
            calls.push_back(c);
        }
    }
    // add_user, set_user_tags, set_permissions and the final list_users; only the first three have
    // their arguments checked.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_THAT(calls[0].args, ElementsAre("add_user", "ad min", password));
    EXPECT_THAT(calls[1].args, ElementsAre("set_user_tags", "ad min", "administrator"));
    EXPECT_THAT(calls[2].args,
                ElementsAre("set_permissions", "-p", "/", "ad min", ".*", ".*", ".*"));
    // If /MARK is absent, no shell expanded the password.
    EXPECT_FALSE(box.exists("/MARK"));
    EXPECT_THAT(logText(), Not(HasSubstr("touch /MARK")));
}

// While the account is made, the fake rabbitmqctl looks through the command
// line of every other process in the sandbox for the password. The scan
// uses only bash built-ins, so it starts no process that would carry its
// own command line.
TEST_F(Configure, PasswordSitsOnNoCommandLineButTheTools) {
    const std::string password = "unique-Secret-7f3a";
    properties("orvane", password);
    FakeReply scan;
    // The scan skips its own process ($$), reads each command line as NUL-separated words, and
    // records every process's first word in /fakes/scanned. It writes a line to /fakes/hits for
    // each word containing $3, the fake's third argument (the password). The final true makes the
    // fake exit 0.
    scan.script =
        "for f in /proc/[0-9]*/cmdline; do\n"
        "  p=${f#/proc/}; p=${p%/cmdline}\n"
        "  [[ $p == \"$$\" ]] && continue\n"
        "  words=(); mapfile -d '' words 2>/dev/null <\"$f\" || continue\n"
        "  printf '%s\\n' \"${words[0]-}\" >>/fakes/scanned\n"
        "  for w in \"${words[@]}\"; do\n"
        "    [[ $w == *\"$3\"* ]] && printf '%s %s\\n' \"$p\" \"${words[*]}\" >>/fakes/hits\n"
        "  done\n"
        "done\n"
        "true\n";
    // Only the add_user call with exactly these arguments runs the scan.
    box.fake("rabbitmqctl", {"add_user", "orvane", password}, scan);
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(rabbitmqctlCalls(), Contains("rabbitmqctl add_user orvane " + password));
    // The scan saw the agent itself, so it did look.
    EXPECT_THAT(box.read("/fakes/scanned"), HasSubstr("/opt/tolvi/tolvi\n"));
    // Any hit is printed with the failure.
    EXPECT_FALSE(box.exists("/fakes/hits")) << box.read("/fakes/hits");
}

TEST_F(Configure, UnreadableAccountIsNotCreatedAndSaysWhichPartIsEmpty) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string more;
        std::vector<std::string> errors;
    };
    // From the expected errors, a password that holds "=" is read as empty, and so is a password
    // key given twice, even when one copy is commented out. An empty user value gets its own
    // message.
    const Case cases[] = {
        {"password holds =",
         "orvane",
         "a=b",
         "",
         {"broker password is empty, account not created"}},
        {"password line twice",
         "orvane",
         "new",
         "#CloudBus.rabbitmqPassword = old\n",
         {"broker password is empty, account not created"}},
        {"no user value", "", "pw", "", {"broker user name is empty, account not created"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/var/log/k/k.log");
        // Calls are cleared so rabbitmqctlCalls sees only this run's calls.
        box.clearCalls();
        properties(c.user, c.password, c.more);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kUsers) + "\n");
        // No account call is made, but the users are still listed.
        EXPECT_THAT(rabbitmqctlCalls(), ElementsAre("rabbitmqctl list_users"));
        EXPECT_EQ(Messages(ParseLog(logText()), "error"), c.errors);
    }
}

TEST_F(Configure, FailingStepsDoNotStopTheSequence) {
    properties("orvane", "pw");
    FakeReply failed;
    failed.status = 1;
    failed.err = "Failed\n";
    // Every systemctl and hostnamectl call now exits 1 with "Failed", yet the agent must still
    // exit 0.
    box.fake("systemctl", failed);
    box.fake("hostnamectl", failed);
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kUsers) + "\n");
    // The and-joined pairs stop at their first failure; everything else runs.
    EXPECT_THAT(CallLines(box.calls()), Contains("rabbitmqctl add_user orvane pw"));
    // The failed stop of NetworkManager skips its paired disable.
    EXPECT_THAT(CallLines(box.calls()), Not(Contains("systemctl disable NetworkManager.service")));
    // The start runs even though the stop just before it failed, so that pair is not and-joined.
    EXPECT_THAT(CallLines(box.calls()), Contains("systemctl start rabbitmq-server.service"));
}

}  // namespace
}  // namespace tolvi::testing
