// The shipped static tolvi in k mode, in a real guest, against the real
// virtio serial port, with this test as the hypervisor host.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "configuration/components.hpp"
#include "guest_fixture.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/worked_example.hpp"
#include "utils/paths.hpp"

namespace tolvi::guest {
namespace {

using tolvi::testing::example::kEth0;
using tolvi::testing::example::kEth1;

// The boot-setup message of the worked example, as one line.
const std::string kMessage = tolvi::testing::example::MessageOnOneLine();

// kMessage grown to size bytes with blanks before its closing brace, so that
// no leading piece of it is a whole message.
std::string Padded(size_t size) {
    std::string body = kMessage.substr(0, kMessage.size() - 1);
    return body + std::string(size - body.size() - 1, ' ') + "}";
}

const std::string kPropertiesBefore =
    "DB.url = jdbc:mysql://10.0.0.5:3306\n"
    "management.server.ip =\n"
    "consoleProxyOverriddenIp =\n"
    "chrony.serverIp.0 = 203.0.113.50\n"
    "CloudBus.serverIp.0 = 10.0.0.5\n";
const std::string kPropertiesAfter =
    "DB.url = jdbc:mysql://10.0.0.5:3306\n"
    "management.server.ip = 192.0.2.10\n"
    "consoleProxyOverriddenIp = 203.0.113.7\n"
    "CloudBus.serverIp.0 = 10.0.0.5\n"
    "chrony.serverIp.0 = 192.0.2.123\n"
    "chrony.serverIp.1 = 198.51.100.123\n";

const std::string kHostsBefore = "127.0.0.1 localhost\n";
const std::string kName = components::kManagementHostname;
const std::string kHostsAfter =
    "127.0.0.1 localhost\n127.0.0.1 " + kName + "\n192.0.2.10 " + kName + "\n";

// The outside programs the agent runs before it opens the port.
const std::string kStartCalls = "hostnamectl set-hostname " + kName +
                                " --static --transient\n"
                                "sysctl -w vm.dirty_ratio=10\n"
                                "sysctl -w vm.dirty_background_ratio=5\n";
// ... and after it has the reply.
const std::string kApplyCalls =
    "systemctl restart network\n"
    "systemctl start rabbitmq-server.service\n"
    "systemctl start orvane.service\n";

const std::string kNetworkScripts = paths::kNetworkScriptsDir;
const std::string kLog = std::string(paths::kLogDir) + paths::kLogName;
const std::string kNoReplyExit = "Can't receive boot setup info after 10s, exit for retry.";

// The agent's end, as the guest's agent_wait reports it.
struct AgentEnd {
    bool running = false;
    int status = -1;
    double seconds = 0;  // since the agent was started
};

class Agent : public GuestTest {
protected:
    void SetUp() override {
        GuestTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        vm().Put(paths::kProperties, kPropertiesBefore);
        vm().Put(paths::kHosts, kHostsBefore);
    }

    void StartAgent() { vm().Check("start_agent"); }

    AgentEnd WaitAgent(int limit) {
        std::string out = vm().Check("agent_wait " + std::to_string(limit), seconds(limit + 10));
        AgentEnd end;
        int cs = 0;
        if (std::sscanf(out.c_str(), "exited %d after %d", &end.status, &cs) == 2) {
            end.seconds = cs / 100.0;
        } else if (std::sscanf(out.c_str(), "running after %d", &cs) == 1) {
            end.running = true;
            end.seconds = cs / 100.0;
        } else {
            throw GuestError("agent_wait said: " + out);
        }
        return end;
    }

    // Waits until the agent's log holds text.
    void WaitLog(const std::string& text, int limit = 30) {
        vm().Check("waitfor " + kLog + " '" + text + "' " + std::to_string(limit),
                   seconds(limit + 10));
    }

    // Connects the host end and waits until the guest's driver knows it.
    void ConnectHost() {
        host().Connect();
        vm().WaitHostConnected(true);
    }

