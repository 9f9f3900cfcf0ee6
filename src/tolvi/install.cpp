#include "tolvi/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "logging/logger.hpp"
#include "utils/fault.hpp"
#include "utils/fd.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {

namespace {

// Moves the generated scratch file over target: the old file's permission
// bits and owner first, the content made durable, then the rename. The
// scratch file must still be the regular file made for it.
Error commitScratch(const std::string& scratch, const std::string& target) {
    UniqueFd file(::open(scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return SysError("open", scratch, errno);
    }
    const int fd = file.get();
    struct stat st {};
    Error err;
    if (::fstat(fd, &st) != 0) {
        err = SysError("stat", scratch, errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = Error("open " + scratch + ": not a regular file");
    }
    struct stat old {};
    if (!err && ::stat(target.c_str(), &old) == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            err = SysError("chown", scratch, errno);
        } else if (::fchmod(fd, old.st_mode & 07777) != 0) {
            err = SysError("chmod", scratch, errno);
        }
    }
    if (!err && ::fsync(fd) != 0) {
        err = SysError("sync", scratch, errno);
    }
    file.close();
    if (!err && ::rename(scratch.c_str(), target.c_str()) != 0) {
        err = SysError("rename", target, errno);
    }
    return err;
}

std::string selfUnitCommand(std::string_view verb) {
    return std::string(components::kSystemctl) + " " + std::string(verb) + " " +
           components::kSelfUnit;
}

}  // namespace

InstallSettings currentInstallSettings() {
    InstallSettings settings;
    settings.unitText = StartupInfo().unitText;
    settings.copySource = installCopySource(StartupInfo());
    return settings;
}

std::string installCopySource(const Startup& startup) {
    return startup.exePath;
}

std::string installCopyCommand(const std::string& source, const std::string& target) {
    // A leading dash would make the name an option of cp; "./" keeps the file.
    std::string word = source.starts_with('-') ? "./" + source : source;
    return "/bin/cp -f " + (word.empty() ? ShellQuote(word) : ShellWordForPath(word)) + " " +
           ShellWordForPath(target);
}

std::string grubCheckCommand(const std::string& grubDefaults) {
    return std::string("grep '^") + components::kGrubCmdlineKey + ".*" +
           components::kGrubQuietFlags + "' " + ShellWordForPath(grubDefaults);
}

std::string grubEditCommand(const std::string& grubDefaults) {
    // The greedy first group makes the match the last "rhgb quiet" of the line.
    return std::string("sed -i 's/\\(^") + components::kGrubCmdlineKey + ".*\\)\\(" +
           components::kGrubQuietFlags + "\\)/\\1" + components::kSerialConsoleArg + "/' " +
           ShellWordForPath(grubDefaults);
}

std::string grubMkconfigCommand(const std::string& scratch) {
    return std::string(components::kGrubMkconfig) + " -o " + ShellWordForPath(scratch);
}

Error generateGrubConfig(const std::string& config) {
    const std::string target = ResolveFinalLink(config);
    // Beside the target, so the move is a rename on one file system; made
    // exclusively with mode 0600, so no other account can plant or read it.
    std::string name = DirName(target) + "/." + BaseName(target) + ".XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (UniqueFd made(::mkostemp(buf.data(), O_CLOEXEC)); !made.valid()) {
        return SysError("create scratch file for", config, errno);
    }
    const std::string scratch(buf.data());
    Bash generate;
    generate.Command = grubMkconfigCommand(scratch);
    int64_t code = generate.RunWithReturn().code;
    Error err;
    if (code != 0) {
        err = Error("generate " + config + ": " + components::kGrubMkconfig + " returned code " +
                    std::to_string(code));
    } else if (Error commit = commitScratch(scratch, target)) {
        err = Error::Wrap("generate " + config, commit);
    }
    if (err) {
        ::unlink(scratch.c_str());
    }
    return err;
}

Error writeUnitFile(const std::string& path, const std::string& text) {
    return WriteFileAtomic(path, text, 0644);
}

void preInstallOps(const InstallSettings& settings) {
    Bash check;
    check.Command = grubCheckCommand(settings.grubDefaults);
    if (check.RunWithReturn().code != 0) {
        return;
    }
    WriteAll(STDOUT_FILENO, "Updating grub.cfg ...\n");
    // Kept so that a failed generation can put the defaults back: with the
    // flags gone, a later install would skip the boot loader for good.
    std::string defaults;
    if (Error err = ReadFile(settings.grubDefaults, defaults)) {
        Log->error("boot loader not switched to the serial console: " + err.text());
        return;
    }
    ExecCmdWithoutLog(grubEditCommand(settings.grubDefaults));
    Error err = generateGrubConfig(settings.grubConfig);
    if (!err) {
        return;
    }
    if (Error restore = WriteFileAtomic(settings.grubDefaults, defaults)) {
        Log->error("boot loader not switched to the serial console: " + err.text() +
                   "; restoring " + settings.grubDefaults + " failed: " + restore.text());
        return;
    }
    Log->error("boot loader not switched to the serial console, " + settings.grubDefaults +
               " restored: " + err.text());
}

void installSequence(const InstallSettings& settings) {
    ExecCmd(selfUnitCommand("stop"));
    preInstallOps(settings);
    // A failed write shows in the enable and start step's log lines.
    (void)writeUnitFile(settings.unitFile, settings.unitText);
    ExecCmd(installCopyCommand(settings.copySource, settings.copyTarget));
    ExecCmd(std::string(components::kSystemctl) + " daemon-reload && " + selfUnitCommand("enable") +
            " && " + selfUnitCommand("start"));
}

void uninstallSequence(const InstallSettings& settings) {
    ExecCmd(selfUnitCommand("stop"));
    ExecCmd(selfUnitCommand("disable"));
    ExecCmd("/bin/rm -rf " + ShellWordForPath(settings.installedExe));
}

void doInstall() {
    installSequence(currentInstallSettings());
}
void doUninstall() {
    uninstallSequence(currentInstallSettings());
}

}  // namespace tolvi
