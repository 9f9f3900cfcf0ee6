#include "utils/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "utils/fault.hpp"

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

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return fd_; }
    // Closes now and returns the errno of close, or 0.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace

Error ReadFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SysError("open", path, errno);
    }
    FdCloser closer(fd);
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

Error ReplaceFile(const std::string& path, const ContentWriter& writeContent, mode_t createMode) {
    static std::atomic<unsigned> counter{0};
    const std::string target = ResolveFinalLink(path);
    const std::string dir = DirName(target);

    struct stat old {};
    bool exists = ::stat(target.c_str(), &old) == 0;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + BaseName(target) + ".tmp" + std::to_string(::getpid()) + "." +
              std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0 && errno != EEXIST) {
            return SysError("open", path, errno);
        }
    }
    if (fd < 0) {
        return SysError("open", path, EEXIST);
    }
    FdCloser file(fd);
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
    if (int err = file.close(); err != 0) {
        return fail("close", err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return fail("rename", errno);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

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
