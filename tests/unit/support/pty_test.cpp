/*
 * Checks the Pty helper: a pseudo-terminal whose slave side is reached through its descriptor or
 * its /dev/pts path, and whose master side is read with timeouts and written directly.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tolvi::testing {
namespace {

using std::chrono::milliseconds;

// Returns an empty string both when nothing was read and on error.
std::string ReadSlave(int fd) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(Pty, SlaveReadWithNothingToDeliverReturnsZeroAtOnce) {
    Pty pty;
    char buf[16];
    // With nothing queued, a slave read returns 0 at once instead of blocking, which lets the loop
    // below poll.
    EXPECT_EQ(::read(pty.slave(), buf, sizeof buf), 0);
}

TEST(Pty, CarriesBytesUnchangedBothWays) {
    Pty pty;
    // Raw mode: no echo, no line-end translation, no line buffering.
    const std::string request = "request";
    ASSERT_EQ(::write(pty.slave(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(pty.readExactly(request.size(), milliseconds(2000)), request);

    pty.write("{\"Conf\":[]}\n\r");
    std::string got;
    // Up to 200 polls, 5 ms apart, wait roughly a second for all 13 bytes.
    for (int i = 0; i < 200 && got.size() < 13; ++i) {
        got += ReadSlave(pty.slave());
        if (got.size() < 13) {
            ::usleep(5000);
        }
    }
    EXPECT_EQ(got, "{\"Conf\":[]}\n\r");
    // Nothing is left on the master afterwards, so no echo came back.
    EXPECT_EQ(pty.read(milliseconds(0)), "");
}

TEST(Pty, SlavePathOpensTheSameTerminal) {
    Pty pty;
    EXPECT_EQ(pty.slavePath().rfind("/dev/pts/", 0), 0U) << pty.slavePath();
    int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(pty.readExactly(1, milliseconds(2000)), "x");
}

}  // namespace
}  // namespace tolvi::testing
