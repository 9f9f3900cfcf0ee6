/*
 * Runs systemChangeIp and its helpers against a temporary tree holding interface scripts, a
 * resolver file and an apply record, with systemctl replaced by FakeSystemctl and the log
 * captured. Most tests build a Tree, run a NetworkOp parsed from the two-interface example
 * message, then check file contents, inodes, modes, logged messages and the recorded systemctl
 * calls. Together they pin the order of steps: compare existing scripts, write the apply record,
 * clean old ifcfg files, write new scripts, write the resolver file, restart the network, then
 * remove the record. Any error stops the steps that follow it.
 */
#include "op/network/system_change_ip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "op/network/network_op.hpp"
#include "support/process.hpp"
#include "unit/network/network_fixtures.hpp"

namespace tolvi {
namespace {

using testing::EndedProcess;
using testing::FakeSystemctl;
using testing::LogCapture;
using testing::TempDir;
using testing::example::kEth0;
using testing::example::kEth1;
using testing::example::kFixedLines;

// The parse runs under its own LogCapture, so its log lines stay out of the capture a test opened
// first; every expected log in this file therefore starts with "systemChangeIp". value() relies on
// the example message always parsing.
NetworkOp TwoInterfaces() {
    LogCapture quiet;
    return FromString(testing::example::Message()).value();
}

// A network-scripts folder holding ifcfg-lo, and a resolver file path beside it.
struct Tree {
    // Owns the temporary directory; every path in where points inside it.
    TempDir dir;
    NetworkPaths where;

