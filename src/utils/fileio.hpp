#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// Writes all of data to fd, going on after partial writes and EINTR. A failed
// write reads "write NAME: reason", or "write: reason" when name is empty.
Error WriteAll(int fd, std::string_view data, std::string_view name = {});

// Opens path for reading (close-on-exec) into fd; "open PATH: reason" when it
// cannot be.
Error OpenForReading(const std::string& path, UniqueFd& fd);

// Reads fd from its offset to the end and hands take each piece read, in
// order; stops at take's first error and returns it. A failed read reads
// "read NAME: reason".
Error ReadPieces(int fd, std::string_view name,
                 const std::function<Error(std::string_view piece)>& take);

// Reads fd from its offset to the end into out, with ReadPieces' errors; out
// is left unchanged on error.
Error ReadToEnd(int fd, std::string_view name, std::string& out);

// Reads exactly size bytes at offset of fd into out: "read NAME: reason", or
// "read NAME: unexpected end of file" when the file ends before.
Error ReadAt(int fd, uint64_t offset, size_t size, std::string& out, std::string_view name);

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
// exactly "." BASE ".tmp" PID "." N whose writer PID no longer runs, or that
// carry this process's id without being one it is writing now (an earlier
// process had the same id). The temporaries of a running writer stay, and so
// does anything else.
void RemoveStaleTemporaries(const std::string& dir,
                            const std::function<bool(std::string_view base)>& ours);

// The path that path finally names after following symbolic links in its last
// component (relative targets are taken against the link's directory). A
// dangling link gives its target's path.
std::string ResolveFinalLink(const std::string& path);

// The folder part of path: "." without a slash, "/" for a name in the root.
std::string DirName(const std::string& path);
// The part of path behind its last slash.
std::string BaseName(const std::string& path);

// mkdir -p with the given mode; an existing directory is accepted as it is.
// A failure reads "mkdir PATH: reason".
Error MakeDirs(const std::string& path, mode_t mode);

// Whether something exists at path (links followed). Absence is no error;
// any other failure of the status call is returned with exists false.
std::pair<bool, Error> PathExists(const std::string& path);

// path made lexically clean: repeated slashes dropped, "." elements removed,
// ".." elements resolved against the element before them (dropped at the
// root), no trailing slash. An empty path gives ".".
std::string CleanPath(std::string_view path);

// The target of link (the running executable for /proc/self/exe), made
// lexically clean; empty when the link cannot be read.
std::string FindExecutablePath(const std::string& link = paths::kSelfExe);

// Syncs the folder dir, so that the names made or removed in it last; a
// folder that cannot be opened is passed over.
void SyncDir(const std::string& dir);

}  // namespace tolvi
