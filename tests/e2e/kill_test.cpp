#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

// The agent killed with SIGKILL at random moments of the apply: after each
// kill every file it writes must be whole, old or new, with its permission
// bits, and the next run must complete the boot. Half the kills fall at
// random times over the apply; the other half right after a random one of
// the file-system events that the apply causes in the folders it writes, so
// that the short writes are hit as well as the long shell steps.
namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using namespace example;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 200;
// A smaller number of kills for slow builds (the sanitizer pass).
constexpr const char* kKillCountVariable = "TOLVI_KILL_COUNT";
constexpr int kCalibrationRuns = 3;
constexpr const char* kSeedVariable = "TOLVI_KILL_SEED";

// Left from an earlier, longer interface list.
const std::string kOldEth2 = kFixedLines +
                             "NAME=eth2\nDEVICE=eth2\nHWADDR=52:54:00:dd:ee:ff\n"
                             "IPADDR=10.1.0.10\nNETMASK=255.0.0.0";
const std::string kLoopback = "DEVICE=lo\nIPADDR=127.0.0.1\nNETMASK=255.0.0.0\nONBOOT=yes\n";

// Old files get permission bits that no new file would get by itself, so a
// kept mode is told from a fresh one.
constexpr int kOldInterfaceMode = 0600;
constexpr int kNewInterfaceMode = 0644;
constexpr int kResolvMode = 0640;
constexpr int kPropertiesMode = 0640;
constexpr int kHostsMode = 0664;

// Where a kill landed, as far as the log and the files tell.
enum class Phase {
    BeforeReply,
    Decode,
    RemoveOldFiles,
    WriteEth0,
    WriteEth1,
    WriteResolver,
    RestartNetwork,
    ManagementScript,
    TimeServerScript,
    HostsFile,
    AfterApply,
};

const char* PhaseName(Phase p) {
    switch (p) {
        case Phase::BeforeReply:
            return "before the reply was read";
        case Phase::Decode:
            return "decode and already-set test";
        case Phase::RemoveOldFiles:
            return "removing old interface files";
        case Phase::WriteEth0:
            return "writing ifcfg-eth0";
        case Phase::WriteEth1:
            return "writing ifcfg-eth1";
        case Phase::WriteResolver:
            return "writing resolv.conf";
        case Phase::RestartNetwork:
            return "network restart";
        case Phase::ManagementScript:
            return "properties: address edit";
        case Phase::TimeServerScript:
            return "properties: time-server edit";
        case Phase::HostsFile:
            return "hosts file update";
        case Phase::AfterApply:
            return "after the apply";
    }
    return "?";
}

// The phase of the last step the log shows begun. Writing the resolver file
// logs nothing, so a kill after the eth1 text counts for it once ifcfg-eth1
// is whole.
Phase PhaseFromLog(const std::vector<LogEntry>& entries, bool eth1Written) {
    Phase phase = Phase::BeforeReply;
    for (const LogEntry& e : entries) {
        const std::string& m = e.msg;
        if (m.starts_with("Read:")) {
            phase = Phase::Decode;
        } else if (m == "clean network") {
            phase = Phase::RemoveOldFiles;
        } else if (m.starts_with(kFixedLines) && phase >= Phase::RemoveOldFiles) {
            phase = m.find("NAME=eth0") != std::string::npos ? Phase::WriteEth0 : Phase::WriteEth1;
        } else if (m == "restart network") {
            phase = Phase::RestartNetwork;
        } else if (m.starts_with("setManagementIp ")) {
            phase = Phase::ManagementScript;
        } else if (m.starts_with("setTimeServers ")) {
            phase = Phase::TimeServerScript;
        } else if (m == "UpdateHosts") {
            phase = Phase::HostsFile;
        } else if (m == "Boot Setup Finished") {
            phase = Phase::AfterApply;
        }
    }
    if (phase == Phase::WriteEth1 && eth1Written) {
        phase = Phase::WriteResolver;
    }
    return phase;
}

