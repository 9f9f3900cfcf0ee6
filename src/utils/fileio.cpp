#include "utils/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "utils/fault.hpp"
#include "utils/fd.hpp"

namespace tolvi {

namespace {

std::string DirName(const std::string& path) {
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


}  // namespace

Error ReadFile(const std::string& path, std::string& out) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return SysError("open", path, errno);
    }
    const int fd = file.get();
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SysError("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    out = std::move(data);
    return {};
}

std::string ResolveFinalLink(const std::string& path) {
    std::string current = path;
    // A bound on hops keeps a link loop from spinning; the open then fails.
    for (int hops = 0; hops < 40; ++hops) {
        char buf[4096];
        ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            return current;
        }
        std::string target(buf, static_cast<size_t>(n));
        if (!target.empty() && target[0] != '/') {
            target = DirName(current) + "/" + target;
        }
        current = target;
    }
    return current;
}

namespace {

// Writes the content to fd: 0, the errno of a failed write, or -1 when the
// content could not be made (produced then holds why).
using ContentWriter = std::function<int(int fd, Error& produced)>;

// Digits with no leading zero, as std::to_string makes them, into value.
bool ParseNumber(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// Splits a temporary's name, "." BASE ".tmp" PID "." N, into base and pid.
bool ParseTemporaryName(std::string_view name, std::string_view& base, pid_t& pid) {
    if (name.size() < 2 || name[0] != '.') {
        return false;
    }
    size_t lastDot = name.rfind('.');
    uint64_t n = 0;
    if (lastDot == 0 || !ParseNumber(name.substr(lastDot + 1), n)) {
        return false;
    }
    std::string_view head = name.substr(1, lastDot - 1);  // BASE ".tmp" PID
    size_t digits = head.find_last_not_of("0123456789") + 1;
    uint64_t id = 0;
    if (!ParseNumber(head.substr(digits), id) || id == 0 ||
        id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    head = head.substr(0, digits);
    if (!head.ends_with(".tmp") || head.size() == 4) {
        return false;
    }
    base = head.substr(0, head.size() - 4);
    pid = static_cast<pid_t>(id);
    return true;
}

// Writes the content into the existing file at target as it stands, without
// replacing it. A named pipe with no reader fails the open rather than
// blocking the start.
Error WriteInPlace(const std::string& path, const std::string& target,
                   const ContentWriter& writeContent) {
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        return SysError("open", path, errno);
    }
    const int fd = file.get();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return SysError("open", path, errno);
    }
    Error produced;
    if (int err = writeContent(fd, produced); err != 0) {
        return err < 0 ? produced : SysError("write", path, err);
    }
    if (int err = file.close(); err != 0) {
        return SysError("close", path, err);
    }
    return {};
}

// Rewrites the regular file at target in place with what the file open at
// source holds, and syncs it: for a target that cannot be renamed over, such
// as a file bound over another.
Error CopyInPlace(const std::string& path, const std::string& target, int source) {
    UniqueFd file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        return SysError("open", path, errno);
    }
    const int fd = file.get();
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(source, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return SysError("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        if (int err = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))); err != 0) {
            return SysError("write", path, err);
        }
        at += n;
    }
    if (::fsync(fd) != 0) {
        return SysError("sync", path, errno);
    }
    if (int err = file.close(); err != 0) {
        return SysError("close", path, err);
    }
    return {};
}

// The names of the extended attributes of the file at target, each ended by
// a NUL; empty where the file system keeps none.
Error ListAttributes(const std::string& path, const std::string& target, std::string& names) {
    for (;;) {
        ssize_t size = ::listxattr(target.c_str(), nullptr, 0);
        if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
            names.clear();
            return {};
        }
        if (size < 0) {
            return SysError("listxattr", path, errno);
        }
        names.resize(static_cast<size_t>(size));
        size = ::listxattr(target.c_str(), names.data(), names.size());
        if (size < 0 && errno == ERANGE) {
            continue;  // grew in between
        }
        if (size < 0) {
            return SysError("listxattr", path, errno);
        }
        names.resize(static_cast<size_t>(size));
        return {};
    }
}

// One attribute's value: false when there is none (ENODATA) or on error
// (err then holds the errno).
bool AttributeValue(const std::function<ssize_t(void*, size_t)>& get, std::string& value,
                    int& err) {
    err = 0;
    for (;;) {
        ssize_t size = get(nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            size = get(value.data(), value.size());
        }
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return true;
        }
        if (errno != ERANGE) {
            err = errno == ENODATA ? 0 : errno;
            return false;
        }
    }
}

