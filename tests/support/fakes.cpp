/*
 * Builds the bash text of the recording test double and decodes the calls file it appends to.
 * FakeScript fills the template's @STATE@ and @GRUB@ placeholders. Each call of the script writes
 * one tab-separated line: the time in milliseconds, the program name, then each argument with
 * backslash, tab and line feed escaped. ParseFakeCalls splits those lines and reverses that
 * escaping with Unescape, the inverse of EscapeFakeArg. CallLines turns the parsed calls into text
 * that tests can compare.
 */
#include "support/fakes.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "utils/template.hpp"

namespace tolvi::testing {

namespace {

constexpr const char* kGrubConfig = "# grub.cfg written by the grub2-mkconfig test double\n";

// Replaced by the state folder. The escaping must stay EscapeFakeArg's.
constexpr const char* kScript = R"fake(#!/bin/bash
# Test double for an outside program: records the call, then answers from the
# reply that the test set for these arguments, or for any arguments.
shopt -u patsub_replacement 2>/dev/null
fake_state=@STATE@
fake_name=${0##*/}
fake_key=
for fake_arg in "$@"; do
    fake_arg=${fake_arg//\\/\\\\}
    fake_arg=${fake_arg//$'\t'/\\t}
    fake_arg=${fake_arg//$'\n'/\\n}
    fake_key+=$'\t'$fake_arg
done
fake_now=${EPOCHREALTIME//[.,]/}
printf '%s\t%s%s\n' "${fake_now::-3}" "$fake_name" "$fake_key" >>"$fake_state/calls"

fake_reply=
for fake_dir in "$fake_state/replies/$fake_name"/exact-*; do
    [[ -f $fake_dir/match ]] || continue
    fake_match=
    IFS= read -r -d '' fake_match <"$fake_dir/match"
    if [[ $fake_match == "$fake_key" ]]; then
        fake_reply=$fake_dir
        break
    fi
done
if [[ -z $fake_reply && -d $fake_state/replies/$fake_name/any ]]; then
    fake_reply=$fake_state/replies/$fake_name/any
fi
fake_status=0
if [[ -n $fake_reply ]]; then
    fake_text=
    IFS= read -r -d '' fake_text <"$fake_reply/out"
    printf '%s' "$fake_text"
    fake_text=
    IFS= read -r -d '' fake_text <"$fake_reply/err"
    printf '%s' "$fake_text" >&2
    read -r fake_status <"$fake_reply/status"
    if [[ -f $fake_reply/script ]]; then
        source "$fake_reply/script"
    fi
    exit "$fake_status"
fi

if [[ $fake_name == grub2-mkconfig ]]; then
    fake_output=
    while (($#)); do
        case $1 in
        -o) fake_output=$2; shift ;;
        --output=*) fake_output=${1#--output=} ;;
        esac
        shift
    done
    if [[ -n $fake_output ]]; then
        printf '%s' '@GRUB@' >"$fake_output" || exit 1
    fi
fi
exit 0
)fake";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    text = SubstitutePlaceholder(text, from, to);
}

// Reverses the three escapes: "a\\tb" with one backslash gives a, tab, b. ok is only ever set to
// false, never back to true, so one flag can collect the result of every field of a line. An
// unknown escape such as \x drops both characters and decoding goes on.
std::string Unescape(const std::string& field, bool& ok) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // A lone backslash at the end has nothing to escape, so decoding stops there.
        if (i + 1 == field.size()) {
            ok = false;
            return out;
        }
        char c = field[++i];
        if (c == '\\') {
            out += '\\';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else {
            ok = false;
        }
    }
    return out;
}

}  // namespace

// Arguments are not quoted, so one argument "a b" reads the same as the two arguments a and b.
std::string FakeCall::line() const {
    std::string out = program;
    for (const std::string& a : args) {
        out += " " + a;
    }
    return out;
}

std::string FakeGrubConfig() {
    return kGrubConfig;
}

std::string FakeScript(const std::string& stateDir) {
    std::string script = kScript;
    // Both values are fixed texts without quotes or backslashes.
    ReplaceAll(script, "@STATE@", stateDir);
    std::string grub = kGrubConfig;
    // The grub text lands inside single quotes in the script. Each line feed becomes quote, $'\n',
    // quote, so bash closes the quote, adds a real line feed through ANSI-C quoting and opens the
    // quote again, and the printf command stays on one script line.
    ReplaceAll(grub, "\n", "'$'\\n''");
    ReplaceAll(script, "@GRUB@", grub);
    return script;
}

// This escapes one character at a time, so a backslash it writes is never escaped again. It gives
// the same result as the script, which doubles backslashes before it rewrites tabs and line feeds.
std::string EscapeFakeArg(const std::string& arg) {
    std::string out;
    for (char c : arg) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<FakeCall> ParseFakeCalls(const std::string& text) {
    std::vector<FakeCall> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // When no tab is left, npos as the length takes the rest of the line as the last
            // field.
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        // An empty line gives one empty field and fails here. The time must be all digits, because
        // the script cuts the last three digits of its microsecond clock to get milliseconds.
        bool ok = fields.size() >= 2 && !fields[0].empty() &&
                  fields[0].find_first_not_of("0123456789") == std::string::npos;
        FakeCall call;
        if (ok) {
            call.timeMs = std::stoll(fields[0]);
            call.program = fields[1];
            for (size_t i = 2; i < fields.size(); ++i) {
                call.args.push_back(Unescape(fields[i], ok));
            }
        }
        if (!ok) {
            // ADD_FAILURE does not stop the test, so a bad line is reported and skipped, and the
            // lines after it are still returned.
            ADD_FAILURE() << "malformed line in the fakes' calls file: " << line;
            continue;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> CallLines(const std::vector<FakeCall>& calls) {
    std::vector<std::string> lines;
    lines.reserve(calls.size());
    for (const FakeCall& c : calls) {
        lines.push_back(c.line());
    }
    return lines;
}

}  // namespace tolvi::testing
