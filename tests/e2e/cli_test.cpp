/*
 * Runs the built program in the sandbox with many argument lists and checks its exit status,
 * standard output and standard error, and that it called no outside program. The cases cover help
 * as the default, flag parse errors that print usage on standard error with status 2, rejected
 * boolean values, usage that names the program as it was called, and the version read from build
 * information stored at the end of the binary. ExecutableSize reads that trailer to find where the
 * program image ends, so a test can cut off everything after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/usage_text.hpp"

namespace tolvi::testing {
namespace {

using ::testing::StartsWith;

class CommandLine : public SandboxTest {};

// Compared byte for byte, including the blank lines at both ends and the trailing spaces after
// "-u" and "-v".
const std::string kHelp =
    "\n./tolvi\n    show help\n./tolvi -h\n    show help\n./tolvi -i\n    install\n"
    "./tolvi -u \n    uninstall\n./tolvi -v \n    show version\n\n";

// The build date must not be empty, the branch may be, and the commit is 40 lowercase hex digits.
const std::regex kVersion(
    "App Version: 2\\.2\\.4\\.0\n"
    "Build Date: [^\n]+\n"
    "Branch Name: [^\n]*\n"
    "Commit ID: [0-9a-f]{40}\n");

// Brackets make empty arguments visible in the trace: {"", "-v"} gives "args: [] [-v]".
std::string Words(const std::vector<std::string>& args) {
    std::string out = "args:";
    for (const std::string& a : args) {
        out += " [" + a + "]";
    }
    return out;
}

// The program image's length as the trailer of the build information
// records it, or -1 when the file carries no trailer.
int64_t ExecutableSize(const std::string& binary) {
    // Opening at the end makes tellg give the length; a file that cannot be opened gives -1, which
    // the check below turns into -1.
    std::ifstream in(binary, std::ios::binary | std::ios::ate);
    const auto length = static_cast<int64_t>(in.tellg());
    if (length < 64) {
        return -1;
    }
    in.seekg(length - 64);
    char trailer[64];
    in.read(trailer, sizeof trailer);
    // The first eight bytes of the last 64 must equal the fixed tag; the length-taking
    // constructors keep its NUL bytes.
    if (std::string(trailer, 8) != std::string("vesk\0\0\0\0", 8)) {
        return -1;
    }
    int64_t size = 0;
    // Bytes 14 to 21 are read as a big-endian number: all zeros except 01 00 in the last two gives
    // 256.
    for (int i = 14; i < 22; ++i) {
        size = size * 256 + static_cast<unsigned char>(trailer[i]);
    }
    return size;
}

TEST_F(CommandLine, PrintsHelpWhenNoModeIsChosen) {
    // Each case expects help; in the cases with "extra", "--", "-" or "" first, the "-v" after
    // that word does not select the version.
    const std::vector<std::vector<std::string>> cases = {
        {},           {"-h"},       {"--h"},         {"-h=true"},
        {"-k=false"}, {"-h", "-k"}, {"-h", "false"}, {"extra", "-v"},
        {"--", "-v"}, {"-", "-v"},  {"", "-v"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Words(args));
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kHelp);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(box.calls().empty());
    }
}

TEST_F(CommandLine, ParseErrorsPrintUsageOnStderrWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string errorLine;
    };
    const Case cases[] = {
        {{"-hv"}, "flag provided but not defined: -hv\n"},
        {{"-x"}, "flag provided but not defined: -x\n"},
        {{"-H"}, "flag provided but not defined: -H\n"},
        {{"--x=1"}, "flag provided but not defined: -x\n"},
        {{"-v", "-x"}, "flag provided but not defined: -x\n"},
        {{"---h"}, "bad flag syntax: ---h\n"},
        {{"-=h"}, "bad flag syntax: -=h\n"},
        {{"-help"}, ""},
        {{"--help"}, ""},
        {{"-help=yes"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Words(c.args));
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.errorLine + UsageText(Sandbox::kProgram));
        EXPECT_TRUE(box.calls().empty());
    }
}

TEST_F(CommandLine, RejectsBooleanValuesOutsideTheTwelveForms) {
    struct Case {
        std::string word;
        std::string linePrefix;
    };
    const Case cases[] = {
        {"-h=yes", "invalid boolean value \"yes\" for -h: "},
        {"-h=", "invalid boolean value \"\" for -h: "},
        {"-v=ON", "invalid boolean value \"ON\" for -v: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        RunResult r = box.run({c.word});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const size_t lineEnd = r.err.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << r.err;
        EXPECT_THAT(r.err.substr(0, lineEnd), StartsWith(c.linePrefix));
        // Only the start of the line is fixed; the reason after it varies, so it is only required
        // not to be empty.
        EXPECT_GT(lineEnd, c.linePrefix.size()) << "the reason is missing";
        EXPECT_EQ(r.err.substr(lineEnd + 1), UsageText(Sandbox::kProgram));
    }
}

TEST_F(CommandLine, UsageNamesTheProgramAsItWasCalled) {
    // The usage names the program by the argv0 it was given, "./tolvi", not by its path in the
    // sandbox.
    RunResult r = box.run({"-x"}, RunOptions().withCwd("/opt/tolvi").withArgv0("./tolvi"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "flag provided but not defined: -x\n" + UsageText("./tolvi"));
}

TEST_F(CommandLine, PrintsVersionFromTheBuildInformation) {
    // Each case prints the version and calls nothing: "-v" wins after "-v=0", ignores "-c" and
    // takes precedence over "-k".
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"--v"}, {"-v=0", "-v"}, {"-v", "-c"}, {"-k", "-v"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Words(args));
        RunResult r = box.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, kVersion)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(box.calls().empty());
    }
}

TEST_F(CommandLine, VersionFailsWithoutValidBuildInformation) {
    box.copyBinary("/opt/tolvi/tolvi");
    std::ofstream(box.host("/opt/tolvi/tolvi"), std::ios::binary | std::ios::app)
        << std::string(64, 'j').replace(0, 8, "junkjunk");
    RunResult r = box.run({"-v"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid app signature: junkjunk\n");
}

TEST_F(CommandLine, VersionFailsWhenTheArchiveIsCutOff) {
    const int64_t imageSize = ExecutableSize(Sandbox::BuiltBinary());
    ASSERT_GT(imageSize, 0) << "the built binary carries no build information";
    box.copyBinary("/opt/tolvi/tolvi");
    // Cutting the copy to the image length recorded in the trailer removes everything after the
    // image, the trailer included.
    std::filesystem::resize_file(box.host("/opt/tolvi/tolvi"), static_cast<uintmax_t>(imageSize));

    RunResult version = box.run({"-v"});
    EXPECT_EQ(version.status, 2);
    EXPECT_EQ(version.out, "");
    EXPECT_THAT(version.err, StartsWith("Invalid app signature: "));

    // Help never reads the archive.
    RunResult help = box.run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kHelp);
}

}  // namespace
}  // namespace tolvi::testing
