/*
 * End-to-end tests run the built program with -i (install) and -u (uninstall) inside a sandbox,
 * then check the files, permission modes, fake command calls and log lines it leaves. The Install
 * fixture parses the sandboxed log at /var/log/k/k.log into the command lines that ExecCmd logged
 * and the output message after each one, and tests match those against exact strings; Uninstall
 * reuses these helpers unchanged. Table-driven tests reset whatever each case checks before
 * running it, so no case sees state left by the one before.
 */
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
    // A false return from ReadFile is taken as a successful read; an empty file never matches, so
    // two missing or empty files do not count as the same bytes.
    return !ReadFile(a, left) && !ReadFile(b, right) && !left.empty() && left == right;
}

class Install : public SandboxTest {
protected:
    bool installed(const std::string& hostSource) const {
        // Compares the installed executable, read through its host path, with the given host file.
        return SameBytes(box.host("/usr/local/bin/tolvi"), hostSource);
    }
    std::vector<LogEntry> log() const { return ParseLog(box.read("/var/log/k/k.log")); }
    // The command lines ExecCmd ran, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const std::string& m : Messages(log(), "info")) {
            // rfind with position 0 is a prefix test; substr(15) drops the 15-character prefix, so
            // "ExecCmd Iutput:systemctl stop tolvi" yields "systemctl stop tolvi".
            if (m.rfind("ExecCmd Iutput:", 0) == 0) {
                out.push_back(m.substr(15));
            }
        }
        return out;
    }
    // The "ExecCmd Output:" message that follows the command line.
    std::string outputOf(const std::string& command) const {
        std::vector<std::string> msgs = Messages(log(), "info");
        // Stopping one short of the end keeps msgs[i + 1] in range; a command logged last has no
        // output line and counts as not run.
        for (size_t i = 0; i + 1 < msgs.size(); ++i) {
            if (msgs[i] == "ExecCmd Iutput:" + command) {
                return msgs[i + 1];
            }
        }
        // Fails the test but still returns, so the caller's comparison against an empty string
        // fails as well.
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
    // The configuration is generated beside the live file, under a name of
    // its own, and nothing goes through /tmp.
    EXPECT_THAT(
        CallLines(box.calls()),
        ElementsAre("systemctl stop tolvi", StartsWith("grub2-mkconfig -o /boot/grub2/.grub.cfg."),
                    "systemctl daemon-reload", "systemctl enable tolvi", "systemctl start tolvi"));
    EXPECT_EQ(box.read("/etc/default/grub"),
              "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"
              "GRUB_DISABLE_RECOVERY=true\n");
    EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), FakeGrubConfig());
    EXPECT_EQ(box.mode("/boot/grub2/grub.cfg"), 0644);
    // Only grub.cfg remains, so the .grub.cfg.* scratch file was renamed into place and nothing
    // else was left beside it.
    EXPECT_EQ(box.list("/boot/grub2"), std::vector<std::string>{"grub.cfg"});
    EXPECT_TRUE(box.list("/tmp").empty());
    EXPECT_EQ(box.read("/etc/systemd/system/tolvi.service"), kUnitText);
    EXPECT_EQ(box.mode("/etc/systemd/system/tolvi.service"), 0644);
    EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
    // The boot loader steps leave nothing in the log.
    EXPECT_THAT(commands(),
                ElementsAre("systemctl stop tolvi",
                            "/bin/cp -f /opt/tolvi/tolvi /usr/local/bin//tolvi", kEnable));
    EXPECT_TRUE(Messages(log(), "error").empty());
    // The exact output line of a command that exited 0 with empty output and empty error.
    EXPECT_EQ(outputOf(kEnable), "ExecCmd Output:0, , , <nil>");
}