    // ifcfg-lo is seeded so each test can check that loopback survives cleaning; scriptsDir keeps
    // its trailing slash, and error texts show paths joined onto it as given.
    Tree() {
        dir.write("scripts/ifcfg-lo", "DEVICE=lo\n");
        where.scriptsDir = dir / "scripts/";
        where.resolvConf = dir / "resolv.conf";
        where.properties = dir / "orvane.properties";
        where.applyRecord = dir / "lib/apply-pending";
    }
    std::string script(const std::string& name) const { return dir.read("scripts/" + name); }
    bool has(const std::string& name) const { return dir.exists("scripts/" + name); }
    // A write through a temporary and a rename gives a new inode, so equal inodes across a run
    // prove the file was not rewritten.
    ino_t inode(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(::stat((dir / relative).c_str(), &st), 0) << relative;
        return st.st_ino;
    }
    // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
    // bits for comparison with plain octal modes.
    mode_t mode(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(::stat((dir / relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }
};

TEST(SystemChangeIp, WritesTheFilesOfTheTwoInterfaceMessageAndRestarts) {
    Tree t;
    FakeSystemctl systemctl(0);
    LogCapture log;
    // A fixed umask of 022 makes the expected 0644 modes independent of the environment; the old
    // mask is restored right after the call.
    const mode_t mask = ::umask(022);

    EXPECT_FALSE(TwoInterfaces().systemChangeIp(t.where));
    ::umask(mask);

    EXPECT_EQ(t.script("ifcfg-eth0"), kEth0);
    EXPECT_EQ(t.script("ifcfg-eth1"), kEth1);
    EXPECT_EQ(t.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(t.mode("scripts/ifcfg-eth0"), 0644u);
    EXPECT_EQ(t.mode("resolv.conf"), 0644u);
    EXPECT_EQ(t.script("ifcfg-lo"), "DEVICE=lo\n");
    EXPECT_EQ(systemctl.calls(), "restart network\n");
    // No files exist beyond ifcfg-lo, so the delete list is empty and both generated texts are
    // logged once, while being written.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"systemChangeIp", "clean network", "All Files to Delete",
                                        kEth0, kEth1, "restart network", "[111 107]"}));
}

// Temporaries named ".ifcfg-<name>.tmp<number>.<n>" whose number comes from EndedProcess are
// removed, whether or not that interface is still written; a bare ".tmp" suffix or a route- prefix
// is left alone.
TEST(SystemChangeIp, ApplyRemovesTemporariesThatAKilledRunLeftBesideInterfaceFiles) {
    Tree t;
    const std::string dead = std::to_string(EndedProcess());
    // Beside a file that is written again, and beside one that no longer is.
    t.dir.write("scripts/.ifcfg-eth0.tmp" + dead + ".0", "half");
    t.dir.write("scripts/.ifcfg-eth7.tmp" + dead + ".3", "half");
    // Not a temporary of this program's.
    t.dir.write("scripts/.ifcfg-eth0.tmp", "operator's");
    t.dir.write("scripts/.route-eth0.tmp" + dead + ".0", "someone else's");
    FakeSystemctl systemctl(0);
    LogCapture log;

    EXPECT_FALSE(TwoInterfaces().systemChangeIp(t.where));

    EXPECT_FALSE(t.has(".ifcfg-eth0.tmp" + dead + ".0"));
    EXPECT_FALSE(t.has(".ifcfg-eth7.tmp" + dead + ".3"));
    EXPECT_EQ(t.script(".ifcfg-eth0.tmp"), "operator's");
    EXPECT_EQ(t.script(".route-eth0.tmp" + dead + ".0"), "someone else's");
    EXPECT_EQ(t.script("ifcfg-eth0"), kEth0);
}

TEST(SystemChangeIp, InterfaceText) {
    // The first field never reaches the text: NAME and DEVICE come from getEtherName(3), giving
    // eth3. The last flag adds the GATEWAY line.
    NetworkInterface plain{"br", "m", "i", "n", "g", false, false};
    NetworkInterface empty{};
    empty.IsDefRoute = true;
    NetworkInterface unusual{"", "aa bb", "10.0.0.1/24", "it's", "$x", false, true};
    struct Case {
        const char* name;
        NetworkInterface entry;
        std::string tail;
    };
    const Case cases[] = {
        {"no default route: no gateway line", plain,
         "NAME=eth3\nDEVICE=eth3\nHWADDR=m\nIPADDR=i\nNETMASK=n"},
        {"empty values give bare keys", empty,
         "NAME=eth3\nDEVICE=eth3\nHWADDR=\nIPADDR=\nNETMASK=\nGATEWAY="},
        {"values outside the plain set are quoted", unusual,
         "NAME=eth3\nDEVICE=eth3\nHWADDR='aa bb'\nIPADDR=10.0.0.1/24\nNETMASK='it'\\''s'\n"
         "GATEWAY='$x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string text = generateNetworkScript(c.entry, getEtherName(3));
        EXPECT_EQ(text, kFixedLines + c.tail);
        // The generated text is also logged, exactly once and whole.
        EXPECT_EQ(log.messages(), std::vector<std::string>{text});
    }
}

// An empty Conf skips everything even with DNS set: no resolver file, no cleaning, no restart.
TEST(SystemChangeIp, EmptyConfSkipsEverything) {
    Tree t;
    t.dir.write("scripts/ifcfg-eth0", "old");
    FakeSystemctl systemctl(0);
    LogCapture log;
    NetworkOp op;
    op.DNS = {"192.0.2.53"};

    EXPECT_FALSE(op.systemChangeIp(t.where));

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"systemChangeIp", "already set for system, skip..."}));
    EXPECT_EQ(t.script("ifcfg-eth0"), "old");
    EXPECT_FALSE(t.dir.exists("resolv.conf"));
    EXPECT_EQ(systemctl.calls(), "");
}

// On the second run the scripts match, so nothing is rewritten (same inodes), the extra ifcfg-eth2
// stays, the new DNS is ignored and systemctl still shows only the first run's restart.
TEST(SystemChangeIp, SecondRunWithSameInterfacesRewritesNothing) {
    Tree t;
    FakeSystemctl systemctl(0);
    LogCapture log;
    ASSERT_FALSE(TwoInterfaces().systemChangeIp(t.where));
    t.dir.write("scripts/ifcfg-eth2", "left from a longer list");
    const ino_t eth0 = t.inode("scripts/ifcfg-eth0");
    const ino_t eth1 = t.inode("scripts/ifcfg-eth1");
    log.clear();

    NetworkOp again = TwoInterfaces();
    again.DNS = {"198.51.100.53"};
    EXPECT_FALSE(again.systemChangeIp(t.where));

    EXPECT_EQ(log.messages(), (std::vector<std::string>{"systemChangeIp", kEth0, kEth1,
                                                        "already set for system, skip..."}));
    EXPECT_EQ(t.inode("scripts/ifcfg-eth0"), eth0);
    EXPECT_EQ(t.inode("scripts/ifcfg-eth1"), eth1);
    EXPECT_EQ(t.script("ifcfg-eth2"), "left from a longer list");
    EXPECT_EQ(t.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(systemctl.calls(), "restart network\n");
}

// ifcfg-eth1 differs only by a trailing line feed, yet every ifcfg file except loopback is deleted
// and rewritten, including the stale ifcfg-eth2, and the resolver file is replaced.
TEST(SystemChangeIp, OneChangedFileRewritesAllAndRestarts) {
    Tree t;
    t.dir.write("scripts/ifcfg-eth0", kEth0);
    t.dir.write("scripts/ifcfg-eth1", kEth1 + "\n");
    t.dir.write("scripts/ifcfg-eth2", "left from a longer list");
    t.dir.write("resolv.conf", "nameserver 203.0.113.1\n");
    FakeSystemctl systemctl(0);
    LogCapture log;

    EXPECT_FALSE(TwoInterfaces().systemChangeIp(t.where));

    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "systemChangeIp", kEth0, kEth1, "clean network",
                                  "All Files to Delete", "ifcfg-eth0", "ifcfg-eth1", "ifcfg-eth2",
                                  kEth0, kEth1, "restart network", "[111 107]"}));
    EXPECT_EQ(t.script("ifcfg-eth0"), kEth0);
    EXPECT_EQ(t.script("ifcfg-eth1"), kEth1);
    EXPECT_FALSE(t.has("ifcfg-eth2"));
    EXPECT_EQ(t.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_EQ(systemctl.calls(), "restart network\n");
}

