// Shell and sed quoting, checked against the real bash and the real sed.
//
// The input, NUL bytes dropped (no command line can hold them), is the value.
// Properties:
// - bash -c 'printf %s QUOTED' prints exactly the value, for ShellQuote and
//   for ShellQuoteIfNeeded;
// - sed 's|^k.*$|k = REPL|' over the line "k = old" writes exactly
//   "k = VALUE", with REPL = SedReplacement(value, '|');
// - for a value without a line feed, sed 's|^RE = .*$|hit|' with
//   RE = SedLiteralRegex(value, '|') matches the line "VALUE = 1".
// sed runs in the C locale and in C.UTF-8, as a service may get either.
//
// Each input starts three programs, so this target runs far fewer inputs per
// second than the others.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "utils/quote.hpp"
#include "utils/spawn.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view value, std::string_view got) {
    tolvi::fuzzing::PropertyFailed(what, {{"value: ", value}, {"got:   ", got}});
}

std::string Run(const std::vector<std::string>& argv, std::string_view value) {
    tolvi::SpawnResult r;
    if (tolvi::Error e = tolvi::Spawn(argv, r)) {
        Fail(e.text().c_str(), value, "");
    }
    if (r.waitStatus != 0 || !r.err.empty()) {
        Fail(("program failed: " + tolvi::DescribeWaitStatus(r.waitStatus)).c_str(), value, r.err);
    }
    return r.out;
}

// The scratch file (see MakeScratchFile).
const std::string& InputFile() {
    static const std::string path = tolvi::fuzzing::MakeScratchFile("tolvi-shellquote-fuzz");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string value;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            value += static_cast<char>(data[i]);
        }
    }

    ::setenv("LC_ALL", "C.UTF-8", 1);
    const std::string shell = "printf %s " + tolvi::ShellQuote(value) +
                              "; printf '\\0'; printf %s " +
                              tolvi::ShellQuoteIfNeeded(value, "-._/:");
    const std::string printed = Run({"bash", "-c", shell}, value);
    const size_t nul = printed.find('\0');
    if (nul == std::string::npos) {
        Fail("bash printed no separator", value, printed);
    }
    if (printed.substr(0, nul) != value) {
        Fail("bash read ShellQuote back differently", value, printed.substr(0, nul));
    }
    if (printed.substr(nul + 1) != value) {
        Fail("bash read ShellQuoteIfNeeded back differently", value, printed.substr(nul + 1));
    }

    const bool oneLine = value.find('\n') == std::string::npos;
    std::string lines = "k = old\n";
    std::string want = "k = " + value + "\n";
    std::vector<std::string> sed = {"sed", "-e",
                                    "1s|^k.*$|k = " + tolvi::SedReplacement(value, '|') + "|"};
    if (oneLine) {
        lines += value + " = 1\n";
        want += "hit\n";
        sed.push_back("-e");
        sed.push_back("2s|^" + tolvi::SedLiteralRegex(value, '|') + " = .*$|hit|");
    }
    // A plain rewrite: the atomic writer's fsync would dominate the run.
    std::FILE* f = std::fopen(InputFile().c_str(), "wb");
    if (f == nullptr || std::fwrite(lines.data(), 1, lines.size(), f) != lines.size() ||
        std::fclose(f) != 0) {
        Fail("cannot write the sed input file", value, "");
    }
    sed.push_back(InputFile());
    for (const char* locale : {"C", "C.UTF-8"}) {
        ::setenv("LC_ALL", locale, 1);
        std::string got = Run(sed, value);
        if (got != want) {
            Fail(locale[1] == '\0' ? "sed in the C locale wrote something else"
                                   : "sed in C.UTF-8 wrote something else",
                 value, got);
        }
    }
    return 0;
}
