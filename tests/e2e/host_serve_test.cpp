// tolvi-host serve against a stand-in for QEMU's unix-socket chardev of the
// agent's port: the test is QEMU, listening (server=on) or connecting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/worked_example.hpp"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies at most sizeof sun_path - 1 bytes, so the zero-initialized address always keeps a
// terminating NUL; a longer path is cut to fit, and bind or connect then uses the shortened path.
sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

// Reads from fd until count bytes came or timeout passed (or the peer left).
std::string ReadBytes(int fd, size_t count, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, and each poll gets only the time left. A read never asks for
    // more than count - got.size() bytes, so bytes past count stay in the socket for the next
    // call. For example, with count 10 and 4 bytes already read, the next read asks for at most 6.
    std::string got;
    auto until = std::chrono::steady_clock::now() + timeout;
    // Returns early with what it has when the deadline passes, poll fails, or read gives 0 or an
    // error, so the caller's comparison shows a short answer instead of hanging.
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// MSG_NOSIGNAL turns a write to a peer that has gone into an error return rather than a SIGPIPE
// that would kill the test process. A short send fails the assertion, which returns from SendAll
// only, not from the calling test.
void SendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// QEMU's chardev with server=on: listens at path, one connection at a time.
class ListeningQemu {
public:
    explicit ListeningQemu(std::string path) : path_(std::move(path)) {
        // The bind fails if a file already exists at path, so each instance needs the previous
        // one's destructor to have unlinked it first.
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = UnixAddress(path_);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    // QEMU going away: the connection and the socket file are gone.
    ~ListeningQemu() {
        ::unlink(path_.c_str());
        // conn_ stays -1 until an accept succeeds, so a listener that never accepted has only its
        // listening socket to close.
        if (conn_ >= 0) {
            ::close(conn_);
        }
        ::close(listener_);
    }

    // Takes the next connection; false when none comes within timeout.
    bool accept(std::chrono::milliseconds timeout = 10s) {
        // The listener becomes readable when a connection is queued, so accept4 below does not
        // block; the timeout is passed to poll in milliseconds.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // Whether a connection is waiting, without waiting for one.
    bool pending() {
        // A zero timeout makes this a snapshot: true only if some client's connect already sits in
        // the backlog.
        pollfd p{listener_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // -1 until accept has taken a connection.
    int fd() const { return conn_; }

private:
    std::string path_;
    int listener_ = -1;
    int conn_ = -1;
};

// QEMU's chardev with server=off: connects to tolvi-host's socket.
class ConnectingQemu {
public:
    explicit ConnectingQemu(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = UnixAddress(path);
        // The outcome is stored rather than asserted, so the test checks connected() in its own
        // body.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~ConnectingQemu() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The events of serve's standard error, each line's text after its time;
// a line without the time fails the test.
std::vector<std::string> Events(const std::string& err) {
    // The prefix is a timestamp with seconds and either Z or a numeric offset, then exactly one
    // space; the capture is the event text.
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) ([^\n]*))");
    std::vector<std::string> events;
    size_t start = 0;
    // Only text ended by '\n' becomes an event; anything after the last line end is left for the
    // check below.
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string text = err.substr(start, end - start);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, line)) << text;
        // When a line does not match, the whole line is kept, so the ElementsAre failure shows it
        // in place.
        events.push_back(m.size() > 1 ? m[1].str() : text);
    }
    // start reaches err.size() only when err is empty or ends with '\n'.
    EXPECT_EQ(start, err.size()) << "a last line without its line end";
    return events;
}

class HostServe : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own TempDir, so message.json and any socket files never collide
        // between tests.
        message = example::Message();
        dir.write("message.json", message);
    }

    std::unique_ptr<Process> serve(const std::vector<std::string>& args) {
        // The server always gets the worked example message; the test's own arguments follow it.
        std::vector<std::string> argv = {TOLVI_HOST_BINARY, "serve", "--message",
                                         dir / "message.json"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(ProcessSpec{argv});
    }

    // Sends what the agent sends and expects the message back, whole.
    void ask(int fd, const std::string& request = "request") {
        SendAll(fd, request);
        // ReadBytes stops at exactly one message's length, so bytes of a following answer are not
        // consumed here.
        EXPECT_EQ(ReadBytes(fd, message.size(), 10s), message);
    }

    static bool says(const Process& p, const std::string& text) {
        // Searches stderr for a substring, which lets Eventually wait for an event before its line
        // is complete.
        return p.err().find(text) != std::string::npos;
    }

    static int terminate(Process& p) {
        ::kill(p.childPid(), SIGTERM);
        RunResult r = p.finish(10s);
        EXPECT_FALSE(r.timedOut);
        return r.status;
    }

    TempDir dir;
    std::string message;
    // Built from a fresh example::Message() because member initializers run before SetUp fills
    // message.
    const std::string answered =
        "answered with " + std::to_string(example::Message().size()) + " bytes";
};

TEST_F(HostServe, ConnectWaitsForASocketThatDoesNotExistYet) {
    const std::string path = dir / "agent.sock";
    auto server = serve({"--connect", path});
    const std::string waiting =
        "cannot connect to " + path + ": no such file or directory; trying again every second";
    ASSERT_TRUE(Eventually([&] { return says(*server, waiting); })) << server->err();
    EXPECT_TRUE(server->running());

    ListeningQemu qemu(path);
    ASSERT_TRUE(qemu.accept()) << server->err();
    ask(qemu.fd());
    // A request split over two writes, then two in one.
    SendAll(qemu.fd(), "req");
    ask(qemu.fd(), "uest");
    // Two requests in one write must get two whole answers, read here as one block of twice the
    // message's length.
    SendAll(qemu.fd(), "requestrequest");
    EXPECT_EQ(ReadBytes(qemu.fd(), 2 * message.size(), 10s), message + message);

    EXPECT_EQ(terminate(*server), 0);
    EXPECT_THAT(Events(server->err()),
                ElementsAre(waiting, "connected to " + path, "request", answered, "request",
                            answered, "request", answered, "request", answered, "SIGTERM: ending"));
}

TEST_F(HostServe, QemuGoingAwayAndComingBackIsAnsweredAgain) {
    const std::string path = dir / "agent.sock";
    auto qemu = std::make_unique<ListeningQemu>(path);
    auto server = serve({"--connect", path});
    ASSERT_TRUE(qemu->accept()) << server->err();
    ask(qemu->fd());

    qemu.reset();
    ASSERT_TRUE(Eventually([&] { return says(*server, "no such file or directory"); }))
        << server->err();
    // A new listener at the same path; the server's retry loop must find it without a restart.
    qemu = std::make_unique<ListeningQemu>(path);
    ASSERT_TRUE(qemu->accept()) << server->err();
    ask(qemu->fd());

    EXPECT_EQ(terminate(*server), 0);
    EXPECT_THAT(Events(server->err()),
                ElementsAre("connected to " + path, "request", answered,
                            "the peer closed the connection", "connecting to " + path + " again",
                            "cannot connect to " + path +
                                ": no such file or directory; trying again every second",
                            "connected to " + path, "request", answered, "SIGTERM: ending"));
}

TEST_F(HostServe, ListenAcceptsQemuAgainAndReplacesAStaleSocket) {
    const std::string path = dir / "agent.sock";
    // A socket file nobody listens on, as a killed server leaves it.
    {
        // Binding creates the socket file; closing without unlinking leaves a file nobody listens
        // on, which the server must replace.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = UnixAddress(path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto server = serve({"--listen", path});
    ASSERT_TRUE(Eventually([&] { return says(*server, "listening on " + path); })) << server->err();
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot);
        // Each pass connects anew; the destructor at the end of the pass closes the connection, as
        // a guest reboot would.
        ConnectingQemu qemu(path);
        ASSERT_TRUE(qemu.connected());
        ask(qemu.fd());
    }
    // The second connection's end shows once the server has seen it.
    ASSERT_TRUE(Eventually([&] {
        auto events = Events(server->err());
        return std::count(events.begin(), events.end(),
                          "waiting for a connection on " + path + " again") == 2;
    }));
    EXPECT_EQ(terminate(*server), 0);
    // After a clean stop the server has removed its socket file.
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
    const std::string connected = "connected on " + path;
    const std::string again = "waiting for a connection on " + path + " again";
    EXPECT_THAT(Events(server->err()),
                ElementsAre("listening on " + path, connected, "request", answered,
                            "the peer closed the connection", again, connected, "request", answered,
                            "the peer closed the connection", again, "SIGTERM: ending"));
}

