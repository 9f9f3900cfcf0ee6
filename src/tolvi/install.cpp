#include "tolvi/install.hpp"

#include <unistd.h>

#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {

namespace {

std::string pathWord(const std::string& path) {
    return ShellQuoteIfNeeded(path, "/._-");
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
    if (startup.args.empty() || startup.args.front().empty()) {
        return startup.exePath;
    }
    return startup.args.front();
}

std::string installCopyCommand(const std::string& source, const std::string& target) {
    // A leading dash would make the name an option of cp; "./" keeps the file.
    std::string word = source.starts_with('-') ? "./" + source : source;
    return "/bin/cp -f " + ShellQuote(word) + " " + pathWord(target);
}

std::string grubCheckCommand(const std::string& grubDefaults) {
    return std::string("grep '^") + components::kGrubCmdlineKey + ".*" +
           components::kGrubQuietFlags + "' " + pathWord(grubDefaults);
}

std::string grubEditCommand(const std::string& grubDefaults) {
    // The greedy first group makes the match the last "rhgb quiet" of the line.
    return std::string("sed -i 's/\\(^") + components::kGrubCmdlineKey + ".*\\)\\(" +
           components::kGrubQuietFlags + "\\)/\\1" + components::kSerialConsoleArg + "/' " +
           pathWord(grubDefaults);
}

std::string grubMkconfigCommand(const std::string& scratch, const std::string& config) {
    return std::string(components::kGrubMkconfig) + " -o " + pathWord(scratch) + " && mv -f " +
           pathWord(scratch) + " " + pathWord(config);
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
    ExecCmdWithoutLog(grubEditCommand(settings.grubDefaults));
    ExecCmdWithoutLog(grubMkconfigCommand(settings.grubScratch, settings.grubConfig));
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
    ExecCmd("/bin/rm -rf " + pathWord(settings.installedExe));
}

void doInstall() {
    installSequence(currentInstallSettings());
}
void doUninstall() {
    uninstallSequence(currentInstallSettings());
}

}  // namespace tolvi
