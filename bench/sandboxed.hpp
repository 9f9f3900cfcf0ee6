#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace tolvi::bench {

// Where the benchmark's helpers appear inside a sandbox.
inline constexpr const char* kProbe = "/opt/bench/probe";
inline constexpr const char* kFourLines = "/opt/bench/four";
inline constexpr const char* kBootScript = "/opt/bench/boot.sh";

// Binds the probe, the four-line program and the boot script into box.
void BindHelpers(testing::Sandbox& box);

// Runs the probe in box with these words; the probe's standard output, or
// an empty text and why in error.
std::string RunProbe(testing::Sandbox& box, const std::vector<std::string>& args,
                     std::string& error, int timeoutSeconds);

// The lines of "probe alternate": wall times (ns) per command index. A run
// that did not exit 0 is an error; nothing is parsed when error is set already.
std::map<size_t, std::vector<double>> ParseAlternate(const std::string& out, std::string& error);

}  // namespace tolvi::bench
