#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace tolvi {

// A single-letter boolean option; its default is false.
struct BoolOption {
    char name;
    std::string description;
};

// What reading the command line gave. Nothing in it has been written yet:
// the caller decides where diagnostics go and how the process ends.
struct OptionResult {
    // 0 when the options were read; 2 when they were not (a parse error, or
    // -help), and then no mode may run.
    int status = 0;
    // For status 2: the text for standard error, an error line (none for
    // -help) followed by the usage listing. Empty otherwise.
    std::string diagnostics;
    // Every registered option with its final value.
    std::map<char, bool> values;

    bool isSet(char name) const;
};

// Reads words (the command line after the program word) against options.
// Words are read left to right: -x and --x both name option x; -x=VALUE
// attaches a value, which must be one of the twelve boolean spellings; a
// later occurrence overrides an earlier one. Reading stops, ignoring the rest,
// at an empty word, a word not starting with a dash, or a lone "-"; a "--"
// stops it too and is itself consumed. program is the first word of the
// command line as called, shown in the usage listing.
OptionResult ParseOptions(std::string_view program, const std::vector<BoolOption>& options,
                          const std::vector<std::string>& words);

// "Usage of PROGRAM:\n" and one "  -x\tdescription\n" line per option, in
// ascending order of option name.
std::string UsageText(std::string_view program, const std::vector<BoolOption>& options);

// The boolean spellings 1 t T true True TRUE and 0 f F false False FALSE,
// compared exactly. Returns "parse error: \"TEXT\" is not a boolean" (the
// text quoted as a log value) when text is none of them.
Error ParseBoolValue(std::string_view text, bool& value);

}  // namespace tolvi
