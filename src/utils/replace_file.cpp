// The whole-file writer: a temporary beside the target, renamed over it.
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
#include <mutex>
#include <set>
#include <utility>

#include "utils/fd.hpp"
#include "utils/fileio.hpp"

namespace tolvi {

namespace {

// Writes the content to fd: the write's error, or the error of a producer
// that could not make the content, or none.
using ContentWriter = std::function<Error(int fd)>;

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
    if (Error err = writeContent(fd)) {
        return err;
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
    if (::lseek(source, 0, SEEK_SET) != 0) {
        return SysError("read", path, errno);
    }
    if (Error err = ReadPieces(source, path, [fd, &path](std::string_view piece) {
            return WriteAll(fd, piece, path);
        })) {
        return err;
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

// The temporaries this process is writing at this moment, by device and
// inode. A temporary that carries this process's id but is not among them
// was left by an earlier process with the same id: a service started at
// boot, or in a fresh PID namespace, often gets the same one every time.
class InFlight {
public:
    explicit InFlight(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            key_ = {st.st_dev, st.st_ino};
            std::lock_guard<std::mutex> hold(lock());
            files().insert(key_);
        }
    }
    ~InFlight() {
        std::lock_guard<std::mutex> hold(lock());
        files().erase(key_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    static bool holds(const struct stat& st) {
        std::lock_guard<std::mutex> hold(lock());
        return files().count({st.st_dev, st.st_ino}) != 0;
    }

private:
    using Key = std::pair<dev_t, ino_t>;
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::set<Key>& files() {
        static std::set<Key> s;
        return s;
    }
    Key key_{0, 0};
};

// Makes a fresh temporary beside the target, exclusively, under a name of
// this process's own; its name goes to tmp and its descriptor to file.
Error OpenTemporary(const std::string& path, const std::string& dir, const std::string& base,
                    mode_t createMode, std::string& tmp, UniqueFd& file) {
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir;
        tmp += "/.";
        tmp += base;
        tmp += ".tmp";
        tmp += std::to_string(::getpid());
        tmp += '.';
        tmp += std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0 && errno != EEXIST) {
            return SysError("open", path, errno);
        }
    }
    if (fd < 0) {
        return SysError("open", path, EEXIST);
    }
    file = UniqueFd(fd);
    return {};
}

// Gives the new file fd what the old one (old, at target) had: its mode, its
// owner and its extended attributes.
Error KeepAttributes(const std::string& path, const std::string& target, const struct stat& old,
                     int fd) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
        return SysError("chmod", path, errno);
    }
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        return SysError("chown", path, errno);
    }
    return CopyAttributes(path, target, fd);
}

Error ReplaceFile(const std::string& path, const ContentWriter& writeContent, mode_t createMode) {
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
    UniqueFd file;
    if (Error err = OpenTemporary(path, dir, base, createMode, tmp, file)) {
        return err;
    }
    const int fd = file.get();
    InFlight writing(fd);
    auto fail = [&](const char* op, int err) {
        ::unlink(tmp.c_str());
        return SysError(op, path, err);
    };
    if (exists) {
        if (Error err = KeepAttributes(path, target, old, fd)) {
            ::unlink(tmp.c_str());
            return err;
        }
    }
    if (Error err = writeContent(fd)) {
        ::unlink(tmp.c_str());
        return err;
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
        if (!ParseTemporaryName(entry->d_name, base, pid) || !ours(base) ||
            ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // A writer that still runs may be about to rename its temporary.
        if (pid == self ? !InFlight::holds(st) : ::kill(pid, 0) != 0 && errno == ESRCH) {
            ::unlinkat(dfd, entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t createMode) {
    return ReplaceFile(
        path, [&path, content](int fd) { return WriteAll(fd, content, path); }, createMode);
}

Error WriteFileAtomicStream(const std::string& path, const ContentPieces& content,
                            mode_t createMode) {
    return ReplaceFile(
        path,
        [&path, &content](int fd) {
            // Small pieces are gathered; a piece as big as the buffer goes
            // out as it is.
            constexpr size_t kBuffer = size_t{64} * 1024;
            std::string buffer;
            buffer.reserve(kBuffer);
            Error written;
            Error produced = content([&](std::string_view piece) {
                if (buffer.size() + piece.size() > kBuffer && !buffer.empty()) {
                    written = WriteAll(fd, buffer, path);
                    buffer.clear();
                }
                if (!written && piece.size() >= kBuffer) {
                    written = WriteAll(fd, piece, path);
                } else if (!written) {
                    buffer.append(piece);
                }
                return !written;
            });
            if (!written && !buffer.empty()) {
                written = WriteAll(fd, buffer, path);
            }
            return written ? written : produced;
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