// Gives the new file open at fd the extended attributes of the old file at
// target: its security label, its access lists and the user's own. One that
// the new file already holds with the same value is left as it is, so that a
// label the new file inherited needs no relabelling. An attribute that
// cannot be set fails the write, so that the file is never silently
// relabelled; only one this file system does not keep is passed over.
Error CopyAttributes(const std::string& path, const std::string& target, int fd) {
    std::string names;
    if (Error err = ListAttributes(path, target, names)) {
        return err;
    }
    std::string value;
    std::string present;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        int err = 0;
        if (!AttributeValue(
                [&](void* buf, size_t size) { return ::getxattr(target.c_str(), name, buf, size); },
                value, err)) {
            if (err != 0) {
                return SysError("getxattr", path, err);
            }
            continue;  // removed in between
        }
        if (AttributeValue([&](void* buf, size_t size) { return ::fgetxattr(fd, name, buf, size); },
                           present, err) &&
            present == value) {
            continue;
        }
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0 && errno != ENOTSUP &&
            errno != EOPNOTSUPP) {
            return SysError("setxattr", path, errno);
        }
    }
    return {};
}

Error ReplaceFile(const std::string& path, const ContentWriter& writeContent, mode_t createMode) {
    static std::atomic<unsigned> counter{0};
    const std::string target = ResolveFinalLink(path);
    const std::string dir = DirName(target);
    const std::string base = BaseName(target);

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;
    // Only a regular file is replaced. Anything else, say /dev/null behind a
    // link that disables a file, is written as it stands; a directory is left
    // to fail the rename.
    if (exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
        return WriteInPlace(path, target, writeContent);
    }
    RemoveStaleTemporaries(dir, [&base](std::string_view name) { return name == base; });

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + base + ".tmp" + std::to_string(::getpid()) + "." +
              std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0 && errno != EEXIST) {
            return SysError("open", path, errno);
        }
    }
    if (fd < 0) {
        return SysError("open", path, EEXIST);
    }
    UniqueFd file(fd);
    auto fail = [&](const char* op, int err) {
        ::unlink(tmp.c_str());
        return SysError(op, path, err);
    };
    if (exists) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            return fail("chmod", errno);
        }
        struct stat mine {};
        if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            return fail("chown", errno);
        }
        if (Error err = CopyAttributes(path, target, fd)) {
            ::unlink(tmp.c_str());
            return err;
        }
    }
    Error produced;
    if (int err = writeContent(fd, produced); err != 0) {
        if (err < 0) {
            ::unlink(tmp.c_str());
            return produced;
        }
        return fail("write", err);
    }
    if (::fsync(fd) != 0) {
        return fail("sync", errno);
    }
    // Kept open for a target that cannot be renamed over.
    UniqueFd content(::dup(fd));
    if (int err = file.close(); err != 0) {
        return fail("close", err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // A file bound over the target, as containers provide the resolver
        // file, is a mount point: it can only be rewritten as it stands.
        if (errno != EBUSY || !exists || content.get() < 0) {
            return fail("rename", errno);
        }
        Error err = CopyInPlace(path, target, content.get());
        ::unlink(tmp.c_str());
        return err;
    }
    SyncDir(dir);
    return {};
}

}  // namespace

void SyncDir(const std::string& dir) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

void RemoveStaleTemporaries(const std::string& dir,
                            const std::function<bool(std::string_view base)>& ours) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) {
        return;
    }
    const int dfd = ::dirfd(folder);
    const pid_t self = ::getpid();
    while (const struct dirent* entry = ::readdir(folder)) {
        std::string_view base;
        pid_t pid = 0;
        struct stat st {};
        if (!ParseTemporaryName(entry->d_name, base, pid) || pid == self || !ours(base) ||
            ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // A writer that still runs may be about to rename its temporary.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            ::unlinkat(dfd, entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t createMode) {
    return ReplaceFile(
        path, [content](int fd, Error&) { return WriteAll(fd, content); }, createMode);
}

Error WriteFileAtomicStream(const std::string& path, const ContentPieces& content,
                            mode_t createMode) {
    return ReplaceFile(
        path,
        [&content](int fd, Error& produced) {
            // Small pieces are gathered; a piece as big as the buffer goes
            // out as it is.
            constexpr size_t kBuffer = 64 * 1024;
            std::string buffer;
            buffer.reserve(kBuffer);
            int err = 0;
            produced = content([&](std::string_view piece) {
                if (buffer.size() + piece.size() > kBuffer && !buffer.empty()) {
                    err = WriteAll(fd, buffer);
                    buffer.clear();
                }
                if (err == 0 && piece.size() >= kBuffer) {
                    err = WriteAll(fd, piece);
                } else if (err == 0) {
                    buffer.append(piece);
                }
                return err == 0;
            });
            if (err == 0 && !buffer.empty()) {
                err = WriteAll(fd, buffer);
            }
            return err != 0 ? err : produced ? -1 : 0;
        },
        createMode);
}

Error WriteFileIfChanged(const std::string& path, std::string_view content, mode_t createMode) {
    const std::string target = ResolveFinalLink(path);
    // Only a regular file of the right size is read: anything else differs,
    // and a read of, say, a named pipe could block the start.
    struct stat st {};
    std::string current;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == content.size() && !ReadFile(target, current) &&
        current == content && ::access(DirName(target).c_str(), W_OK) == 0) {
        return {};
    }
    return WriteFileAtomic(path, content, createMode);
}

}  // namespace tolvi
