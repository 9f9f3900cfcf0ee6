/*
 * Runs the serve loop. It turns SIGTERM and SIGINT into a readable descriptor, then either
 * connects to the chardev's socket and retries every second, or makes a listening socket and
 * accepts on it. Each connection goes to Session::run, which scans the incoming bytes for
 * "request" and answers each one with the whole message. run returns why it stopped, and the
 * connect or accept loop starts over only when the peer went away. Every blocking wait goes
 * through WaitFor, which also watches the signal descriptor, so a signal ends any wait. Finish
 * gives status 0, and only failing to make the socket gives 1.
 */
#include "host/serve.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include "logging/logger.hpp"
#include "utils/error.hpp"
#include "utils/fault.hpp"
#include "utils/fd.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi::host {

namespace {

// The marker is matched anywhere in the byte stream; bytes around it are discarded.
constexpr std::string_view kRequest = "request";
constexpr int kRetryMillis = 1000;
// How long --once waits for QEMU to take the answer from the socket.
constexpr int kDrainMillis = 10000;
// The drain checks the queue every 20 ms, so at most 10000 / 20 = 500 checks are made before it
// gives up and ends anyway.
constexpr int kDrainStepMillis = 20;

// Every event line starts with the local time and its UTC offset.
void Note(const std::string& text) {
    time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    WriteAll(STDERR_FILENO, FormatTime(local, local.tm_gmtoff) + " " + text + "\n");
}

// SIGTERM and SIGINT, delivered through a descriptor that every wait polls.
int SignalFd() {
    // Blocking the signals first stops their default action from ending the process; they queue
    // for signalfd instead. SIGPIPE is ignored so that writing to a gone peer gives an error
    // instead of killing the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Returns -1 on failure, which Serve checks before serving.
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Reads one pending signal. Anything but a fully read SIGINT, a failed read included, is named
// SIGTERM.
std::string SignalName(int fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGINT) {
        return "SIGINT";
    }
    return "SIGTERM";
}

enum class Wake { Ready, Signal, Timeout };

// Waits until fd (none when negative) has events, or a signal, or millis
// pass (forever when negative).
Wake WaitFor(int fd, short events, int signals, int millis) {
    // The signal descriptor is always slot 0, so a signal wins when the socket is ready in the
    // same poll. With a negative fd only slot 0 is polled.
    pollfd p[2] = {{signals, POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        int rc = ::poll(p, fd >= 0 ? 2 : 1, millis);
        // An interrupted poll restarts with the full timeout, so a timed wait can last longer than
        // millis.
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc > 0 && p[0].revents != 0) {
            return Wake::Signal;
        }
        // Any event on fd counts as Ready, hang-ups and errors included; the read or send that
        // follows reports them.
        if (rc > 0) {
            return Wake::Ready;
        }
        return Wake::Timeout;
    }
}

bool Address(const std::string& path, sockaddr_un& addr, Error& err) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path must keep one byte for the terminating zero, so the longest path is its size minus
    // one. addr was zeroed, so the copy needs no terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        err = Error("socket path " + QuoteValue(path) + " is empty or longer than " +
                    std::to_string(sizeof addr.sun_path - 1) + " bytes");
        return false;
    }
    path.copy(addr.sun_path, path.size());
    return true;
}

enum class End { PeerGone, Signal, Answered };

class Session {
public:
    Session(const ServeOptions& options, int signals) : options_(options), signals_(signals) {}

    // Serves one connection until the peer goes away, a signal comes or,
    // with once, the first answer is out.
    End run(int fd) {
        // pending holds the bytes not yet matched, across reads.
        std::string pending;
        char buf[4096];
        for (;;) {
            if (WaitFor(fd, POLLIN, signals_, -1) == Wake::Signal) {
                return End::Signal;
            }
            ssize_t n = ::read(fd, buf, sizeof buf);
            // The socket is non-blocking, so a read after a wake-up can still find nothing and is
            // retried.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // A clean close (0) and any other read error both end the session as PeerGone, so the
            // caller reconnects or accepts again.
            if (n <= 0) {
                Note(n == 0 ? "the peer closed the connection"
                            : "read: " + ErrnoText(errno) + "; closing the connection");
                return End::PeerGone;
            }
            pending.append(buf, static_cast<size_t>(n));
            // Every occurrence is answered in turn: "requestrequest" in one read gives two
            // answers. Each match and the text before it are dropped.
            for (size_t at; (at = pending.find(kRequest)) != std::string::npos;) {
                pending.erase(0, at + kRequest.size());
                Note("request");
                // A signal or a failed answer ends the session in any mode; with once, so does the
                // first answer.
                if (End end = answer(fd); end != End::Answered || options_.once) {
                    return end;
                }
            }
            // Only the tail that may begin a request split over reads is kept.
            if (pending.size() >= kRequest.size()) {
                // Only the last 6 bytes are kept. For example, "garbage req" (11 bytes) keeps "ge
                // req", and a following "uest" then completes the match. Text shorter than 7 bytes
                // is kept whole.
                pending.erase(0, pending.size() - (kRequest.size() - 1));
            }
        }
    }

private:
    End answer(int fd) {
        const std::string& message = options_.message;
        size_t sent = 0;
        while (sent < message.size()) {
            // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. Partial sends
            // resume from sent.
            ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                // The socket buffer is full: wait for room. A signal abandons the answer partway.
                if (WaitFor(fd, POLLOUT, signals_, -1) == Wake::Signal) {
                    return End::Signal;
                }
                continue;
            }
            // The partly sent answer is not resumed; the connection is treated as gone, and the
            // next request gets the whole message again.
            Note("answer failed after " + std::to_string(sent) + " bytes: " + ErrnoText(errno));
            return End::PeerGone;
        }
        Note("answered with " + std::to_string(sent) + " bytes");
        if (options_.once) {
            return drain(fd);
        }
        return End::Answered;
    }

    // Waits until QEMU has read the whole answer from the socket, so that
    // ending does not race it.
    End drain(int fd) {
        // The loop stops when the queue is empty, when the ioctl fails, or after kDrainMillis.
        // Running out of time still counts as Answered.
        for (int waited = 0; waited < kDrainMillis; waited += kDrainStepMillis) {
            int queued = 0;
            // SIOCOUTQ gives the number of bytes the peer has not yet read from this socket.
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) {
                break;
            }
            if (WaitFor(-1, 0, signals_, kDrainStepMillis) == Wake::Signal) {
                return End::Signal;
            }
        }
        return End::Answered;
    }

    const ServeOptions& options_;
    int signals_;
};

