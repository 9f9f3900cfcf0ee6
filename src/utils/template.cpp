/*
 * Expands "{{.key}}" placeholders from a map, and replaces every copy of a literal placeholder in
 * text. ExpandTemplate walks the text from the left: it copies literal text up to each "{{", takes
 * the first "}}" after it, trims blanks from what lies between, lets ActionProblem vet that, then
 * appends the mapped value or "<no value>". The output is built in a local string and moved into
 * out only once the whole text has parsed.
 */
#include "utils/template.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace tolvi {

namespace {

// The blanks allowed around a placeholder's key.
constexpr std::string_view kBlanks = " \t\r\n";

bool IsKeyStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsKeyChar(char c) {
    return IsKeyStart(c) || (c >= '0' && c <= '9');
}

// Why inner (the text between the braces, blanks trimmed) is no placeholder;
// empty when it is one.
std::string ActionProblem(std::string_view inner, std::string_view whole) {
    std::string quoted;
    quoted.reserve(whole.size() + 2);
    quoted += '"';
    quoted += whole;
    quoted += '"';
    if (inner.empty()) {
        return "empty action " + quoted;
    }
    if (inner.front() != '.') {
        return "action " + quoted + " does not start with \".\"";
    }
    std::string_view key = inner.substr(1);
    if (key.empty()) {
        return "action " + quoted + " has no key after \".\"";
    }
    // For "{{.a.b}}" the key "a.b" fails on the dot; for "{{.1a}}" the digit fails IsKeyStart.
    if (!IsKeyStart(key.front()) || !std::all_of(key.begin(), key.end(), IsKeyChar)) {
        return "action " + quoted + " is not a single key";
    }
    return {};
}

}  // namespace

Error ExpandTemplate(std::string_view name, std::string_view text,
                     const std::map<std::string, std::string>& data, std::string& out) {
    static constexpr std::string_view kOpen = "{{";
    static constexpr std::string_view kClose = "}}";
    auto fail = [&](size_t at, const std::string& what) {
        long line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
        return Error("template: " + std::string(name) + ":" + std::to_string(line) + ": " + what);
    };

    std::string result;
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find(kOpen, pos);
        if (open == std::string_view::npos) {
            result.append(text.substr(pos));
            break;
        }
        result.append(text.substr(pos, open - pos));
        // The first "}}" after the opening closes the action, so "{{.a {{.b}}" gives inner ".a
        // {{.b", which is rejected as not a single key.
        size_t close = text.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos) {
            return fail(open, "unclosed action");
        }
        std::string_view whole = text.substr(open, close + kClose.size() - open);
        std::string_view inner =
            TrimSpace(text.substr(open + kOpen.size(), close - open - kOpen.size()), kBlanks);
        if (std::string problem = ActionProblem(inner, whole); !problem.empty()) {
            return fail(open, problem);
        }
        // ActionProblem has already ensured a leading dot and a non-empty key, so dropping one
        // character leaves exactly the key.
        auto found = data.find(std::string(inner.substr(1)));
        result.append(found != data.end() ? found->second : "<no value>");
        // Only "{{" is searched for, so a "}}" in the literal text is copied along with it.
        pos = close + kClose.size();
    }
    out = std::move(result);
    return {};
}

std::string SubstitutePlaceholder(std::string_view text, std::string_view placeholder,
                                  std::string_view value) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = text.find(placeholder); !placeholder.empty() && at != std::string_view::npos;
         at = text.find(placeholder)) {
        out += text.substr(0, at);
        out += value;
        // The search resumes past the replaced occurrence, so with text "aXb", placeholder "X" and
        // value "XX" the result is "aXXb"; an empty placeholder is caught by the loop test before
        // any replacement.
        text.remove_prefix(at + placeholder.size());
    }
    out += text;
    return out;
}

}  // namespace tolvi
