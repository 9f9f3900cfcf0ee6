/*
 * Tests VirtioInOp by standing a connected Unix socket pair in for the host port: the agent end
 * goes to the channel, and the test writes or reads the host end. Read gathers a reply from pieces
 * until a quiet interval passes, a size limit is reached or a JSON object closes. It returns "" on
 * end of input or an immediate read error. Write pushes every byte through partial writes. Each
 * test also compares the log lines the channel emits, as captured by LogCapture.
 */
#include "op/virtio/virtio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "support/log_capture.hpp"

namespace tolvi {
namespace {

using Line = testing::LogCapture::Line;

// Captures the program log for one test.
class VirtioTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // A stream socket pair behaves like the port: bytes written on host_ arrive in order on
        // agent_, and closing host_ gives the agent end-of-input.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        agent_ = fds[0];
        host_ = fds[1];
    }
    void TearDown() override {
        ::close(agent_);
        // Tests that close the host end set host_ to -1, so it is not closed a second time here.
        if (host_ >= 0) {
            ::close(host_);
        }
    }
    void hostSends(const std::string& data) {
        ASSERT_EQ(::write(host_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    const std::vector<Line>& lines() const { return log_.lines(); }

    testing::LogCapture log_;
    int agent_ = -1;
    int host_ = -1;
};

TEST_F(VirtioTest, EndOfInputIsAnEmptyReply) {
    ::close(host_);
    host_ = -1;
    VirtioInOp channel(agent_, "/dev/port");
    EXPECT_EQ(channel.Read(), "");
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "Read EOF"}}));
}

TEST_F(VirtioTest, ReadErrorIsLoggedAndEmpty) {
    // A descriptor opened only for writing makes read fail with EBADF, standing for a port that
    // cannot be read.
    int wronly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    VirtioInOp channel(wronly, "/dev/port");
    EXPECT_EQ(channel.Read(), "");
    ::close(wronly);
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Error, "Read ERR:"},
                                          {Level::Error, "read /dev/port: bad file descriptor"}}));
}

TEST_F(VirtioTest, ReplyIsReturnedUnchanged) {
    // The explicit length of 11 keeps the embedded NUL byte; the test shows that NUL, 0xff and
    // newlines pass through Read and into the log as they came.
    const std::string reply = std::string("{\"a\":\n\"\xff\x00\"}", 11);
    hostSends(reply);
    VirtioInOp channel(agent_);
    EXPECT_EQ(channel.Read(), reply);
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info, "Read:" + reply}}));
}

TEST_F(VirtioTest, ReplyInPiecesIsGatheredWhole) {
    std::string reply(20480, 'x');
    std::thread host([&] {
        // Five 4096-byte pieces sent with 20 ms gaps; the expectation that they form one
        // 20480-byte reply relies on each gap being shorter than the quiet interval.
        for (size_t at = 0; at < reply.size(); at += 4096) {
            hostSends(reply.substr(at, 4096));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    VirtioInOp channel(agent_);
    std::string got = channel.Read();
    host.join();
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_EQ(got, reply);
    // The whole gathered reply yields exactly one log line, not one per piece.
    ASSERT_EQ(lines().size(), 1u);
}

TEST_F(VirtioTest, LongerReplyLeavesItsRestInTheDevice) {
    std::string reply(20480, 'a');
    reply += std::string(100, 'b');
    hostSends(reply);
    VirtioInOp channel(agent_);
    // Read stops at 20480 bytes even with more bytes waiting, so the 100 trailing bytes form the
    // second reply.
    EXPECT_EQ(channel.Read(), std::string(20480, 'a'));
    EXPECT_EQ(channel.Read(), std::string(100, 'b'));
}

TEST_F(VirtioTest, PiecesAfterTheQuietIntervalAreTheNextReply) {
    hostSends("first");
    VirtioInOp channel(agent_);
    std::thread host([&] {
        // Waiting four quiet intervals makes sure the first Read has already returned before
        // "second" arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * VirtioInOp::kQuietMillis));
        hostSends("second");
    });
    EXPECT_EQ(channel.Read(), "first");
    host.join();
    EXPECT_EQ(channel.Read(), "second");
}

TEST_F(VirtioTest, MessageInPiecesIsGatheredUntilItsObjectCloses) {
    // Brackets inside strings, escaped quotes and nesting do not close it.
    const std::vector<std::string> pieces = {" {\"a\": \"}]\\\"", "\", \"b\": [{}, ", "{\"c\": 1}]",
                                             "}"};
    std::thread host([&] {
        for (const std::string& piece : pieces) {
            hostSends(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Well within the quiet interval, yet after the object closed.
        hostSends("next");
    });
    VirtioInOp channel(agent_);
    std::string first = channel.Read();
    host.join();
    EXPECT_EQ(first, pieces[0] + pieces[1] + pieces[2] + pieces[3]);
    EXPECT_EQ(channel.Read(), "next");
}

// A pseudo-terminal's master reads EIO once its other side has hung up,
// after the bytes written before: a port that fails in the middle of a reply.
TEST_F(VirtioTest, ReadErrorWhileGatheringIsLoggedAndTheGatheredBytesAreTheReply) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int other = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(other, &raw), 0);
    ::cfmakeraw(&raw);
    // Raw mode keeps the terminal's line discipline from altering or holding back the ten bytes
    // before the master reads them.
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &raw), 0);
    ASSERT_EQ(::write(other, "{\"Conf\": [", 10), 10);
    ::close(other);

    // Reading the master after the other side closed yields the ten bytes and then EIO, so Read
    // logs the error and returns what it had gathered.
    VirtioInOp channel(master, "/dev/port");
    EXPECT_EQ(channel.Read(), "{\"Conf\": [");
    ::close(master);
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Error, "Read ERR:"},
                                          {Level::Error, "read /dev/port: input/output error"},
                                          {Level::Info, "Read:{\"Conf\": ["}}));
}

TEST_F(VirtioTest, WriteSendsEveryByteThroughPartialWrites) {
    int small = 4096;
    // A 4096-byte send buffer against a 1 MiB text forces write to accept fewer bytes than asked,
    // so the host receiving every byte shows that Write continues after partial writes.
    ASSERT_EQ(::setsockopt(agent_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string text(1 << 20, 'r');
    std::string received;
    std::thread host([&] {
        char buf[1000];
        while (received.size() < text.size()) {
            ssize_t n = ::read(host_, buf, sizeof buf);
            // Stops on end-of-input or error, so the thread cannot spin if Write gives up early.
            if (n <= 0) {
                break;
            }
            received.append(buf, static_cast<size_t>(n));
        }
    });
    VirtioInOp channel(agent_);
    channel.Write(text);
    host.join();
    EXPECT_EQ(received, text);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].second, "Write:" + text);
}

TEST_F(VirtioTest, WriteFailureIsLoggedWithTheWrittenPrefix) {
    int rdonly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A read-only descriptor makes write fail with EBADF before any byte goes out, so the logged
    // prefix after "Write:" is empty.
    VirtioInOp channel(rdonly, "/dev/port");
    channel.Write("request");
    ::close(rdonly);
    EXPECT_EQ(lines(), (std::vector<Line>{{Level::Error, "Write ERR:"},
                                          {Level::Error, "write /dev/port: bad file descriptor"},
                                          {Level::Info, "Write:"}}));
}

}  // namespace
}  // namespace tolvi