// With ifcfg-eth0 absent the check returns false before any text is generated, so nothing is
// logged, not even eth1's text.
TEST(SystemChangeIp, FirstMismatchEndsTheTest) {
    Tree t;
    t.dir.write("scripts/ifcfg-eth1", kEth1);
    FakeSystemctl systemctl(0);
    LogCapture log;

    EXPECT_FALSE(TwoInterfaces().networkIsAlreadySetForSystem(t.where));
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

TEST(SystemChangeIp, UnreadableInterfaceFileIsReportedOnStandardOutput) {
    Tree t;
    // Writing a file inside it turns ifcfg-eth0 into a directory, so reading it fails.
    t.dir.write("scripts/ifcfg-eth0/x", "");
    LogCapture log;

    ::testing::internal::CaptureStdout();
    // Index 0 selects ifcfg-eth0. The read failure is printed on standard output and yields false
    // instead of an error value.
    bool valid = validateEtherConf(NetworkInterface{}, 0, t.where.scriptsDir);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(valid);
    EXPECT_EQ(out, "File error: read " + t.dir.path() + "/scripts/ifcfg-eth0: is a directory\n");
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// Deletion takes every entry whose name starts with the case-sensitive "ifcfg-" (including a bare
// "ifcfg-", directories and symlinks), except exactly "ifcfg-lo". Names are logged and removed in
// sorted order.
TEST(CleanNetworkConfiguration, RemovesInterfaceFilesButLoopback) {
    Tree t;
    for (const char* name : {"ifcfg-lo.bak", "ifcfg-eth0", "ifcfg-", "ifcfg", "route-eth0",
                             "ifcfg-eth0.bak", "Ifcfg-x", "ifcfg-lo0"}) {
        t.dir.write(std::string("scripts/") + name, "x");
    }
    ASSERT_EQ(::mkdir((t.dir / "scripts/ifcfg-dir").c_str(), 0755), 0);
    // A dangling link still counts: the link itself is removed even though its target does not
    // exist.
    ASSERT_EQ(::symlink("/nonexistent", (t.dir / "scripts/ifcfg-link").c_str()), 0);
    LogCapture log;

    EXPECT_FALSE(cleanNetworkConfiguration(t.where.scriptsDir));

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"clean network", "All Files to Delete", "ifcfg-",
                                        "ifcfg-dir", "ifcfg-eth0", "ifcfg-eth0.bak", "ifcfg-link",
                                        "ifcfg-lo.bak", "ifcfg-lo0"}));
    for (const char* kept : {"ifcfg-lo", "ifcfg", "route-eth0", "Ifcfg-x"}) {
        EXPECT_TRUE(t.has(kept)) << kept;
    }
    for (const char* gone : {"ifcfg-", "ifcfg-dir", "ifcfg-eth0", "ifcfg-eth0.bak", "ifcfg-link",
                             "ifcfg-lo.bak", "ifcfg-lo0"}) {
        EXPECT_FALSE(t.has(gone)) << gone;
    }
}

