// The hosts update on a hosts file of a million lines, against cp of the same
// file plus fsync. The update runs in a fresh process of its own (this program
// started again), so that its peak resident memory is its own work alone.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "support/temp_dir.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/spawn.hpp"

namespace tolvi::bench {

namespace {

// Lines in the generated file, counting the two localhost lines.
constexpr int kLines = 1000000;
constexpr const char* kAddress = "192.0.2.10";
constexpr const char* kAppended = "192.0.2.10 orvanemgmt\n";

// A million lines of about 42 bytes: a big cluster's static host table, with
// a comment line now and then.
std::string MakeHostsText() {
    std::string text =
        "127.0.0.1   localhost localhost.localdomain\n"
        "::1         localhost localhost.localdomain\n";
    // Reserved ahead so the million appends do not reallocate the string as it grows.
    text.reserve(44000000);
    char line[96];
    for (int i = 2; i < kLines; ++i) {
        int n;
        if (i % 1000 == 0) {
            n = std::snprintf(line, sizeof line, "# rack %d\n", i / 1000);
        } else {
            n = std::snprintf(line, sizeof line, "10.%d.%d.%d h%07d.example.net h%07d\n",
                              (i >> 16) & 255, (i >> 8) & 255, i & 255, i, i);
        }
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

// Returns the kB figure of the /proc/self/status line named key, or 0 if no line has it. The ':'
// check keeps a key from matching a longer one that starts with it, and strtol skips the spaces
// and stops at " kB".
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, len, key) == 0 && line.size() > len && line[len] == ':') {
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
        }
    }
    return 0;
}

double Elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since)
        .count();
}

Error Fsync(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SysError("open", path, errno);
    }
    int rc = ::fsync(fd);
    // errno is saved before close, which could overwrite it.
    int err = errno;
    ::close(fd);
    return rc == 0 ? Error() : SysError("sync", path, err);
}

// Times the whole cp process plus the fsync of the copy, making the baseline a durable copy; a
// null wallNs skips the timing.
Error Copy(const std::string& from, const std::string& to, double* wallNs) {
    auto start = std::chrono::steady_clock::now();
    SpawnResult r;
    if (Error e = Spawn({"/bin/cp", from, to}, r)) {
        return e;
    }
    if (std::string why = DescribeWaitStatus(r.waitStatus); !why.empty()) {
        return Error("cp: " + why + ": " + r.err);
    }
    if (Error e = Fsync(to)) {
        return e;
    }
    if (wallNs != nullptr) {
        *wallNs = Elapsed(start);
    }
    return {};
}

// One update in a fresh process: wall time and peak memory over the start.
Error UpdateOnce(const std::string& path, double& wallNs, double& peakKb) {
    SpawnResult r;
    // Starts this same binary again; main sends "--hosts-child" straight to HostsChild, so the
    // update runs with its own fresh memory figures.
    if (Error e = Spawn({"/proc/self/exe", "--hosts-child", path}, r)) {
        return e;
    }
    if (std::string why = DescribeWaitStatus(r.waitStatus); !why.empty()) {
        return Error("the update " + why + ": " + r.err);
    }
    std::istringstream in(r.out);
    if (!(in >> wallNs >> peakKb)) {
        return Error("unreadable output of the update: " + r.out);
    }
    return {};
}

}  // namespace

int HostsChild(const std::string& path) {
    // Resident memory at start, so the reported figure is the peak's growth above it rather than
    // the process's whole footprint.
    const long before = StatusKb("VmRSS");
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger quiet(devNull, Level::Debug);
    // Sends the update's logging to /dev/null, so writing log lines does not add to its time.
    Log = &quiet;
    ::setenv("HOSTS_PATH", path.c_str(), 1);
    NetworkOp op;
    // One interface with the default route and kAddress: the update should append exactly
    // kAppended.
    NetworkInterface nic;
    nic.Ipaddr = kAddress;
    nic.IsDefRoute = true;
    op.Conf.push_back(nic);

    auto start = std::chrono::steady_clock::now();
    Error e = op.UpdateHosts("orvanemgmt");
    double wall = Elapsed(start);
    if (e) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        return 1;
    }
    // Prints nanoseconds, then KiB, the two numbers UpdateOnce reads back.
    std::printf("%.0f %ld\n", wall, StatusKb("VmHWM") - before);
    return 0;
}

std::vector<Row> HostsRows(const Settings& settings) {
    const std::string timeName = "hosts update, 1,000,000 lines (about 42 MB): time";
    const std::string memName = "hosts update: peak memory over the start";
    std::fprintf(stderr, "hosts update: tolvi and cp + fsync, %d rounds\n", settings.hostsRounds);
    testing::TempDir dir;
    const std::string original = dir / "hosts.original";
    const std::string work = dir / "hosts";
    const std::string copy = dir / "hosts.copy";
    const std::string text = MakeHostsText();
    std::vector<double> tolviNs, cpNs, peakKb;
    // Before any timing, one untimed update must turn the original into the original plus
    // kAppended, or every row fails.
    Error error = WriteFileAtomic(original, text);
    if (!error) {
        // The result must be the file with the mapping appended.
        error = Copy(original, work, nullptr);
        double wall = 0;
        double peak = 0;
        if (!error) {
            error = UpdateOnce(work, wall, peak);
        }
        std::string after;
        if (!error) {
            error = ReadFile(work, after);
        }
        if (!error && after != text + kAppended) {
            error = Error("the updated hosts file is not the original with the mapping appended");
        }
        if (!error) {
            error = Copy(original, copy, nullptr);
        }
    }
    for (int round = 0; round < settings.hostsRounds && !error; ++round) {
        double tolvi = 0;
        double peak = 0;
        double cp = 0;
        auto runTolvi = [&]() -> Error {
            // Each tolvi round starts from a fresh copy of the original, so every update appends
            // to an unmodified file.
            if (Error e = Copy(original, work, nullptr)) {
                return e;
            }
            return UpdateOnce(work, tolvi, peak);
        };
        // Even rounds run tolvi first and odd rounds cp first, as in the boot rounds.
        if (round % 2 == 0) {
            error = runTolvi();
            if (!error) {
                error = Copy(original, copy, &cp);
            }
        } else {
            error = Copy(original, copy, &cp);
            if (!error) {
                error = runTolvi();
            }
        }
        tolviNs.push_back(tolvi);
        cpNs.push_back(cp);
        peakKb.push_back(peak);
    }
    if (error) {
        return {FailedRow(timeName, "≤ 3×", error.text()),
                FailedRow(memName, "≤ 2× file size", error.text())};
    }
    Summary t = Summarise(tolviNs);
    Summary c = Summarise(cpNs);
    Summary m = Summarise(peakKb);
    // The memory mark compares the peak growth with the file's own size in KiB: at most twice the
    // file.
    const double fileKb = static_cast<double>(text.size()) / 1024;
    double ratio = t.median / c.median;
    double memRatio = m.median / fileKb;
    return {
        {timeName, FormatTime(t), FormatTime(c) + " (cp + fsync)", FormatRatio(ratio), "≤ 3×",
         Verdict(ratio <= 3)},
        {memName, FormatKiB(m), FormatKiB(fileKb) + " (the file)", FormatRatio(memRatio),
         "≤ 2× file size", Verdict(memRatio <= 2)},
    };
}

}  // namespace tolvi::bench