// Whether the log shows a network restart that succeeded: its output line
// (a byte list) follows "restart network".
bool RestartSucceeded(const std::vector<LogEntry>& entries) {
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].msg == "restart network" && entries[i + 1].msg.starts_with("[")) {
            return true;
        }
    }
    return false;
}

// The record of an apply under way and its folder.
constexpr const char* kRecordDir = "/var/lib/tolvi";
constexpr const char* kRecord = "/var/lib/tolvi/apply-pending";

// Events in the folders the apply writes: entries made, removed, renamed in,
// or closed after writing.
class FolderEvents {
public:
    explicit FolderEvents(const std::vector<std::string>& dirs) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0) << "inotify_init1";
        for (const std::string& d : dirs) {
            EXPECT_GE(::inotify_add_watch(fd_, d.c_str(),
                                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE),
                      0)
                << "inotify_add_watch " << d;
        }
    }
    ~FolderEvents() { ::close(fd_); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // Forgets the events so far.
    void drain() {
        while (readBatch(0) > 0) {
        }
    }
    // The events until none has come for quiet.
    int countUntilQuiet(std::chrono::milliseconds quiet) {
        int n = 0;
        for (int got = readBatch(static_cast<int>(quiet.count())); got > 0;
             got = readBatch(static_cast<int>(quiet.count()))) {
            n += got;
        }
        return n;
    }
    // Waits until n events have come; false when timeout passed first.
    bool awaitCount(int n, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (int seen = 0; seen < n;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            seen += readBatch(static_cast<int>(left.count()));
        }
        return true;
    }

private:
    // The events of one read, waiting up to timeoutMs for the first.
    int readBatch(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return 0;
        }
        alignas(inotify_event) char buf[8192];
        ssize_t got = ::read(fd_, buf, sizeof buf);
        int n = 0;
        for (ssize_t at = 0; at < got; ++n) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        return n;
    }

    int fd_ = -1;
};

// One file's allowed states: each a content with its permission bits;
// absent when allowAbsent.
struct Allowed {
    std::string path;
    std::vector<std::pair<std::string, int>> states;
    bool allowAbsent = false;
};

