// In-process figures with Google Benchmark. Each pair's repetitions are run in
// random interleaved order, so that tolvi and its baseline share the
// machine's moods; every figure is the median over the repetitions.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "bench.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "support/temp_dir.hpp"
#include "utils/shell.hpp"

// Passed to posix_spawn so bash runs with this process's environment.
extern char** environ;

namespace tolvi::bench {

namespace {

// The boot-setup message of a host with 64 interfaces, laid out as the
// worked example is.
std::string Message64() {
    // Hand-built JSON. Entry i is br<i>, its MAC ends in i and 255 − i in hex, and its address is
    // 10.i.0.10. Only entry 0 is the management interface, only entry 1 the default route, and
    // only entry 63 has no trailing comma.
    std::string text = "{\n  \"Conf\": [\n";
    for (int i = 0; i < 64; ++i) {
        char entry[512];
        std::snprintf(entry, sizeof entry,
                      "    {\n      \"Bridge\": \"br%d\",\n      \"MacAddress\": "
                      "\"52:54:00:12:%02x:%02x\",\n      \"Ipaddr\": \"10.%d.0.10\",\n"
                      "      \"Netmask\": \"255.255.255.0\",\n      \"Gateway\": \"10.%d.0.1\",\n"
                      "      \"IsMgmt\": %s,\n      \"IsDefRoute\": %s\n    }%s\n",
                      i, i, 255 - i, i, i, i == 0 ? "true" : "false", i == 1 ? "true" : "false",
                      i == 63 ? "" : ",");
        text += entry;
    }
    text +=
        "  ],\n  \"DNS\": [\"192.0.2.53\", \"198.51.100.53\"],\n"
        "  \"ChronyServers\": [\"192.0.2.123\", \"198.51.100.123\"],\n"
        "  \"ConsoleProxyOverriddenIP\": \"203.0.113.7\"\n}\n";
    return text;
}

// Replaces Google Benchmark's console report and keeps each repetition's figure by benchmark name.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips the aggregate runs (mean, median and the like), so the medians here come from
            // the repetitions themselves.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            if (run.error_occurred) {
                // A benchmark that calls SkipWithError lands here and fails its pair's row.
                errors[run.run_name.function_name] = run.error_message;
            } else {
                times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            }
        }
    }
    std::map<std::string, std::vector<double>> times;  // ns per iteration
    std::map<std::string, std::string> errors;
};

struct Pair {
    std::string row;
    std::string tolvi;
    std::string baseline;
    std::string baselineLabel;
    // Upper bound on tolvi's median over the baseline's; targetText is its printed form.
    double target;
    const char* targetText;
};

}  // namespace

