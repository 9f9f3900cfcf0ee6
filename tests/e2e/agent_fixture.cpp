/*
 * Helpers shared by the agent boot tests: they fill the sandbox with the worked example's files
 * and bind the channel, read the agent's log, match calls to outside programs, and start the agent
 * at the moment it asks the host for a reply. AgentTest::SetUp prepares each box after the base
 * fixture, unless the test was skipped.
 */
#include "e2e/agent_fixture.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>

#include "support/worked_example.hpp"

namespace tolvi::testing {

using namespace std::chrono_literals;

void PrepareBoot(Sandbox& box, const Pty& pty) {
    box.write(example::kProperties, example::PropertiesBefore());
    box.write("/etc/hosts", example::HostsBefore());
    box.bind(pty.slavePath(), example::kPort, BindMode::Device);
}

std::vector<LogEntry> AgentLog(const Sandbox& box) {
    return box.exists(kAgentLog) ? ParseLog(box.read(kAgentLog)) : std::vector<LogEntry>{};
}

bool Called(const Sandbox& box, const std::string& line) {
    const std::vector<std::string> lines = CallLines(box.calls());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void AgentTest::SetUp() {
    SandboxTest::SetUp();
    if (IsSkipped()) {
        return;
    }
    PrepareBoot(box, pty);
}

std::vector<std::string> AgentTest::briefs() const {
    std::vector<std::string> out;
    for (const LogEntry& e : log()) {
        out.push_back(e.brief());
    }
    return out;
}

bool AgentTest::logHas(const std::string& brief) const {
    const std::vector<std::string> all = briefs();
    return std::find(all.begin(), all.end(), brief) != all.end();
}

std::unique_ptr<SandboxProcess> AgentTest::startAtRequest(const std::string& reply) {
    ::tcflush(pty.slave(), TCIOFLUSH);
    // Reads with a zero timeout until nothing is left, so the channel is empty before reply is
    // queued.
    while (!pty.read(0ms).empty()) {
    }
    pty.write(reply);
    auto agent = box.start({"-k"});
    agent->pid();
    // Seven bytes is the length of "request"; the 10 s bound lets a slow start still pass.
    std::string request = pty.readExactly(7, 10s);
    EXPECT_EQ(request, "request") << agent->err();
    return agent;
}

}  // namespace tolvi::testing
