#pragma once

// The usage text that option errors print, as the user sees it. Header only,
// so that the option parser's fuzz target shares it.

#include <string>

namespace tolvi::testing {

// The usage text for the program named program (its first argument as given).
inline std::string UsageText(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -c\tconfigure system for HA environment\n"
           "  -h\tshow help\n"
           "  -i\tinstall to current system\n"
           "  -k\trun in k mode\n"
           "  -u\tuninstall from current system\n"
           "  -v\tshow version\n";
}

}  // namespace tolvi::testing
