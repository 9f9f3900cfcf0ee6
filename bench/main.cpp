// tools/bench's driver: measures tolvi against its baselines and prints one
// table (Markdown) on standard output, progress on standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench.hpp"
#include "support/sandbox.hpp"

namespace tolvi::bench {

namespace {

// 3 MiB = 3,145,728 bytes.
constexpr double kMaxBinaryBytes = 3.0 * 1024 * 1024;

void PrintTable(const std::vector<Row>& rows) {
    std::printf("| benchmark | tolvi | baseline | ratio | target | |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        // An empty baseline or ratio prints as "—"; the unnamed last column is the verdict.
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.benchmark.c_str(), r.tolvi.c_str(),
                    r.baseline.empty() ? "—" : r.baseline.c_str(),
                    r.ratio.empty() ? "—" : r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
    }
}

// The steps of the worked example's boot that cost the most kernel work:
// the program's own start, its process starts (eight commands through bash
// and the network restart) and the files it replaces durably (two interface
// files, the resolver file and the hosts file).
constexpr int kBootProcessStarts = 9;
constexpr int kBootBashStarts = 8;
constexpr int kBootDurableWrites = 4;

void PrintMachine(const Machine& m) {
    std::printf(
        "\nThis machine (medians): a static program's whole run takes %s of its own CPU; a "
        "process start (posix_spawn and waitpid) %s of the parent's CPU; `bash -c true` %s of "
        "wall time; a durable replacement of a one-line file (write, fsync, rename, fsync of "
        "the folder) %s of CPU and %s of wall time.\n",
        FormatNanoseconds(m.staticExecCpuNs).c_str(), FormatNanoseconds(m.spawnCpuNs).c_str(),
        FormatNanoseconds(m.bashWallNs).c_str(), FormatNanoseconds(m.durableWriteCpuNs).c_str(),
        FormatNanoseconds(m.durableWriteWallNs).c_str());
    // A lower bound built from this machine's medians. Example: 0.5 ms exec + 9 × 0.1 ms spawns +
    // 4 × 0.05 ms writes gives 1.6 ms.
    double cpuFloor = m.staticExecCpuNs + kBootProcessStarts * m.spawnCpuNs +
                      kBootDurableWrites * m.durableWriteCpuNs;
    // The extra wall time tolvi pays over the script. Example: 8 × 2 ms bash starts + 4 × 1 ms
    // durable writes gives 20 ms.
    double wallExtra = kBootBashStarts * m.bashWallNs + kBootDurableWrites * m.durableWriteWallNs;
    std::printf(
        "The boot's own CPU cannot go below its start, %d process starts and %d durable "
        "replacements: about %s here. Against the script it runs %d more bash processes and "
        "makes %d files durable, which the script does not: about %s more wall time here.\n",
        kBootProcessStarts, kBootDurableWrites, FormatNanoseconds(cpuFloor).c_str(),
        kBootBashStarts, kBootDurableWrites, FormatNanoseconds(wallExtra).c_str());
}

// Exits with 2, the same status as an unusable sandbox.
int Usage() {
    std::fprintf(stderr,
                 "usage: tolvi_bench [--quick] [--only whole|boot|hosts|micro|size]...\n"
                 "  --quick  a few rounds of each, for a check that everything runs\n");
    return 2;
}

}  // namespace

// Has no baseline or ratio, only the absolute 3 MiB mark; a binary that stat cannot find fails the
// row.
Row BinarySizeRow(const Settings&) {
    const std::string name = "stripped static binary size";
    struct stat st {};
    if (::stat(testing::Sandbox::BuiltBinary().c_str(), &st) != 0) {
        return FailedRow(name, "≤ 3 MiB", "no built binary");
    }
    double bytes = static_cast<double>(st.st_size);
    return {name,      FormatKiB(bytes / 1024) + " (" + std::to_string(st.st_size) + " bytes)",
            "",        "",
            "≤ 3 MiB", Verdict(bytes <= kMaxBinaryBytes)};
}

}  // namespace tolvi::bench

int main(int argc, char** argv) {
    using namespace tolvi::bench;
    // Checked before flag parsing because the hosts update starts this binary again with exactly
    // these two arguments.
    if (argc == 3 && std::strcmp(argv[1], "--hosts-child") == 0) {
        return HostsChild(argv[2]);
    }
    Settings settings;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            // Positional, in Settings' field order: 30 process rounds, 2 agent, 1 boot, 1 hosts, 2
            // micro repetitions.
            settings = Settings{30, 2, 1, 1, 2};
        } else if (arg == "--only" && i + 1 < argc) {
            // --only may be repeated and adds sections; --only without a following word falls to
            // Usage.
            only.emplace_back(argv[++i]);
        } else {
            return Usage();
        }
    }
    // Checked before any section runs, so an unusable sandbox stops the run before any
    // measurement.
    if (const std::string& why = tolvi::testing::Sandbox::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "the sandbox cannot run here: %s\n", why.c_str());
        return 2;
    }
    auto wanted = [&](const std::string& section) {
        return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
    };
    std::vector<Row> rows;
    auto add = [&](std::vector<Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };
    if (wanted("whole")) {
        add(WholeProcessRows(settings));
    }
    if (wanted("boot")) {
        add(BootRows(settings));
    }
    if (wanted("hosts")) {
        add(HostsRows(settings));
    }
    if (wanted("micro")) {
        add(MicroRows(settings));
    }
    if (wanted("size")) {
        rows.push_back(BinarySizeRow(settings));
    }
    PrintTable(rows);
    // The machine's costs only help read the boot rows, so they are measured only when boot ran.
    if (wanted("boot")) {
        PrintMachine(MeasureMachine());
    }
    // Exits with 1 only when some row could not be measured; a missed target still exits with 0.
    for (const Row& r : rows) {
        if (r.verdict.empty()) {
            return 1;
        }
    }
    return 0;
}
