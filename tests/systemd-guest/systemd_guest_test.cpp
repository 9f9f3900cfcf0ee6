// The booted-guest tier: a Debian 12 root file system with its own systemd as
// process 1, booted under QEMU (TCG) from a disk image, with tolvi installed
// into it the way an operator does. The test plays the hypervisor host on the
// agent's port with tolvi-host, and drives the guest over a control port that
// a small service in the guest serves.
//
// The cases are the steps of one guest's life and run in order, each on what
// the one before left. Exit status 77 (a skip for ctest) only where QEMU
// cannot run at all.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "../guest/guest_vm.hpp"
#include "configuration/components.hpp"
#include "support/worked_example.hpp"
#include "systemdservice/unit.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi::guest {
namespace {

namespace example = tolvi::testing::example;
using Clock = std::chrono::steady_clock;

constexpr const char* kCalls = "/var/log/calls";
constexpr const char* kLog = "/var/log/k/k.log";
constexpr const char* kApplyRecord = "/var/lib/tolvi/apply-pending";

// The files the agent writes in a boot, and what the worked example makes of them.
struct AgentFile {
    std::string path;
    std::string after;
};
std::vector<AgentFile> AgentFiles() {
    return {
        {std::string(example::kScripts) + "ifcfg-eth0", example::kEth0},
        {std::string(example::kScripts) + "ifcfg-eth1", example::kEth1},
        {"/etc/resolv.conf", example::kResolvAfter},
        {example::kProperties, example::kPropertiesAfter},
        {"/etc/hosts", example::kHostsAfter},
    };
}

// Helpers for the test's scripts, defined in the control shell after each boot.
constexpr const char* kPrelude = R"(
# Runs CMD... every 0.2 s until it succeeds, for at most SECONDS; status 1,
# with a line saying so, when it never does.
wait_until() {
  local limit=$(($(uptime_cs) + $1 * 100))
  shift
  until "$@" >/dev/null 2>&1; do
    if (($(uptime_cs) >= limit)); then
      echo "wait_until: never: $*"
      return 1
    fi
    sleep 0.2
  done
}
calls_have() { grep -qxF -- "$1" /var/log/calls; }
unit_is() { [[ $(systemctl show -P "$2" "$1") == "$3" ]]; }
# Whether the agent has logged the end of its broker start, the last line
# before its pause.
broker_started() {
  tail -n 2 /var/log/k/k.log | head -n 1 | grep -q 'systemctl start rabbitmq-server.service' &&
    tail -n 1 /var/log/k/k.log | grep -q 'ExecCmd Output:'
}
restarts_above() { (($(systemctl show -P NRestarts tolvi) > $1)); }
# The agent's starts and status-1 exits in this boot's journal, a line each:
# guest uptime in seconds, then "start" or "exit".
agent_runs() {
  journalctl -u tolvi -o short-monotonic --no-pager |
    sed -n -e 's/^\[ *\([0-9.]*\)\] .*systemd\[1\]: Started tolvi.*/\1 start/p' \
      -e 's/^\[ *\([0-9.]*\)\] .*systemd\[1\]: tolvi\.service: Main process exited, code=exited, status=1\/FAILURE$/\1 exit/p'
}
started_twice() { (($(agent_runs | grep -c ' start$') >= 2)); }
)";

