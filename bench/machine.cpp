// What this machine charges for the kernel work that tolvi's boot cannot
// leave out, so that the boot's figures can be read against it: a process
// start, a durable replacement of a small file, a static program's exec.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <sstream>

#include "bench.hpp"
#include "sandboxed.hpp"
#include "support/temp_dir.hpp"
#include "utils/fileio.hpp"

extern char** environ;

namespace tolvi::bench {

namespace {

double CpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double WallNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Parent-side CPU and wall time of starting program and waiting for it.
void SpawnCost(char* program, char** argv, std::vector<double>& cpu, std::vector<double>& wall) {
    double c = CpuNow();
    double w = WallNow();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) {
        waitpid(pid, nullptr, 0);
    }
    cpu.push_back(CpuNow() - c);
    wall.push_back(WallNow() - w);
}

}  // namespace

Machine MeasureMachine() {
    std::fprintf(stderr, "machine: process start, small durable file, static exec\n");
    Machine m;
    std::vector<double> cpu, wall, bashCpu, bashWall;
    char truePath[] = "/bin/true";
    char bashPath[] = "/bin/bash";
    char dashC[] = "-c";
    char trueWord[] = "true";
    char* trueArgv[] = {truePath, nullptr};
    char* bashArgv[] = {bashPath, dashC, trueWord, nullptr};
    for (int i = 0; i < 100; ++i) {
        SpawnCost(truePath, trueArgv, cpu, wall);
        SpawnCost(bashPath, bashArgv, bashCpu, bashWall);
    }
    m.spawnCpuNs = Summarise(cpu).median;
    m.bashWallNs = Summarise(bashWall).median;

    testing::TempDir dir;
    std::vector<double> writeCpu, writeWall;
    for (int i = 0; i < 40; ++i) {
        double c = CpuNow();
        double w = WallNow();
        std::string name = std::to_string(i);
        WriteFileAtomic(dir / name, "nameserver 192.0.2.53\n");
        writeCpu.push_back(CpuNow() - c);
        writeWall.push_back(WallNow() - w);
    }
    m.durableWriteCpuNs = Summarise(writeCpu).median;
    m.durableWriteWallNs = Summarise(writeWall).median;

    testing::Sandbox box;
    BindHelpers(box);
    std::string error;
    std::string out = RunProbe(box, {"alternate", "200", "10", kFourLines}, error, 300);
    std::vector<double> execCpu;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double round = 0, index = 0, runWall = 0, runCpu = 0;
        if (fields >> round >> index >> runWall >> runCpu) {
            execCpu.push_back(runCpu);
        }
    }
    m.staticExecCpuNs = Summarise(execCpu).median;
    return m;
}

}  // namespace tolvi::bench
