#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvi {

// Owns one file descriptor and closes it when dropped. Move-only: the
// descriptor has one owner at a time, and a moved-from owner holds none (-1).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes the descriptor held and takes fd in its place.
    void reset(int fd = -1) {
        close();
        fd_ = fd;
    }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes now: the errno of close, or 0 (also when nothing was held).
    int close() {
        if (fd_ < 0) {
            return 0;
        }
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace tolvi
