// A whole k-mode boot with the worked example, against the same boot as a
// bash script, and the agent's memory against an idle qemu-ga. Each run gets a
// fresh sandbox and a fresh simulated host; the probe inside times the run
// from its start to the end of the last service start, which the fake
// systemctl stamps, so neither bubblewrap nor the host side is counted.

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench.hpp"
#include "logging/logger.hpp"
#include "logging/logrotate.hpp"
#include "sandboxed.hpp"
#include "support/fakes.hpp"
#include "support/pty.hpp"
#include "support/worked_example.hpp"

namespace tolvi::bench {

namespace {

using testing::BindMode;
using testing::FakeReply;
using testing::Pty;
using testing::Sandbox;
using namespace testing::example;

// Path inside the sandbox where the fake systemctl records the time its service start ended; it is
// also passed to the probe as the file it watches.
constexpr const char* kMarker = "/fakes/done";
// Subtracted from every boot's measured span, tolvi's and the script's alike, so both ratios
// compare the same span without the 5 s pause.
constexpr double kServicePauseNs = 5e9;

// Files whose end state both sides must agree on.
const char* const kResults[] = {"/etc/sysconfig/network-scripts/ifcfg-eth0",
                                "/etc/sysconfig/network-scripts/ifcfg-eth1",
                                "/etc/resolv.conf",
                                kProperties,
                                "/etc/hosts",
                                "/etc/logrotate.d/k.log"};

// The figures of one boot, filled only when RunBoot returns true.
struct BootRun {
    double wallNs = 0;  // start to the end of the last service start, less the pause
    double cpuNs = 0;   // the program's own CPU time
    double hwmKb = 0;
    double rssKb = 0;
    std::string files;  // the result files, joined
    std::string calls;  // the outside commands run, in order
};

// Builds a fresh sandbox and simulated host for every call, so no run sees another's files or fake
// calls. Returns false with error set on a failed probe run or unreadable probe output.
bool RunBoot(const std::vector<std::string>& command, BootRun& run, std::string& error) {
    Sandbox box;
    Pty host;
    BindHelpers(box);
    // As an installed agent finds the machine: installing ran the start-up,
    // which made the log and the log-rotation rules.
    box.write("/var/log/k/k.log", "");
    box.write("/etc/logrotate.d/k.log", LogrotateRules("/var/log/k/k.log"));
    box.write(kProperties, PropertiesBefore());
    box.write("/etc/hosts", HostsBefore());
    // The host end of the pseudo-terminal appears inside the sandbox as the device at kPort, and
    // the message written to the host below is what the boot reads there.
    box.bind(host.slavePath(), kPort, BindMode::Device);
    FakeReply stamp;
    // Replaces the real service start with a script that writes bash's current time to the marker,
    // which gives the probe the end of the boot.
    stamp.script = std::string("printf '%s\\n' \"$EPOCHREALTIME\" > ") + kMarker;
    box.fake("systemctl", {"start", "orvane.service"}, stamp);
    host.write(Message());

    // Probe arguments come before "--"; after it come any wrapper words, then the command under
    // test.
    std::vector<std::string> args = {"boot", kMarker, "1000", "--"};
    // For profiling: TOLVI_BENCH_WRAP="strace -f -o /share/trace" runs the
    // boot under strace, with the folder TOLVI_BENCH_SHARE bound at /share.
    if (const char* share = std::getenv("TOLVI_BENCH_SHARE")) {
        box.bind(share, "/share");
    }
    if (const char* wrap = std::getenv("TOLVI_BENCH_WRAP")) {
        std::istringstream words(wrap);
        for (std::string w; words >> w;) {
            args.push_back(w);
        }
    }
    args.insert(args.end(), command.begin(), command.end());
    std::string out = RunProbe(box, args, error, 90);
    // On failure the error gains the fake commands run so far and the log's tail, to show how far
    // the boot got.
    if (!error.empty()) {
        error += "; commands run:";
        for (const std::string& line : testing::CallLines(box.calls())) {
            error += " [" + line + "]";
        }
        if (box.exists("/var/log/k/k.log")) {
            std::string log = box.read("/var/log/k/k.log");
            // Keeps the last 600 characters; a shorter log is kept whole.
            error += "; log ends: " + log.substr(log.size() > 600 ? log.size() - 600 : 0);
        }
        return false;
    }
    std::istringstream in(out);
    double start = 0;
    double end = 0;
    // The probe prints five numbers in this order: start, end, CPU, peak and current resident
    // memory.
    if (!(in >> start >> end >> run.cpuNs >> run.hwmKb >> run.rssKb)) {
        error = "unreadable probe output: " + out;
        return false;
    }
    run.wallNs = end - start - kServicePauseNs;
    // A missing file is written as "(missing)", so a file present on one side only still makes the
    // joined texts differ.
    for (const char* path : kResults) {
        run.files +=
            std::string(path) + ":\n" + (box.exists(path) ? box.read(path) : "(missing)\n");
    }
    const bool verbose = std::getenv("TOLVI_BENCH_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s: %.1f ms less the pause, CPU %.2f ms\n", command.back().c_str(),
                     run.wallNs / 1e6, run.cpuNs / 1e6);
    }
    for (const testing::FakeCall& call : box.calls()) {
        run.calls += call.line() + "\n";
        if (verbose) {
            std::fprintf(stderr, "  +%6.1f ms  %s\n",
                         static_cast<double>(call.timeMs) - start / 1e6, call.line().c_str());
        }
    }
    return true;
}

// Finds the first differing byte, backs up to the start of its line in a, and shows up to 80
// characters from that offset in both. Example: a = "x\nab", b = "x\nac" gives i = 3, from = 2,
// and "tolvi: ab | script: ac". The same offset is valid in b because everything before i matches.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    size_t from = a.rfind('\n', i);
    from = from == std::string::npos ? 0 : from + 1;
    return "tolvi: " + a.substr(from, 80) + " | script: " + b.substr(from, 80);
}

}  // namespace