int RunHost(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file of the host's; empty when there is none yet (a log not yet written).
std::string ReadHostFile(const std::string& path) {
    std::string text;
    (void)ReadFile(path, text);
    return text;
}

std::string Tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
    }
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The one guest of the run: its disk, the host's end of the agent's port,
// and the QEMU that runs it now.
class Tier {
public:
    void Prepare() {
        out_ = TOLVI_SYSTEMD_GUEST_OUT;
        disk_ = out_ + "/disk.ext4";
        std::string tmpl = "/tmp/tolvi-sg-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw GuestError("mkdtemp failed");
        }
        runDir_ = tmpl;
        // A copy of the cached image, with the tolvi to install placed in
        // root's home without mounting anything.
        std::string image = std::filesystem::canonical(TOLVI_SYSTEMD_GUEST_IMAGE).string();
        if (RunHost("cp --sparse=always " + ShellQuote(image) + " " + ShellQuote(disk_)) != 0 ||
            RunHost("debugfs -w -R " +
                    ShellQuote(std::string("write ") + TOLVI_BINARY + " /root/tolvi") + " " +
                    ShellQuote(disk_) + " >/dev/null 2>&1") != 0) {
            throw GuestError("cannot make the guest's disk from " + image);
        }
    }

    ~Tier() {
        vm_.reset();
        StopHost();
        if (!runDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(runDir_, ec);
        }
    }

    GuestVm& vm() {
        if (!vm_) {
            throw GuestError("the guest is not running");
        }
        return *vm_;
    }
    bool running() const { return vm_ != nullptr; }
    std::string hostLog() const { return out_ + "/host.log"; }
    std::string consoleLog() const { return out_ + "/console-" + std::to_string(boots_) + ".log"; }

    // tolvi-host on the agent's port: it connects whenever QEMU listens, so
    // one host serves every boot until it is stopped.
    void StartHost() {
        if (host_ > 0) {
            return;
        }
        host_ = Spawn({TOLVI_HOST_BINARY, "serve", "--message",
                       std::string(TOLVI_SOURCE_DIR) + "/examples/boot-setup.json", "--connect",
                       runDir_ + "/agent.sock"},
                      hostLog(), /*append=*/true);
        if (host_ < 0) {
            throw GuestError("cannot start tolvi-host");
        }
    }
    void StopHost() {
        if (host_ > 0) {
            ::kill(host_, SIGTERM);
            int status = 0;
            ::waitpid(host_, &status, 0);
            host_ = -1;
        }
    }
    int AnswersSoFar() {
        int n = 0;
        for (const auto& line : Lines(ReadHostFile(hostLog()))) {
            n += line.find(" answered with ") != std::string::npos ? 1 : 0;
        }
        return n;
    }

    void Boot() {
        ++boots_;
        GuestVm::Config config;
        config.kernel = TOLVI_SYSTEMD_GUEST_KERNEL;
        config.initrd = TOLVI_SYSTEMD_GUEST_INITRD;
        config.consoleLog = consoleLog();
        config.qemuLog = out_ + "/qemu-" + std::to_string(boots_) + ".log";
        config.append = "console=ttyS0 root=/dev/vda panic=-1 quiet";
        config.runDir = runDir_;
        config.memoryMiB = 512;
        // The host keeps what QEMU wrote even when QEMU is killed; what the
        // guest kept in its own memory is lost, as at a power cut.
        config.extraArgs = {"-drive", "file=" + disk_ + ",if=virtio,format=raw,cache=unsafe"};
        auto start = Clock::now();
        vm_ = GuestVm::Boot(config, seconds(180));
        vm_->Check(kPrelude);
        // The boot is over when systemd has no start job left.
        RunResult state = vm_->Run("systemctl is-system-running --wait", seconds(180));
        std::printf(
            "systemd-guest: boot %d: control port ready %.1f s and boot finished (%s) "
            "%.1f s after QEMU started; systemd started at guest uptime %.2f s\n",
            boots_, vm_->bootSeconds(),
            Lines(state.output).empty() ? "?" : Lines(state.output)[0].c_str(),
            std::chrono::duration<double>(Clock::now() - start).count(), vm_->initStartSeconds());
        std::fflush(stdout);
        if (std::getenv("TOLVI_SYSTEMD_GUEST_BLAME") != nullptr) {
            std::printf("%s", vm_->Run("systemd-analyze; systemd-analyze blame | head -n 25; "
                                       "systemd-analyze critical-chain tolvi.service",
                                       seconds(120))
                                  .output.c_str());
        }
    }

    // A real reboot: systemd stops everything and restarts the machine,
    // which under -no-reboot ends QEMU; the same disk then boots again.
    void Reboot() {
        vm().Check("sync; systemctl --no-block reboot");
        bool ended = vm_->WaitEnded(seconds(90));
        vm_.reset();
        if (!ended) {
            throw GuestError("the guest did not reboot within 90 s");
        }
        Boot();
    }

    void PowerCut() {
        vm().Kill();
        vm_.reset();
    }

    void Stop() { vm_.reset(); }