    // Waits for the agent's request and answers it.
    void Answer(const std::string& reply) {
        ASSERT_TRUE(host().ReceiveUntil("request", seconds(15))) << host().received();
        EXPECT_EQ(host().Take(), "request");
        host().Send(reply);
    }

    // The agent's log, one "level msg" text per entry.
    std::vector<std::string> Log() {
        std::vector<std::string> briefs;
        for (const auto& e : tolvi::testing::ParseLog(vm().Get(kLog))) {
            briefs.push_back(e.brief());
        }
        return briefs;
    }

    // The worked example's files, byte for byte.
    void ExpectExampleApplied() {
        EXPECT_EQ(vm().Check("ls " + kNetworkScripts), "ifcfg-eth0\nifcfg-eth1\n");
        EXPECT_EQ(vm().Get(kNetworkScripts + "ifcfg-eth0"), kEth0);
        EXPECT_EQ(vm().Get(kNetworkScripts + "ifcfg-eth1"), kEth1);
        EXPECT_EQ(vm().Get(paths::kResolvConf), "nameserver 192.0.2.53\n");
        EXPECT_EQ(vm().Get(paths::kProperties), kPropertiesAfter);
        EXPECT_EQ(vm().Get(paths::kHosts), kHostsAfter);
    }

    // Nothing of a reply has been applied.
    void ExpectNothingApplied() {
        EXPECT_EQ(vm().Check("ls " + kNetworkScripts), "");
        EXPECT_FALSE(vm().Exists(paths::kResolvConf));
        EXPECT_EQ(vm().Get(paths::kProperties), kPropertiesBefore);
    }
};

// How many entries of log are info entries with exactly msg.
long CountInfo(const std::vector<std::string>& log, const std::string& msg) {
    return std::count(log.begin(), log.end(), "info " + msg);
}

TEST_F(Agent, AppliesTheWorkedExampleThenStartsTheServicesAndStaysRunning) {
    ConnectHost();
    StartAgent();

    Answer(kMessage);

    vm().Check("waitfor /var/log/calls orvane.service 20", seconds(30));
    EXPECT_TRUE(WaitAgent(1).running);
    ExpectExampleApplied();
    EXPECT_EQ(vm().Get("/var/log/calls"), kStartCalls + kApplyCalls);
    auto log = Log();
    EXPECT_EQ(CountInfo(log, "Write:request"), 1);
    EXPECT_EQ(CountInfo(log, "Read:" + kMessage), 1);
    EXPECT_EQ(CountInfo(log, "Boot Setup Finished"), 1);
    EXPECT_EQ(vm().Get("/tmp/agent.err"), "");
    host().ReceiveFor(milliseconds(200));
    EXPECT_EQ(host().Take(), "");
}

TEST_F(Agent, WithNoHostTheRequestBlocksAndTheAgentExitsForRetryAtTenSeconds) {
    StartAgent();

    AgentEnd end = WaitAgent(30);

    EXPECT_EQ(end.status, 1);
    EXPECT_GE(end.seconds, 10.0);
    EXPECT_LT(end.seconds, 15.0);
    std::string err = vm().Get("/tmp/agent.err");
    ASSERT_GE(err.size(), kNoReplyExit.size() + 1);
    EXPECT_EQ(err.substr(err.size() - kNoReplyExit.size() - 1), kNoReplyExit + "\n");
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    auto log = Log();
    EXPECT_EQ(log.back(), "info Boot Setup Start...");
    EXPECT_EQ(CountInfo(log, "Write:request"), 0);
    EXPECT_EQ(vm().Get("/var/log/calls"), kStartCalls);
    ExpectNothingApplied();
}

TEST_F(Agent, AHostThatConnectsLateGetsTheBlockedRequestAndItsReplyIsApplied) {
    StartAgent();
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(CountInfo(Log(), "Write:request"), 0);

    host().Connect();
    Answer(kMessage);

    vm().Check("waitfor /var/log/calls orvane.service 20", seconds(30));
    EXPECT_TRUE(WaitAgent(1).running);
    ExpectExampleApplied();
    EXPECT_EQ(vm().Get("/var/log/calls"), kStartCalls + kApplyCalls);
    auto log = Log();
    EXPECT_EQ(CountInfo(log, "Write:request"), 1);
    EXPECT_EQ(CountInfo(log, "Read:" + kMessage), 1);
}

// After the end of input the agent asks again, and that request blocks: a
// port with no host takes no write.
TEST_F(Agent, AHostThatLeavesUnansweredGivesEndOfInputThenTheAgentExitsAtTenSeconds) {
    ConnectHost();
    StartAgent();
    ASSERT_TRUE(host().ReceiveUntil("request", seconds(15)));

    host().Disconnect();

    AgentEnd end = WaitAgent(30);
    EXPECT_EQ(end.status, 1);
    EXPECT_GE(end.seconds, 10.0);
    EXPECT_LT(end.seconds, 15.0);
    auto log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"info Boot Setup Start...", "info Write:request",
                                        "info Read EOF"}));
    std::string err = vm().Get("/tmp/agent.err");
    EXPECT_NE(err.find(kNoReplyExit), std::string::npos) << err;
    ExpectNothingApplied();
}

