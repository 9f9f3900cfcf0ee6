// tolvi-host check against the agent itself: for each message, what check
// prints must be exactly what the agent writes (or the reason it gives) when
// it boots on the same message in the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"
#include "support/worked_example.hpp"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using namespace example;
using ::testing::HasSubstr;

// Runs the tolvi-host binary on the host, outside any sandbox, with args after argv[0]. It waits
// up to 20 seconds for the process to end and returns its status, stdout and stderr.
RunResult RunHost(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TOLVI_HOST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Process process(ProcessSpec{argv});
    return process.finish(20s);
}

// The files of a check report: "==> PATH (N bytes) <==" and the N bytes
// that follow it.
std::map<std::string, std::string> ReportedFiles(const std::string& report) {
    // Each body is taken as the N bytes after its header line, counted rather than searched for. A
    // body that holds "==>" or lacks a final line end is therefore read whole. A path cannot hold
    // spaces (\S+), and a repeated path keeps its last body.
    static const std::regex header(R"(==> (\S+) \((\d+) bytes\) <==\n)");
    std::map<std::string, std::string> files;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), header);
         it != std::sregex_iterator(); ++it) {
        size_t start = static_cast<size_t>(it->position() + it->length());
        files[(*it)[1].str()] = report.substr(start, std::stoul((*it)[2].str()));
    }
    return files;
}

// The report's lines indented by four spaces under a heading: the
// properties lines.
std::vector<std::string> IndentedLines(const std::string& report) {
    std::vector<std::string> lines;
    // Four spaces at the start of the text or after a line end, then the rest of that line. Deeper
    // indentation leaves the extra spaces in the captured text, and the two-space hosts line does
    // not match.
    static const std::regex line(R"((?:^|\n)    ([^\n]*))");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line);
         it != std::sregex_iterator(); ++it) {
        lines.push_back((*it)[1].str());
    }
    return lines;
}

// Only pieces closed by a line end are kept. "a\nb" gives {"a"}, and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// When applied is false the agent must refuse the message; the three report fields then stay empty
// and are not read.
struct Case {
    std::string name;
    std::string message;
    bool applied = true;
    std::string management;  // the report's "management address:" value
    std::string publicAddress;
    std::string hosts;  // the report's hosts file line
};

std::string Interface(const std::string& mac, const std::string& ip, bool mgmt, bool defRoute) {
    return R"({"MacAddress":")" + mac + R"(","Ipaddr":")" + ip +
           R"(","Netmask":"255.255.0.0","Gateway":"10.1.0.1","IsMgmt":)" +
           (mgmt ? "true" : "false") + R"(,"IsDefRoute":)" + (defRoute ? "true" : "false") + "}";
}

