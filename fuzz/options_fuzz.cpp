// The command line of the program over any words.
//
// The input is the words after the program word, separated by NUL bytes (a
// command-line word never holds one). ReadCommandLine is compared with a
// small model of the option syntax written apart from the parser: the same
// status, the same mode, and the same kind of error line over the exact usage
// listing. Adding "--" and more words after a command line changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/usage_text.hpp"
#include "tolvi/entry.hpp"

namespace {

using tolvi::Mode;

// The usage listing expected for the program word "tolvi". Every status-2 diagnostic must end with
// exactly this text.
const std::string kUsage = tolvi::testing::UsageText("tolvi");

struct Expected {
    int status = 0;
    Mode mode = Mode::Help;
    // For status 2: how the error line begins (empty for -help), and a text
    // it must contain.
    std::string linePrefix;
    std::string lineHas;
};

// Accepts exactly these twelve spellings. Anything else, such as "yes" or an empty value, yields
// nullopt, which the model turns into an invalid boolean error.
std::optional<bool> Boolean(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
        if (v == t) {
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
        if (v == f) {
            return false;
        }
    }
    return std::nullopt;
}

// Walks the words left to right and stops at the first non-flag: an empty word, a word without a
// leading dash, "-" or "--". A later word overrides an earlier one for the same letter, so "-v
// -v=false" leaves v off. The mode then comes from priority order, not word order, and no flag set
// means Help with status 0.
Expected Model(const std::vector<std::string>& words) {
    const std::string letters = "hkvciu";
    bool set[6] = {};
    for (const std::string& w : words) {
        if (w.empty() || w[0] != '-' || w == "-" || w == "--") {
            break;
        }
        // Strips two leading dashes if present, otherwise one. The name is never empty here
        // because "-" and "--" already broke out of the loop.
        std::string name = w.substr(w.compare(0, 2, "--") == 0 ? 2 : 1);
        // A third dash or a leading "=" is bad syntax. For example, "---h" gives the line "bad
        // flag syntax: ---h\n".
        if (name[0] == '-' || name[0] == '=') {
            return {2, Mode::Help, "bad flag syntax: " + w + "\n", ""};
        }
        std::optional<std::string> value;
        // Splits at the first "=". Both "-v=" and "-v=yes" then reach Boolean and fail there.
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Only the six single letters are defined. Any longer name, such as "vv", is undefined
        // unless it is "help".
        size_t index = name.size() == 1 ? letters.find(name[0]) : std::string::npos;
        if (index == std::string::npos) {
            if (name == "help") {
                // A help request yields status 2 with an empty error line, so the diagnostics are
                // the usage listing alone.
                return {2, Mode::Help, "", ""};
            }
            return {2, Mode::Help, "flag provided but not defined: -" + name + "\n", ""};
        }
        bool on = true;
        if (value) {
            std::optional<bool> b = Boolean(*value);
            if (!b) {
                // Only the start of this line and one text inside it are modelled, because the
                // rest of the parser's error wording is not.
                return {2, Mode::Help, "invalid boolean value \"", "\" for -" + name + ": "};
            }
            on = *b;
        }
        set[index] = on;
    }
    // Fixes which mode wins when several flags are on. For example, "-k -h" selects Help because h
    // comes before k.
    const std::pair<char, Mode> order[] = {{'h', Mode::Help},      {'v', Mode::Version},
                                           {'c', Mode::Configure}, {'i', Mode::Install},
                                           {'u', Mode::Uninstall}, {'k', Mode::Agent}};
    for (const auto& [letter, mode] : order) {
        if (set[letters.find(letter)]) {
            return {0, mode, "", ""};
        }
    }
    return {0, Mode::Help, "", ""};
}

[[noreturn]] void Fail(const char* what, const std::string& got) {
    std::fprintf(stderr, "property failed: %s\ndiagnostics: [%s]\n", what, got.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each NUL ends a word, and the bytes after the last NUL form one final word when the input is
    // non-empty. So "a\0" gives "a" and "", while empty input gives no words.
    std::vector<std::string> args = {"tolvi"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0) {
        args.push_back(word);
    }

    const tolvi::CommandLine got = tolvi::ReadCommandLine(args);
    const Expected want = Model(std::vector<std::string>(args.begin() + 1, args.end()));
    if (got.status != want.status) {
        Fail("status differs from the model", got.diagnostics);
    }
    if (got.status == 0) {
        if (!got.diagnostics.empty()) {
            Fail("diagnostics on success", got.diagnostics);
        }
        if (got.mode != want.mode) {
            Fail("mode differs from the model", got.diagnostics);
        }
    } else {
        const std::string& d = got.diagnostics;
        // Checks the usage tail first. What precedes it is the error line, which is compared
        // against the model.
        if (d.size() < kUsage.size() ||
            d.compare(d.size() - kUsage.size(), kUsage.size(), kUsage) != 0) {
            Fail("diagnostics do not end with the usage listing", d);
        }
        const std::string line = d.substr(0, d.size() - kUsage.size());
        // With no lineHas, the line must equal the prefix exactly. Otherwise it must begin with
        // the prefix, contain lineHas and end in a line feed.
        if (want.lineHas.empty()
                ? line != want.linePrefix
                : (line.rfind(want.linePrefix, 0) != 0 ||
                   line.find(want.lineHas) == std::string::npos || line.back() != '\n')) {
            Fail("error line differs from the model", d);
        }
    }

    // "-x" and "---h" would each fail on their own. They must go unread, either because parsing
    // stopped earlier or because "--" ends the flags.
    std::vector<std::string> longer = args;
    longer.insert(longer.end(), {"--", "-x", "---h"});
    const tolvi::CommandLine again = tolvi::ReadCommandLine(longer);
    if (again.status != got.status || again.mode != got.mode ||
        again.diagnostics != got.diagnostics) {
        Fail("words after \"--\" changed the result", again.diagnostics);
    }
    return 0;
}
