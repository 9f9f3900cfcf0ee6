/*
 * Exercises the test sandbox itself end to end, so that tests built on it can rely on what it
 * provides. Each test works through the SandboxTest fixture's box. It writes or binds files into
 * the sandbox tree, runs a bash script or starts a long-lived command inside, and then checks the
 * exit status and both captured streams. It also checks the files left behind and the calls the
 * fake system tools recorded. Fake replies are set on the sandbox before a run and call records
 * are read after it, while started commands come back as handles that are finished, signalled or
 * dropped.
 */
#include "support/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>

#include "support/pty.hpp"

namespace tolvi::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds a bash helper so that each test can state its check as one shell script run through the
// sandbox's exec.
class SandboxSelf : public SandboxTest {
protected:
    RunResult bash(const std::string& script, const RunOptions& options = {}) {
        return box.exec({"/bin/bash", "-c", script}, options);
    }
};

// Wall-clock milliseconds, read before and after a run to bound the times the fakes record; tv_sec
// 12 with tv_usec 345678 gives 12000 + 345 = 12345.
long long NowMs() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The environment holds only PATH, the TZ set here and what bash and env add themselves (PWD,
// SHLVL, _), sorted; the last line is umask 077 printed as four octal digits.
TEST_F(SandboxSelf, SeesItsOwnTreeAndCleanEnvironment) {
    box.write("/etc/marker", "mine\n");
    RunResult r = bash("cat /etc/marker; env | sort; pwd; hostname; umask",
                       RunOptions().withEnv("TZ", "UTC").withCwd("/var/log").withUmask(077));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string("mine\nPATH=") + Sandbox::kPath +
                  "\nPWD=/var/log\nSHLVL=1\nTZ=UTC\n_=/usr/bin/env\n/var/log\nlocalhost\n0077\n");
}