std::vector<Case> Cases() {
    // Four interfaces, named eth0 to eth3 by position. The expected values pick the first flagged
    // IsMgmt (eth1) and the first flagged IsDefRoute (eth2), although eth3 carries both flags.
    // eth2's address holds a space, so the hosts file refuses it.
    const std::string three = R"({"Conf":[)" +
                              Interface("52:54:00:00:00:01", "10.1.0.10", false, false) + "," +
                              Interface("52:54:00:00:00:02", "10.1.0.11", true, false) + "," +
                              Interface("52:54:00:00:00:03", "10.1.0.12 x", false, true) + "," +
                              Interface("52:54:00:00:00:04", "10.1.0.13", true, true) +
                              R"(],"DNS":[" 10.1.0.53 ","10.1.0.54"],"ChronyServers":[],)"
                              R"("ConsoleProxyOverriddenIP":""})";
    // The only interface is management but no default route, so the public address is "none".
    const std::string noPublic =
        R"({"Conf":[)" + Interface("52:54:00:00:00:01", "10.1.0.10", true, false) +
        R"(],"DNS":[],"ChronyServers":["10.1.0.123"],"ConsoleProxyOverriddenIP":"10.9.9.9"})";
    return {
        {"worked example", Message(), true, "192.0.2.10 (eth0)", "192.0.2.10 (eth0)",
         "maps the public address: 192.0.2.10 orvanemgmt"},
        {"several interfaces, a quoted address, a public address the hosts file refuses", three,
         true, "10.1.0.11 (eth1)", "10.1.0.12 x (eth2)",
         "left alone: \"10.1.0.12 x\" is an invalid IP address."},
        {"no public address", noPublic, true, "10.1.0.10 (eth0)", "none",
         "left alone: no public ip found"},
        {"no interface", R"({"Conf":[],"DNS":["10.1.0.53"]})", true, "none", "none",
         "left alone: no public ip found"},
        {"does not decode", R"({"Conf": [)", false, "", "", ""},
        {"not an object", "[1]", false, "", "", ""},
        {"wrong type", R"({"Conf":[{"IsMgmt":"yes"}]})", false, "", "", ""},
        {"NUL in a hardware address",
         R"({"Conf":[{"MacAddress":"52:54\u0000","Ipaddr":"10.0.0.1"}]})", false, "", "", ""},
        {"line end in a resolver entry", R"({"Conf":[],"DNS":["10.0.0.53\nsearch x"]})", false, "",
         "", ""},
        {"line end in a time server", R"({"ChronyServers":["a\nb"]})", false, "", "", ""},
        {"line end in the console proxy address", R"({"ConsoleProxyOverriddenIP":"a\rb"})", false,
         "", "", ""},
        {"line end in the management address",
         R"({"Conf":[{"Ipaddr":"10.0.0.1\n","IsMgmt":true}]})", false, "", "", ""},
    };
}

// One boot of the agent in a sandbox of its own, on the worked example's
// properties and hosts files.
struct AgentBoot {
    // Every AgentBoot builds a sandbox of its own, so no case sees the files of an earlier one.
    AgentBoot() { PrepareBoot(box, pty); }

    // Runs the agent on message until it has finished the boot setup or
    // ended; its log.
    std::vector<LogEntry> run(const std::string& message) {
        // The message goes into the pty before the agent starts, so it is waiting when the agent
        // reads.
        pty.write(message);
        auto agent = box.start({"-k"});
        auto finished = [&] {
            return box.exists(kAgentLog) &&
                   box.read(kAgentLog).find("Boot Setup Finished") != std::string::npos;
        };
        // Waits until the agent has exited (a refusal) or has logged the end of the boot setup. A
        // timeout records a failure but still returns the log read so far.
        EXPECT_TRUE(Eventually([&] { return !agent->running() || finished(); }, 20s))
            << agent->err();
        return ParseLog(box.read(kAgentLog));
    }

    Sandbox box;
    Pty pty;
};

// The reason the agent gave for ending the boot: the decoder's reason before
// the decode failure's own line, else the fatal line.
std::string AgentReason(const std::vector<LogEntry>& log) {
    if (log.empty() || log.back().level != "fatal") {
        return "(the agent did not refuse)";
    }
    // A generic decode-failure fatal line is preceded by the decoder's own reason, which is
    // returned instead; the size check covers a log that holds only that fatal line.
    if (log.back().msg == "Can't decode boot setup info, exit for retry." && log.size() >= 2) {
        return log[log.size() - 2].msg;
    }
    return log.back().msg;
}

bool HasEntry(const std::vector<LogEntry>& log, const std::string& brief) {
    // brief() is compared in the form used by the callers, level then message, e.g. "info Boot
    // Setup Finished".
    return std::any_of(log.begin(), log.end(),
                       [&](const LogEntry& e) { return e.brief() == brief; });
}

// The value of the report's line that begins with label.
std::string ReportLine(const std::string& report, const std::string& label) {
    // The label is searched anywhere in the report. The value runs to the next line end, or to the
    // end of the report when none follows. A missing label gives "(no LABEL)", so the failure
    // names it.
    size_t at = report.find(label);
    if (at == std::string::npos) {
        return "(no " + label + ")";
    }
    at += label.size();
    return report.substr(at, report.find('\n', at) - at);
}