// Every ending gives status 0; only a signal is noted, with its name.
int Finish(End end, int signals) {
    if (end == End::Signal) {
        Note(SignalName(signals) + ": ending");
    }
    return 0;
}

int ServeConnecting(const ServeOptions& options, int signals) {
    sockaddr_un addr{};
    Error err;
    // The path is checked once, before the loop, so an unusable path fails with status 1 instead
    // of being retried.
    if (!Address(options.socketPath, addr, err)) {
        WriteAll(STDERR_FILENO, "tolvi-host: " + err.text() + "\n");
        return 1;
    }
    Session session(options, signals);
    // Only a change in the failure is noted, so a socket that stays missing is logged once and not
    // every second.
    std::string lastFailure;
    for (;;) {
        // A fresh socket is made for each attempt, and a failed one is closed before waiting.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            WriteAll(STDERR_FILENO, "tolvi-host: socket: " + ErrnoText(errno) + "\n");
            return 1;
        }
        // A unix socket connects or fails at once, even when non-blocking.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            std::string failure = ErrnoText(errno);
            fd.close();
            if (failure != lastFailure) {
                Note("cannot connect to " + options.socketPath + ": " + failure +
                     "; trying again every second");
                lastFailure = failure;
            }
            if (WaitFor(-1, 0, signals, kRetryMillis) == Wake::Signal) {
                return Finish(End::Signal, signals);
            }
            continue;
        }
        // Cleared so that, after a lost connection, the next failure is noted again.
        lastFailure.clear();
        Note("connected to " + options.socketPath);
        End end = session.run(fd.get());
        fd.close();
        // Only PeerGone loops back; a signal, or the first answer with once, ends the run.
        if (end != End::PeerGone) {
            return Finish(end, signals);
        }
        Note("connecting to " + options.socketPath + " again");
    }
}

// Makes the listening socket at path; a socket there that nobody listens on
// is a leftover and is replaced, anything else at path is left alone.
UniqueFd Listen(const std::string& path, Error& err) {
    sockaddr_un addr{};
    if (!Address(path, addr, err)) {
        return {};
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at path counts as not a socket and is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = Error(path + " exists and is not a socket");
            return {};
        }
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // If the probe connects, something is listening. Any failure, including failing to make
        // the probe, marks the socket as stale, and it is unlinked.
        bool live =
            probe.valid() &&
            ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        probe.close();
        if (live) {
            err = Error(path + " is in use by another listener");
            return {};
        }
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        err = SysError("socket", path, errno);
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = SysError("bind", path, errno);
        return {};
    }
    // A backlog of 1 is enough, since a single QEMU chardev is the only expected client.
    if (::listen(fd.get(), 1) != 0) {
        err = SysError("listen", path, errno);
        // bind has already made the socket file, so a failed listen removes it again.
        fd.close();
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

int ServeListening(const ServeOptions& options, int signals) {
    Error err;
    UniqueFd listener = Listen(options.socketPath, err);
    if (!listener.valid()) {
        WriteAll(STDERR_FILENO, "tolvi-host: " + err.text() + "\n");
        return 1;
    }
    Note("listening on " + options.socketPath);
    Session session(options, signals);
    End end = End::PeerGone;
    // Only a peer going away leads to another accept; a signal or the first answer with once
    // leaves the loop.
    while (end == End::PeerGone) {
        if (WaitFor(listener.get(), POLLIN, signals, -1) == Wake::Signal) {
            end = End::Signal;
            break;
        }
        UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            // A failed accept just goes back to waiting.
            continue;
        }
        Note("connected on " + options.socketPath);
        end = session.run(fd.get());
        fd.close();
        if (end == End::PeerGone) {
            Note("waiting for a connection on " + options.socketPath + " again");
        }
    }
    // The socket file is removed on every way out of the loop, so the next run finds no leftover.
    listener.close();
    ::unlink(options.socketPath.c_str());
    return Finish(end, signals);
}

}  // namespace

int Serve(const ServeOptions& options) {
    // The descriptor is made before either mode, so connect retries, accepts, sessions and drains
    // can all be ended by a signal.
    int signals = SignalFd();
    if (signals < 0) {
        WriteAll(STDERR_FILENO, "tolvi-host: signalfd: " + ErrnoText(errno) + "\n");
        return 1;
    }
    return options.listen ? ServeListening(options, signals) : ServeConnecting(options, signals);
}

}  // namespace tolvi::host
