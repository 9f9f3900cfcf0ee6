/*
 * Tests how ReadCommandLine turns an argument vector into one Mode, a status and diagnostics text,
 * and checks that doShowHelp prints its set text. Check puts the program word "tolvi" in front of
 * the case's words. It then expects either status 0 with empty diagnostics and the chosen mode, or
 * status 2 with an optional error line followed by the usage text. The cases pin the parsing
 * rules: one or two dashes, an optional "=value", a stop at the first non-option, the last
 * occurrence of a flag winning, and a precedence order that picks one mode when several flags are
 * set.
 */
#include "tolvi/entry.hpp"

#include <gtest/gtest.h>

#include "support/usage_text.hpp"
#include "tolvi/modes.hpp"

namespace tolvi {
namespace {

// The usage text expected for the program word "tolvi"; Check appends it after any error line.
const std::string kUsage = tolvi::testing::UsageText("tolvi");

struct Case {
    const char* name;
    std::vector<std::string> words;  // after the program word
    int status;
    Mode mode;              // when status is 0
    std::string errorLine;  // when status is 2; empty for -help
};

void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"tolvi"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    CommandLine got = ReadCommandLine(args);
    ASSERT_EQ(got.status, c.status);
    if (c.status == 0) {
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.diagnostics, "");
    } else {
        // For -help the diagnostics are the usage text alone; in every other case the error line
        // and a line end come first.
        EXPECT_EQ(got.diagnostics, (c.errorLine.empty() ? "" : c.errorLine + "\n") + kUsage);
    }
}