private:
    std::string out_;
    std::string disk_;
    std::string runDir_;
    std::unique_ptr<GuestVm> vm_;
    pid_t host_ = -1;
    int boots_ = 0;
};

Tier* tier = nullptr;
std::string prepareFailure;

class TierEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto start = Clock::now();
        tier = new Tier();
        try {
            tier->Prepare();
            tier->StartHost();
            tier->Boot();
        } catch (const GuestError& e) {
            prepareFailure = e.what();
        }
        std::printf("systemd-guest: first boot took %.1f s\n",
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
    void TearDown() override {
        delete tier;
        tier = nullptr;
    }
};

class SystemdGuest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepareFailure.empty()) << "the guest did not come up: " << prepareFailure;
        ASSERT_TRUE(tier->running()) << "the guest is not running";
        start_ = Clock::now();
    }
    void TearDown() override {
        std::printf("systemd-guest: step %s took %.1f s\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    std::chrono::duration<double>(Clock::now() - start_).count());
        if (HasFailure()) {
            if (tier->running()) {
                try {
                    RunResult r =
                        vm().Run("journalctl -u tolvi --no-pager | tail -n 60", seconds(30));
                    std::printf("--- journalctl -u tolvi ---\n%s", r.output.c_str());
                } catch (const GuestError& e) {
                    std::printf("--- journalctl -u tolvi: %s\n", e.what());
                }
            }
            std::printf("--- console tail (%s) ---\n%s\n", tier->consoleLog().c_str(),
                        Tail(ReadHostFile(tier->consoleLog()), 40).c_str());
            std::printf("--- host (%s) ---\n%s\n", tier->hostLog().c_str(),
                        Tail(ReadHostFile(tier->hostLog()), 10).c_str());
        }
        std::fflush(stdout);
    }

    GuestVm& vm() { return tier->vm(); }
    std::string Sh(const std::string& script, int limit = 60) {
        return vm().Check(script, seconds(limit));
    }
    std::string Show(const std::string& unit, const std::string& property) {
        std::string v = Sh("systemctl show -P " + property + " " + unit);
        while (!v.empty() && v.back() == '\n') {
            v.pop_back();
        }
        return v;
    }
    std::vector<std::string> Calls() { return Lines(vm().Get(kCalls)); }
    // Waits until the agent has started the management service: its boot is done.
    void WaitBootDone(int limit = 90) {
        Sh("wait_until " + std::to_string(limit) + " calls_have 'orvane start'", limit + 10);
    }
    void ExpectFilesSet() {
        for (const auto& f : AgentFiles()) {
            SCOPED_TRACE(f.path);
            EXPECT_EQ(vm().Get(f.path), f.after);
            EXPECT_EQ(Sh("stat -c '%a %U:%G' " + ShellQuote(f.path)), "644 root:root\n");
        }
    }
    // Stops the two services the agent starts, so that the next boot's
    // starts show in the calls; empties the calls.
    void ResetCalls() {
        Sh("systemctl stop orvane.service rabbitmq-server.service; : >/var/log/calls; sync");
    }

    Clock::time_point start_;
};

