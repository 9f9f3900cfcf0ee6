#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

// The folders the agent writes full (a small tmpfs, filled up) or read-only:
// each failed write leaves the old file whole, is logged with its cause, and
// the boot then ends for retry or goes on, as the failing step demands.
namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using namespace example;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kPage = 4096;
constexpr size_t kTmpfsSize = 16 * kPage;
// Files staged here are copied into the tmpfs mounts before the agent starts.
constexpr const char* kStage = "/stage";
// The run copies the folders it was asked to keep here before it ends, since
// a tmpfs goes with the sandbox.
constexpr const char* kOut = "/out";

// A hosts file that already names the management host, so the host-name
// step leaves it alone, and that fills two pages.
std::string LongHosts() {
    std::string text = kHostsWithLoopback;
    for (int i = 0; text.size() < kPage + 100; ++i) {
        text += "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " node" +
                std::to_string(i) + "\n";
    }
    return text;
}

// A hosts file without the management host whose last page has room for
// only part of the loopback line.
std::string HostsNearPageEnd() {
    std::string text = HostsBefore();
    text += "# " + std::string(kPage - 10 - text.size() - 3, 'x') + "\n";
    return text;
}

struct Outcome {
    std::string status;  // the agent's exit status, or "running" once it started the broker
    std::string err;
};

class StorageFailure : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        box.write("/etc/resolv.conf", kOldResolv);
        box.mkdir(kOut);
        pty.write(Message());
    }

    // A tmpfs over dir holding the staged files; the rest of it is filled up
    // but for freePages pages.
    void fullFolder(const std::string& dir, const std::vector<std::string>& staged,
                    size_t freePages) {
        box.mountTmpfs(dir, kTmpfsSize);
        for (const std::string& path : staged) {
            setup_ += "cp -a " + std::string(kStage) + path + " " + path + "\n";
        }
        setup_ += "dd if=/dev/zero of=" + dir + "/.filler bs=4096 2>/dev/null\n";
        if (freePages > 0) {
            setup_ +=
                "truncate -s -" + std::to_string(freePages * kPage) + " " + dir + "/.filler\n";
        }
        keep(dir);
    }
    // Moves a file of the tree to the stage, for fullFolder.
    void stage(const std::string& path, const std::string& content, int mode = 0644) {
        box.write(std::string(kStage) + path, content, mode);
    }
    // A folder whose content the run copies out for the test to read.
    void keep(const std::string& dir) { kept_.push_back(dir); }
    // Where the test reads a file of a kept folder.
    std::string out(const std::string& path) const { return std::string(kOut) + path; }

    // Runs the agent until it ends or starts the broker, copies the kept
    // folders out, and tells how it went.
    Outcome runAgent() {
        std::string script = "set -u\n" + setup_ +
                             "/opt/tolvi/tolvi -k &\n"
                             "agent=$!\n"
                             "until ! kill -0 $agent 2>/dev/null ||"
                             " grep -q rabbitmq-server /fakes/calls; do sleep 0.05; done\n"
                             "if kill -0 $agent 2>/dev/null; then status=running;"
                             " else wait $agent; status=$?; fi\n";
        for (const std::string& dir : kept_) {
            script += "mkdir -p " + out(dir) + " && cp -a " + dir + "/. " + out(dir) +
                      "/ && rm -f " + out(dir) + "/.filler\n";
        }
        script += "echo $status > /out/status\n";
        RunResult r = box.exec({"/bin/bash", "-c", script}, RunOptions().withTimeout(30s));
        return {box.exists("/out/status") ? box.read("/out/status") : "no status", r.err};
    }

    // The logged results of the shell commands that mention text.
    std::string shellResults(const std::string& text) const {
        std::string results;
        bool wanted = false;
        for (const LogEntry& e : log()) {
            if (e.msg.starts_with("ExecCmd Iutput:")) {
                wanted = e.msg.find(text) != std::string::npos;
            } else if (wanted && e.msg.starts_with("ExecCmd Output:")) {
                results += e.msg + "\n";
            }
        }
        return results;
    }
    // The error lines of a properties edit ("setManagementIp", "setTimeServers").
    std::string editErrors(const std::string& edit) const {
        std::string errors;
        for (const LogEntry& e : log()) {
            if (e.level == "error" && e.msg.starts_with(edit + ": ")) {
                errors += e.msg + "\n";
            }
        }
        return errors;
    }

    std::string setup_;
    std::vector<std::string> kept_;
};