// The precedence order -h, -v, -c, -i, -u, -k holds whatever the word order. "-k=false" alone
// turns nothing on, so the result falls back to Help. "-v -v=0" leaves -v off, because the last
// occurrence counts.
TEST(CommandLine, SelectsOneModeByPrecedence) {
    const Case cases[] = {
        {"no words: help", {}, 0, Mode::Help, ""},
        {"-h", {"-h"}, 0, Mode::Help, ""},
        {"-v", {"-v"}, 0, Mode::Version, ""},
        {"-c", {"-c"}, 0, Mode::Configure, ""},
        {"-i", {"-i"}, 0, Mode::Install, ""},
        {"-u", {"-u"}, 0, Mode::Uninstall, ""},
        {"-k", {"-k"}, 0, Mode::Agent, ""},
        {"-h wins over -k", {"-k", "-h"}, 0, Mode::Help, ""},
        {"-h wins over -v", {"-v", "-h"}, 0, Mode::Help, ""},
        {"-v wins over -c", {"-c", "-v"}, 0, Mode::Version, ""},
        {"-c wins over -i", {"-i", "-c"}, 0, Mode::Configure, ""},
        {"-i wins over -u", {"-u", "-i"}, 0, Mode::Install, ""},
        {"-u wins over -k", {"-k", "-u"}, 0, Mode::Uninstall, ""},
        {"-k=false alone: help", {"-k=false"}, 0, Mode::Help, ""},
        {"last occurrence wins", {"-v=0", "-v"}, 0, Mode::Version, ""},
        {"last occurrence wins, turned off", {"-v", "-v=0"}, 0, Mode::Help, ""},
        {"two dashes", {"--v"}, 0, Mode::Version, ""},
        {"two dashes with value", {"--k=1"}, 0, Mode::Agent, ""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// The first word that is not an option ends parsing, and later words are never read, even
// malformed ones. "--" is consumed as the stop. In "-k false" the word "false" is positional, so
// the -v after it is ignored and Agent stays.
TEST(CommandLine, StopsAtTheFirstNonOption) {
    const Case cases[] = {
        {"positional word", {"extra", "-v"}, 0, Mode::Help, ""},
        {"double dash consumed", {"--", "-v"}, 0, Mode::Help, ""},
        {"lone dash", {"-", "-v"}, 0, Mode::Help, ""},
        {"empty word", {"", "-v"}, 0, Mode::Help, ""},
        {"word after an option is not its value", {"-k", "false", "-v"}, 0, Mode::Agent, ""},
        {"undefined option after the stop is not read", {"extra", "-x"}, 0, Mode::Help, ""},
        {"bad syntax after double dash is not read", {"--", "---h"}, 0, Mode::Help, ""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// Only 1, t, T, true, True and TRUE, and the matching false spellings, are accepted. Anything
// else, including a value with a leading blank, gives status 2 and a message that names the value
// twice.
TEST(CommandLine, AcceptsExactlyTheTwelveBooleanSpellings) {
    for (const char* v : {"1", "t", "T", "true", "True", "TRUE"}) {
        Check({v, {std::string("-k=") + v}, 0, Mode::Agent, ""});
    }
    for (const char* v : {"0", "f", "F", "false", "False", "FALSE"}) {
        // -v comes first, so each false spelling has to turn it back off; the Help result shows
        // that it did.
        Check({v, {"-v", std::string("-v=") + v}, 0, Mode::Help, ""});
    }
    for (const char* v : {"yes", "tRUE", "on", "2", " 1"}) {
        Check({v,
               {std::string("-k=") + v},
               2,
               Mode::Help,
               std::string("invalid boolean value \"") + v + "\" for -k: parse error: \"" + v +
                   "\" is not a boolean"});
    }
}

// Undefined names, combined letters and bad dash syntax give status 2. -help is not a defined
// option, yet it gives status 2 with the usage text alone. The value is everything after the first
// "=", so "-k=1=1" has the value "1=1". Quotes, backslashes and control characters are shown
// escaped inside the quoted value.
TEST(CommandLine, ReportsParseErrorsWithUsage) {
    const Case cases[] = {
        {"two letters", {"-hv"}, 2, Mode::Help, "flag provided but not defined: -hv"},
        {"upper case", {"-H"}, 2, Mode::Help, "flag provided but not defined: -H"},
        {"unknown letter", {"-x"}, 2, Mode::Help, "flag provided but not defined: -x"},
        {"unknown with value shows name alone",
         {"--x=1"},
         2,
         Mode::Help,
         "flag provided but not defined: -x"},
        {"error after a good option",
         {"-v", "-x"},
         2,
         Mode::Help,
         "flag provided but not defined: -x"},
        {"-help", {"-help"}, 2, Mode::Help, ""},
        {"--help", {"--help"}, 2, Mode::Help, ""},
        {"-help with any value", {"-help=nonsense"}, 2, Mode::Help, ""},
        {"empty value",
         {"-h="},
         2,
         Mode::Help,
         "invalid boolean value \"\" for -h: parse error: \"\" is not a boolean"},
        {"yes",
         {"-h=yes"},
         2,
         Mode::Help,
         "invalid boolean value \"yes\" for -h: parse error: \"yes\" is not a boolean"},
        {"value split at the first equals sign",
         {"-k=1=1"},
         2,
         Mode::Help,
         "invalid boolean value \"1=1\" for -k: parse error: \"1=1\" is not a boolean"},
        {"value quoted with escapes",
         {"-k=a\"b\\\n\t"},
         2,
         Mode::Help,
         "invalid boolean value \"a\\\"b\\\\\\n\\t\" for -k: parse error: \"a\\\"b\\\\\\n\\t\" is "
         "not a boolean"},
        {"three dashes", {"---h"}, 2, Mode::Help, "bad flag syntax: ---h"},
        {"name starts with equals", {"-=h"}, 2, Mode::Help, "bad flag syntax: -=h"},
        {"two dashes then equals", {"--=1"}, 2, Mode::Help, "bad flag syntax: --=1"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// The usage header repeats the first argument exactly as given, double slash included.
TEST(CommandLine, UsageNamesTheProgramAsCalled) {
    CommandLine got = ReadCommandLine({"./bin//tolvi", "--help"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.diagnostics.substr(0, got.diagnostics.find('\n') + 1),
              "Usage of ./bin//tolvi:\n");
}

// With no words at all, not even a program word, the result is still Help with status 0.
TEST(CommandLine, EmptyArgumentVectorShowsHelp) {
    CommandLine got = ReadCommandLine({});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.mode, Mode::Help);
}

// The expected text has blanks after "-u" and "-v" and an empty line at the start and the end; the
// comparison is exact.
TEST(Help, WritesTheFixedTextAndOneLineEnd) {
    ::testing::internal::CaptureStdout();
    doShowHelp();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n"
              "./tolvi\n"
              "    show help\n"
              "./tolvi -h\n"
              "    show help\n"
              "./tolvi -i\n"
              "    install\n"
              "./tolvi -u \n"
              "    uninstall\n"
              "./tolvi -v \n"
              "    show version\n"
              "\n");
}

}  // namespace
}  // namespace tolvi