TEST_F(SystemdGuest, Install) {
    // The agent's world as the image of a management node has it.
    vm().Put(example::kProperties, example::PropertiesBefore());
    vm().Put("/etc/hosts", example::HostsBefore());
    vm().Put("/boot/grub2/grub.cfg", "linux /vmlinuz root=/dev/vda rhgb quiet\n");
    Sh("chmod 0644 /etc/hosts " + ShellQuote(example::kProperties) +
       " && mkdir -p /etc/sysconfig/network-scripts && chmod 0755 /root/tolvi && : "
       ">/var/log/calls");

    RunResult install = vm().Run("cd /root && ./tolvi -i", seconds(90));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(Show("tolvi", "UnitFileState"), "enabled");
    EXPECT_EQ(Show("tolvi", "ActiveState"), "active");
    RunResult verify =
        vm().Run("systemd-analyze verify /etc/systemd/system/tolvi.service", seconds(60));
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.output, "");
    EXPECT_EQ(vm().Get("/etc/systemd/system/tolvi.service"), ServiceFileContent_tolvi());
    EXPECT_EQ(vm().Run("cmp /root/tolvi /usr/local/bin/tolvi").status, 0);

    WaitBootDone();
    EXPECT_GE(tier->AnswersSoFar(), 1);
    ExpectFilesSet();
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 4u) << vm().Get(kCalls);
    EXPECT_EQ(calls[0].rfind("grub2-mkconfig -o ", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "network start");
    EXPECT_EQ(calls[2], "rabbitmq-server start");
    EXPECT_EQ(calls[3], "orvane start");
    EXPECT_EQ(Sh("hostnamectl --static"), std::string(components::kManagementHostname) + "\n");
    EXPECT_EQ(Sh("sysctl -n vm.dirty_ratio vm.dirty_background_ratio"), "10\n5\n");
    EXPECT_EQ(Show("tolvi", "NRestarts"), "0");
}

TEST_F(SystemdGuest, Reboot) {
    ResetCalls();
    tier->Reboot();
    WaitBootDone();
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"rabbitmq-server start", "orvane start"}));
    ExpectFilesSet();
    EXPECT_EQ(Show("tolvi", "ActiveState"), "active");
    EXPECT_EQ(Show("tolvi", "NRestarts"), "0");
    EXPECT_EQ(Sh("hostnamectl --static"), std::string(components::kManagementHostname) + "\n");
    EXPECT_EQ(Sh("sysctl -n vm.dirty_ratio"), "10\n");
}

TEST_F(SystemdGuest, RetryThroughSystemd) {
    ResetCalls();
    tier->StopHost();
    tier->Reboot();
    // With no host the agent's request waits, its watchdog ends the run with
    // status 1, and systemd starts it again.
    Sh("wait_until 60 restarts_above 0 && wait_until 30 started_twice", 100);
    EXPECT_EQ(Sh("journalctl -u tolvi --no-pager | grep -c 'status=1/FAILURE' || true"), "1\n");
    // The run ends 10 seconds after its request, and the unit's RestartSec
    // starts the next one 3 seconds after that. Before its request the run
    // sets the host name through hostnamectl, which at boot waits for D-Bus
    // to start systemd-hostnamed: about 4 seconds on an idle machine, more on
    // a busy one.
    std::vector<std::pair<double, std::string>> runs;
    for (const std::string& line : Lines(Sh("agent_runs"))) {
        const size_t blank = line.find(' ');
        runs.emplace_back(std::stod(line.substr(0, blank)), line.substr(blank + 1));
    }
    ASSERT_GE(runs.size(), 3u) << Sh("agent_runs");
    ASSERT_EQ(runs[0].second, "start");
    ASSERT_EQ(runs[1].second, "exit");
    ASSERT_EQ(runs[2].second, "start");
    const double ran = runs[1].first - runs[0].first;
    const double pause = runs[2].first - runs[1].first;
    std::printf(
        "systemd-guest: the silent host's run ended %.2f s after its start; systemd "
        "started the next %.2f s later\n",
        ran, pause);
    EXPECT_GE(ran, 10.0);
    EXPECT_LT(ran, 30.0);
    EXPECT_GE(pause, 3.0);
    EXPECT_LT(pause, 5.0);
    EXPECT_FALSE(vm().Run("calls_have 'orvane start'").status == 0);
    tier->StartHost();
    WaitBootDone();
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"rabbitmq-server start", "orvane start"}));
    EXPECT_GE(std::stoi(Show("tolvi", "NRestarts")), 1);
    EXPECT_EQ(Show("tolvi", "ActiveState"), "active");
    ExpectFilesSet();
}