// Writes under /usr and /proc/sys must fail so that each fallback echo runs, while the hostname
// change succeeds and reads back; /usr/local and the /bin link must show the sandbox's own layout.
TEST_F(SandboxSelf, HostSystemIsOutOfReach) {
    RunResult r = bash(
        "echo 1 > /usr/x 2>/dev/null || echo usr-ro; "
        "echo 20 > /proc/sys/vm/dirty_ratio 2>/dev/null || echo sysctl-ro; "
        "hostname other && hostname; ls /usr/local; readlink /bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "usr-ro\nsysctl-ro\nother\nbin\nsbin\nusr/bin\n");
}

TEST_F(SandboxSelf, ReportsExitStatusAndBothStreams) {
    RunResult r = bash("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

// Checks that the program is executable at its default path, then that setProgram makes it
// executable at a new path for later runs.
TEST_F(SandboxSelf, RunsTheBuiltProgramAtItsPath) {
    RunResult r = bash(std::string("test -x ") + Sandbox::kProgram + " && readlink /proc/1/exe");
    EXPECT_EQ(r.status, 0) << r.err;
    box.setProgram("/usr/local/bin/tolvi");
    RunResult moved = bash("test -x /usr/local/bin/tolvi && echo there");
    EXPECT_EQ(moved.out, "there\n") << moved.err;
}

// The pty's slave is bound as a device at the port path, so bytes the script writes there can be
// read back through the pty; sed trims touch's message down to the error text.
TEST_F(SandboxSelf, ReadOnlyAndDeviceBinds) {
    Pty pty;
    box.bind(pty.slavePath(), "/dev/virtio-ports/orvane-ha-agent.vport", BindMode::Device);
    box.makeReadOnly("/etc/logrotate.d");
    RunResult r = bash(
        "touch /etc/logrotate.d/x 2>&1 | sed 's/.*: //'; "
        "printf request > /dev/virtio-ports/orvane-ha-agent.vport");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Read-only file system\n");
    // Seven is the length of "request"; the read gives up after two seconds.
    EXPECT_EQ(pty.readExactly(7, std::chrono::milliseconds(2000)), "request");
}

// Only stderr becomes a terminal and stdout stays a pipe, so each check prints on a different
// stream.
TEST_F(SandboxSelf, StderrCanBeATerminal) {
    RunResult r = bash("test -t 2 && echo tty >&2; test -t 1 || echo pipe",
                       RunOptions().withStderrTerminal());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pipe\n");
    EXPECT_EQ(r.err, "tty\n");
}

// The $'...' quoting passes a real tab and a real newline, so the records must keep empty, spaced,
// tab, newline and backslash arguments exactly apart.
TEST_F(SandboxSelf, FakesRecordEveryCallInOrder) {
    const long long before = NowMs();
    RunResult r = bash(
        "systemctl start 'a b' '' $'tab\\there' && hostnamectl && /sbin/sysctl -w "
        "vm.dirty_ratio=10 && rabbitmqctl $'line\\nfeed' 'back\\slash' && command -v systemctl");
    const long long after = NowMs();
    EXPECT_EQ(r.status, 0) << r.err;
    // command -v is a bash builtin, so it adds no record, and its answer shows that the fakes in
    // /fakebin come first on PATH.
    EXPECT_EQ(r.out, "/fakebin/systemctl\n");
    std::vector<FakeCall> calls = box.calls();
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[0].program, "systemctl");
    EXPECT_THAT(calls[0].args, ElementsAre("start", "a b", "", "tab\there"));
    EXPECT_EQ(calls[1].program, "hostnamectl");
    EXPECT_TRUE(calls[1].args.empty());
    // The call went through /sbin/sysctl, yet the record carries the bare name.
    EXPECT_EQ(calls[2].line(), "sysctl -w vm.dirty_ratio=10");
    EXPECT_THAT(calls[3].args, ElementsAre("line\nfeed", "back\\slash"));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Record times must never go backwards from one call to the next and must lie between the
        // two clock readings taken around the run.
        EXPECT_GE(calls[i].timeMs, i == 0 ? before : calls[i - 1].timeMs);
        EXPECT_LE(calls[i].timeMs, after);
    }
    box.clearCalls();
    EXPECT_TRUE(box.calls().empty());
}

// The argument-bound reply for restart network wins over the catch-all systemctl reply registered
// before it. list_users with an extra argument matches nothing and exits 0. The script reply sees
// the call's arguments as $2 and so on, and sets fake_status to choose its exit status.
TEST_F(SandboxSelf, FakesAnswerWithTheReplyForTheirArguments) {
    FakeReply users;
    users.out = "Listing users ...\nadmin\t[administrator]\n";
    users.status = 3;
    box.fake("rabbitmqctl", {"list_users"}, users);
    FakeReply broken;
    broken.err = "Failed\n";
    broken.status = 1;
    box.fake("systemctl", broken);
    FakeReply restart;
    restart.script = "echo \"restarting $2\"; fake_status=4";
    box.fake("systemctl", {"restart", "network"}, restart);

    RunResult r = bash(
        "rabbitmqctl list_users; echo \"rc=$?\"; rabbitmqctl list_users x; echo \"rc=$?\"; "
        "systemctl stop tolvi; echo \"rc=$?\"; systemctl restart network; echo \"rc=$?\"");
    EXPECT_EQ(r.out,
              "Listing users ...\nadmin\t[administrator]\nrc=3\nrc=0\nrc=1\nrestarting network\n"
              "rc=4\n");
    EXPECT_EQ(r.err, "Failed\n");
}

// The fake grub2-mkconfig writes FakeGrubConfig() to the file named by either the -o form or the
// --output= form.
TEST_F(SandboxSelf, FakeGrubMkconfigWritesItsOutputFile) {
    RunResult r = bash("grub2-mkconfig -o /tmp/tmp-grub && grub2-mkconfig --output=/boot/b.cfg");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("/tmp/tmp-grub"), FakeGrubConfig());
    EXPECT_EQ(box.read("/boot/b.cfg"), FakeGrubConfig());
    EXPECT_THAT(CallLines(box.calls()), ElementsAre("grub2-mkconfig -o /tmp/tmp-grub",
                                                    "grub2-mkconfig --output=/boot/b.cfg"));
}

// Waiting for "ready" ensures the TERM trap is set before the signal. A zero-length wait returns
// no value while the process runs, and the trap's exit 9 is the status finish reports.
TEST_F(SandboxSelf, StartedProgramCanBeWatchedAndSignalled) {
    auto p = box.startCommand({"/bin/bash", "-c",
                               "trap 'echo bye; exit 9' TERM; echo ready; "
                               "while :; do sleep 0.05; done"});
    ASSERT_TRUE(Eventually([&] { return p->out() == "ready\n"; })) << p->err();
    EXPECT_GT(p->pid(), 0);
    EXPECT_FALSE(p->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(p->kill(SIGTERM));
    RunResult r = p->finish();
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "ready\nbye\n");
}

// For SIGKILL this is 128 + 9 = 137.
TEST_F(SandboxSelf, DeathBySignalShowsAs128PlusSignal) {
    auto p = box.startCommand({"/bin/sleep", "30"});
    ASSERT_TRUE(p->kill(SIGKILL));
    EXPECT_EQ(p->finish().status, 128 + SIGKILL);
}

// Dropping the handle while the command still runs must kill and reap it, so signal 0 to its pid
// fails; otherwise the process's /proc status is printed.
TEST_F(SandboxSelf, UnfinishedRunIsKilledWhenTheHandleGoes) {
    pid_t pid = -1;
    {
        auto p = box.startCommand({"/bin/sleep", "30"});
        pid = p->pid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_NE(::kill(pid, 0), 0)
        << std::ifstream("/proc/" + std::to_string(pid) + "/status").rdbuf();
}

}  // namespace
}  // namespace tolvi::testing