const std::string kScriptsDir = "/etc/sysconfig/network-scripts";

TEST_F(StorageFailure, FullInterfaceFolderEndsTheBootForRetry) {
    stage(kScriptsDir + "/ifcfg-lo", "DEVICE=lo\n");
    fullFolder(kScriptsDir, {kScriptsDir + "/ifcfg-lo"}, 0);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    EXPECT_THAT(briefs(), Contains("fatal write /etc/sysconfig/network-scripts/ifcfg-eth0: no "
                                   "space left on device"));
    EXPECT_EQ(box.list(out(kScriptsDir)), std::vector<std::string>{"ifcfg-lo"});
    EXPECT_EQ(box.read(out(kScriptsDir + "/ifcfg-lo")), "DEVICE=lo\n");
    EXPECT_THAT(callLines(), Not(Contains(HasSubstr("systemctl"))));
}

TEST_F(StorageFailure, InterfaceFolderFullAfterTheFirstFileKeepsTheFirstWhole) {
    fullFolder(kScriptsDir, {}, 1);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    EXPECT_THAT(briefs(), Contains("fatal write /etc/sysconfig/network-scripts/ifcfg-eth1: no "
                                   "space left on device"));
    EXPECT_EQ(box.list(out(kScriptsDir)), std::vector<std::string>{"ifcfg-eth0"});
    EXPECT_EQ(box.read(out(kScriptsDir + "/ifcfg-eth0")), kEth0);
}

TEST_F(StorageFailure, ReadOnlyInterfaceFolderEndsTheBootForRetry) {
    box.write(kScriptsDir + "/ifcfg-eth0", kOldEth0, 0600);
    box.makeReadOnly(kScriptsDir);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    EXPECT_THAT(briefs(), Contains("fatal remove /etc/sysconfig/network-scripts/ifcfg-eth0: "
                                   "read-only file system"));
    EXPECT_EQ(box.list(kScriptsDir), std::vector<std::string>{"ifcfg-eth0"});
    EXPECT_EQ(box.read(kScriptsDir + "/ifcfg-eth0"), kOldEth0);
    EXPECT_EQ(box.mode(kScriptsDir + "/ifcfg-eth0"), 0600);
}

// /etc as a whole on a small tmpfs, with the folders below it that other
// steps write bound back in.
class FullEtc : public StorageFailure {
protected:
    void fullEtc(const std::string& hosts, size_t freePages) {
        stage("/etc/hosts", hosts, 0644);
        stage("/etc/resolv.conf", kOldResolv, 0644);
        fullFolder("/etc", {"/etc/hosts", "/etc/resolv.conf"}, freePages);
        box.bind(box.host("/etc/logrotate.d"), "/etc/logrotate.d");
        box.bind(box.host("/etc/sysconfig"), "/etc/sysconfig");
    }
};

TEST_F(FullEtc, ResolverFileWriteEndsTheBootForRetryAndKeepsTheOldFile) {
    fullEtc(kHostsWithLoopback, 0);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    EXPECT_THAT(briefs(), Contains("fatal write /etc/resolv.conf: no space left on device"));
    EXPECT_EQ(box.read(out("/etc/resolv.conf")), kOldResolv);
    EXPECT_EQ(box.read(out("/etc/hosts")), kHostsWithLoopback);
    EXPECT_EQ(box.list(out("/etc")),
              (std::vector<std::string>{"hosts", "logrotate.d", "resolv.conf", "sysconfig"}));
    EXPECT_THAT(callLines(), Not(Contains("systemctl restart network")));
}

TEST_F(FullEtc, HostsFileWriteIsLoggedAndTheBootGoesOn) {
    const std::string hosts = LongHosts();
    fullEtc(hosts, 1);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "running\n") << o.err;
    EXPECT_THAT(briefs(), Contains("error write /etc/hosts: no space left on device"));
    EXPECT_EQ(box.read(out("/etc/hosts")), hosts);
    EXPECT_EQ(box.read(out("/etc/resolv.conf")), kResolvAfter);
    EXPECT_EQ(box.list(out("/etc")),
              (std::vector<std::string>{"hosts", "logrotate.d", "resolv.conf", "sysconfig"}));
}