TEST_F(SystemdGuest, FailedNetworkRestartRedone) {
    ResetCalls();
    long before = std::stol(Show("tolvi", "NRestarts"));
    // A changed interface file makes the agent apply; the network fails once.
    Sh("rm -f /etc/sysconfig/network-scripts/ifcfg-eth1 && touch /var/lib/guest/network-fail-next "
       "&& "
       "sync && systemctl restart tolvi");
    WaitBootDone();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"network start", "network start",
                                                 "rabbitmq-server start", "orvane start"}));
    long after = std::stol(Show("tolvi", "NRestarts"));
    // A start by hand begins the count anew.
    EXPECT_TRUE(after == 1 || after == before + 1) << before << " -> " << after;
    EXPECT_FALSE(vm().Exists(kApplyRecord));
    EXPECT_FALSE(vm().Exists("/var/lib/guest/network-fail-next"));
    ExpectFilesSet();
}

TEST_F(SystemdGuest, KillMidApply) {
    ResetCalls();
    // The network's start takes a while, so the kill lands inside the apply.
    Sh("mkdir -p /run/systemd/system/network.service.d && "
       "printf '[Service]\\nExecStartPre=/bin/sleep 3\\n' "
       ">/run/systemd/system/network.service.d/slow.conf && "
       "systemctl daemon-reload");
    Sh("rm -f /etc/sysconfig/network-scripts/ifcfg-eth0 && "
       "printf 'nameserver 198.51.100.53\\n' >/etc/resolv.conf && sync && systemctl restart tolvi");
    Sh("wait_until 60 test -e /var/lib/tolvi/apply-pending", 70);
    std::string killedPid = Show("tolvi", "MainPID");
    Sh("systemctl kill -s KILL tolvi");
    EXPECT_NE(vm().Run("calls_have 'orvane start'").status, 0) << "the kill came after the apply";
    WaitBootDone();
    EXPECT_NE(Show("tolvi", "MainPID"), killedPid);
    EXPECT_GE(std::stol(Show("tolvi", "NRestarts")), 1);
    std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 3u) << vm().Get(kCalls);
    EXPECT_EQ(calls[calls.size() - 2], "rabbitmq-server start");
    EXPECT_EQ(calls.back(), "orvane start");
    EXPECT_EQ(calls[calls.size() - 3], "network start");
    EXPECT_FALSE(vm().Exists(kApplyRecord));
    ExpectFilesSet();
    Sh("rm -rf /run/systemd/system/network.service.d && systemctl daemon-reload");
}

