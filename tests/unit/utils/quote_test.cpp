/*
 * Checks the quoting helpers by handing their output to real bash and sed and comparing what comes
 * back with the input. kHostile supplies values with quotes, shell syntax, sed specials, control
 * characters and bytes that are not valid UTF-8. RunBash spawns bash -c and fails the test on any
 * spawn error, any error output or a non-zero exit.
 */
#include "utils/quote.hpp"

#include <gtest/gtest.h>

#include "utils/spawn.hpp"

namespace tolvi {
namespace {

struct Hostile {
    const char* name;
    std::string value;
};

// Values that would change a command or a sed script if they were pasted in
// unquoted.
const Hostile kHostile[] = {
    {"plain", "192.0.2.10"},
    {"empty", ""},
    {"single quote", "it's"},
    {"only quotes", "''"},
    {"double quotes", "\"a\" \"\""},
    {"command substitution", "$(touch /tmp/tolvi-pwned)"},
    {"backquotes", "`id`"},
    {"variable", "$HOME ${PATH}"},
    {"semicolon", "a; rm -rf x"},
    {"ampersand", "a & b && c"},
    {"pipe", "a | b || c"},
    {"backslashes", "a\\b\\\\c\\"},
    {"slashes", "/etc/passwd/"},
    {"line feed", "line1\nline2"},
    {"trailing line feed", "x\n"},
    {"carriage return", "a\r\nb"},
    {"tab and blanks", " \ta  b\t "},
    {"glob and history", "* ? [a] !! ~"},
    {"option-like", "-n"},
    {"sed specials", "\\1 & \\n \\0 |"},
    {"non-ASCII", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xe6\x97\xa5"},
    {"invalid UTF-8",
     "a\xff\xfe"
     "b"},
};

std::string RunBash(const std::string& script) {
    SpawnResult r;
    Error e = Spawn({"bash", "-c", script}, r);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(DescribeWaitStatus(r.waitStatus), "");
    return r.out;
}

TEST(ShellQuote, BashReadsBackExactlyTheValue) {
    for (const Hostile& c : kHostile) {
        SCOPED_TRACE(c.name);
        // printf %s prints its argument unchanged, so equal output proves bash parsed the quoted
        // word back to exactly the value, the empty string included.
        EXPECT_EQ(RunBash("printf %s " + ShellQuote(c.value)), c.value);
    }
}

TEST(ShellQuoteIfNeeded, LeavesSafeTextBareAndQuotesTheRest) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"safe", "eth0", "eth0"},  {"safe extra", "192.0.2.1", "192.0.2.1"}, {"empty", "", ""},
        {"blank", "a b", "'a b'"}, {"quote", "it's", "'it'\\''s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With "." passed as the second argument, a dotted value stays bare. Empty input stays
        // empty rather than becoming a pair of quotes, and an embedded quote becomes a close, an
        // escaped quote and a reopen.
        EXPECT_EQ(ShellQuoteIfNeeded(c.in, "."), c.want);
    }
}

TEST(SedReplacement, SedWritesExactlyTheValue) {
    for (const Hostile& c : kHostile) {
        SCOPED_TRACE(c.name);
        // The replacement sits between | delimiters, and the whole script is shell-quoted again,
        // so each value passes two layers of quoting before sed writes it after "k = ".
        const std::string script = "s|^k.*$|k = " + SedReplacement(c.value, '|') + "|";
        EXPECT_EQ(RunBash("printf 'k = old\\n' | sed " + ShellQuote(script)),
                  "k = " + c.value + "\n");
    }
}

TEST(SedLiteralRegex, MatchesOnlyItself) {
    const std::string keys[] = {"a.b", "a*", "[ab]", "^a$", "a\\b", "a/b", "a|b", "a+b?", "a{1}"};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // The decoy line would match the key read as a regular expression.
        const std::string script = "s|^" + SedLiteralRegex(key, '|') + " = .*$|hit|";
        // Every line here must come out unchanged; e.g. the key a.b read as a regular expression
        // would match "aab = 1".
        const std::string lines = "decoy\\na\\nab\\naab = 1\\nb = 1\\n";
        EXPECT_EQ(RunBash("printf '%s = 1\\n' " + ShellQuote(key) + " | sed " + ShellQuote(script)),
                  "hit\n");
        EXPECT_EQ(RunBash("printf '" + lines + "' | sed " + ShellQuote(script)),
                  "decoy\na\nab\naab = 1\nb = 1\n");
    }
}

}  // namespace
}  // namespace tolvi
