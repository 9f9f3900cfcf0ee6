#pragma once

#include <sys/types.h>

#include <functional>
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

// Content handed out in pieces, for a file too big to be built whole in
// memory first: the producer calls put with every piece in order, stops as
// soon as put returns false, and returns an error when it cannot make the
// whole content.
using ContentPieces = std::function<Error(const std::function<bool(std::string_view)>& put)>;

// WriteFileAtomic with the content in pieces, written through a buffer. When
// the producer returns an error the file is left as it was and the error is
// returned as it is.
Error WriteFileAtomicStream(const std::string& path, const ContentPieces& content,
                            mode_t createMode = 0644);

// WriteFileAtomic, unless the file that path names already holds exactly
// content and its folder is writable: then nothing is written, which spares a
// start that rewrites the same file every time its two syncs. A folder that is
// not writable goes the WriteFileAtomic way, and so fails as it would.
Error WriteFileIfChanged(const std::string& path, std::string_view content,
                         mode_t createMode = 0644);

// The path that path finally names after following symbolic links in its last
// component (relative targets are taken against the link's directory). A
// dangling link gives its target's path.
std::string ResolveFinalLink(const std::string& path);

}  // namespace tolvi