// The reply goes out while no agent holds the port: the port keeps it for
// the next open.
TEST_F(Agent, AReplySentBetweenTwoRunsIsReadAndAppliedByTheNextRun) {
    ConnectHost();
    StartAgent();
    ASSERT_TRUE(host().ReceiveUntil("request", seconds(15)));
    host().Take();
    // The host can see the request before the agent's write call returns.
    WaitLog("Write:request");
    EXPECT_EQ(vm().Check("end_agent TERM"), "ended 143\n");

    host().Send(kMessage);
    vm().Check("sleep 1");
    StartAgent();
    ASSERT_TRUE(host().ReceiveUntil("request", seconds(15)));

    vm().Check("waitfor /var/log/calls orvane.service 20", seconds(30));
    EXPECT_TRUE(WaitAgent(1).running);
    ExpectExampleApplied();
    // The second run asked too; its request found the reply waiting.
    EXPECT_EQ(host().Take(), "request");
    host().ReceiveFor(milliseconds(200));
    EXPECT_EQ(host().Take(), "");
    auto log = Log();
    EXPECT_EQ(CountInfo(log, "Write:request"), 2);
    EXPECT_EQ(CountInfo(log, "Read:" + kMessage), 1);
    EXPECT_EQ(vm().Get("/var/log/calls"), kStartCalls + kStartCalls + kApplyCalls);
}

// The reply reaches the port while the agent cannot read it; ending the agent
// closes the port and the driver drops the reply. The next run must be
// answered again.
TEST_F(Agent, AReplyThatReachedAnEndedRunIsLostAndTheNextRunAsksAgain) {
    ConnectHost();
    StartAgent();
    ASSERT_TRUE(host().ReceiveUntil("request", seconds(15)));
    host().Take();
    WaitLog("Write:request");
    vm().Check("kill -STOP $agent");
    long discarded = PortCounter("bytes_discarded");
    host().Send(kMessage);
    vm().Check("sleep 1");
    EXPECT_EQ(vm().Check("end_agent KILL"), "ended 137\n");
    EXPECT_EQ(PortCounter("bytes_discarded") - discarded, static_cast<long>(kMessage.size()));

    StartAgent();
    Answer(kMessage);

    vm().Check("waitfor /var/log/calls orvane.service 20", seconds(30));
    EXPECT_TRUE(WaitAgent(1).running);
    ExpectExampleApplied();
    auto log = Log();
    EXPECT_EQ(CountInfo(log, "Write:request"), 2);
    EXPECT_EQ(CountInfo(log, "Read:" + kMessage), 1);
}