TEST_F(HostServe, OnceEndsAfterTheFirstAnswer) {
    const std::string path = dir / "agent.sock";
    ListeningQemu qemu(path);
    auto server = serve({"--connect", path, "--once"});
    ASSERT_TRUE(qemu.accept()) << server->err();
    ask(qemu.fd());
    // With --once the server exits by itself, so no SIGTERM is sent and no "SIGTERM: ending" event
    // appears.
    RunResult r = server->finish(10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(Events(r.err), ElementsAre("connected to " + path, "request", answered));
}

TEST_F(HostServe, RefusesToStartOnAMessageCheckRefusesOrASocketItCannotMake) {
    const std::string path = dir / "agent.sock";
    ListeningQemu qemu(path);
    // A DNS entry holding a line end, which check refuses.
    dir.write("refused.json", R"({"DNS":["10.0.0.53\nsearch evil"]})");
    Process refused(ProcessSpec{
        {TOLVI_HOST_BINARY, "serve", "--message", dir / "refused.json", "--connect", path}});
    RunResult r = refused.finish(10s);
    RunResult check = [&] {
        Process p(ProcessSpec{{TOLVI_HOST_BINARY, "check", dir / "refused.json"}});
        return p.finish(10s);
    }();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(check.status, 1);
    // serve must refuse with exactly the text and status that check gives for the same file.
    EXPECT_EQ(r.err, check.err);
    EXPECT_THAT(r.err, HasSubstr("tolvi-host: the agent would refuse " + dir / "refused.json" +
                                 ": DNS[0] "));
    // Nothing is waiting on the listener, so serve exited before making any connection.
    EXPECT_FALSE(qemu.pending()) << "it connected";

    // The parent directory does not exist, so bind fails and serve exits with status 1 and one
    // error line.
    auto unmade = serve({"--listen", dir / "missing/agent.sock"});
    r = unmade->finish(10s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tolvi-host: bind " + dir / "missing/agent.sock" + ": no such file or directory\n");
}

}  // namespace
}  // namespace tolvi::testing