class KillDuringApply : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        box.mkdir(kPropertiesDir);
        box.mkdir(kRecordDir, 0700);
    }

    std::string script(const std::string& name) const { return std::string(kScripts) + name; }

    // The state before every killed run: old interface files and resolver,
    // the sample properties and hosts files, no leftovers, no log.
    void seedFiles() {
        // The folders stay: the event watches are on them.
        for (const std::string& dir :
             {std::string(kScripts), std::string(kPropertiesDir), std::string(kRecordDir)}) {
            for (const std::string& name : box.list(dir)) {
                box.remove(dir + "/" + name);
            }
        }
        box.write(script("ifcfg-eth0"), kOldEth0, kOldInterfaceMode);
        box.write(script("ifcfg-eth2"), kOldEth2, kOldInterfaceMode);
        box.write(script("ifcfg-lo"), kLoopback, 0644);
        box.write("/etc/resolv.conf", kOldResolv, kResolvMode);
        box.write(kProperties, PropertiesBefore(), kPropertiesMode);
        box.write("/etc/hosts", HostsBefore(), kHostsMode);
        for (const std::string& name : box.list("/etc")) {
            if (name.starts_with(".")) {
                box.remove("/etc/" + name);
            }
        }
        box.remove("/var/log/k/k.log");
        box.clearCalls();
    }

    // Milliseconds from the request to the broker start of one whole apply,
    // and the number of folder events it caused.
    std::pair<long long, int> calibrate(FolderEvents& events) {
        seedFiles();
        auto agent = startAtRequest(Message());
        events.drain();
        const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        EXPECT_TRUE(
            Eventually([&] { return called("systemctl start rabbitmq-server.service"); }, 20s))
            << agent->err();
        const int eventCount = events.countUntilQuiet(50ms);
        for (const FakeCall& c : box.calls()) {
            if (c.line() == "systemctl start rabbitmq-server.service") {
                return {c.timeMs - start, eventCount};
            }
        }
        return {0, eventCount};
    }

    std::vector<Allowed> allowedAfterKill() const {
        return {
            {script("ifcfg-eth0"),
             {{kOldEth0, kOldInterfaceMode}, {kEth0, kNewInterfaceMode}},
             true},
            {script("ifcfg-eth1"), {{kEth1, kNewInterfaceMode}}, true},
            {script("ifcfg-eth2"), {{kOldEth2, kOldInterfaceMode}}, true},
            {script("ifcfg-lo"), {{kLoopback, 0644}}, false},
            {"/etc/resolv.conf", {{kOldResolv, kResolvMode}, {kResolvAfter, kResolvMode}}, false},
            {kProperties,
             {{PropertiesBefore(), kPropertiesMode},
              {kPropertiesBetweenEdits, kPropertiesMode},
              {kPropertiesAfter, kPropertiesMode}},
             false},
            {"/etc/hosts",
             {{HostsBefore(), kHostsMode},
              {kHostsWithLoopback, kHostsMode},
              {kHostsAfter, kHostsMode}},
             false},
        };
    }

    // Fails the test unless every file is in one of its allowed states and
    // owned by root. The sandbox maps only its root (to the caller), so an
    // old file cannot be given another owner there: a file of an unmapped
    // owner shows as the overflow id, which no process inside may hand on.
    // What is checked is that no file ends up with another owner.
    void expectWhole(const std::vector<Allowed>& files, const std::string& context) const {
        for (const Allowed& f : files) {
            if (!box.exists(f.path)) {
                EXPECT_TRUE(f.allowAbsent) << context << ": " << f.path << " is missing";
                continue;
            }
            struct stat st {};
            ASSERT_EQ(::lstat(box.host(f.path).c_str(), &st), 0) << f.path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << context << ": " << f.path;
            EXPECT_EQ(st.st_uid, ::getuid()) << context << ": owner of " << f.path;
            EXPECT_EQ(st.st_gid, ::getgid()) << context << ": group of " << f.path;
            const std::string content = box.read(f.path);
            const int mode = box.mode(f.path);
            bool ok = false;
            for (const auto& [want, wantMode] : f.states) {
                ok = ok || (content == want && mode == wantMode);
            }
            EXPECT_TRUE(ok) << context << ": " << f.path << " (mode 0" << std::oct << mode
                            << std::dec << ") is neither whole old nor whole new:\n"
                            << content;
        }
    }

    // Names of leftover temporary files; fails the test on any other stray
    // name, which the network service or the management service might read.
    std::vector<std::string> leftovers(const std::string& context) const {
        static const std::regex kInterfaceTemp(R"(\.ifcfg-eth[01]\.tmp\d+\.\d+)");
        static const std::regex kEtcTemp(R"(\.(resolv\.conf|hosts)\.tmp\d+\.\d+)");
        static const std::regex kPropertiesTemp(R"(\.orvane\.properties\.tmp\d+\.\d+)");
        static const std::regex kRecordTemp(R"(\.apply-pending\.tmp\d+\.\d+)");
        std::vector<std::string> found;
        for (const std::string& name : box.list(kScripts)) {
            if (name == "ifcfg-eth0" || name == "ifcfg-eth1" || name == "ifcfg-eth2" ||
                name == "ifcfg-lo") {
                continue;
            }
            EXPECT_TRUE(std::regex_match(name, kInterfaceTemp))
                << context << ": stray file " << name << " in " << kScripts;
            found.push_back(name);
        }
        for (const std::string& name : box.list("/etc")) {
            if (name.starts_with(".")) {
                EXPECT_TRUE(std::regex_match(name, kEtcTemp))
                    << context << ": stray file /etc/" << name;
                found.push_back(name);
            }
        }
        for (const std::string& name : box.list(kPropertiesDir)) {
            if (name == "orvane.properties") {
                continue;
            }
            EXPECT_TRUE(std::regex_match(name, kPropertiesTemp))
                << context << ": stray file " << name << " beside the properties file";
            found.push_back(name);
        }
        for (const std::string& name : box.list(kRecordDir)) {
            if (name == "apply-pending") {
                continue;
            }
            EXPECT_TRUE(std::regex_match(name, kRecordTemp))
                << context << ": stray file " << name << " beside the apply record";
            found.push_back(name);
        }
        return found;
    }
};