// The port hands over at most 4096 bytes per read; the agent gathers the
// pieces that follow closely.
TEST_F(Agent, RepliesOfSeveralBuffersAreReadWholeAndApplied) {
    for (size_t size : {1000u, 4096u, 5000u, 20480u}) {
        SCOPED_TRACE(size);
        vm().Check("fresh");
        vm().Put(paths::kProperties, kPropertiesBefore);
        vm().Put(paths::kHosts, kHostsBefore);
        ConnectHost();
        StartAgent();
        std::string reply = Padded(size);
        ASSERT_EQ(reply.size(), size);

        Answer(reply);

        WaitLog("Boot Setup Finished");
        auto log = Log();
        EXPECT_EQ(CountInfo(log, "Read:" + reply), 1);
        EXPECT_EQ(vm().Get(paths::kProperties), kPropertiesAfter);
        EXPECT_EQ(vm().Get(kNetworkScripts + "ifcfg-eth0"), kEth0);
        host().Disconnect();
        vm().WaitHostConnected(false);
    }
}

TEST_F(Agent, AReplyThatNeverCompletesEndsTheRunWithAFatalLine) {
    ConnectHost();
    StartAgent();

    Answer(R"({"Conf": [)");

    AgentEnd end = WaitAgent(30);
    EXPECT_EQ(end.status, 1);
    EXPECT_LT(end.seconds, 10.0);
    auto log = Log();
    EXPECT_EQ(CountInfo(log, R"(Read:{"Conf": [)"), 1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "fatal Can't decode boot setup info, exit for retry.");
    EXPECT_EQ(vm().Get("/var/log/calls"), kStartCalls);
    ExpectNothingApplied();
}

// tolvi-host serve plays the host in place of this test's own host code: it
// answers the agent at its first boot and, staying connected, again at the
// next boot of the same guest, after the guest has rebooted itself with QEMU
// and serve still running.
TEST_F(Agent, TolviHostServeAnswersEveryBootOfTheGuest) {
    tolvi::testing::TempDir dir;
    dir.write("message.json", kMessage);
    tolvi::testing::Process serve(
        tolvi::testing::ProcessSpec{{TOLVI_HOST_BINARY, "serve", "--message", dir / "message.json",
                                     "--connect", vm().agentSocket()}});
    vm().WaitHostConnected(true);
    const std::string bootId = "cat /proc/sys/kernel/random/boot_id";
    const std::string firstBoot = vm().Check(bootId);

    for (int boot = 1; boot <= 2; ++boot) {
        SCOPED_TRACE(boot);
        if (boot == 2) {
            // The next boot: the guest restarts from its image, so the files
            // the first answer wrote are gone, and the agent starts again.
            double took = vm().Reboot(seconds(120));
            std::printf(
                "guest: rebooted in %.1f s; the new init started at guest uptime %.2f s and was "
                "ready at %.2f s\n",
                took, vm().initStartSeconds(), vm().readySeconds());
            EXPECT_NE(vm().Check(bootId), firstBoot);
            vm().Put(paths::kProperties, kPropertiesBefore);
            vm().Put(paths::kHosts, kHostsBefore);
            ExpectNothingApplied();
            // serve's connection outlived the reboot: the new boot's driver
            // sees the host side open.
            vm().WaitHostConnected(true);
        }
        StartAgent();
        vm().Check("waitfor /var/log/calls orvane.service 20", seconds(30));
        EXPECT_TRUE(WaitAgent(1).running);
        ExpectExampleApplied();
        auto log = Log();
        EXPECT_EQ(CountInfo(log, "Write:request"), 1);
        EXPECT_EQ(CountInfo(log, "Read:" + kMessage), 1);
    }

    ::kill(serve.childPid(), SIGTERM);
    tolvi::testing::RunResult served = serve.finish(seconds(10));
    EXPECT_EQ(served.status, 0) << served.err;
    std::vector<std::string> events;
    for (const std::string& line : Lines(served.err)) {
        // Each line begins with the time: date, 'T', time and zone.
        size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(line[10], 'T') << line;
        events.push_back(line.substr(space + 1));
    }
    const std::string answered = "answered with " + std::to_string(kMessage.size()) + " bytes";
    EXPECT_EQ(events, (std::vector<std::string>{"connected to " + vm().agentSocket(), "request",
                                                answered, "request", answered, "SIGTERM: ending"}));
}

}  // namespace
}  // namespace tolvi::guest
