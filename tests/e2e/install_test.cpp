#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logfile.hpp"
#include "support/sandbox.hpp"
#include "utils/fileio.hpp"

namespace tolvi::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Whether two host files hold the same bytes (a mismatch of two executables
// is not worth printing).
bool SameBytes(const std::string& a, const std::string& b) {
    std::string left;
    std::string right;
    return !ReadFile(a, left) && !ReadFile(b, right) && !left.empty() && left == right;
}

class Install : public SandboxTest {
protected:
    bool installed(const std::string& hostSource) const {
        return SameBytes(box.host("/usr/local/bin/tolvi"), hostSource);
    }
    std::vector<LogEntry> log() const { return ParseLog(box.read("/var/log/k/k.log")); }
    // The command lines ExecCmd ran, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string& m : Messages(log(), "info")) {
            if (m.rfind("ExecCmd Iutput:", 0) == 0) {
                out.push_back(m.substr(15));
            }
        }
        return out;
    }
    // The "ExecCmd Output:" message that follows the command line.
    std::string outputOf(const std::string& command) const {
        std::vector<std::string> msgs = Messages(log(), "info");
        for (size_t i = 0; i + 1 < msgs.size(); ++i) {
            if (msgs[i] == "ExecCmd Iutput:" + command) {
                return msgs[i + 1];
            }
        }
        ADD_FAILURE() << "not run: " << command;
        return {};
    }
};

const char* const kUnitText =
    "\n[Unit]\nDescription=tolvi service\nAfter=syslog.target network.target \n"
    "Before=shutdown.target reboot.target halt.target\n\n[Service]\nUser=root\nGroup=root\n"
    "ExecStart=/usr/local/bin/tolvi -k\nRestart=always\nRestartSec=3\nTimeoutStartSec=10\n"
    "TimeoutStopSec=10\n\n[Install]\nWantedBy=multi-user.target\n";

const char* const kEnable =
    "systemctl daemon-reload && systemctl enable tolvi && systemctl start tolvi";

const char* const kGrubWithFlags =
    "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb "
    "quiet\"\nGRUB_DISABLE_RECOVERY=true\n";

TEST_F(Install, RunsEveryStepAndSwitchesTheConsoleToTheSerialPort) {
    box.write("/etc/default/grub", kGrubWithFlags);
    box.write("/boot/grub2/grub.cfg", "old config\n");
    RunResult r = box.run({"-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updating grub.cfg ...\n");
    EXPECT_THAT(
        CallLines(box.calls()),
        ElementsAre("systemctl stop tolvi", "grub2-mkconfig -o /tmp/tmp-grub",
                    "systemctl daemon-reload", "systemctl enable tolvi", "systemctl start tolvi"));
    EXPECT_EQ(box.read("/etc/default/grub"),
              "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"
              "GRUB_DISABLE_RECOVERY=true\n");
    EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), FakeGrubConfig());
    EXPECT_FALSE(box.exists("/tmp/tmp-grub"));
    EXPECT_EQ(box.read("/etc/systemd/system/tolvi.service"), kUnitText);
    EXPECT_EQ(box.mode("/etc/systemd/system/tolvi.service"), 0644);
    EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
    // The boot loader steps leave nothing in the log.
    EXPECT_THAT(commands(),
                ElementsAre("systemctl stop tolvi",
                            "/bin/cp -f '/opt/tolvi/tolvi' /usr/local/bin//tolvi", kEnable));
    EXPECT_EQ(outputOf(kEnable), "ExecCmd Output:0, , , <nil>");
}

TEST_F(Install, LeavesBootLoaderAloneWithoutQuietFlags) {
    struct Case {
        const char* name;
        std::string grub;  // empty: no defaults file
    };
    const Case cases[] = {
        {"flags gone after an earlier install",
         "GRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"},
        {"flags only on another line", "GRUB_CMDLINE_LINUX_DEFAULT=\"rhgb quiet\"\n"},
        {"no defaults file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/etc/default/grub");
        if (!c.grub.empty()) {
            box.write("/etc/default/grub", c.grub);
        }
        box.write("/boot/grub2/grub.cfg", "old config\n");
        box.clearCalls();
        RunResult r = box.run({"-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        if (!c.grub.empty()) {
            EXPECT_EQ(box.read("/etc/default/grub"), c.grub);
        }
        EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), "old config\n");
        EXPECT_THAT(CallLines(box.calls()),
                    ElementsAre("systemctl stop tolvi", "systemctl daemon-reload",
                                "systemctl enable tolvi", "systemctl start tolvi"));
        EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
    }
}

