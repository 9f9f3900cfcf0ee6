/*
 * Binds the benchmark's helper programs into a sandbox, runs the probe there and reads its
 * "alternate" output. BindHelpers has to run first, since the probe path exists in the box only
 * once it is bound. ParseAlternate takes the text and error that RunProbe filled, so a failed
 * probe passes its reason straight through without any parsing.
 */
#include "sandboxed.hpp"

#include <sstream>

namespace tolvi::bench {

using testing::BindMode;
using testing::RunOptions;
using testing::RunResult;

void BindHelpers(testing::Sandbox& box) {
    const std::pair<const char*, const char*> helpers[] = {
        {TOLVI_BENCH_PROBE, kProbe},
        {TOLVI_BENCH_FOUR, kFourLines},
        {TOLVI_SOURCE_DIR "/bench/boot.sh", kBootScript},
    };
    for (const auto& [host, inside] : helpers) {
        // Creates an empty file with mode 0755 at the inside path, which the read-only bind of the
        // host file then covers.
        box.write(inside, "", 0755);
        box.bind(host, inside, BindMode::ReadOnly);
    }
}

std::string RunProbe(testing::Sandbox& box, const std::vector<std::string>& args,
                     std::string& error, int timeoutSeconds) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = box.exec(argv, RunOptions().withTimeout(std::chrono::seconds(timeoutSeconds)));
    // Any non-zero status gives an empty result, with the probe's standard error in the reason.
    if (r.status != 0) {
        error = "the probe ended with status " + std::to_string(r.status) + ": " + r.err;
        return {};
    }
    return r.out;
}

std::map<size_t, std::vector<double>> ParseAlternate(const std::string& out, std::string& error) {
    std::map<size_t, std::vector<double>> walls;
    if (!error.empty()) {
        return walls;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long round = 0;
        size_t index = 0;
        double wall = 0;
        double cpu = 0;
        int status = 0;
        // A line must hold all five fields, "ROUND INDEX WALL_NS CPU_NS STATUS"; only the wall
        // time is kept, filed under its command index.
        if (!(fields >> round >> index >> wall >> cpu >> status)) {
            error = "unreadable probe line: " + line;
            return {};
        }
        // A single failed run throws away everything read so far and returns an empty map.
        if (status != 0) {
            error =
                "command " + std::to_string(index) + " ended with status " + std::to_string(status);
            return {};
        }
        walls[index].push_back(wall);
    }
    return walls;
}

}  // namespace tolvi::bench
