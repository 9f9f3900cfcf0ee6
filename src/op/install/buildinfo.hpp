#pragma once

#include <map>
#include <string>
#include <string_view>

#include "op/install/zip.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"

namespace tolvi {

inline constexpr std::string_view kAppVersion = "2.2.4.0";

// Size of the trailer that ends an executable carrying build information.
// Big-endian: tag[8] ("vesk" and zero bytes), major u16, minor u16,
// revision u16, executable size i64, zip size i64, 34 reserved bytes. The zip
// archive runs from offset "executable size" up to the trailer.
inline constexpr size_t kBuildTrailerSize = 64;

// The loaded build-information archive: entry name (backslashes turned into
// slashes) to the entry's whole contents.
using BuildArchive = ZipEntries;

// Loads the archive from the bytes of a whole executable file. Checks the
// trailer ("Invalid app signature: TAG", "Invalid size signature: N",
// "Invalid zip signature: N"), then reads the archive with ReadZip, whose
// errors it returns. On error out is left unchanged.
Error LoadBuildArchive(std::string_view file, BuildArchive& out);

// Loads the archive of the file at exePath as LoadBuildArchive does, reading
// only its trailer and archive. A failed read reads "open PATH: reason" or
// "read PATH: reason".
Error ReadBuildArchive(const std::string& exePath, BuildArchive& out);

// The fact name: the contents of entry "vesk/NAME" (the joined path made
// lexically clean) with every line feed removed; empty when there is no
// such entry.
std::string BuildFact(const BuildArchive& archive, std::string_view name);

// The fact name from the archive of the executable at exePath (the running
// one, as start-up found it), loaded anew on every call. An archive that
// cannot be loaded ends the process through Fault with the error's text.
std::string GetBuildInfo(const std::string& exePath, std::string_view name);

// "App Version: 2.2.4.0\nBuild Date: B\nBranch Name: N\nCommit ID: C\n".
std::string VersionText(std::string_view buildtime, std::string_view branchname,
                        std::string_view commitid);

// The version text from the facts buildtime, branchname and commitid of the
// executable at exePath, from one load of the archive. Ends the process like
// GetBuildInfo.
std::string getVersionInfo(const std::string& exePath);

}  // namespace tolvi