// ifcfg-b is a non-empty directory, so its removal fails. ifcfg-a, earlier in sorted order, is
// already gone, and ifcfg-c is never reached.
TEST(CleanNetworkConfiguration, StopsAtTheFirstFailedRemoval) {
    Tree t;
    t.dir.write("scripts/ifcfg-a", "x");
    t.dir.write("scripts/ifcfg-b/inside", "x");
    t.dir.write("scripts/ifcfg-c", "x");
    LogCapture log;

    Error err = cleanNetworkConfiguration(t.where.scriptsDir);

    EXPECT_EQ(err.text(), "remove " + t.dir.path() + "/scripts/ifcfg-b: directory not empty");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"clean network", "All Files to Delete",
                                                        "ifcfg-a", "ifcfg-b"}));
    EXPECT_FALSE(t.has("ifcfg-a"));
    EXPECT_TRUE(t.has("ifcfg-c"));
}

// A missing folder fails at open, after only the first log line.
TEST(CleanNetworkConfiguration, MissingFolderIsAnError) {
    TempDir dir;
    LogCapture log;
    Error err = cleanNetworkConfiguration(dir / "none/");
    EXPECT_EQ(err.text(), "open " + dir.path() + "/none/: no such file or directory");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"clean network"});
}

TEST(SystemChangeIp, ErrorsStopTheSequence) {
    Tree t;
    FakeSystemctl systemctl(0);
    LogCapture log;
    // A non-empty directory at the resolver path makes the final rename fail, after both scripts
    // were written and before any restart.
    t.dir.write("resolv.conf/inside", "x");

    Error err = TwoInterfaces().systemChangeIp(t.where);

    EXPECT_EQ(err.text(), "rename " + t.dir.path() + "/resolv.conf: is a directory");
    EXPECT_EQ(t.script("ifcfg-eth1"), kEth1);
    EXPECT_EQ(systemctl.calls(), "");
}