class HostCheck : public ::testing::Test {
protected:
    // Message files for tolvi-host are written here, outside any sandbox.
    TempDir dir;
};

TEST_F(HostCheck, PrintsWhatTheAgentWritesOrTheReasonItRefuses) {
    // AgentBoot needs a sandbox, so the whole test is skipped without one.
    if (!Sandbox::Unavailable().empty()) {
        GTEST_SKIP() << Sandbox::Unavailable();
    }
    const std::string hostsNote = " (the agent logs this as an error and goes on)";
    const std::string mapsNote = " (or adds the name to a line that has the address)";
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        dir.write("message.json", c.message);
        // check runs on the host first; the agent then boots on the same message in a fresh
        // sandbox.
        RunResult check = RunHost({"check", dir / "message.json"});
        AgentBoot agent;
        std::vector<LogEntry> log = agent.run(c.message);
        const Sandbox& box = agent.box;

        // On a refusal check prints nothing to stdout and exits 1; its stderr must carry the
        // agent's own logged reason word for word, and the agent must have written no network
        // script.
        if (!c.applied) {
            EXPECT_EQ(check.status, 1);
            EXPECT_EQ(check.out, "");
            EXPECT_EQ(check.err, "tolvi-host: the agent would refuse " + dir / "message.json" +
                                     ": " + AgentReason(log) + "\n");
            EXPECT_TRUE(box.list(kScripts).empty());
            continue;
        }
        ASSERT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.err, "");
        ASSERT_TRUE(HasEntry(log, "info Boot Setup Finished"));
        const std::string& report = check.out;

        std::map<std::string, std::string> reported = ReportedFiles(report);
        std::map<std::string, std::string> written;
        for (const std::string& name : box.list(kScripts)) {
            written[kScripts + name] = box.read(kScripts + name);
        }
        if (box.exists("/etc/resolv.conf")) {
            written["/etc/resolv.conf"] = box.read("/etc/resolv.conf");
        }
        // Map equality: a file check reports but the agent did not write, or the reverse, fails
        // the test.
        EXPECT_EQ(reported, written);

        EXPECT_EQ(ReportLine(report, "management address: "), c.management);
        EXPECT_EQ(ReportLine(report, "public address: "), c.publicAddress);

        std::vector<std::string> properties = SplitLines(box.read(kProperties));
        std::vector<std::string> set = IndentedLines(report);
        // Besides the chrony.serverIp lines the report sets exactly two properties, and each
        // indented line must appear verbatim in the properties file the agent wrote.
        EXPECT_EQ(set.size(), 2 + std::count_if(properties.begin(), properties.end(),
                                                [](const std::string& line) {
                                                    return line.starts_with("chrony.serverIp.");
                                                }));
        for (const std::string& line : set) {
            EXPECT_THAT(properties, ::testing::Contains(line));
        }

        // The label includes the line end and two spaces, so the value is the line under the
        // heading.
        std::string hosts = ReportLine(report, "hosts file /etc/hosts:\n  ");
        const std::string maps = "maps the public address: ";
        if (hosts.starts_with(maps)) {
            EXPECT_EQ(hosts, c.hosts + mapsNote);
            EXPECT_EQ(SplitLines(box.read("/etc/hosts")).back(),
                      hosts.substr(maps.size(), hosts.size() - maps.size() - mapsNote.size()));
        } else {
            EXPECT_EQ(hosts, c.hosts + hostsNote);
            // The text after "left alone: " must appear as an error entry in the agent's log.
            const std::string reason = c.hosts.substr(std::string("left alone: ").size());
            EXPECT_TRUE(HasEntry(log, "error " + reason)) << reason;
        }
    }
}

// Runs as the sandbox's root, with the sandbox's fake tools recording calls.
class HostCheckAsRoot : public SandboxTest {};

