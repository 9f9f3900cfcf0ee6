/*
 * Tests the install helpers: commands that check and edit the grub defaults, regenerate grub.cfg,
 * copy the running executable into /usr/local/bin, and write the systemd unit file. The command
 * builders are compared as text and are also run through bash against files in a temporary
 * directory. A recording grub2-mkconfig on PATH writes known output, or a partial file and status
 * 1. This lets the tests check generateGrubConfig's scratch-file-then-replace path for content,
 * mode, links and leftover files. UmaskGuard sets the umask, so the modes of new files are
 * predictable.
 */
#include "tolvi/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "support/environment.hpp"
#include "support/temp_dir.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Returns only the exit status of the bash run and drops its output.
int runBash(const std::string& command) {
    Bash bash;
    bash.Command = command;
    return static_cast<int>(bash.RunWithReturn().code);
}

// Follows links and returns the permission bits, special bits included. If stat fails, it records
// a failure and returns 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// An empty source is quoted as '', so cp receives an empty argument and fails instead of the
// argument vanishing. The grub edit keeps the line prefix through the first capture group and
// replaces only the flags.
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
        {"grub mkconfig", grubMkconfigCommand("/boot/grub2/.grub.cfg.Ab12Cd"),
         "grub2-mkconfig -o /boot/grub2/.grub.cfg.Ab12Cd"},
        {"copy of a plain path", installCopyCommand("/opt/tolvi/tolvi"),
         "/bin/cp -f /opt/tolvi/tolvi /usr/local/bin//tolvi"},
        {"copy quotes a source that needs it", installCopyCommand("/opt/my tolvi"),
         "/bin/cp -f '/opt/my tolvi' /usr/local/bin//tolvi"},
        {"copy of an unknown source fails", installCopyCommand(""),
         "/bin/cp -f '' /usr/local/bin//tolvi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// The copy source never comes from the first word of the argument vector. It is the executable
// path that Startup holds in its second field, and an empty path stays empty.
TEST(InstallCopy, SourceIsTheExecutableFoundAtStartUp) {
    struct Case {
        const char* name;
        Startup startup;
        std::string want;
    };
    const Case cases[] = {
        {"relative first word", {{"../bin/tolvi", "-i"}, "/opt/tolvi", ""}, "/opt/tolvi"},
        {"bare name", {{"tolvi", "-i"}, "/opt/tolvi", ""}, "/opt/tolvi"},
        {"empty argument vector", {{}, "/opt/tolvi", ""}, "/opt/tolvi"},
        {"empty first word", {{"", "-i"}, "/opt/tolvi", ""}, "/opt/tolvi"},
        {"executable not found", {{"tolvi", "-i"}, "", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installCopySource(c.startup), c.want);
    }
}

// Each name is created as a file and copied by running the built command in that directory. Exit
// 0, the payload arriving at target and no MARK file show that the name reached cp as one literal
// argument. The names "-rf" and "--help" are copied as files, not read as options.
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

// The greedy ".*" in the first group makes sed replace only the last "rhgb quiet" on the line:
// "rhgb quiet x rhgb quiet y" becomes "rhgb quiet x console=ttyS0,115200 y". The "=" right after
// the name keeps GRUB_CMDLINE_LINUX_DEFAULT from matching, and "^" keeps commented lines out. The
// edit still exits 0 when the check fails; it then changes nothing.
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

// grep returns a non-zero status when the file does not exist.
TEST(InstallGrub, CheckFailsWithoutDefaultsFile) {
    TempDir dir;
    EXPECT_NE(runBash(grubCheckCommand(dir / "grub")), 0);
}

// A grub2-mkconfig first on PATH that records its arguments and writes
// "generated\n" to the file after -o, or a partial file and status 1 when
// the test asked for a failure.
class FakeGrubMkconfig {
public:
    // Each call is recorded as one line holding "$*". Output goes to "$2", which is the path after
    // -o when the script is called as "-o PATH". The script checks for the fail flag file when it
    // runs, so fail() can be called after the fake is built.
    explicit FakeGrubMkconfig(const TempDir& dir)
        : dir_(dir),
          program_(dir, "grub2-mkconfig",
                   "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + ShellQuote(dir / "calls") +
                       "\nif [[ -f " + ShellQuote(dir / "fail") +
                       " ]]; then printf partial > \"$2\"; exit 1; fi\n"
                       "printf 'generated\\n' > \"$2\"\n") {}
    void fail() const { dir_.write("fail", ""); }
    // Returns "" when the program was never called.
    std::string calls() const { return dir_.exists("calls") ? dir_.read("calls") : ""; }

private:
    const TempDir& dir_;
    testing::FakeProgram program_;
};

// Sorts the names, so the comparison does not depend on the order in which the directory lists its
// entries.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// generateGrubConfig must have grub2-mkconfig write a hidden ".grub.cfg." file in the directory
// where the real file lives, following a link if there is one. It replaces the live file only on
// success. The old mode is kept, and a new file gets 0600. On failure the live file and its mode
// stay as they were, and the error reads "generate PATH: grub2-mkconfig returned code 1". Exactly
// one call is made.
TEST(InstallGrub, GenerationGoesThroughAPrivateScratchFileBesideTheTarget) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the live file; none: no file
        bool linked;                        // grub.cfg links to real/grub.cfg
        bool fail;                          // generation fails
        std::string want;                   // the live file after
        int mode;                           // its permission bits after
        std::string error;                  // "" for success; else the error's text after DIR/
    };
    const Case cases[] = {
        {"replaces the live file, keeping its mode", "old\n", false, false, "generated\n", 0640,
         ""},
        {"new file is private", std::nullopt, false, false, "generated\n", 0600, ""},
        {"failed generation keeps the live file", "old\n", false, true, "old\n", 0640,
         "grub.cfg: grub2-mkconfig returned code 1"},
        {"link followed", "old\n", true, false, "generated\n", 0640, ""},
        {"link followed, failed generation", "old\n", true, true, "old\n", 0640,
         "grub.cfg: grub2-mkconfig returned code 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeGrubMkconfig fake(dir);
        if (c.fail) {
            fake.fail();
        }
        // folder is the directory that holds the real file; the scratch file has to appear there,
        // not next to the link.
        const std::string folder = dir / (c.linked ? "real" : "boot");
        ::mkdir((dir / "boot").c_str(), 0755);
        ::mkdir((dir / "real").c_str(), 0755);
        if (c.before) {
            dir.write((c.linked ? "real" : "boot") + std::string("/grub.cfg"), *c.before, 0640);
        }
        if (c.linked) {
            ASSERT_EQ(::symlink((dir / "real/grub.cfg").c_str(), (dir / "boot/grub.cfg").c_str()),
                      0);
        }
        Error err = generateGrubConfig(dir / "boot/grub.cfg");
        EXPECT_EQ(err ? err.text() : "",
                  c.error.empty() ? "" : "generate " + dir / "boot/" + c.error);
        EXPECT_EQ(dir.read("boot/grub.cfg"), c.want);
        EXPECT_EQ(modeOf(folder + "/grub.cfg"), static_cast<mode_t>(c.mode));
        // The scratch file sat beside the target and is gone.
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"grub.cfg"});
        const std::string calls = fake.calls();
        // rfind with position 0 returns 0 only when the recorded arguments start with "-o
        // FOLDER/.grub.cfg.".
        EXPECT_EQ(calls.rfind("-o " + folder + "/.grub.cfg.", 0), 0u) << calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1);
    }
}

