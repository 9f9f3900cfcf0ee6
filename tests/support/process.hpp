#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.hpp"

namespace tolvi::testing {

// How a run ended.
struct RunResult {
    // The exit status; 128 + N when the program was killed by signal N
    // (the sandbox reports it so); -1 when the run was cut off by a timeout.
    int status = -1;
    std::string out;  // standard output, whole
    std::string err;  // standard error, whole
    bool timedOut = false;
};

// What to start: the argument vector and the settings of the child.
struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is a path or a name looked up in PATH
    mode_t umask = 022;
    // Standard error is a raw-mode pseudo-terminal instead of a pipe.
    bool stderrTerminal = false;
    // Gives the child a pipe at descriptor 3 and reads it to its end (or up
    // to the first "}") before start returns: bubblewrap's --info-fd.
    bool infoPipe = false;
};

// A started child process whose standard output and standard error are
// collected by a thread of their own, so a noisy child never blocks. Standard
// input is the null device. The destructor kills the child with SIGKILL if
// it still runs, and reaps it.
//
// Start it from the test's own thread: bubblewrap's --die-with-parent ties the
// sandbox's life to the thread that started it.
class Process {
public:
    explicit Process(const ProcessSpec& spec);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The child's process id (for a sandbox: the bubblewrap monitor).
    pid_t childPid() const { return pid_; }
    // What the info pipe delivered (empty without one).
    const std::string& info() const { return info_; }

    // Waits up to timeout for the child to end; its status when it has.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running() const;
    // Standard output and standard error collected so far.
    std::string out() const;
    std::string err() const;
    // The final result; waits up to timeout and, if the child still runs
    // then, kills it with SIGKILL and reports timedOut.
    RunResult finish(std::chrono::milliseconds timeout);

private:
    void collect(int outFd, int errFd);
    void killNow();

    pid_t pid_ = -1;
    std::string info_;
    std::unique_ptr<Pty> terminal_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable done_;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// The id of a process that has ended and been reaped, so that no process
// holds it (until the system hands it out again).
pid_t EndedProcess();

}  // namespace tolvi::testing
