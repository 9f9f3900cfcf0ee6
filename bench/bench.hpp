#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvi::bench {

// How much to measure. Rounds are the number of paired runs of tolvi and its
// baseline; every figure is the median over them.
struct Settings {
    int processRounds = 1000;  // short whole-process runs (-v, -h)
    int agentRounds = 12;      // against the other agents' version commands
    int bootRounds = 11;       // k-mode boots, about 12 s a round
    int hostsRounds = 11;      // hosts updates of 42 MB
    int microRepetitions = 20;
};

// Median and quartiles of one series of measurements.
struct Summary {
    double median = 0;
    double low = 0;   // first quartile
    double high = 0;  // third quartile
    size_t count = 0;
};
Summary Summarise(std::vector<double> values);

// "1.23 ms ±4%": the median and half the interquartile range as a share of it.
std::string FormatTime(const Summary& s);  // values in nanoseconds
std::string FormatKiB(const Summary& s);   // values in KiB
std::string FormatNanoseconds(double ns);
std::string FormatKiB(double kib);
std::string FormatRatio(double ratio);

// One line of the table.
struct Row {
    std::string benchmark;
    std::string tolvi;
    std::string baseline;
    std::string ratio;
    std::string target;
    // "met", "missed", or "reported" for a row without a pass mark; empty
    // when the row could not be measured.
    std::string verdict;
};

inline std::string Verdict(bool met) {
    return met ? "met" : "missed";
}

// A row whose measurement failed, with the reason in the tolvi column.
Row FailedRow(const std::string& benchmark, const std::string& target, const std::string& why);

// The sections of the run; each prints a line of progress to standard error.
std::vector<Row> WholeProcessRows(const Settings& settings);
std::vector<Row> BootRows(const Settings& settings);
std::vector<Row> HostsRows(const Settings& settings);
std::vector<Row> MicroRows(const Settings& settings);
Row BinarySizeRow(const Settings& settings);

// Costs of kernel work on this machine (medians), for reading the figures.
struct Machine {
    double staticExecCpuNs = 0;     // a static four-line program, whole, its own CPU
    double spawnCpuNs = 0;          // posix_spawn of /bin/true and waitpid, the parent's CPU
    double bashWallNs = 0;          // posix_spawn of bash -c true and waitpid, wall
    double durableWriteCpuNs = 0;   // WriteFileAtomic of a one-line file: CPU
    double durableWriteWallNs = 0;  // and wall
};
Machine MeasureMachine();

// The hosts-update child: updates the hosts file at path in this fresh process
// and prints "WALL_NS PEAK_DELTA_KB".
int HostsChild(const std::string& path);

}  // namespace tolvi::bench
