#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

// Files the agent rewrites that are not plain files in a folder: links that
// disable a file, pipes, files bound over the target as containers provide
// them, and the temporaries an earlier, killed run left behind.
namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

using namespace example;

// The kind of what inside names, links not followed, as stat reports it
// inside the sandbox: "link", "character device", "pipe", "file", ...
std::string KindInside(Sandbox& box, const std::string& inside) {
    RunResult r = box.exec({"/usr/bin/stat", "-c", "%F", inside});
    return r.out.empty() ? r.err : r.out.substr(0, r.out.size() - 1);
}

class FileKinds : public SandboxTest {
protected:
    std::string linkTarget(const std::string& inside) const {
        char buf[4096];
        ssize_t n = ::readlink(box.host(inside).c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    void makePipe(const std::string& inside) const {
        ASSERT_EQ(::mkfifo(box.host(inside).c_str(), 0644), 0) << inside;
    }
};

TEST_F(FileKinds, LogrotateRulesLinkedToDevNullStayDisabledAtEveryStart) {
    // Inside the sandbox /dev/null is bound from outside, so the old rename
    // over it failed (a fatal end of every start) instead of replacing it.
    box.symlink("/dev/null", "/etc/logrotate.d/k.log");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        RunResult help = box.run({"-h"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(linkTarget("/etc/logrotate.d/k.log"), "/dev/null");
        EXPECT_EQ(KindInside(box, "/dev/null"), "character special file");
        EXPECT_EQ(box.list("/etc/logrotate.d"), std::vector<std::string>{"k.log"});
    }
}

TEST_F(FileKinds, InstallLeavesADisabledUnitFileAsItIs) {
    struct Case {
        const char* name;
        const char* target;  // what the unit file links to
        const char* kind;
    };
    const Case cases[] = {
        {"masked: a link to /dev/null", "/dev/null", "character special file"},
        // A pipe in the tree stands in for a device node outside the
        // sandbox, which a rename would have replaced by a plain file.
        {"a link to a pipe", "/var/lib/unit.pipe", "fifo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/etc/systemd/system/tolvi.service");
        box.remove("/var/lib/unit.pipe");
        makePipe("/var/lib/unit.pipe");
        box.symlink(c.target, "/etc/systemd/system/tolvi.service");
        RunResult r = box.run({"-i"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(linkTarget("/etc/systemd/system/tolvi.service"), c.target);
        EXPECT_EQ(KindInside(box, c.target), c.kind);
        EXPECT_EQ(box.list("/etc/systemd/system"), std::vector<std::string>{"tolvi.service"});
    }
}

class FileKindsBoot : public AgentTest {
protected:
    // Runs one boot of the worked example until the services are started.
    void boot() {
        pty.write(Message());
        auto agent = box.start({"-k"});
        ASSERT_TRUE(Eventually([&] { return servicesStarted(); }, 20s)) << agent->err();
    }
};

TEST_F(FileKindsBoot, RemovesTheStaleTemporariesOfAKilledRun) {
    // 99999 runs nowhere in the sandbox's own process space; 1 is its init.
    const std::vector<std::string> stale = {
        "/etc/.resolv.conf.tmp99999.0",
        "/etc/.hosts.tmp99999.3",
        std::string(kScripts) + ".ifcfg-eth0.tmp99999.0",
    };
    const std::vector<std::string> kept = {
        "/etc/.hosts.tmp1.0",  // a writer that still runs
        "/etc/.hosts.tmp",     // a user's own files
        "/etc/.hosts.tmp99999.x",
        "/etc/hosts.tmp99999.0",
    };
    for (const std::string& name : stale) {
        box.write(name, "half a fi");
    }
    for (const std::string& name : kept) {
        box.write(name, "user data\n");
    }
    boot();
    for (const std::string& name : stale) {
        EXPECT_FALSE(box.exists(name)) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_EQ(box.read(name), "user data\n") << name;
    }
    EXPECT_EQ(box.read("/etc/resolv.conf"), kResolvAfter);
    EXPECT_EQ(box.read("/etc/hosts"), kHostsAfter);
}

TEST_F(FileKindsBoot, RewritesBoundResolverAndHostsFilesInPlace) {
    // As a container provides them: files from outside bound over the
    // tree's own, which a rename cannot replace.
    box.write("/outside/resolv.conf", "nameserver 192.0.2.1\n", 0644);
    // The host-name line is there already: this is about the hosts-file
    // editor, not the host-name step's own append.
    box.write("/outside/hosts", kHostsWithLoopback, 0644);
    box.write("/etc/resolv.conf", "hidden\n");
    box.bind(box.host("/outside/resolv.conf"), "/etc/resolv.conf");
    box.bind(box.host("/outside/hosts"), "/etc/hosts");
    boot();
    EXPECT_EQ(box.read("/outside/resolv.conf"), kResolvAfter);
    EXPECT_EQ(box.read("/outside/hosts"), kHostsAfter);
    EXPECT_EQ(box.read("/etc/resolv.conf"), "hidden\n");
    EXPECT_EQ(box.read(std::string(kScripts) + "ifcfg-eth0"), kEth0);
    EXPECT_THAT(CallLines(box.calls()), Contains("systemctl restart network"));
    for (const std::string& name : box.list("/etc")) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace tolvi::testing
