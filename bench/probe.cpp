// Runs inside the benchmark sandbox and times programs there, so that the
// sandbox's own start-up (tens of milliseconds, and noisy) stays out of the
// figures. It writes plain numbers on standard output; the driver outside
// does the statistics.
//
//   probe alternate ROUNDS WARMUP CMD... [--- CMD...]...
//       Runs the commands in turn, ROUNDS times (after WARMUP untimed rounds),
//       the first command of each round rotating so that no command always
//       follows the same one. Standard streams are the null device. One line
//       per run: "ROUND INDEX WALL_NS CPU_NS STATUS", CPU being the
//       child's user and system time, children included.
//   probe boot MARKER IDLE_MS -- CMD...
//       Starts CMD and waits for MARKER to appear; the file holds the wall
//       clock ("SECONDS.MICROSECONDS", as bash's EPOCHREALTIME) at which the
//       boot's last step ended. If CMD still runs IDLE_MS later it is measured
//       and killed. One line: "START_NS END_NS CPU_NS HWM_KB RSS_KB", CPU
//       being the program's own (all its threads, children excluded), HWM and
//       RSS its peak and current resident memory (0 when it had ended).
//   probe idle MS -- CMD...
//       Starts CMD, waits MS and prints "RSS_KB HWM_KB" of it, then kills it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<std::string>;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "probe: %s\n", what.c_str());
    std::exit(2);
}

long long Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long Nanoseconds(const timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL;
}

void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

pid_t Start(const Command& cmd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    std::vector<char*> argv;
    for (const std::string& a : cmd) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        Die("start " + cmd[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// "VmRSS" or "VmHWM" of a running process, in KiB.
long StatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) &&
            line[std::strlen(key)] == ':') {
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
        }
    }
    return 0;
}

// Commands separated by "---".
std::vector<Command> SplitCommands(char** first, char** last) {
    std::vector<Command> cmds(1);
    for (char** a = first; a != last; ++a) {
        if (std::strcmp(*a, "---") == 0) {
            cmds.emplace_back();
        } else {
            cmds.back().emplace_back(*a);
        }
    }
    for (const Command& c : cmds) {
        if (c.empty()) {
            Die("empty command");
        }
    }
    return cmds;
}

int Alternate(int rounds, int warmup, const std::vector<Command>& cmds) {
    const size_t n = cmds.size();
    for (int round = -warmup; round < rounds; ++round) {
        for (size_t k = 0; k < n; ++k) {
            size_t index = (static_cast<size_t>(round + warmup) + k) % n;
            long long t0 = Now(CLOCK_MONOTONIC);
            pid_t pid = Start(cmds[index]);
            int status = 0;
            rusage ru{};
            if (wait4(pid, &status, 0, &ru) < 0) {
                Die(std::string("wait: ") + std::strerror(errno));
            }
            long long wall = Now(CLOCK_MONOTONIC) - t0;
            if (round >= 0) {
                std::printf("%d %zu %lld %lld %d\n", round, index, wall,
                            Nanoseconds(ru.ru_utime) + Nanoseconds(ru.ru_stime),
                            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
    }
    return 0;
}

// The marker's "SECONDS.MICROSECONDS" as nanoseconds; -1 while it is missing
// or not yet written whole.
long long ReadMarker(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    size_t dot = text.find_first_of(".,");
    if (dot == std::string::npos || text.size() < dot + 8 || text[dot + 7] != '\n') {
        return -1;
    }
    return std::stoll(text.substr(0, dot)) * 1000000000LL +
           std::stoll(text.substr(dot + 1, 6)) * 1000;
}

int Boot(const std::string& marker, long idleMs, const Command& cmd) {
    long long start = Now(CLOCK_REALTIME);
    pid_t pid = Start(cmd);
    clockid_t cpuClock{};
    if (clock_getcpuclockid(pid, &cpuClock) != 0) {
        Die("no CPU clock for the program");
    }
    // The marker holds the end time, so a coarse poll costs no precision and
    // takes little CPU from the boot.
    long long end = -1;
    for (int waited = 0; (end = ReadMarker(marker)) < 0; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Die("the program ended with status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                " before the boot finished");
        }
        if (waited > 60000) {
            kill(pid, SIGKILL);
            Die("the boot did not finish within 60 s");
        }
        SleepMs(20);
    }
    // A program that ended is kept as a zombie while its CPU clock is read.
    siginfo_t info{};
    bool ended = false;
    for (int waited = 0; waited < idleMs; waited += 10) {
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            ended = true;
            break;
        }
        SleepMs(10);
    }
    long hwm = ended ? 0 : StatusKb(pid, "VmHWM");
    long rss = ended ? 0 : StatusKb(pid, "VmRSS");
    timespec cpu{};
    if (clock_gettime(cpuClock, &cpu) != 0) {
        Die(std::string("read the CPU clock: ") + std::strerror(errno));
    }
    if (!ended) {
        kill(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    std::printf("%lld %lld %lld %ld %ld\n", start, end,
                static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec, hwm, rss);
    return 0;
}

int Idle(long ms, const Command& cmd) {
    pid_t pid = Start(cmd);
    SleepMs(ms);
    long rss = StatusKb(pid, "VmRSS");
    long hwm = StatusKb(pid, "VmHWM");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::printf("%ld %ld\n", rss, hwm);
    return rss > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "alternate" && argc > 4) {
        return Alternate(std::atoi(argv[2]), std::atoi(argv[3]),
                         SplitCommands(argv + 4, argv + argc));
    }
    if (mode == "boot" && argc > 5 && std::strcmp(argv[4], "--") == 0) {
        return Boot(argv[2], std::atol(argv[3]), Command(argv + 5, argv + argc));
    }
    if (mode == "idle" && argc > 4 && std::strcmp(argv[3], "--") == 0) {
        return Idle(std::atol(argv[2]), Command(argv + 4, argv + argc));
    }
    Die("usage: probe alternate ROUNDS WARMUP CMD [--- CMD]... | boot MARKER IDLE_MS -- CMD | "
        "idle MS -- CMD");
}