TEST_F(Install, LeavesBootLoaderAloneWithoutQuietFlags) {
    struct Case {
        const char* name;
        std::string grub;  // empty: no defaults file
    };
    // None of these has "rhgb quiet" on GRUB_CMDLINE_LINUX, so no grub2-mkconfig call and no
    // "Updating grub.cfg" line are expected.
    const Case cases[] = {
        {"flags gone after an earlier install",
         "GRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"},
        {"flags only on another line", "GRUB_CMDLINE_LINUX_DEFAULT=\"rhgb quiet\"\n"},
        {"no defaults file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case so the "no defaults file" case does not inherit the file
        // written by the case before it.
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

TEST_F(Install, PlantedScratchNameInTmpIsNeverUsed) {
    struct Case {
        const char* name;
        bool link;  // a link to a file the planter names, else a file of the planter's
    };
    const Case cases[] = {{"planted file", false}, {"planted link", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.write("/etc/default/grub", kGrubWithFlags);
        box.write("/boot/grub2/grub.cfg", "old config\n", 0600);
        box.remove("/tmp/tmp-grub");
        box.remove("/var/planted");
        if (c.link) {
            box.symlink("/var/planted", "/tmp/tmp-grub");
        } else {
            box.write("/tmp/tmp-grub", "planted\n", 0666);
        }
        RunResult r = box.run({"-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Updating grub.cfg ...\n");
        EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), FakeGrubConfig());
        EXPECT_EQ(box.mode("/boot/grub2/grub.cfg"), 0600) << "a link or the planted file's mode";
        EXPECT_EQ(box.list("/boot/grub2"), std::vector<std::string>{"grub.cfg"});
        // /tmp still holds only the planted name, so the program created no scratch file there.
        EXPECT_EQ(box.list("/tmp"), std::vector<std::string>{"tmp-grub"});
        if (c.link) {
            EXPECT_FALSE(box.exists("/var/planted"));
        } else {
            EXPECT_EQ(box.read("/tmp/tmp-grub"), "planted\n");
        }
    }
}

TEST_F(Install, FailedGrubGenerationRestoresTheDefaultsAndSaysSo) {
    struct Case {
        const char* name;
        bool noFolder;  // no /boot/grub2 for the scratch file; else generation fails
        std::string error;
    };
    const Case cases[] = {
        {"generation fails", false,
         "boot loader not switched to the serial console, /etc/default/grub restored: generate "
         "/boot/grub2/grub.cfg: grub2-mkconfig returned code 1"},
        {"no folder for the scratch file", true,
         "boot loader not switched to the serial console, /etc/default/grub restored: create "
         "scratch file for /boot/grub2/grub.cfg: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/var/log/k/k.log");
        box.clearCalls();
        box.write("/etc/default/grub", kGrubWithFlags, 0640);
        // The whole folder is removed; only the generation-fails case writes grub.cfg back, so the
        // noFolder case has no place for the scratch file.
        box.remove("/boot/grub2");
        if (!c.noFolder) {
            box.write("/boot/grub2/grub.cfg", "old config\n");
        }
        FakeReply failed;
        failed.status = 1;
        failed.err = "grub2-mkconfig: error: cannot probe the disk\n";
        // Half a configuration in the file it was given.
        failed.script = "printf 'half' > \"$2\"";
        box.fake("grub2-mkconfig", failed);
        RunResult r = box.run({"-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Updating grub.cfg ...\n");
        EXPECT_EQ(box.read("/etc/default/grub"), kGrubWithFlags);
        EXPECT_EQ(box.mode("/etc/default/grub"), 0640);
        if (c.noFolder) {
            EXPECT_FALSE(box.exists("/boot/grub2"));
        } else {
            EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), "old config\n");
            EXPECT_EQ(box.list("/boot/grub2"), std::vector<std::string>{"grub.cfg"});
        }
        // Exactly one error line, naming the step that failed, and the service is still started
        // afterwards.
        EXPECT_EQ(Messages(log(), "error"), std::vector<std::string>{c.error});
        EXPECT_THAT(CallLines(box.calls()), Contains("systemctl start tolvi"));

        // The next install tries the boot loader again.
        box.mkdir("/boot/grub2");
        FakeReply works;
        works.script = "printf 'new config\\n' > \"$2\"";
        box.fake("grub2-mkconfig", works);
        r = box.run({"-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Updating grub.cfg ...\n");
        EXPECT_EQ(box.read("/boot/grub2/grub.cfg"), "new config\n");
        EXPECT_EQ(box.read("/etc/default/grub"),
                  "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"
                  "GRUB_DISABLE_RECOVERY=true\n");
    }
}

TEST_F(Install, ExistingUnitFileKeepsItsMode) {
    box.write("/etc/systemd/system/tolvi.service", "[Unit]\nold\n", 0600);
    RunResult r = box.run({"-i"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/etc/systemd/system/tolvi.service"), kUnitText);
    EXPECT_EQ(box.mode("/etc/systemd/system/tolvi.service"), 0600);
}

TEST_F(Install, ProgramNameWithShellCharactersIsCopiedAndRunsNothing) {
    // The binary's name holds a semicolon and $(...); argv0 is relative to /srv, so the program
    // has to resolve it against the working directory.
    box.copyBinary("/srv/a;touch MARK $(touch MARK2)");
    RunResult r =
        box.run({"-i"}, RunOptions().withCwd("/srv").withArgv0("./a;touch MARK $(touch MARK2)"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
    EXPECT_EQ(box.list("/srv"), std::vector<std::string>{"a;touch MARK $(touch MARK2)"});
    EXPECT_FALSE(box.exists("/MARK"));
    EXPECT_THAT(commands(),
                Contains("/bin/cp -f '/srv/a;touch MARK $(touch MARK2)' /usr/local/bin//tolvi"));
}

TEST_F(Install, FailedCopyIsLoggedAndServiceStillStarted) {
    struct Case {
        const char* name;
        std::string program;  // where the binary sits
        std::string argv0;
        std::string copy;
    };
    // Starting from the installed path makes cp copy a file onto itself, which fails with status
    // 1; the service must still be started.
    const Case cases[] = {
        {"from the installed copy itself", "/usr/local/bin/tolvi", "/usr/local/bin/tolvi",
         "/bin/cp -f /usr/local/bin/tolvi /usr/local/bin//tolvi"},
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
        // The copied binary is removed so the next case starts without it.
        box.remove(c.program);
    }
}

TEST_F(Install, CopiesTheRunningExecutableWhateverItsProgramWord) {
    struct Case {
        const char* name;
        std::string program;  // where the binary sits
        std::string start;    // how bash in /srv starts it
    };
    const Case cases[] = {
        {"bare name found on the search path", "/usr/local/sbin/tolvi", "tolvi -i"},
        {"bare program word", "/opt/tolvi/tolvi", "exec -a tolvi /opt/tolvi/tolvi -i"},
        {"relative program word", "/opt/tolvi/tolvi", "exec -a ./tolvi /opt/tolvi/tolvi -i"},
        {"relative path", "/srv/bin/tolvi", "bin/tolvi -i"},
    };
    // The folder the install is started from holds another file of that name.
    const std::string other = "#!/bin/sh\necho not the agent\n";
    box.write("/srv/tolvi", other, 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program == Sandbox::kProgram) {
            box.setProgram(c.program);
        } else {
            box.copyBinary(c.program);
        }
        box.remove("/usr/local/bin/tolvi");
        box.remove("/var/log/k/k.log");
        // exec -a sets argv[0] to the given word, so the program word differs from the
        // executable's real path.
        RunResult r = box.exec({"/bin/bash", "-c", c.start}, RunOptions().withCwd("/srv"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(installed(Sandbox::BuiltBinary()));
        EXPECT_EQ(box.read("/srv/tolvi"), other);
        // The double slash matches the destination exactly as the program writes it in the logged
        // command.
        const std::string copy = "/bin/cp -f " + c.program + " /usr/local/bin//tolvi";
        EXPECT_THAT(commands(), Contains(copy));
        EXPECT_EQ(outputOf(copy), "ExecCmd Output:0, , , <nil>");
        if (c.program != Sandbox::kProgram) {
            box.remove(c.program);
        }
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
    // Every systemctl call fails with status 5, yet the rm step still runs and the run ends with
    // status 0.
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
