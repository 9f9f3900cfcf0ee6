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
};

// The settings of this process: unit text and copy source from start-up.
InstallSettings currentInstallSettings();

// The running executable as start-up found it, whatever the command line's
// first word says: a bare or relative program word would name whatever file
// of that name the current directory holds. Empty when start-up found none,
// which makes the copy fail.
std::string installCopySource(const Startup& startup);

// "/bin/cp -f SOURCE TARGET". SOURCE is quoted for the shell only when it
// holds more than letters, digits and "/._-", so that a name holding shell
// characters names the same file and runs nothing; an empty source is
// written ''. A source beginning with "-" is written "./-..." so cp never
// reads it as an option.
std::string installCopyCommand(const std::string& source,
                               const std::string& target = paths::kInstallCopyTarget);

// Exits 0 when a GRUB_CMDLINE_LINUX= line of the file still carries
// "rhgb quiet"; non-zero when none does or the file is missing.
std::string grubCheckCommand(const std::string& grubDefaults = paths::kGrubDefaults);

// Replaces, on each GRUB_CMDLINE_LINUX= line, the last "rhgb quiet" by the
// serial console setting. Other lines are left alone.
std::string grubEditCommand(const std::string& grubDefaults = paths::kGrubDefaults);

// "grub2-mkconfig -o SCRATCH": generates the boot loader configuration into
// the scratch file.
std::string grubMkconfigCommand(const std::string& scratch);

// Generates the boot loader configuration into a private scratch file made
// exclusively, with an unguessable name, beside the final target of config
// (links followed), and renames it over that target only when generation
// succeeded; the new file gets the old one's permission bits and owner. On
// any failure the scratch file is removed, the live file is left as it was
// and the error says what failed. Nothing is logged.
Error generateGrubConfig(const std::string& config = paths::kGrubConfig);

// Writes the unit text whole: a new file gets 0644 less the file-creation
// mask, an existing file keeps its mode and owner.
Error writeUnitFile(const std::string& path, const std::string& text);

// The serial-console switch of the boot loader: runs only when the check finds
// the quiet flags, and then says "Updating grub.cfg ..." on standard output.
// Leaves no line in the log when it succeeds. When the configuration cannot be
// generated, the defaults file gets its old content back whole, so a later
// install tries again, and the failure is logged at error.
void preInstallOps(const InstallSettings& settings);

// Stop, boot loader switch, unit file, copy, reload + enable + start; every
// step whatever the earlier ones gave.
void installSequence(const InstallSettings& settings);

// Stop, disable, remove the installed executable. The unit file stays.
void uninstallSequence(const InstallSettings& settings);

}  // namespace tolvi