// Entries are trimmed of spaces and tabs, blank ones are dropped, and each remaining one becomes a
// nameserver line; no entries gives an empty string.
TEST(ResolverText, TrimsAndDropsBlankEntries) {
    struct Case {
        const char* name;
        std::vector<std::string> dns;
        std::string want;
    };
    const Case cases[] = {
        {"no entries", {}, ""},
        {"only blank entries", {"", "  ", "\t"}, ""},
        {"entries trimmed",
         {" \t192.0.2.53\t ", "198.51.100.53"},
         "nameserver 192.0.2.53\nnameserver 198.51.100.53\n"},
        {"blank entries between", {"", "a", " ", "b"}, "nameserver a\nnameserver b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResolverText(c.dns), c.want);
    }
}

TEST(WriteDNS, WritesAnEmptyFileAndKeepsTheMode) {
    TempDir dir;
    dir.write("resolv.conf", "nameserver 203.0.113.1\n", 0600);
    // An all-blank list still writes the file, leaving it empty, and the existing 0600 mode is
    // kept rather than replaced.
    EXPECT_FALSE(writeDNS({" "}, dir / "resolv.conf"));
    EXPECT_EQ(dir.read("resolv.conf"), "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "resolv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A non-zero exit of systemctl becomes an error whose text names the status.
TEST(RestartNetwork, NonZeroStatusIsAnError) {
    FakeSystemctl systemctl(3);
    LogCapture log;
    Error err = restartNetwork();
    EXPECT_EQ(err.text(), "exit status 3");
    EXPECT_EQ(systemctl.calls(), "restart network\n");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"restart network"});
}

// A failed restart is returned as is, and the scripts written before it stay in place.
TEST(SystemChangeIp, FailedRestartIsReturned) {
    Tree t;
    FakeSystemctl systemctl(1);
    LogCapture log;
    Error err = TwoInterfaces().systemChangeIp(t.where);
    EXPECT_EQ(err.text(), "exit status 1");
    EXPECT_EQ(t.script("ifcfg-eth0"), kEth0);
}

// A run that stopped after the last interface file (resolver file or restart
// failed) leaves the record, so the next run, finding equal interface files,
// still writes the resolver file and restarts the network.
TEST(SystemChangeIp, RetryRedoesAnApplyThatDidNotComplete) {
    struct Case {
        const char* name;
        int firstStatus;
        const char* firstResolver;  // relative; none: the real one
        std::string firstError;     // RESOLV stands for the resolver path
    };
    // Each case fails the first run after the scripts are written: once at the restart, once at
    // the resolver file, whose folder "gone" does not exist.
    const Case cases[] = {
        {"failed network restart", 4, nullptr, "exit status 4"},
        {"failed resolver write", 0, "gone/resolv.conf", "open RESOLV: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.dir.write("resolv.conf", "nameserver 203.0.113.1\n");
        {
            NetworkPaths first = t.where;
            if (c.firstResolver != nullptr) {
                first.resolvConf = t.dir / c.firstResolver;
            }
            FakeSystemctl systemctl(c.firstStatus);
            LogCapture log;
            Error err = TwoInterfaces().systemChangeIp(first);
            std::string want = c.firstError;
            if (auto at = want.find("RESOLV"); at != std::string::npos) {
                // Six is the length of "RESOLV", so only the placeholder is replaced by the real
                // path.
                want.replace(at, 6, first.resolvConf);
            }
            EXPECT_EQ(err.text(), want);
            EXPECT_EQ(t.script("ifcfg-eth1"), kEth1);
            // The failed run leaves the record behind, which is what makes the second run apply
            // again.
            EXPECT_TRUE(t.dir.exists("lib/apply-pending"));
        }
        FakeSystemctl systemctl(0);
        LogCapture log;

        // The scripts now match, yet the record forces a full apply; on success the record is
        // removed.
        EXPECT_FALSE(TwoInterfaces().systemChangeIp(t.where));

        EXPECT_EQ(systemctl.calls(), "restart network\n");
        EXPECT_EQ(t.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
        EXPECT_FALSE(t.dir.exists("lib/apply-pending"));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "systemChangeIp", "unfinished apply found, applying again",
                                      "clean network", "All Files to Delete", "ifcfg-eth0",
                                      "ifcfg-eth1", kEth0, kEth1, "restart network", "[111 107]"}));
    }
}