std::vector<Row> BootRows(const Settings& settings) {
    const std::string wallName =
        "k-mode boot in the sandbox, worked example, wall less the 5 s pause";
    const std::string cpuName = "k-mode boot: tolvi's own CPU time (children excluded)";
    const std::string idleName = "resident memory idle after the boot";
    const std::string peakName = "peak resident memory during the boot";
    std::fprintf(stderr, "k-mode boots: tolvi -k and the same boot as a bash script, %d rounds\n",
                 settings.bootRounds);

    const std::vector<std::string> tolvi = {Sandbox::kProgram, "-k"};
    const std::vector<std::string> script = {"/bin/bash", kBootScript};
    std::vector<double> tWall, sWall, tCpu, sCpu, hwm, rss;
    std::string error;
    for (int round = 0; round < settings.bootRounds && error.empty(); ++round) {
        BootRun t;
        BootRun s;
        // Even rounds run tolvi first and odd rounds the script first, so neither side always runs
        // on a machine the other has just warmed.
        bool ok = round % 2 == 0 ? RunBoot(tolvi, t, error) && RunBoot(script, s, error)
                                 : RunBoot(script, s, error) && RunBoot(tolvi, t, error);
        if (!ok) {
            break;
        }
        // A mismatch sets error, which ends the loop and turns the whole section into failed rows;
        // the figures pushed below are then never summarised.
        if (t.files != s.files) {
            error = "the script's files differ from tolvi's: " + FirstDifference(t.files, s.files);
        } else if (t.calls != s.calls) {
            error =
                "the script's commands differ from tolvi's: " + FirstDifference(t.calls, s.calls);
        }
        tWall.push_back(t.wallNs);
        sWall.push_back(s.wallNs);
        tCpu.push_back(t.cpuNs);
        sCpu.push_back(s.cpuNs);
        hwm.push_back(t.hwmKb);
        rss.push_back(t.rssKb);
    }

    std::fprintf(stderr, "idle memory: qemu-ga, 3 runs\n");
    std::vector<double> qgaRss, qgaHwm;
    // An idle qemu-ga is the memory baseline; the probe's idle mode prints current then peak
    // resident memory.
    for (int i = 0; i < 3 && error.empty(); ++i) {
        Sandbox box;
        BindHelpers(box);
        std::string out = RunProbe(box,
                                   {"idle", "1000", "--", "/usr/sbin/qemu-ga", "-m", "unix-listen",
                                    "-p", "/tmp/qga.sock", "-t", "/tmp", "-f", "/tmp/qga.pid"},
                                   error, 30);
        std::istringstream in(out);
        double r = 0;
        double h = 0;
        if (error.empty() && !(in >> r >> h)) {
            error = "unreadable probe output: " + out;
        }
        qgaRss.push_back(r);
        qgaHwm.push_back(h);
    }

    if (!error.empty()) {
        // Any error, from the boots or from qemu-ga, fails all four rows with the same reason.
        return {FailedRow(wallName, "≤ 1.10×", error), FailedRow(cpuName, "≤ 5 ms", error),
                FailedRow(idleName, "≤ 2 MiB", error), FailedRow(peakName, "≤ 4 MiB", error)};
    }
    Summary tw = Summarise(tWall);
    Summary sw = Summarise(sWall);
    Summary tc = Summarise(tCpu);
    Summary sc = Summarise(sCpu);
    Summary idle = Summarise(rss);
    Summary peak = Summarise(hwm);
    Summary qr = Summarise(qgaRss);
    Summary qh = Summarise(qgaHwm);
    // Example: tolvi 1.05 s against the script's 1.00 s gives 1.05, met; 1.12 s would give 1.12,
    // missed.
    double ratio = tw.median / sw.median;
    return {
        {wallName, FormatTime(tw), FormatTime(sw) + " (bash script)", FormatRatio(ratio), "≤ 1.10×",
         Verdict(ratio <= 1.10)},
        {cpuName, FormatTime(tc), FormatTime(sc) + " (the script's bash)",
         FormatRatio(tc.median / sc.median), "≤ 5 ms", Verdict(tc.median <= 5e6)},
        {idleName, FormatKiB(idle), FormatKiB(qr) + " (qemu-ga idle)",
         FormatRatio(idle.median / qr.median), "≤ 2 MiB", Verdict(idle.median <= 2048)},
        {peakName, FormatKiB(peak), FormatKiB(qh) + " (qemu-ga idle, peak)",
         FormatRatio(peak.median / qh.median), "≤ 4 MiB", Verdict(peak.median <= 4096)},
    };
}

}  // namespace tolvi::bench
