// Whole runs of the program against small baselines. Both sides run in one
// long-lived sandbox under the probe, so the figures hold the program's own
// start, work and end, and nothing of bubblewrap's.

#include <cstdio>

#include "bench.hpp"
#include "sandboxed.hpp"

namespace tolvi::bench {

namespace {

constexpr const char* kTolvi = testing::Sandbox::kProgram;

}  // namespace

// Builds four table rows from two separate probe sessions. The first compares tolvi -v and -h with
// the four-line program against a 1.5× limit. The second only reports tolvi -v next to two agents.
std::vector<Row> WholeProcessRows(const Settings& settings) {
    std::vector<Row> rows;
    const std::string versionName = "`tolvi -v` whole process (reads its own appended archive)";
    const std::string helpName = "`tolvi -h` whole process";
    std::fprintf(stderr,
                 "whole runs: tolvi -v, tolvi -h and a static four-line program, %d rounds\n",
                 settings.processRounds);
    {
        testing::Sandbox box;
        BindHelpers(box);
        std::string error;
        // Twenty untimed warm-up rounds come first. The "---" separators give index 0 to -v, 1 to
        // -h and 2 to the four-line program, and the probe gets 600 s.
        std::string out = RunProbe(box,
                                   {"alternate", std::to_string(settings.processRounds), "20",
                                    kTolvi, "-v", "---", kTolvi, "-h", "---", kFourLines},
                                   error, 600);
        auto walls = ParseAlternate(out, error);
        // A missing command index also counts as failure, and both rows then carry the same
        // reason.
        if (!error.empty() || walls.size() != 3) {
            rows.push_back(FailedRow(versionName, "≤ 1.5×", error));
            rows.push_back(FailedRow(helpName, "≤ 1.5×", error));
        } else {
            Summary version = Summarise(walls[0]);
            Summary help = Summarise(walls[1]);
            Summary four = Summarise(walls[2]);
            // Ratio of medians: a 1.2 ms -v against a 1.0 ms baseline gives 1.20×, which passes
            // the 1.5× limit.
            double rv = version.median / four.median;
            double rh = help.median / four.median;
            rows.push_back({versionName, FormatTime(version),
                            FormatTime(four) + " (four lines, static C)", FormatRatio(rv), "≤ 1.5×",
                            Verdict(rv <= 1.5)});
            rows.push_back({helpName, FormatTime(help), FormatTime(four) + " (same)",
                            FormatRatio(rh), "≤ 1.5×", Verdict(rh <= 1.5)});
        }
    }
    std::fprintf(stderr,
                 "whole runs: tolvi -v, qemu-ga --version, cloud-init --version, %d rounds\n",
                 settings.agentRounds);
    {
        // This is a new box, so the helpers must be bound into it again.
        testing::Sandbox box;
        BindHelpers(box);
        std::string error;
        // Only two warm-up rounds here, with the agents started from their absolute paths inside
        // the box.
        std::string out =
            RunProbe(box,
                     {"alternate", std::to_string(settings.agentRounds), "2", kTolvi, "-v", "---",
                      "/usr/sbin/qemu-ga", "--version", "---", "/usr/bin/cloud-init", "--version"},
                     error, 600);
        auto walls = ParseAlternate(out, error);
        const std::string qgaName = "`tolvi -v` against `qemu-ga --version`";
        const std::string ciName = "`tolvi -v` against `cloud-init --version`";
        if (!error.empty() || walls.size() != 3) {
            rows.push_back(FailedRow(qgaName, "report (far below 1 expected)", error));
            rows.push_back(FailedRow(ciName, "report (far below 1 expected)", error));
        } else {
            Summary version = Summarise(walls[0]);
            Summary qga = Summarise(walls[1]);
            Summary ci = Summarise(walls[2]);
            // No limit applies here, so the verdict is always "reported" whatever the ratio.
            rows.push_back({qgaName, FormatTime(version), FormatTime(qga),
                            FormatRatio(version.median / qga.median),
                            "report (far below 1 expected)", "reported"});
            rows.push_back({ciName, FormatTime(version), FormatTime(ci),
                            FormatRatio(version.median / ci.median),
                            "report (far below 1 expected)", "reported"});
        }
    }
    return rows;
}

}  // namespace tolvi::bench
