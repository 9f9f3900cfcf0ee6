/*
 * File helpers built on raw system calls: path splitting and cleaning, read and write loops that
 * finish partial transfers and retry on EINTR, directory creation, existence checks and link
 * resolution. Errors come back as Error values, mostly built by SysError as "op path: reason".
 * ReadFile chains OpenForReading and ReadToEnd, which rests on ReadPieces.
 */
#include "utils/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tolvi {

std::string DirName(const std::string& path) {
    // Examples: "a" gives ".", "/a" gives "/", "/etc/grub/x" gives "/etc/grub", and "a/" gives
    // "a".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error WriteAll(int fd, std::string_view data, std::string_view name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            return name.empty() ? Error("write: " + ErrnoText(err)) : SysError("write", name, err);
        }
        // A short write consumes only n bytes; the rest goes out on the next pass.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Error OpenForReading(const std::string& path, UniqueFd& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? Error() : SysError("open", path, errno);
}

Error ReadPieces(int fd, std::string_view name,
                 const std::function<Error(std::string_view piece)>& take) {
    // Each piece is a view into this 64 KiB stack buffer and is valid only during the take call,
    // so take must copy whatever it keeps.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return SysError("read", name, errno);
        }
        // A zero-length read means end of file and is the loop's only successful exit.
        if (n == 0) {
            return {};
        }
        if (Error err = take(std::string_view(buf, static_cast<size_t>(n)))) {
            return err;
        }
    }
}

Error ReadToEnd(int fd, std::string_view name, std::string& out) {
    std::string data;
    struct stat st {};
    // The size is only a reservation hint; a file that grows, or a pipe, is still read to the end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    if (Error err = ReadPieces(fd, name, [&data](std::string_view piece) {
            data.append(piece);
            return Error();
        })) {
        return err;
    }
    // The data builds up in a local string, so out changes only after a complete read.
    out = std::move(data);
    return {};
}

Error ReadFile(const std::string& path, std::string& out) {
    UniqueFd file;
    if (Error err = OpenForReading(path, file)) {
        return err;
    }
    return ReadToEnd(file.get(), path, out);
}

Error ReadAt(int fd, uint64_t offset, size_t size, std::string& out, std::string_view name) {
    // out is sized up front, so after an error it still holds size bytes, of which only the first
    // part came from the file.
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return SysError("read", name, errno);
        }
        // Reading at or past the end returns 0 rather than failing, so it is turned into an error
        // here.
        if (n == 0) {
            return Error("read " + std::string(name) + ": unexpected end of file");
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string ResolveFinalLink(const std::string& path) {
    std::string current = path;
    // A bound on hops keeps a link loop from spinning; the open then fails.
    for (int hops = 0; hops < 40; ++hops) {
        char buf[4096];
        ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        // When path is not a link or does not exist, current is the final name; for a dangling
        // link, that is its target.
        if (n < 0) {
            return current;
        }
        std::string target(buf, static_cast<size_t>(n));
        // Example: /etc/a pointing at "b" continues with "/etc/b", while an absolute target
        // replaces current whole.
        if (!target.empty() && target[0] != '/') {
            std::string joined = DirName(current);
            joined += '/';
            joined += target;
            target = std::move(joined);
        }
        current = target;
    }
    return current;
}

void SyncDir(const std::string& dir) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The fsync result is ignored, just as a folder that cannot be opened is passed over.
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

Error MakeDirs(const std::string& path, mode_t mode) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    // Without the trailing slash, so that a plain file in the way is seen as
    // one (with it, stat fails and mkdir would say "file exists").
    struct stat st {};
    if (::stat(trimmed.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return SysError("mkdir", path, ENOTDIR);
    }
    size_t slash = trimmed.rfind('/');
    // Parents are made first, recursively, and slash > 0 stops at a top-level name such as "/a".
    // Example: "/x/y/" trims to "/x/y", makes "/x", then runs mkdir on "/x/y/".
    if (slash != std::string::npos && slash > 0) {
        if (Error e = MakeDirs(trimmed.substr(0, slash), mode)) {
            return e;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Another process may create the directory between the stat and the mkdir, so finding a
        // directory after a failure counts as success.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return SysError("mkdir", path, err);
    }
    return {};
}

std::pair<bool, Error> PathExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return {true, {}};
    }
    int err = errno;
    // ENOTDIR: a component of the path is a plain file, so nothing can be
    // found under it either.
    if (err == ENOENT || err == ENOTDIR) {
        return {false, {}};
    }
    return {false, SysError("stat", path, err)};
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    for (size_t i = 0; i < path.size();) {
        const size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        i = end + 1;
        const bool up = part == "..";
        // Example: the unrooted "a/../../b" gives "../b", while "/../x" gives "/x" because a ".."
        // at the root is dropped.
        if (up && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (!part.empty() && part != "." && (!up || !rooted)) {
            parts.push_back(part);
        }
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string FindExecutablePath(const std::string& link) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return {};
        }
        // When n equals the buffer size the target may be cut off, so the buffer doubles (256,
        // then 512, and so on) and readlink runs again.
        if (static_cast<size_t>(n) < buf.size()) {
            return CleanPath(std::string_view(buf.data(), static_cast<size_t>(n)));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace tolvi
