/*
 * Runs a child process for tests and gathers its output. The constructor resolves the program in
 * PATH and sets up pipes, a pty for standard error if asked, and an optional info pipe. It then
 * forks, execs and hands the read ends to a reader thread. collect drains both streams to their
 * end, reaps the child and publishes the exit status under mu_, waking wait through done_. wait,
 * running, out, err and finish read that shared state under the same mutex, and the destructor
 * kills a child that still runs before joining the reader.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvi::testing {

namespace {

std::string FindInPath(const std::string& name) {
    // A name with a slash is used as given, the way execv takes it.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        // For the last entry colon is npos, and substr then takes the rest of the string.
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        // An empty entry in PATH stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) {
            // When no directory has it, the bare name goes to execv, which resolves it only
            // against the working directory.
            return name;
        }
        start = colon + 1;
    }
}

// Makes target a copy of source without close-on-exec. Only
// async-signal-safe calls: it runs between fork and exec.
void MoveTo(int source, int target) {
    // dup2 onto the same descriptor leaves its close-on-exec flag set, so the flag is cleared
    // directly instead.
    if (source == target) {
        ::fcntl(target, F_SETFD, 0);
    } else {
        ::dup2(source, target);
    }
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

Process::Process(const ProcessSpec& spec) {
    // at(0) throws when argv is empty.
    const std::string program = FindInPath(spec.argv.at(0));
    // Built before fork, so after a failed exec the child only needs write and _exit, with no
    // allocation.
    const std::string execFailed = "cannot run " + program + "\n";
    std::vector<char*> argv;
    for (const std::string& a : spec.argv) {
        // The pointers refer to spec's strings, which stay alive until execv in the child.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int infoPipe[2] = {-1, -1};
    // Standard input becomes /dev/null, so the child never waits on the test's input.
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the child's standard streams: " << std::strerror(errno);
        return;
    }
    int errRead = -1;
    int errWrite = -1;
    if (spec.stderrTerminal) {
        terminal_ = std::make_unique<Pty>();
        errRead = terminal_->master();
        errWrite = terminal_->slave();
    } else {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    if (spec.infoPipe && ::pipe2(infoPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    pid_ = ::fork();
    if (pid_ == 0) {
        // The blocked-signal mask and an ignored SIGPIPE both survive exec, so the child resets
        // them before running the program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::umask(spec.umask);
        // Each source is close-on-exec, so only the copies at descriptors 0 to 3 reach the
        // program.
        MoveTo(devNull, 0);
        MoveTo(outPipe[1], 1);
        MoveTo(errWrite, 2);
        if (infoPipe[1] >= 0) {
            MoveTo(infoPipe[1], 3);
        }
        ::execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 is the shell's usual status for a command that cannot
        // be run.
        ssize_t ignored = ::write(2, execFailed.data(), execFailed.size());
        (void)ignored;
        ::_exit(127);
    }
    // errno is saved here because the close calls below can overwrite it.
    int forkErr = errno;
    ::close(devNull);
    ::close(outPipe[1]);
    // The parent's slave must close too, or the master would never report end of input after the
    // child ends.
    if (terminal_) {
        terminal_->closeSlave();
    } else {
        ::close(errPipe[1]);
    }
    CloseIfOpen(infoPipe[1]);
    // A fork failure is reported only after the write ends are closed, so both paths share that
    // cleanup.
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(forkErr);
        ::close(outPipe[0]);
        if (!terminal_) {
            ::close(errPipe[0]);
        }
        CloseIfOpen(infoPipe[0]);
        return;
    }

    if (infoPipe[0] >= 0) {
        // Bubblewrap writes the info once the sandbox is set up; a child that
        // fails before that closes the pipe without writing.
        for (;;) {
            pollfd p{infoPipe[0], POLLIN, 0};
            // Waits at most 20 seconds for each chunk; a timeout or error ends the wait with info_
            // as it stands.
            if (::poll(&p, 1, 20000) <= 0) {
                break;
            }
            char buf[1024];
            ssize_t n = ::read(infoPipe[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            info_.append(buf, static_cast<size_t>(n));
            // The first } is taken as the end of the info, so the loop does not wait for the pipe
            // to close.
            if (info_.find('}') != std::string::npos) {
                break;
            }
        }
        ::close(infoPipe[0]);
    }

    // From here the reader thread owns both read ends; errRead is terminal_'s master when standard
    // error is a pty.
    reader_ = std::thread([this, outFd = outPipe[0], errRead] { collect(outFd, errRead); });
}

Process::~Process() {
    // collect reaps the child only after its streams end, so a child that still runs is killed
    // first so that join does not wait on it.
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Process::collect(int outFd, int errFd) {
    // The terminal's master belongs to terminal_; only the pipes are ours.
    const bool ownErr = !terminal_;
    // Once the pty's slave side is closed, read on errFd gives EIO (n < 0), which is handled like
    // 0 as end of input.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int openCount = 2;
    while (openCount > 0) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A stream that has ended is marked -1, which poll ignores, and it is skipped here.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // End of input; a terminal whose slave side is closed says EIO.
                if (i == 0 || ownErr) {
                    ::close(fds[i].fd);
                }
                fds[i].fd = -1;
                --openCount;
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            sinks[i]->append(buf, static_cast<size_t>(n));
        }
    }
    // Reaping comes only after both streams end, so status_ stays empty while the child keeps its
    // output open.
    int wstatus = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    int status = -1;
    if (got == pid_) {
        // Example: a child killed by SIGKILL (9) reports 137, and one that exits with 3 reports 3.
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ and then notified, so the predicate in wait sees the value.
    status_ = status;
    done_.notify_all();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // A child that never started reports -1 at once.
    if (pid_ <= 0) {
        return -1;
    }
    // Gives an empty optional if the timeout passes first.
    done_.wait_for(lock, timeout, [this] { return status_.has_value(); });
    return status_;
}

bool Process::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pid_ > 0 && !status_.has_value();
}

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

RunResult Process::finish(std::chrono::milliseconds timeout) {
    RunResult result;
    std::optional<int> status = wait(timeout);
    // After the kill it waits again, so the reader has finished and out_ and err_ are complete
    // before they are copied.
    if (!status) {
        result.timedOut = true;
        ::kill(pid_, SIGKILL);
        wait(std::chrono::hours(1));
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A timed-out run reports -1 even though status_ holds the killed child's status.
    result.status = result.timedOut ? -1 : status_.value_or(-1);
    result.out = out_;
    result.err = err_;
    return result;
}

// waitpid reaps the child here, so it is not left as a zombie still holding the id.
pid_t EndedProcess() {
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace tolvi::testing