// QEMU is killed at three seeded moments of an apply; what the guest had not
// made durable is lost. Each file must come back whole, old or new, and the
// next boot must finish the apply.
TEST_F(SystemdGuest, PowerCutMidApply) {
    const std::string oldEth0 = "DEVICE=eth0\nIPADDR=203.0.113.99\n";
    const std::string oldResolv = "nameserver 198.51.100.53\n";
    const unsigned seeds[] = {7, 21, 40};
    for (int part = 0; part < 3; ++part) {
        const unsigned seed = seeds[part];
        std::mt19937 pick(seed);
        // Counted from the moment the apply record appears; the network's
        // start is slowed so the apply spans about three seconds: files
        // written, network restarted, properties and hosts edited. Each
        // moment falls in its own third of that span.
        int delayMs = part * 1000 + std::uniform_int_distribution<int>(0, 999)(pick);
        std::printf("systemd-guest: power cut with seed %u, %d ms into the apply\n", seed, delayMs);
        std::fflush(stdout);
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The files as an older identity left them, made durable.
        ResetCalls();
        vm().Put(std::string(example::kScripts) + "ifcfg-eth0", oldEth0);
        vm().Put("/etc/resolv.conf", oldResolv);
        vm().Put(example::kProperties, example::PropertiesBefore());
        vm().Put("/etc/hosts", example::HostsBefore());
        Sh("mkdir -p /run/systemd/system/network.service.d && "
           "printf '[Service]\\nExecStartPre=/bin/sleep 1.5\\n' "
           ">/run/systemd/system/network.service.d/slow.conf && systemctl daemon-reload && "
           "rm -f /etc/sysconfig/network-scripts/ifcfg-eth1 && sync && systemctl restart tolvi && "
           "wait_until 60 test -e /var/lib/tolvi/apply-pending",
           90);
        std::this_thread::sleep_for(milliseconds(delayMs));
        tier->PowerCut();
        // Booted with no host, the agent cannot touch the files it applies.
        tier->StopHost();
        tier->Boot();
        std::string state =
            Sh("calls_have 'orvane start' && echo done; test -e /var/lib/tolvi/apply-pending && "
               "echo pending; true");
        std::printf("systemd-guest: after the cut: %s\n",
                    state.empty() ? "nothing pending" : state.c_str());
        struct Allowed {
            std::string path;
            std::vector<std::string> contents;  // "\x01" stands for absent
        };
        const std::string absent = "\x01";
        std::vector<Allowed> allowed = {
            {std::string(example::kScripts) + "ifcfg-eth0", {oldEth0, example::kEth0}},
            {std::string(example::kScripts) + "ifcfg-eth1", {absent, example::kEth1}},
            {"/etc/resolv.conf", {oldResolv, example::kResolvAfter}},
            {example::kProperties,
             {example::PropertiesBefore(), example::kPropertiesBetweenEdits,
              example::kPropertiesAfter}},
            {"/etc/hosts",
             {example::HostsBefore(), example::kHostsWithLoopback, example::kHostsAfter}},
        };
        for (const auto& a : allowed) {
            SCOPED_TRACE(a.path);
            std::string content = vm().Exists(a.path) ? vm().Get(a.path) : absent;
            EXPECT_NE(std::find(a.contents.begin(), a.contents.end(), content), a.contents.end())
                << "not whole: [" << content << "]";
            if (content != absent) {
                EXPECT_EQ(Sh("stat -c '%a %U:%G' " + ShellQuote(a.path)), "644 root:root\n");
            }
        }
        tier->StartHost();
        WaitBootDone(120);
        EXPECT_FALSE(vm().Exists(kApplyRecord));
        ExpectFilesSet();
        if (HasFailure()) {
            break;
        }
    }
}

TEST_F(SystemdGuest, LogRotation) {
    ResetCalls();
    // Rotated in the agent's pause between starting the broker and the
    // management service, once its broker lines are written (copytruncate
    // loses what is written between the copy and the truncation): the lines
    // after it must land in the new file.
    Sh("systemctl restart tolvi");
    std::string pid = Show("tolvi", "MainPID");
    std::string rotated =
        Sh("wait_until 60 broker_started || exit 1; "
           "cp /var/log/k/k.log /run/guest/before.log; "
           "logrotate --force /etc/logrotate.d/k.log || exit 1; "
           "calls_have 'orvane start' && { echo 'rotated too late'; exit 1; }; "
           "ls /var/log/k/ | grep -v '^k.log$'",
           90);
    auto names = Lines(rotated);
    ASSERT_EQ(names.size(), 1u) << rotated;
    WaitBootDone();
    EXPECT_EQ(Show("tolvi", "MainPID"), pid);
    std::string before = vm().Get("/run/guest/before.log");
    std::string old = vm().Get("/var/log/k/" + names[0]);
    std::string now = vm().Get(kLog);
    EXPECT_EQ(old, before);
    EXPECT_EQ(now.find('\0'), std::string::npos) << "the agent wrote past the truncated end";
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now.find("orvane.service"), std::string::npos) << now;
    for (const auto& line : Lines(now)) {
        EXPECT_EQ(old.find(line + "\n"), std::string::npos) << "doubled: " << line;
    }
}

