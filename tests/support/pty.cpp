/*
 * Creates and drives a pseudo-terminal pair for tests. The constructor opens the master, unlocks
 * it, opens the slave by its path and puts the slave in raw mode. write pushes bytes into the
 * master until all are taken, while read and readExactly poll the master with a time limit. Each
 * setup failure is reported through gtest, and descriptors not yet opened stay at -1.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvi::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so that a passed deadline makes poll return at once; a negative timeout would
// block it.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Pty::Pty() {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
        return;
    }
    char name[128];
    // grantpt and unlockpt must both succeed before the slave can be opened; ptsname_r gives the
    // slave's path.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "pty setup: " << std::strerror(errno);
        return;
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        ADD_FAILURE() << "open " << name << ": " << std::strerror(errno);
        return;
    }
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) {
        ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
        return;
    }
    ::cfmakeraw(&tio);
    // cfmakeraw turns off echo and line editing; VMIN and VTIME of zero make reads return whatever
    // is there, even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) {
        ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
    }
}

Pty::~Pty() {
    closeSlave();
    if (master_ >= 0) {
        ::close(master_);
    }
}

void Pty::closeSlave() {
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

void Pty::write(std::string_view data) const {
    while (!data.empty()) {
        ssize_t n = ::write(master_, data.data(), data.size());
        // An interrupted write is retried, and a partial write trims data and loops until all of
        // it is written.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ADD_FAILURE() << "write to pty master: " << std::strerror(errno);
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string Pty::read(std::chrono::milliseconds timeout) const {
    pollfd p{master_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A poll that reports only POLLHUP or POLLERR also gives an empty string.
    if (ready <= 0 || (p.revents & POLLIN) == 0) {
        return {};
    }
    char buf[65536];
    ssize_t n = ::read(master_, buf, sizeof buf);
    // This is a single read, so the result may be only part of what the program wrote.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Pty::readExactly(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    while (out.size() < n) {
        pollfd p{master_, POLLIN, 0};
        // Each poll gets only the time left, so the whole call stays within timeout.
        int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        if ((p.revents & POLLIN) == 0) {
            break;
        }
        char buf[4096];
        // Never asks for more than is still missing, so bytes past n stay in the master for a
        // later read.
        ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
        // A 0 or an error such as EIO after the slave closes ends the read early with what has
        // come.
        if (got <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

}  // namespace tolvi::testing
