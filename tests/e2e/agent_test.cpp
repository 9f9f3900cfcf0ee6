/*
 * End-to-end tests of the agent's boot in a sandbox, with the test playing the host over the
 * pseudo-terminal. Each test queues a reply or none, starts the agent with "-k", then checks the
 * files it wrote, the outside programs it called (their order and timing), its log entries, its
 * console line and its exit status. Failure cases fake outside programs through box.fake, or
 * withhold the device or the reply, and check that the run ends with status 1 before the services
 * are started. One test runs the agent twice to show that an unfinished apply is redone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace example;

// A date, a time and a space, then the message and exactly one newline; regex_match needs the
// whole of err to match, so extra text or a second line gives no match.
const std::regex kConsoleLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

// The text a console line carries after its date and time; empty if err is
// not exactly one console line.
std::string ConsoleMessage(const std::string& err) {
    std::smatch m;
    return std::regex_match(err, m, kConsoleLine) ? m[1].str() : std::string();
}

class Agent : public AgentTest {};

TEST_F(Agent, AppliesTheWorkedExampleAndStartsTheServices) {
    // The reply is queued before the agent starts, so it is waiting when the agent asks.
    pty.write(Message());
    auto agent = box.start({"-k"});
    // The management service being started is the sign that the boot has finished.
    ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << agent->err();

    EXPECT_EQ(box.read(std::string(kScripts) + "ifcfg-eth0"), kEth0);
    EXPECT_EQ(box.read(std::string(kScripts) + "ifcfg-eth1"), kEth1);
    EXPECT_EQ(box.mode(std::string(kScripts) + "ifcfg-eth0"), 0644);
    EXPECT_EQ(box.read("/etc/resolv.conf"), kResolvAfter);
    EXPECT_EQ(box.read(kProperties), kPropertiesAfter);
    EXPECT_FALSE(box.exists(std::string(kProperties) + ".bak"));
    EXPECT_EQ(box.read("/etc/hosts"), kHostsAfter);

    auto calls = box.calls();
    // ElementsAre also pins the order and the count of the calls.
    EXPECT_THAT(CallLines(calls),
                ElementsAre("hostnamectl set-hostname orvanemgmt --static --transient",
                            "sysctl -w vm.dirty_ratio=10", "sysctl -w vm.dirty_background_ratio=5",
                            "systemctl restart network", "systemctl start rabbitmq-server.service",
                            "systemctl start orvane.service"));
    ASSERT_EQ(calls.size(), 6u);
    // calls[4] and calls[5] are the last two calls listed above; the gap between them must be at
    // least 4900 ms and under 7000 ms.
    EXPECT_GE(calls[5].timeMs - calls[4].timeMs, 4900);
    EXPECT_LT(calls[5].timeMs - calls[4].timeMs, 7000);

    EXPECT_EQ(pty.read(500ms), "request");
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].level, "info");
    // The build date varies, so only the fixed start of the version banner is compared.
    EXPECT_THAT(entries[0].msg, ::testing::StartsWith("App Version: 2.2.4.0\nBuild Date: "));
    EXPECT_TRUE(logHas("info Boot Setup Start..."));
    EXPECT_TRUE(logHas("info Write:request"));
    EXPECT_TRUE(logHas("info Read:" + Message()));
    EXPECT_TRUE(logHas("info Boot Setup Finished"));
    EXPECT_TRUE(logHas("info Updating /etc/hosts with 192.0.2.10 orvanemgmt"));

    // Idle, not ended.
    EXPECT_FALSE(agent->wait(1500ms).has_value());
    EXPECT_EQ(agent->err(), "");
}

TEST_F(Agent, SecondBootWithTheSameMessageLeavesTheNetworkAlone) {
    pty.write(Message());
    {
        auto first = box.start({"-k"});
        ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << first->err();
    }
    // Takes what the first run wrote on the channel before the second reply is queued.
    pty.read(100ms);
    // After this, callLines shows only the second run's calls, so the absence of the network
    // restart belongs to that run.
    box.clearCalls();
    pty.write(Message());
    auto second = box.start({"-k"});
    ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << second->err();
    EXPECT_THAT(callLines(), Not(Contains("systemctl restart network")));
    EXPECT_TRUE(logHas("info already set for system, skip..."));
    EXPECT_EQ(box.read(std::string(kScripts) + "ifcfg-eth0"), kEth0);
    EXPECT_EQ(box.read(kProperties), kPropertiesAfter);
    EXPECT_EQ(box.read("/etc/hosts"), kHostsAfter);
}

TEST_F(Agent, HostThatNeverAnswersEndsTheRunAfterTenSeconds) {
    auto agent = box.start({"-k"});
    // 15 s leaves room above the agent's 10 s limit for receiving the reply.
    auto status = agent->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(ConsoleMessage(agent->err()),
              "Can't receive boot setup info after 10s, exit for retry.");
    EXPECT_EQ(agent->out(), "");

    // About one request a second, each answered by an end of input.
    auto entries = log();
    // With no reply queued each read sees end of input, so every "Write:request" entry must be
    // followed at once by "Read EOF".
    int requests = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].brief() == "info Write:request") {
            ++requests;
            ASSERT_LT(i + 1, entries.size());
            EXPECT_EQ(entries[i + 1].brief(), "info Read EOF");
        }
    }
    // About one request a second over ten seconds; the bounds of 8 and 11 allow for timing jitter.
    EXPECT_GE(requests, 8);
    EXPECT_LE(requests, 11);
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl"))));
}

class AgentWithoutDevice : public SandboxTest {};

TEST_F(AgentWithoutDevice, EndsTheRunAtOnce) {
    // Only the hosts file is written and no device is bound, so opening the channel fails.
    box.write("/etc/hosts", "127.0.0.1 localhost\n");
    auto result = box.run({"-k"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ConsoleMessage(result.err),
              "open /dev/virtio-ports/orvane-ha-agent.vport: no such file or directory");
    EXPECT_FALSE(box.exists("/dev/virtio-ports/orvane-ha-agent.vport"));
    // The hostname and sysctl calls are made before the channel is opened, and nothing after them.
    EXPECT_THAT(
        CallLines(box.calls()),
        ElementsAre("hostnamectl set-hostname orvanemgmt --static --transient",
                    "sysctl -w vm.dirty_ratio=10", "sysctl -w vm.dirty_background_ratio=5"));
}

TEST_F(Agent, FailedNetworkRestartEndsTheRunBeforeTheServices) {
    // The network restart is faked to exit with status 3, the number the fatal log line carries.
    box.fake("systemctl", {"restart", "network"}, FakeReply{3, "", "unit failed\n", ""});
    pty.write(Message());
    auto agent = box.start({"-k"});
    auto status = agent->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // "fatal" entries carry the reason the run ended; here it is the restart's exit status.
    EXPECT_TRUE(logHas("fatal exit status 3"));
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl start"))));
    // The properties file is not touched when the network step fails.
    EXPECT_EQ(box.read(kProperties), PropertiesBefore());
}

// The retry of a run whose network restart failed finds the interface files
// already written, and still restarts the network and rewrites the resolver
// file.
TEST_F(Agent, FailedNetworkRestartIsRedoneByTheRetry) {
    // The fake's script fails only the first call: with no marker under /fakes it creates one and
    // sets status 3, and later calls keep status 0.
    box.fake("systemctl", {"restart", "network"},
             FakeReply{0, "", "",
                       "[ -e /fakes/failed-once ] || { : > /fakes/failed-once; fake_status=3; }"});
    // The old resolver content makes the rewrite by the retry observable.
    box.write("/etc/resolv.conf", kOldResolv);
    pty.write(Message());
    {
        auto first = box.start({"-k"});
        auto status = first->wait(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
    }
    EXPECT_TRUE(logHas("fatal exit status 3"));
    EXPECT_EQ(box.read(std::string(kScripts) + "ifcfg-eth0"), kEth0);
    // The failed run leaves its pending marker, in a directory of mode 0700.
    EXPECT_TRUE(box.exists("/var/lib/tolvi/apply-pending"));
    EXPECT_EQ(box.mode("/var/lib/tolvi"), 0700);
    // The resolver file is reset again, so a match after the retry proves that the second run
    // rewrote it.
    box.write("/etc/resolv.conf", kOldResolv);
    box.clearCalls();

    // Takes the first run's request off the channel before the retry's reply is queued.
    pty.read(100ms);
    pty.write(Message());
    auto retry = box.start({"-k"});
    ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << retry->err();
    EXPECT_THAT(callLines(), Contains("systemctl restart network"));
    // The pending marker makes the retry apply again rather than skip as an unchanged message
    // would.
    EXPECT_TRUE(logHas("info unfinished apply found, applying again"));
    EXPECT_FALSE(logHas("info already set for system, skip..."));
    EXPECT_EQ(box.read("/etc/resolv.conf"), kResolvAfter);
    EXPECT_EQ(box.read(kProperties), kPropertiesAfter);
    EXPECT_TRUE(logHas("info Boot Setup Finished"));
    EXPECT_FALSE(box.exists("/var/lib/tolvi/apply-pending"));
}

// Thread stacks are as big as the stack limit; with the address space kept
// smaller, the watchdog's stack cannot be mapped.
TEST_F(Agent, WatchdogThatCannotStartEndsTheRunWithAFatalLine) {
#ifdef TOLVI_SANITIZED_BINARY
    GTEST_SKIP() << "a sanitized binary cannot start under an address-space limit";
#endif
    pty.write(Message());
    // Bash's ulimit counts KiB: a 4 GiB stack limit inside a 2 GiB address space; exec makes the
    // exit status the agent's own.
    RunResult r = box.exec(
        {"bash", "-c", "ulimit -s 4194304 && ulimit -v 2097152 && exec " + box.program() + " -k"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().brief(),
              "fatal Can't start boot setup watchdog: resource temporarily unavailable");
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl"))));
}

TEST_F(Agent, MissingPublicAddressIsLoggedAndTheServicesStillStart) {
    std::string message = Message();
    // 18 is the length of "\"IsDefRoute\": true", so only that text is replaced.
    size_t at = message.find("\"IsDefRoute\": true");
    ASSERT_NE(at, std::string::npos);
    message.replace(at, 18, "\"IsDefRoute\": false");
    pty.write(message);
    auto agent = box.start({"-k"});
    ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << agent->err();
    EXPECT_TRUE(logHas("error no public ip found"));
    EXPECT_TRUE(logHas("info Boot Setup Finished"));
    // With no public address the hosts file gets the loopback variant.
    EXPECT_EQ(box.read("/etc/hosts"), kHostsWithLoopback);
}

TEST_F(Agent, ReplyThatDoesNotDecodeEndsTheRunForRetry) {
    // A truncated JSON reply that cannot be decoded.
    pty.write("{\"Conf\": [");
    auto agent = box.start({"-k"});
    // 8 s is below the 10 s receive limit, so an exit within it shows that the decode failure
    // ended the run by itself.
    auto status = agent->wait(8s);
    ASSERT_TRUE(status.has_value()) << "the agent waited for the watchdog";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(agent->err(), "");
    auto entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().brief(), "fatal Can't decode boot setup info, exit for retry.");
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl"))));
    EXPECT_FALSE(box.exists(std::string(kScripts) + "ifcfg-eth0"));
}

TEST_F(Agent, ApplyingPastSixtySecondsEndsTheRun) {
    // The fake restart sleeps 120 s, past the 60 s limit; waiting 75 s leaves room for the agent
    // to end itself.
    box.fake("systemctl", {"restart", "network"}, FakeReply{0, "", "", "sleep 120"});
    pty.write(Message());
    auto agent = box.start({"-k"});
    auto status = agent->wait(75s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(ConsoleMessage(agent->err()), "Can't finish boot setup after 60s, exit for retry.");
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl start"))));
}

}  // namespace
}  // namespace tolvi::testing