TEST_F(SystemdGuest, HaPreparation) {
    // An image as it comes: the stand-in services enabled and the network
    // manager running, the broker holding a database of the old node name.
    Sh("systemctl enable --now NetworkManager.service && "
       "systemctl enable orvane.service rabbitmq-server.service && "
       "mkdir -p /var/lib/rabbitmq/mnesia && touch /var/lib/rabbitmq/mnesia/rabbit@guest && "
       ": >/var/log/calls");
    RunResult prepare = vm().Run("/usr/local/bin/tolvi -c", seconds(120));
    ASSERT_EQ(prepare.status, 0) << prepare.output;
    struct UnitState {
        const char* unit;
        const char* active;
        const char* file;
    };
    for (const UnitState& u : std::vector<UnitState>{
             {"NetworkManager.service", "inactive", "disabled"},
             {"orvane.service", "inactive", "disabled"},
             {"rabbitmq-server.service", "active", "disabled"},
             {"serial-getty@ttyS0.service", "active", "enabled"},
         }) {
        SCOPED_TRACE(u.unit);
        EXPECT_EQ(Show(u.unit, "ActiveState"), u.active);
        EXPECT_EQ(Show(u.unit, "UnitFileState"), u.file);
    }
    // A real getty serves the serial console.
    // (agetty gets the line on its standard input, so its arguments do not name it.)
    EXPECT_EQ(Sh("cat /proc/$(systemctl show -P MainPID serial-getty@ttyS0.service)/comm"),
              "agetty\n");
    EXPECT_EQ(Sh("hostnamectl --static"), std::string(components::kManagementHostname) + "\n");
    EXPECT_FALSE(vm().Exists("/var/lib/rabbitmq/mnesia/rabbit@guest"));
    std::string properties = vm().Get(example::kProperties);
    EXPECT_NE(properties.find("\nDB.url = jdbc:mysql://127.0.0.1:3306\n"), std::string::npos)
        << properties;
    EXPECT_NE(properties.find("\nCloudBus.serverIp.0 = 127.0.0.1\n"), std::string::npos)
        << properties;
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "rabbitmq-server start",
                           "rabbitmqctl add_user orvane example-only",
                           "rabbitmqctl set_user_tags orvane administrator",
                           "rabbitmqctl set_permissions -p / orvane .* .* .*",
                           "rabbitmqctl list_users",
                       }));
}

TEST_F(SystemdGuest, Removal) {
    RunResult removal = vm().Run("/usr/local/bin/tolvi -u", seconds(60));
    ASSERT_EQ(removal.status, 0) << removal.output;
    EXPECT_EQ(Show("tolvi", "ActiveState"), "inactive");
    EXPECT_EQ(Show("tolvi", "UnitFileState"), "disabled");
    EXPECT_FALSE(vm().Exists("/usr/local/bin/tolvi"));
    ResetCalls();
    std::string log = vm().Get(kLog);
    tier->Reboot();
    Sh("systemctl is-system-running --wait; true", 120);
    EXPECT_EQ(Show("tolvi", "ActiveState"), "inactive");
    EXPECT_EQ(vm().Get(kCalls), "");
    EXPECT_NE(vm().Run("pgrep -x tolvi").status, 0);
    EXPECT_EQ(vm().Get(kLog), log);
}

}  // namespace
}  // namespace tolvi::guest

int main(int argc, char** argv) {
    return tolvi::guest::RunGuestTier(argc, argv, [] { return new tolvi::guest::TierEnvironment; });
}
