#pragma once

#include <string>
#include <vector>

namespace tolvi::testing {

// Recording stand-ins for the outside programs that the agent calls. Each
// fake is a bash script that appends one record per call to a calls file and
// answers from per-program replies, so a test sees which commands ran, with
// which arguments, in which order and at what time, and can make them fail.

// One call of a fake.
struct FakeCall {
    std::string program;  // the name it was called by, without its folder
    std::vector<std::string> args;
    long long timeMs = 0;  // wall clock, milliseconds since the epoch

    // program and args joined by single spaces: "systemctl start tolvi".
    std::string line() const;
};

// What a fake does when called. With no reply for a call the fake prints
// nothing and exits 0 (grub2-mkconfig also writes FakeGrubConfig() to the
// file named by -o FILE or --output=FILE).
struct FakeReply {
    int status = 0;
    std::string out;  // written to standard output (no NUL bytes)
    std::string err;  // written to standard error (no NUL bytes)
    // bash code sourced after the output is written, with the call's
    // arguments as "$@"; the status is in $fake_status and may be changed.
    std::string script;
};

// The programs faked in every sandbox: these on PATH (in FakeBinDir())...
inline const std::vector<std::string>& FakedPrograms() {
    static const std::vector<std::string> names = {"systemctl", "hostnamectl", "rabbitmqctl",
                                                   "grub2-mkconfig"};
    return names;
}
// ...and sysctl at its absolute path.
inline constexpr const char* kFakeSysctl = "/sbin/sysctl";

// Folder (inside the sandbox) that comes first on PATH and holds the fakes.
inline constexpr const char* kFakeBinDir = "/fakebin";
// Folder (inside the sandbox) with the calls file and the replies.
inline constexpr const char* kFakeStateDir = "/fakes";

// What the fake grub2-mkconfig writes by default.
std::string FakeGrubConfig();

// The text of the fake's script. It keeps its state under stateDir.
std::string FakeScript(const std::string& stateDir = kFakeStateDir);

// One argument as the calls file holds it: backslash, tab and line feed
// written as \\, \t and \n.
std::string EscapeFakeArg(const std::string& arg);

// Decodes a calls file: one line per call, "MS<TAB>PROGRAM" and then
// "<TAB>ARG" per argument. Malformed lines fail the test.
std::vector<FakeCall> ParseFakeCalls(const std::string& text);

// The calls' line() texts.
std::vector<std::string> CallLines(const std::vector<FakeCall>& calls);

}  // namespace tolvi::testing