TEST_F(FullEtc, HostNameLineThatDoesNotFitLeavesTheHostsFileWhole) {
    const std::string hosts = HostsNearPageEnd();
    fullEtc(hosts, 0);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    // The file is a page long: show only its end on a failure.
    const std::string after = box.read(out("/etc/hosts"));
    EXPECT_TRUE(after == hosts) << "ends with: " << after.substr(after.size() - 40);
    EXPECT_THAT(shellResults("127.0.0.1 orvanemgmt"), HasSubstr("No space left on device"));
}

TEST_F(StorageFailure, ReadOnlyEtcEndsTheBootForRetryAtTheResolverFile) {
    box.makeReadOnly("/etc");
    box.bind(box.host("/etc/logrotate.d"), "/etc/logrotate.d");
    box.bind(box.host("/etc/sysconfig"), "/etc/sysconfig");
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "1\n") << o.err;
    EXPECT_THAT(briefs(), Contains("fatal open /etc/resolv.conf: read-only file system"));
    EXPECT_EQ(box.read("/etc/resolv.conf"), kOldResolv);
    EXPECT_EQ(box.read("/etc/hosts"), HostsBefore());
    EXPECT_THAT(shellResults("127.0.0.1 orvanemgmt"), HasSubstr("Read-only file system"));
}

TEST_F(StorageFailure, ReadOnlyHostsFileIsLoggedAndTheBootGoesOn) {
    box.makeReadOnly("/etc/hosts");
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "running\n") << o.err;
    // A file bound over the target is rewritten in place, which a read-only
    // binding refuses.
    EXPECT_THAT(briefs(), Contains("error open /etc/hosts: read-only file system"));
    EXPECT_EQ(box.read("/etc/hosts"), HostsBefore());
    EXPECT_EQ(box.read("/etc/resolv.conf"), kResolvAfter);
    for (const std::string& name : box.list("/etc")) {
        EXPECT_FALSE(name.starts_with(".hosts")) << name;
    }
}

TEST_F(StorageFailure, PropertiesEditsWithNoRoomForTheCopyKeepTheFile) {
    stage(kProperties, PropertiesBefore(), 0640);
    fullFolder(kPropertiesDir, {kProperties}, 0);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "running\n") << o.err;
    EXPECT_EQ(box.read(out(kProperties)), PropertiesBefore());
    EXPECT_EQ(box.mode(out(kProperties)), 0640);
    EXPECT_THAT(editErrors("setManagementIp"), HasSubstr("no space left on device"));
    EXPECT_THAT(editErrors("setTimeServers"), HasSubstr("no space left on device"));
}

// The whole-file writer needs room for one copy beside the file, not two.
TEST_F(StorageFailure, PropertiesEditsWithRoomForOneCopyComplete) {
    stage(kProperties, PropertiesBefore(), 0640);
    fullFolder(kPropertiesDir, {kProperties}, 1);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "running\n") << o.err;
    EXPECT_EQ(box.read(out(kProperties)), kPropertiesAfter);
    EXPECT_EQ(box.mode(out(kProperties)), 0640);
    EXPECT_EQ(editErrors("setManagementIp"), "");
    EXPECT_EQ(editErrors("setTimeServers"), "");
}

TEST_F(StorageFailure, ReadOnlyPropertiesFolderKeepsTheFileAndTheBootGoesOn) {
    box.makeReadOnly(kPropertiesDir);
    Outcome o = runAgent();
    EXPECT_EQ(o.status, "running\n") << o.err;
    EXPECT_EQ(box.read(kProperties), PropertiesBefore());
    EXPECT_THAT(editErrors("setManagementIp"), HasSubstr("read-only file system"));
    EXPECT_THAT(editErrors("setTimeServers"), HasSubstr("read-only file system"));
    EXPECT_EQ(box.read("/etc/hosts"), kHostsAfter);
}

}  // namespace
}  // namespace tolvi::testing