// When the target's directory does not exist, creating the scratch file fails, that error is
// returned, and grub2-mkconfig is never run.
TEST(InstallGrub, NoScratchFileMeansNoGeneration) {
    TempDir dir;
    FakeGrubMkconfig fake(dir);
    Error err = generateGrubConfig(dir / "none/grub.cfg");
    EXPECT_EQ(err.text(),
              "create scratch file for " + dir / "none/grub.cfg" + ": no such file or directory");
    EXPECT_EQ(fake.calls(), "");
}

class UmaskGuard {
public:
    // umask returns the previous mask, which is saved here and restored by the destructor when the
    // scope ends.
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

// Under umask 022 a new unit file ends up 0644 with exactly the given text. A false return from
// writeUnitFile means it succeeded.
TEST(InstallUnitFile, NewFileGets0644AndTheExactText) {
    UmaskGuard mask(022);
    TempDir dir;
    const std::string text = "\n[Unit]\nAfter=syslog.target network.target \n";
    EXPECT_FALSE(writeUnitFile(dir / "tolvi.service", text));
    EXPECT_EQ(dir.read("tolvi.service"), text);
    EXPECT_EQ(modeOf(dir / "tolvi.service"), 0644u);
}

// An existing 0600 file keeps its mode, and the longer old text is fully replaced rather than
// overwritten only at the start.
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