std::vector<Row> MicroRows(const Settings& settings) {
    std::fprintf(stderr, "in-process figures: Google Benchmark, %d interleaved repetitions\n",
                 settings.microRepetitions);
    testing::TempDir dir;
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger quiet(devNull, Level::Debug);
    // The global logger is swapped for one writing to /dev/null while FromString runs, and
    // restored after all the runs.
    Logger* saved = Log;
    Log = &quiet;

    const std::string message = Message64();
    benchmark::RegisterBenchmark("FromString64", [&](benchmark::State& state) {
        for (auto _ : state) {
            std::optional<NetworkOp> op = FromString(message);
            benchmark::DoNotOptimize(op);
            // Checks every decode, so a message that fails to decode cannot pass as a fast one.
            if (!op || op->Conf.size() != 64) {
                state.SkipWithError("the message did not decode");
                break;
            }
        }
    })->MinTime(0.2);
    benchmark::RegisterBenchmark("JsonParse64", [&](benchmark::State& state) {
        for (auto _ : state) {
            nlohmann::json doc = nlohmann::json::parse(message);
            benchmark::DoNotOptimize(doc);
        }
    })->MinTime(0.2);

    const std::string logPath = dir / "k.log";
    const std::string printfPath = dir / "printf.log";
    // A real file in append mode, which the LogLine benchmark's logger writes to on every
    // iteration.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    Logger fileLogger(logFd, Level::Debug);
    // "a" appends; "e" sets close-on-exec, as O_CLOEXEC does for the other descriptors.
    std::FILE* printfFile = std::fopen(printfPath.c_str(), "ae");
    const char* kMessage = "Boot Setup Start...";
    benchmark::RegisterBenchmark("LogLine", [&](benchmark::State& state) {
        for (auto _ : state) {
            fileLogger.info(kMessage);
        }
    })->MinTime(0.2);
    benchmark::RegisterBenchmark("FprintfFlush", [&](benchmark::State& state) {
        time_t now = ::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        // The line is formatted once, outside the timed loop, so the baseline times only fprintf
        // and fflush.
        const std::string line = FormatPlainLine(Level::Info, kMessage, {}, local, local.tm_gmtoff);
        for (auto _ : state) {
            std::fprintf(printfFile, "%s", line.c_str());
            std::fflush(printfFile);
        }
    })->MinTime(0.2);

    benchmark::RegisterBenchmark("RunWithReturnTrue",
                                 [&](benchmark::State& state) {
                                     for (auto _ : state) {
                                         Bash cmd;
                                         cmd.Command = "true";
                                         Bash::Result r = cmd.RunWithReturn();
                                         if (r.code != 0) {
                                             state.SkipWithError("true failed");
                                             break;
                                         }
                                     }
                                 })
        ->MinTime(0.3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "SpawnBashTrue",
        [&](benchmark::State& state) {
            char bash[] = "/bin/bash";
            char dashC[] = "-c";
            char truth[] = "true";
            char* argv[] = {bash, dashC, truth, nullptr};
            for (auto _ : state) {
                pid_t pid = -1;
                int status = 0;
                if (posix_spawn(&pid, bash, nullptr, nullptr, argv, environ) != 0 ||
                    waitpid(pid, &status, 0) != pid || status != 0) {
                    state.SkipWithError("bash -c true failed");
                    break;
                }
            }
        })
        ->MinTime(0.3)
        ->UseRealTime();

    // Google Benchmark takes its settings as command-line flags, so they are built as an argv
    // here.
    std::string repetitions =
        "--benchmark_repetitions=" + std::to_string(settings.microRepetitions);
    std::vector<std::string> words = {"tolvi_bench", repetitions,
                                      "--benchmark_enable_random_interleaving=true"};
    std::vector<char*> args;
    for (std::string& w : words) {
        args.push_back(w.data());
    }
    int argc = static_cast<int>(args.size());
    benchmark::Initialize(&argc, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Unregistering lets a later call register and run only its own benchmarks.
    benchmark::ClearRegisteredBenchmarks();
    Log = saved;
    std::fclose(printfFile);
    ::close(logFd);
    ::close(devNull);

    const Pair pairs[] = {
        {"`FromString` on a message with 64 interfaces", "FromString64", "JsonParse64",
         "nlohmann-json parse", 2, "≤ 2×"},
        {"one log line (plain form) to a file", "LogLine", "FprintfFlush", "fprintf + fflush", 2,
         "≤ 2×"},
        {"`RunWithReturn` of `true`", "RunWithReturnTrue", "SpawnBashTrue",
         "posix_spawn bash -c true + waitpid", 1.2, "≤ 1.2×"},
    };
    std::vector<Row> rows;
    for (const Pair& p : pairs) {
        std::string target = p.targetText;
        // A tolvi-side error is reported first; operator[] gives an empty string when neither side
        // failed.
        auto failure = collector.errors.count(p.tolvi) ? collector.errors[p.tolvi]
                                                       : collector.errors[p.baseline];
        // An empty series also fails the row, as "no runs", since no median could be formed.
        if (!failure.empty() || collector.times[p.tolvi].empty() ||
            collector.times[p.baseline].empty()) {
            rows.push_back(FailedRow(p.row, target, failure.empty() ? "no runs" : failure));
            continue;
        }
        Summary t = Summarise(collector.times[p.tolvi]);
        Summary b = Summarise(collector.times[p.baseline]);
        // Example: FromString at 300 µs against a parse at 200 µs gives 1.5, met against 2×.
        double ratio = t.median / b.median;
        rows.push_back({p.row, FormatTime(t), FormatTime(b) + " (" + p.baselineLabel + ")",
                        FormatRatio(ratio), target, Verdict(ratio <= p.target)});
    }
    return rows;
}

}  // namespace tolvi::bench
