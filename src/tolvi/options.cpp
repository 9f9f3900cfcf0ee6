/*
 * Reads single-letter boolean options and renders the usage listing. ParseOptions seeds every
 * registered option with false, then walks the words; the first bad word returns through Failure,
 * which sets status 2 and builds the diagnostics from an optional error line plus UsageText. An
 * attached value goes through ParseBoolValue, and isSet reads the finished map.
 */
#include "tolvi/options.hpp"

#include <algorithm>

#include "utils/fault.hpp"
#include "utils/quote.hpp"

namespace tolvi {

bool OptionResult::isSet(char name) const {
    // A name that was never registered reads as false.
    auto it = values.find(name);
    return it != values.end() && it->second;
}

Error ParseBoolValue(std::string_view text, bool& value) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "False", "FALSE"};
    // The match is exact and case-sensitive, so "yes" or "tRUE" fall through to the error.
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
        value = true;
        return {};
    }
    if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
        value = false;
        return {};
    }
    return Error("parse error: " + QuoteValue(text) + " is not a boolean");
}

std::string UsageText(std::string_view program, const std::vector<BoolOption>& options) {
    // Sorting pointers leaves the caller's vector as it is; options w, a, h print as -a, -h, -w.
    std::vector<const BoolOption*> sorted;
    sorted.reserve(options.size());
    for (const BoolOption& o : options) {
        sorted.push_back(&o);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const BoolOption* a, const BoolOption* b) { return a->name < b->name; });
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const BoolOption* o : sorted) {
        out += "  -";
        out += o->name;
        out += '\t';
        out += o->description;
        out += '\n';
    }
    return out;
}

namespace {

OptionResult Failure(std::string_view program, const std::vector<BoolOption>& options,
                     const std::string& errorLine) {
    OptionResult r;
    r.status = kExitFault;
    // -help passes an empty line, so its diagnostics are the usage listing alone.
    if (!errorLine.empty()) {
        r.diagnostics = errorLine + "\n";
    }
    r.diagnostics += UsageText(program, options);
    return r;
}

}  // namespace

OptionResult ParseOptions(std::string_view program, const std::vector<BoolOption>& options,
                          const std::vector<std::string>& words) {
    OptionResult result;
    for (const BoolOption& o : options) {
        result.values[o.name] = false;
    }
    for (const std::string& word : words) {
        // Example: for the words -v foo -i, reading ends at foo, so -i stays false.
        if (word.size() < 2 || word[0] != '-') {
            break;
        }
        size_t dashes = 1;
        if (word[1] == '-') {
            if (word.size() == 2) {
                break;
            }
            dashes = 2;
        }
        std::string_view name = std::string_view(word).substr(dashes);
        // This catches "---x" and "-=x". A word has at least two characters and a bare "--" has
        // already broken out, so name is never empty here.
        if (name.front() == '-' || name.front() == '=') {
            return Failure(program, options, "bad flag syntax: " + word);
        }
        // The value starts after the first "=" that follows the name's first character.
        bool hasValue = false;
        std::string_view value;
        // Example: "--v=false" gives name "v" and value "false". "-v=" gives an empty value, which
        // ParseBoolValue rejects.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto known = std::find_if(options.begin(), options.end(), [&](const BoolOption& o) {
            // Only a one-character name can match, so "-vi" is reported as undefined rather than
            // read as two options.
            return name.size() == 1 && name[0] == o.name;
        });
        if (known == options.end()) {
            // "-help" and "--help" are not registered, but they yield the usage listing with no
            // error line.
            if (name == "help") {
                return Failure(program, options, {});
            }
            return Failure(program, options,
                           "flag provided but not defined: -" + std::string(name));
        }
        bool on = true;
        // A flag without a value means true; only an attached value is parsed.
        if (Error err = hasValue ? ParseBoolValue(value, on) : Error()) {
            return Failure(program, options,
                           "invalid boolean value " + QuoteValue(value) + " for -" +
                               std::string(name) + ": " + err.text());
        }
        // Assigning, rather than inserting, lets a later occurrence override an earlier one.
        result.values[known->name] = on;
    }
    return result;
}

}  // namespace tolvi
