#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace tolvi {

// Reads the whole file at path into out. Errors read "open PATH: reason" or
// "read PATH: reason"; out is left unchanged on error.
Error ReadFile(const std::string& path, std::string& out);

// Replaces the file at path whole, so that a kill or a failed write never
// leaves it short or empty. A symbolic link at path is followed and its target
// is replaced. The content goes to a temporary file beside the target, which
// gets the old file's permission bits and owner (a new file gets createMode,
// reduced by the file-creation mask), is synced, and is renamed over the
// target; the directory is synced after. A temporary file that is not
// committed is removed. Errors name the target path: "open PATH: reason",
// "write PATH: reason", "rename PATH: reason".
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t createMode = 0644);

// The path that path finally names after following symbolic links in its last
// component (relative targets are taken against the link's directory). A
// dangling link gives its target's path.
std::string ResolveFinalLink(const std::string& path);

}  // namespace tolvi