// Run as root on a machine that has every file the agent writes, check
// changes none and makes nothing, the agent's log included.
TEST_F(HostCheckAsRoot, TouchesNoFile) {
    box.copyBinary("/usr/local/bin/tolvi-host", TOLVI_HOST_BINARY);
    box.write(kProperties, PropertiesBefore());
    box.write("/etc/hosts", HostsBefore());
    box.write("/etc/resolv.conf", kOldResolv);
    box.write(std::string(kScripts) + "ifcfg-eth0", "DEVICE=eth0\n");
    box.write("/tmp/message.json", Message());
    // The whole tree is recorded before the run; equality afterwards shows no file was changed,
    // added or removed.
    const auto before = TreeSnapshot(box);

    RunResult r = box.run({"check", "/tmp/message.json"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(kEth1));
    EXPECT_EQ(TreeSnapshot(box), before);
    // check must not call a single tool.
    EXPECT_EQ(CallLines(box.calls()), std::vector<std::string>{});
}

TEST_F(HostCheck, ReadsStandardInputForADash) {
    dir.write("message.json", Message());
    // $0 is the binary and $1 the message file; exec makes tolvi-host read the file as its
    // standard input.
    Process process(ProcessSpec{{"/bin/sh", "-c", std::string("exec \"$0\" check - < \"$1\""),
                                 TOLVI_HOST_BINARY, dir / "message.json"}});
    RunResult fromStdin = process.finish(20s);
    RunResult fromFile = RunHost({"check", dir / "message.json"});
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, fromFile.out);
    EXPECT_THAT(fromStdin.out,
                HasSubstr("==> /etc/sysconfig/network-scripts/ifcfg-eth0 (" +
                          std::to_string(kEth0.size()) + " bytes) <==\n" + kEth0 + "\n==> "));
}

TEST_F(HostCheck, RefusesAMessageTheAgentCannotReadWhole) {
    std::string message = Message();
    // 20480 spaces go in before the message's last two characters, so the text stays the same JSON
    // but exceeds the 20480-byte limit. The error names the padded size.
    message.insert(message.size() - 2, 20480, ' ');
    dir.write("big.json", message);
    RunResult check = RunHost({"check", dir / "big.json"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "tolvi-host: the agent would refuse " + dir / "big.json" +
                             ": the message is " + std::to_string(message.size()) +
                             " bytes; the agent reads at most 20480\n");
}

TEST_F(HostCheck, UsageErrorsEndWithStatusTwo) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string tryHelp = "\nTry 'tolvi-host --help' for more information.\n";
    // Each usage error ends with the --help hint; a missing message file gets none.
    const std::vector<Row> rows = {
        {{}, "tolvi-host: missing command (check or serve)" + tryHelp},
        {{"verify"}, "tolvi-host: unknown command 'verify'" + tryHelp},
        {{"check"}, "tolvi-host: check: missing FILE" + tryHelp},
        {{"check", "-x"}, "tolvi-host: check: unrecognized option '-x'" + tryHelp},
        {{"check", dir / "missing.json"},
         "tolvi-host: open " + dir / "missing.json" + ": no such file or directory\n"},
        {{"serve", "--connect", "/nonexistent/s"},
         "tolvi-host: serve: --message FILE is required" + tryHelp},
        {{"serve", "--message", "m", "--connect", "a", "--listen", "b"},
         "tolvi-host: serve: give exactly one of --connect SOCKET and --listen SOCKET" + tryHelp},
        {{"serve", "--message"},
         "tolvi-host: serve: option '--message' requires an argument" + tryHelp},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        RunResult r = RunHost(row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    // --help exits 0 and names every command form and option.
    RunResult help = RunHost({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"check FILE", "--message=FILE", "--connect=SOCKET",
                               "--listen=SOCKET", "--once", "--help", "--version"}) {
        EXPECT_THAT(help.out, HasSubstr(option));
    }
}

}  // namespace
}  // namespace tolvi::testing