TEST_F(Install, FailedGrubGenerationKeepsTheLiveConfig) {
    box.write("/etc/default/grub", kGrubWithFlags);
    box.write("/boot/grub2/grub.cfg", "old config\n");
    FakeReply failed;
    failed.status = 1;
    box.fake("grub2-mkconfig", failed);
    RunResult r = box.run({"-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), "old config\n");
    EXPECT_THAT(CallLines(box.calls()), Contains("systemctl start tolvi"));
}

TEST_F(Install, ExistingUnitFileKeepsItsMode) {
    box.write("/etc/systemd/system/tolvi.service", "[Unit]\nold\n", 0600);
    RunResult r = box.run({"-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/etc/systemd/system/tolvi.service"), kUnitText);
    EXPECT_EQ(box.mode("/etc/systemd/system/tolvi.service"), 0600);
}

TEST_F(Install, ProgramNameWithShellCharactersIsCopiedAndRunsNothing) {
    box.copyBinary("/srv/a;touch MARK $(touch MARK2)");
    RunResult r =
        box.run({"-i"}, RunOptions().withCwd("/srv").withArgv0("./a;touch MARK $(touch MARK2)"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
    EXPECT_EQ(box.list("/srv"), std::vector<std::string>{"a;touch MARK $(touch MARK2)"});
    EXPECT_FALSE(box.exists("/MARK"));
    EXPECT_THAT(commands(),
                Contains("/bin/cp -f './a;touch MARK $(touch MARK2)' /usr/local/bin//tolvi"));
}

TEST_F(Install, FailedCopyIsLoggedAndServiceStillStarted) {
    struct Case {
        const char* name;
        std::string program;  // where the binary sits
        std::string argv0;
        std::string copy;
    };
    const Case cases[] = {
        {"from the installed copy itself", "/usr/local/bin/tolvi", "/usr/local/bin/tolvi",
         "/bin/cp -f '/usr/local/bin/tolvi' /usr/local/bin//tolvi"},
        {"bare name from another folder", "/usr/local/sbin/tolvi", "tolvi",
         "/bin/cp -f 'tolvi' /usr/local/bin//tolvi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.copyBinary(c.program);
        box.remove("/var/log/k/k.log");
        box.clearCalls();
        RunResult r = box.run({"-i"}, RunOptions().withArgv0(c.argv0));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(outputOf(c.copy), StartsWith("ExecCmd Output:1, , /bin/cp: "));
        EXPECT_THAT(CallLines(box.calls()), Contains("systemctl start tolvi"));
        box.remove(c.program);
    }
}

class Uninstall : public Install {};

TEST_F(Uninstall, StopsDisablesAndRemovesTheExecutableOnly) {
    box.write("/usr/local/bin/tolvi", "installed\n", 0755);
    box.write("/etc/systemd/system/tolvi.service", kUnitText);
    RunResult r = box.run({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(CallLines(box.calls()),
                ElementsAre("systemctl stop tolvi", "systemctl disable tolvi"));
    EXPECT_FALSE(box.exists("/usr/local/bin/tolvi"));
    EXPECT_EQ(box.read("/etc/systemd/system/tolvi.service"), kUnitText);
    EXPECT_THAT(commands(), ElementsAre("systemctl stop tolvi", "systemctl disable tolvi",
                                        "/bin/rm -rf /usr/local/bin/tolvi"));
}

TEST_F(Uninstall, NeverInstalledStillEndsWithStatusZero) {
    FakeReply missing;
    missing.status = 5;
    missing.err = "Failed to stop tolvi.service: Unit tolvi.service not loaded.\n";
    box.fake("systemctl", missing);
    RunResult r = box.run({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(outputOf("systemctl stop tolvi"), StartsWith("ExecCmd Output:5, , Failed"));
    EXPECT_EQ(outputOf("/bin/rm -rf /usr/local/bin/tolvi"), "ExecCmd Output:0, , , <nil>");
}

}  // namespace
}  // namespace tolvi::testing
