#include "utils/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "utils/fd.hpp"

extern char** environ;

namespace tolvi {

namespace {

// A pipe whose two ends are close-on-exec, so that a child started by another
// thread at the same moment never inherits them; the child's own copies are
// made by dup2 in the spawn actions, which clears the flag on the copy.
Error MakePipe(const std::string& program, UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return SysError("pipe for", program, errno);
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return {};
}

// Frees the spawn attributes and file actions on every path out of Start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool haveActions = false;
    bool haveAttr = false;
    ~SpawnSetup() {
        if (haveActions) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (haveAttr) {
            posix_spawnattr_destroy(&attr);
        }
    }
};

Error Start(const std::vector<std::string>& argv, int outFd, int errFd, pid_t& pid) {
    const std::string& program = argv[0];
    SpawnSetup s;
    int rc = posix_spawn_file_actions_init(&s.actions);
    if (rc == 0) {
        s.haveActions = true;
        rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&s.actions, outFd, STDOUT_FILENO);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&s.actions, errFd, STDERR_FILENO);
    }
    if (rc == 0) {
        rc = posix_spawnattr_init(&s.attr);
    }
    if (rc == 0) {
        s.haveAttr = true;
        // The agent's threads may block or ignore signals; the child starts
        // as if from a fresh login instead.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        rc = posix_spawnattr_setsigmask(&s.attr, &none);
        if (rc == 0) {
            rc = posix_spawnattr_setsigdefault(&s.attr, &all);
        }
        if (rc == 0) {
            rc = posix_spawnattr_setflags(
                &s.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        }
    }
    if (rc != 0) {
        return SysError("prepare to start", program, rc);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, args.data(), environ);
    if (rc != 0) {
        return SysError("start", program, rc);
    }
    return {};
}

// Reads both pipes until each has reached its end. On a read or poll failure
// the pipes are closed, so that the child sees a broken pipe instead of
// blocking for ever, and the failure is returned.
Error Drain(const std::string& program, UniqueFd& outRead, UniqueFd& errRead, SpawnResult& result) {
    char buf[65536];
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        // A negative descriptor is skipped by poll, so a closed stream keeps
        // its slot without being watched.
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            outRead.close();
            errRead.close();
            return SysError("poll output of", program, err);
        }
        UniqueFd* streams[2] = {&outRead, &errRead};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                streams[i]->close();
            } else if (errno != EINTR && errno != EAGAIN) {
                int err = errno;
                outRead.close();
                errRead.close();
                return SysError("read output of", program, err);
            }
        }
    }
    return {};
}

Error Wait(const std::string& program, pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return SysError("wait for", program, errno);
        }
    }
    return {};
}

}  // namespace

Error Spawn(const std::vector<std::string>& argv, SpawnResult& result) {
    result = SpawnResult{};
    if (argv.empty()) {
        return Error("start: no program given");
    }
    const std::string& program = argv[0];
    UniqueFd outRead;
    UniqueFd outWrite;
    UniqueFd errRead;
    UniqueFd errWrite;
    if (Error e = MakePipe(program, outRead, outWrite)) {
        return e;
    }
    if (Error e = MakePipe(program, errRead, errWrite)) {
        return e;
    }
    pid_t pid = -1;
    if (Error e = Start(argv, outWrite.get(), errWrite.get(), pid)) {
        return e;
    }
    // Only the child may hold the write ends now, or the reads never end.
    outWrite.close();
    errWrite.close();
    Error drained = Drain(program, outRead, errRead, result);
    // The child is reaped even when its output could not be read.
    Error waited = Wait(program, pid, result.waitStatus);
    return drained ? drained : waited;
}

std::string DescribeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        int code = WEXITSTATUS(waitStatus);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(waitStatus)) {
        int sig = WTERMSIG(waitStatus);
        // sigdescr_np is the thread-safe form of strsignal.
        const char* descr = ::sigdescr_np(sig);
        std::string name = descr != nullptr ? descr : "signal " + std::to_string(sig);
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return "signal: " + name;
    }
    return "wait status " + std::to_string(waitStatus);
}

}  // namespace tolvi
