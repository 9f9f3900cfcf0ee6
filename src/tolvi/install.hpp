#pragma once

#include <string>

#include "configuration/components.hpp"
#include "tolvi/modes.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// What installing and removing touch. The defaults are the live system's;
// tests point the files at a temporary folder.
struct InstallSettings {
    std::string unitText;    // the service unit text
    std::string copySource;  // the executable to install
    std::string unitFile = paths::kUnitFile;
    std::string copyTarget = paths::kInstallCopyTarget;
    std::string installedExe = paths::kInstalledExe;
    std::string grubDefaults = paths::kGrubDefaults;
    std::string grubConfig = paths::kGrubConfig;
    std::string grubScratch = paths::kGrubScratch;
};

// The settings of this process: unit text and copy source from start-up.
InstallSettings currentInstallSettings();

// The program's first command-line word, unchanged (a bare name or a relative
// path is taken against the current directory by the copy); the running
// executable's path when the command line has no first word or it is empty.
std::string installCopySource(const Startup& startup);

// "/bin/cp -f SOURCE TARGET", with SOURCE quoted for the shell so that a name
// holding shell characters names the same file and runs nothing; a source
// beginning with "-" is written "./-..." so cp never reads it as an option.
std::string installCopyCommand(const std::string& source,
                               const std::string& target = paths::kInstallCopyTarget);

// Exits 0 when a GRUB_CMDLINE_LINUX= line of the file still carries
// "rhgb quiet"; non-zero when none does or the file is missing.
std::string grubCheckCommand(const std::string& grubDefaults = paths::kGrubDefaults);

// Replaces, on each GRUB_CMDLINE_LINUX= line, the last "rhgb quiet" by the
// serial console setting. Other lines are left alone.
std::string grubEditCommand(const std::string& grubDefaults = paths::kGrubDefaults);

// Generates the boot loader configuration into the scratch file and moves it
// over the live one only when generation succeeded.
std::string grubMkconfigCommand(const std::string& scratch = paths::kGrubScratch,
                                const std::string& config = paths::kGrubConfig);

// Writes the unit text whole: a new file gets 0644 less the file-creation
// mask, an existing file keeps its mode and owner.
Error writeUnitFile(const std::string& path, const std::string& text);

// The serial-console switch of the boot loader: runs only when the check finds
// the quiet flags, and then says "Updating grub.cfg ..." on standard output.
// Leaves no line in the log.
void preInstallOps(const InstallSettings& settings);

// Stop, boot loader switch, unit file, copy, reload + enable + start; every
// step whatever the earlier ones gave.
void installSequence(const InstallSettings& settings);

// Stop, disable, remove the installed executable. The unit file stays.
void uninstallSequence(const InstallSettings& settings);

}  // namespace tolvi
