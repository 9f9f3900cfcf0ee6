#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"

// What the tests of the agent's boot in the sandbox share: the worked
// example's machine, the host channel, the agent's log and the calls it made.
namespace tolvi::testing {

// The agent's log inside the sandbox.
inline constexpr const char* kAgentLog = "/var/log/k/k.log";

// Writes the worked example's properties and hosts files into box and binds
// the slave of pty, where the test plays the host, at the channel path.
void PrepareBoot(Sandbox& box, const Pty& pty);

// The agent's log, parsed; empty while there is none.
std::vector<LogEntry> AgentLog(const Sandbox& box);

// Whether an outside program was called with exactly these words.
bool Called(const Sandbox& box, const std::string& line);

// A fixture base for boots of the agent: each test gets a fresh box prepared
// by PrepareBoot and the pseudo-terminal behind its channel.
class AgentTest : public SandboxTest {
protected:
    void SetUp() override;

    std::vector<LogEntry> log() const { return AgentLog(box); }
    // The log's entries as "level msg".
    std::vector<std::string> briefs() const;
    bool logHas(const std::string& brief) const;
    std::vector<std::string> callLines() const { return CallLines(box.calls()); }
    bool called(const std::string& line) const { return Called(box, line); }
    // The agent is up and idle once the management service was started.
    bool servicesStarted() const { return called("systemctl start orvane.service"); }

    // Drops whatever an earlier run left in the channel either way, queues
    // reply, starts the agent and returns once it has asked for the reply:
    // the apply begins right then.
    std::unique_ptr<SandboxProcess> startAtRequest(const std::string& reply);

    Pty pty;
};

}  // namespace tolvi::testing