// Without a record, files placed by hand that match count as applied and the resolver file stays
// old; with a record the same files are applied again.
TEST(SystemChangeIp, RecordDecidesWhetherEqualFilesMeanDone) {
    struct Case {
        const char* name;
        bool record;
        std::string restarts;
    };
    const Case cases[] = {
        {"no record: hand-placed equal files are done", false, ""},
        {"record: equal files are applied again", true, "restart network\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.dir.write("scripts/ifcfg-eth0", kEth0);
        t.dir.write("scripts/ifcfg-eth1", kEth1);
        t.dir.write("resolv.conf", "nameserver 203.0.113.1\n");
        if (c.record) {
            t.dir.write("lib/apply-pending", "");
        }
        FakeSystemctl systemctl(0);
        LogCapture log;

        EXPECT_FALSE(TwoInterfaces().systemChangeIp(t.where));

        EXPECT_EQ(systemctl.calls(), c.restarts);
        EXPECT_EQ(log.has("already set for system, skip..."), !c.record);
        EXPECT_EQ(t.dir.read("resolv.conf"),
                  c.record ? "nameserver 192.0.2.53\n" : "nameserver 203.0.113.1\n");
        EXPECT_FALSE(t.dir.exists("lib/apply-pending"));
    }
}

TEST(SystemChangeIp, RecordIsWrittenBeforeTheFirstChangeInAPrivateFolder) {
    Tree t;
    FakeSystemctl systemctl(0);
    LogCapture log;
    // A umask of 0 shows the folder's mode as the code chose it, not as a mask trimmed it.
    const mode_t mask = ::umask(0);
    Error err = TwoInterfaces().systemChangeIp(t.where);
    ::umask(mask);
    EXPECT_FALSE(err);
    EXPECT_EQ(t.mode("lib"), 0700u);
    EXPECT_FALSE(t.dir.exists("lib/apply-pending"));

    // A guest that lacks the folder's parent as well gets both.
    Tree bare;
    // Every missing parent of the record's folder is created.
    bare.where.applyRecord = bare.dir / "state/tolvi/apply-pending";
    LogCapture log1;
    EXPECT_FALSE(TwoInterfaces().systemChangeIp(bare.where));
    EXPECT_TRUE(bare.dir.exists("state/tolvi"));
    EXPECT_FALSE(bare.dir.exists("state/tolvi/apply-pending"));

    // A record that cannot be written stops the apply before any change.
    Tree broken;
    broken.dir.write("plain", "a file where a folder should be");
    // A regular file in the path makes mkdir fail before any cleaning, so the old ifcfg-eth2 stays
    // and neither scripts nor resolver file appear.
    broken.where.applyRecord = broken.dir / "plain/lib/apply-pending";
    broken.dir.write("scripts/ifcfg-eth2", "old");
    LogCapture log2;
    err = TwoInterfaces().systemChangeIp(broken.where);
    EXPECT_EQ(err.text(), "mkdir " + broken.dir / "plain/lib: not a directory");
    EXPECT_TRUE(broken.has("ifcfg-eth2"));
    EXPECT_FALSE(broken.has("ifcfg-eth0"));
    EXPECT_FALSE(broken.dir.exists("resolv.conf"));
}

TEST(SystemChangeIp, RecordThatCannotBeRemovedIsAnError) {
    Tree t;
    // A non-empty directory at the record path makes the final removal fail, after the restart has
    // already run.
    t.dir.write("lib/apply-pending/inside", "x");
    FakeSystemctl systemctl(0);
    LogCapture log;
    Error err = TwoInterfaces().systemChangeIp(t.where);
    EXPECT_EQ(err.text(), "remove " + t.where.applyRecord + ": is a directory");
    EXPECT_EQ(systemctl.calls(), "restart network\n");
}

TEST(RestartNetwork, MissingSystemctlIsAnError) {
    TempDir empty;
    LogCapture log;
    Error err;
    {
        // An empty folder on PATH makes systemctl impossible to find; the inner block limits the
        // change to this one call.
        testing::ScopedEnv path("PATH", empty.path().c_str());
        err = restartNetwork();
    }
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("systemctl"), std::string::npos) << err.text();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"restart network"});
}

}  // namespace
}  // namespace tolvi