TEST_F(KillDuringApply, EveryFileIsWholeOldOrNewAndTheNextRunCompletesTheBoot) {
    unsigned seed = std::random_device{}();
    if (const char* fixed = std::getenv(kSeedVariable); fixed != nullptr && *fixed != '\0') {
        seed = static_cast<unsigned>(std::stoul(fixed));
    }
    std::cout << "kill test seed " << seed << " (replay with " << kSeedVariable << "=" << seed
              << ")\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    int kills = kKills;
    if (const char* count = std::getenv(kKillCountVariable); count != nullptr && *count != '\0') {
        kills = std::max(2, std::stoi(count));
    }

    FolderEvents events(
        {box.host(kScripts), box.host("/etc"), box.host(kPropertiesDir), box.host(kRecordDir)});
    // The middle of a few whole applies: one slowed down by a busy machine
    // would put many kills past the end.
    std::vector<long long> durations;
    int applyEvents = 0;
    for (int i = 0; i < kCalibrationRuns; ++i) {
        auto [ms, n] = calibrate(events);
        durations.push_back(ms);
        applyEvents = std::max(applyEvents, n);
    }
    std::sort(durations.begin(), durations.end());
    const long long applyMs = durations[durations.size() / 2];
    ASSERT_GT(applyMs, 0);
    ASSERT_GT(applyEvents, 0);
    // A little past the end, so that the last steps are hit as well.
    const auto span = std::chrono::microseconds(applyMs * 1050);
    std::cout << "a whole apply took " << applyMs << " ms after the request and made "
              << applyEvents << " folder events\n";

    // Timed kills: one in each of equal slices of the span, at a random point
    // of its slice. Event kills: after each event number in turn, the event
    // numbers spread evenly.
    struct Kill {
        std::chrono::microseconds delay{0};
        int event = 0;  // 0: a timed kill
    };
    std::vector<Kill> plan;
    std::uniform_real_distribution<double> within(0.0, 1.0);
    const int timed = kills / 2;
    plan.reserve(static_cast<size_t>(kills));
    for (int i = 0; i < timed; ++i) {
        plan.push_back({std::chrono::microseconds(static_cast<long long>(
                            static_cast<double>(span.count()) * (i + within(random)) /
                            static_cast<double>(timed))),
                        0});
    }
    for (int i = 0; i < kills - kills / 2; ++i) {
        plan.push_back({{}, 1 + i % applyEvents});
    }
    std::shuffle(plan.begin(), plan.end(), random);

    std::map<Phase, int> timedKills;
    std::map<Phase, int> eventKills;
    std::map<Phase, int> withLeftover;
    std::map<std::string, int> leftoverKinds;
    int resolverLeftOld = 0;
    int networkNotRestarted = 0;
    for (int i = 0; i < kills; ++i) {
        const Kill& kill = plan[static_cast<size_t>(i)];
        const std::string context =
            "kill " + std::to_string(i) +
            (kill.event > 0 ? " at folder event " + std::to_string(kill.event)
                            : " after " + std::to_string(kill.delay.count()) + " us") +
            " (seed " + std::to_string(seed) + ")";
        SCOPED_TRACE(context);
        seedFiles();
        {
            auto agent = startAtRequest(Message());
            events.drain();
            if (kill.event > 0) {
                // A run with fewer events than the calibration is killed
                // after its apply.
                events.awaitCount(kill.event, 2s);
            } else {
                std::this_thread::sleep_for(kill.delay);
            }
            agent->kill(SIGKILL);
            auto status = agent->wait(10s);
            ASSERT_TRUE(status.has_value()) << context;
            EXPECT_EQ(*status, 128 + SIGKILL) << context << "\n" << agent->err();
        }
        const bool eth1Written =
            box.exists(script("ifcfg-eth1")) && box.read(script("ifcfg-eth1")) == kEth1;
        const std::vector<LogEntry> killedLog = log();
        const Phase phase = PhaseFromLog(killedLog, eth1Written);
        const bool restartedBeforeKill = RestartSucceeded(killedLog);
        ++(kill.event > 0 ? eventKills : timedKills)[phase];
        expectWhole(allowedAfterKill(), context);
        std::vector<std::string> left = leftovers(context);
        if (!left.empty()) {
            ++withLeftover[phase];
        }
        for (const std::string& name : left) {
            ++leftoverKinds[name.find(".tmp") != std::string::npos ? "temporary file"
                                                                   : "other file"];
        }

        if (HasFailure()) {
            break;
        }

        // The next run, on what the kill left, completes the boot. A kill
        // before the reply was read left the state of a first boot, one after
        // the apply that of a finished one: both are plain boots.
        if (phase == Phase::BeforeReply || phase == Phase::AfterApply) {
            continue;
        }
        box.clearCalls();
        {
            auto agent = startAtRequest(Message());
            ASSERT_TRUE(
                Eventually([&] { return called("systemctl start rabbitmq-server.service"); }, 20s))
                << context << "\n"
                << agent->err();
        }
        // Whatever the killed run left undone is redone: the network ends up
        // restarted with the new files, and the resolver file is new.
        std::vector<Allowed> done = {
            {script("ifcfg-eth0"), {{kEth0, kNewInterfaceMode}}, false},
            {script("ifcfg-eth1"), {{kEth1, kNewInterfaceMode}}, false},
            {script("ifcfg-lo"), {{kLoopback, 0644}}, false},
            {"/etc/resolv.conf", {{kResolvAfter, kResolvMode}}, false},
            {kProperties, {{kPropertiesAfter, kPropertiesMode}}, false},
            {"/etc/hosts", {{kHostsAfter, kHostsMode}}, false},
        };
        EXPECT_FALSE(box.exists(script("ifcfg-eth2"))) << context;
        if (box.read("/etc/resolv.conf") == kOldResolv) {
            ++resolverLeftOld;
        }
        if (!restartedBeforeKill && !called("systemctl restart network")) {
            ADD_FAILURE() << context << ": the network was not restarted with the new files";
            ++networkNotRestarted;
        }
        EXPECT_FALSE(box.exists(kRecord)) << context;
        expectWhole(done, context + ", after the next run");
        // The temporaries that the kill left are gone with the next write of
        // their files.
        EXPECT_EQ(leftovers(context + ", after the next run"), std::vector<std::string>{})
            << context;
        if (HasFailure()) {
            break;
        }
    }

    std::cout << "kills per phase: timed + at an event (of which left a leftover file)\n";
    for (int p = 0; p <= static_cast<int>(Phase::AfterApply); ++p) {
        const auto phase = static_cast<Phase>(p);
        std::cout << "  " << PhaseName(phase) << ": " << timedKills[phase] << " + "
                  << eventKills[phase] << " (" << withLeftover[phase] << ")\n";
    }
    std::cout << "leftover files:";
    for (const auto& [kind, count] : leftoverKinds) {
        std::cout << " " << kind << " " << count << ";";
    }
    std::cout << "\nresolver file left old by the next run: " << resolverLeftOld
              << "; network left unrestarted: " << networkNotRestarted << "\n";
}

}  // namespace
}  // namespace tolvi::testing
