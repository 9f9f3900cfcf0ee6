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
// is replaced. The content goes to a temporary file ".BASE.tmpPID.N" beside
// the target, which gets the old file's permission bits, owner and extended
// attributes (security label, access lists, user attributes; a new file gets
// createMode, reduced by the file-creation mask), is synced, and is renamed
// over the target; the directory is synced after. A temporary file that is
// not committed is removed, and so are the target's stale temporaries left
// by writers that were killed (see RemoveStaleTemporaries).
//
// Only a regular file is replaced. A target that exists and is something
// else (/dev/null behind a link that disables a file, a named pipe) is
// opened without creating and written as it stands, and stays what it was; a
// pipe with no reader fails the open. A target that cannot be renamed over
// because it is a mount point (a file bound over it) is rewritten in place
// and synced. Errors name the path given: "open PATH: reason", "write PATH:
// reason", "rename PATH: reason", "setxattr PATH: reason".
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

// Removes, quietly, the stale temporaries the whole-file writer left in dir
// for every BASE that ours accepts: regular files (never followed) named
// exactly "." BASE ".tmp" PID "." N whose writer PID no longer runs. The
// temporaries of a running writer, this process's own among them, stay, and
// so does anything else.
void RemoveStaleTemporaries(const std::string& dir,
                            const std::function<bool(std::string_view base)>& ours);

// The path that path finally names after following symbolic links in its last
// component (relative targets are taken against the link's directory). A
// dangling link gives its target's path.
std::string ResolveFinalLink(const std::string& path);

// Syncs the folder dir, so that the names made or removed in it last; a
// folder that cannot be opened is passed over.
void SyncDir(const std::string& dir);

}  // namespace tolvi
