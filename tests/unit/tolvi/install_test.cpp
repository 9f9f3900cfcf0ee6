#include "tolvi/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

int runBash(const std::string& command) {
    Bash bash;
    bash.Command = command;
    return static_cast<int>(bash.RunWithReturn().code);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(InstallCommands, DefaultsGiveTheFixedLines) {
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {"grub check", grubCheckCommand(),
         "grep '^GRUB_CMDLINE_LINUX=.*rhgb quiet' /etc/default/grub"},
        {"grub edit", grubEditCommand(),
         "sed -i 's/\\(^GRUB_CMDLINE_LINUX=.*\\)\\(rhgb quiet\\)/\\1console=ttyS0,115200/' "
         "/etc/default/grub"},
        {"grub mkconfig", grubMkconfigCommand(),
         "grub2-mkconfig -o /tmp/tmp-grub && mv -f /tmp/tmp-grub /boot/grub2/grub.cfg"},
        {"copy quotes the source", installCopyCommand("./tolvi"),
         "/bin/cp -f './tolvi' /usr/local/bin//tolvi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(InstallCopy, SourceIsFirstWordElseExecutablePath) {
    struct Case {
        const char* name;
        Startup startup;
        std::string want;
    };
    const Case cases[] = {
        {"first word unchanged", {{"../bin/tolvi", "-i"}, "/opt/tolvi", ""}, "../bin/tolvi"},
        {"bare name unchanged", {{"tolvi", "-i"}, "/opt/tolvi", ""}, "tolvi"},
        {"empty argument vector", {{}, "/opt/tolvi", ""}, "/opt/tolvi"},
        {"empty first word", {{"", "-i"}, "/opt/tolvi", ""}, "/opt/tolvi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installCopySource(c.startup), c.want);
    }
}

TEST(InstallCopy, NameWithShellCharactersCopiesThatFileAndRunsNothing) {
    const std::string names[] = {
        "a b",    "it's", "x;touch MARK", "$(touch MARK)", "`touch MARK`", "a|touch MARK", "-rf",
        "--help", "*",    "a\nb",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        dir.write(name, "payload\n", 0755);
        int code = runBash("cd " + ShellQuote(dir.path()) + " && " +
                           installCopyCommand(name, dir / "target"));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(dir.read("target"), "payload\n");
        EXPECT_FALSE(dir.exists("MARK"));
    }
}

TEST(InstallGrub, EditSwapsTheLastQuietFlagsOfTheKernelLineOnly) {
    struct Case {
        const char* name;
        std::string before;
        int checkCode;  // 0: the edit runs
        std::string after;
    };
    const std::string others =
        "GRUB_TIMEOUT=5\n#GRUB_CMDLINE_LINUX=\"rhgb quiet\"\n"
        "GRUB_CMDLINE_LINUX_DEFAULT=\"rhgb quiet\"\n";
    const Case cases[] = {
        {"flags once", "GRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb quiet\"\n", 0,
         "GRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"},
        {"flags twice: only the last", "GRUB_CMDLINE_LINUX=\"rhgb quiet x rhgb quiet y\"\n", 0,
         "GRUB_CMDLINE_LINUX=\"rhgb quiet x console=ttyS0,115200 y\"\n"},
        {"no flags", "GRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n", 1,
         "GRUB_CMDLINE_LINUX=\"crashkernel=auto console=ttyS0,115200\"\n"},
        {"other lines untouched", others + "GRUB_CMDLINE_LINUX=\"rhgb quiet\"\nGRUB_X=1\n", 0,
         others + "GRUB_CMDLINE_LINUX=\"console=ttyS0,115200\"\nGRUB_X=1\n"},
        {"flags only on other lines", others, 1, others},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("grub", c.before);
        EXPECT_EQ(runBash(grubCheckCommand(dir / "grub")), c.checkCode);
        EXPECT_EQ(runBash(grubEditCommand(dir / "grub")), 0);
        EXPECT_EQ(dir.read("grub"), c.after);
    }
}

TEST(InstallGrub, CheckFailsWithoutDefaultsFile) {
    TempDir dir;
    EXPECT_NE(runBash(grubCheckCommand(dir / "grub")), 0);
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST(InstallUnitFile, NewFileGets0644AndTheExactText) {
    UmaskGuard mask(022);
    TempDir dir;
    const std::string text = "\n[Unit]\nAfter=syslog.target network.target \n";
    EXPECT_FALSE(writeUnitFile(dir / "tolvi.service", text));
    EXPECT_EQ(dir.read("tolvi.service"), text);
    EXPECT_EQ(modeOf(dir / "tolvi.service"), 0644u);
}

TEST(InstallUnitFile, ExistingFileKeepsItsMode) {
    UmaskGuard mask(022);
    TempDir dir;
    dir.write("tolvi.service", "old text that is longer than the new one\n", 0600);
    EXPECT_FALSE(writeUnitFile(dir / "tolvi.service", "new\n"));
    EXPECT_EQ(dir.read("tolvi.service"), "new\n");
    EXPECT_EQ(modeOf(dir / "tolvi.service"), 0600u);
}

}  // namespace
}  // namespace tolvi
