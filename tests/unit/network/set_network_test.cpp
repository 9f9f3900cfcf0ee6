/*
 * Tests SetNetwork on a temporary tree. It checks the values, writes interface scripts and
 * resolv.conf, restarts the network through systemctl, and only after a successful restart edits
 * the management, console-proxy and time-server keys in the properties file. Tree supplies the
 * paths through NetworkPaths, and FakeSystemctl records each restart. Later tests call
 * setManagementIp and setTimeServers directly to pin down which lines match, which bytes stay
 * untouched, what is logged, and how owner, mode, links and non-regular targets are handled.
 */
#include "op/network/set_network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "op/network/network_op.hpp"
#include "op/network/system_change_ip.hpp"
#include "unit/network/network_fixtures.hpp"

namespace tolvi {
namespace {

using testing::FakeSystemctl;
using testing::LogCapture;
using testing::TempDir;

// The time-server line sits in the middle here. After the edit it is removed and the new lines are
// appended at the end, as kPropertiesAfter shows.
const std::string kProperties =
    "DB.url = jdbc:mysql://localhost:3306\n"
    "management.server.ip = \n"
    "CloudBus.serverIp.0 = 127.0.0.1\n"
    "consoleProxyOverriddenIp = \n"
    "chrony.serverIp.0 = 203.0.113.50\n"
    "Ansible.keepHostsFileInMemory = false\n";

// All other lines keep their order, and only the three keys change.
const std::string kPropertiesAfter =
    "DB.url = jdbc:mysql://localhost:3306\n"
    "management.server.ip = 192.0.2.10\n"
    "CloudBus.serverIp.0 = 127.0.0.1\n"
    "consoleProxyOverriddenIp = 203.0.113.7\n"
    "Ansible.keepHostsFileInMemory = false\n"
    "chrony.serverIp.0 = 192.0.2.123\n"
    "chrony.serverIp.1 = 198.51.100.123\n";

// The scripts folder starts with only ifcfg-lo in it. The lib folder for applyRecord is not
// created here, and resolv.conf does not exist until SetNetwork writes it.
struct Tree {
    TempDir dir;
    NetworkPaths where;

    explicit Tree(const std::string& properties) {
        dir.write("scripts/ifcfg-lo", "DEVICE=lo\n");
        dir.write("orvane.properties", properties);
        where.scriptsDir = dir / "scripts/";
        where.resolvConf = dir / "resolv.conf";
        where.properties = dir / "orvane.properties";
        where.applyRecord = dir / "lib/apply-pending";
    }
};

// Its own LogCapture takes the FromString log line, so a capture the caller already has open
// starts with SetNetwork. value() throws if the example ever fails to decode.
NetworkOp TwoInterfaces() {
    LogCapture quiet;
    return FromString(testing::example::Message()).value();
}

// Each refusal names the field path with its index and the kind of byte found. The checks after
// the call confirm that the properties file is unchanged, no resolv.conf or interface script
// exists, and systemctl was never run.
TEST(SetNetwork, ValuesThatCannotReachTheirFileStopItBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(NetworkOp&)> change;
        std::string want;
    };
    // The explicit length keeps the NUL and the b after it in the string.
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"NUL in a hardware address", [&](NetworkOp& op) { op.Conf[1].MacAddress = nul; },
         "Conf[1].MacAddress holds a NUL byte"},
        {"NUL in an address", [&](NetworkOp& op) { op.Conf[0].Ipaddr = nul; },
         "Conf[0].Ipaddr holds a NUL byte"},
        {"NUL in a mask", [&](NetworkOp& op) { op.Conf[0].Netmask = nul; },
         "Conf[0].Netmask holds a NUL byte"},
        {"NUL in a written gateway", [&](NetworkOp& op) { op.Conf[0].Gateway = nul; },
         "Conf[0].Gateway holds a NUL byte"},
        {"NUL in a resolver entry", [&](NetworkOp& op) { op.DNS[1] = nul; },
         "DNS[1] holds a NUL byte"},
        {"NUL in a time server", [&](NetworkOp& op) { op.ChronyServers[0] = nul; },
         "ChronyServers[0] holds a NUL byte"},
        {"NUL in the console proxy address",
         [&](NetworkOp& op) { op.ConsoleProxyOverriddenIP = nul; },
         "ConsoleProxyOverriddenIP holds a NUL byte"},
        {"line end in the management address",
         [](NetworkOp& op) { op.Conf[0].Ipaddr = "192.0.2.10\nDB.url = x"; },
         "Conf[0].Ipaddr holds a line end"},
        {"carriage return in a time server",
         [](NetworkOp& op) { op.ChronyServers[1] = "192.0.2.1\rx"; },
         "ChronyServers[1] holds a line end"},
        {"line end in the console proxy address",
         [](NetworkOp& op) { op.ConsoleProxyOverriddenIP = "\n"; },
         "ConsoleProxyOverriddenIP holds a line end"},
        {"line end inside a resolver entry",
         [](NetworkOp& op) { op.DNS[0] = " 192.0.2.53\noptions ndots:9 "; },
         "DNS[0] holds a line end"},
        // The network service evaluates every line of an interface file
        // that holds DEVICE=, TYPE=, SLAVE= or NM_CONTROLLED= on its own.
        {"line end in a hardware address",
         [](NetworkOp& op) { op.Conf[1].MacAddress = "52:54\nDEVICE=x;touch /tmp/pwned"; },
         "Conf[1].MacAddress holds a line end"},
        {"line end in another address", [](NetworkOp& op) { op.Conf[1].Ipaddr = "a\nb"; },
         "Conf[1].Ipaddr holds a line end"},
        {"carriage return in a mask", [](NetworkOp& op) { op.Conf[1].Netmask = "255.0.0.0\r"; },
         "Conf[1].Netmask holds a line end"},
        {"line end in a written gateway",
         [](NetworkOp& op) { op.Conf[0].Gateway = "192.0.2.1\nTYPE=$(reboot)"; },
         "Conf[0].Gateway holds a line end"},
        {"tab in a hardware address", [](NetworkOp& op) { op.Conf[0].MacAddress = "52:54\t00"; },
         "Conf[0].MacAddress holds a control character"},
        {"escape in another address", [](NetworkOp& op) { op.Conf[1].Ipaddr = "\x1b[2J"; },
         "Conf[1].Ipaddr holds a control character"},
        {"DEL in a mask", [](NetworkOp& op) { op.Conf[0].Netmask = "255.255.255.0\x7f"; },
         "Conf[0].Netmask holds a control character"},
        {"unit separator in a written gateway",
         [](NetworkOp& op) { op.Conf[0].Gateway = "192.0.2.1\x1f"; },
         "Conf[0].Gateway holds a control character"},
        {"tab inside a resolver entry", [](NetworkOp& op) { op.DNS[0] = " 192.0.2.53\t#x "; },
         "DNS[0] holds a control character"},
        {"vertical tab in a time server", [](NetworkOp& op) { op.ChronyServers[0] = "a\vb"; },
         "ChronyServers[0] holds a control character"},
        {"DEL in the console proxy address",
         [](NetworkOp& op) { op.ConsoleProxyOverriddenIP = "\x7f"; },
         "ConsoleProxyOverriddenIP holds a control character"},
        {"tab in the management address", [](NetworkOp& op) { op.Conf[0].Ipaddr = "\t"; },
         "Conf[0].Ipaddr holds a control character"},
        {"backslash ending the management address",
         [](NetworkOp& op) { op.Conf[0].Ipaddr = "192.0.2.10\\"; },
         "Conf[0].Ipaddr holds a backslash"},
        {"backslash in a time server",
         [](NetworkOp& op) { op.ChronyServers[1] = "192.0.2.1\\u0041"; },
         "ChronyServers[1] holds a backslash"},
        {"backslash in the console proxy address",
         [](NetworkOp& op) { op.ConsoleProxyOverriddenIP = "\\"; },
         "ConsoleProxyOverriddenIP holds a backslash"},
        {"backslash in the management address of eth1",
         [](NetworkOp& op) {
             // Moves the management flag to eth1, so the backslash check follows the interface
             // flagged IsMgmt rather than index 0.
             op.Conf[0].IsMgmt = false;
             op.Conf[1].IsMgmt = true;
             op.Conf[1].Ipaddr = "a\\";
         },
         "Conf[1].Ipaddr holds a backslash"},
        {"more interfaces than the limit",
         [](NetworkOp& op) { op.Conf.resize(kMaxInterfaces + 1); },
         "Conf holds 257 interfaces, more than 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t(kProperties);
        FakeSystemctl systemctl(0);
        NetworkOp op = TwoInterfaces();
        // Each case changes only one value of the two-interface message.
        c.change(op);
        LogCapture log;
        Error err = op.SetNetwork(t.where);
        EXPECT_EQ(err.text(), c.want);
        // The refusal is returned, not logged, so the log holds only the opening line.
        EXPECT_EQ(log.messages(), std::vector<std::string>{"SetNetwork"});
        EXPECT_EQ(t.dir.read("orvane.properties"), kProperties);
        EXPECT_FALSE(t.dir.exists("resolv.conf"));
        EXPECT_FALSE(t.dir.exists("scripts/ifcfg-eth0"));
        EXPECT_EQ(systemctl.calls(), "");
    }
}

// Values pass when their file never holds them, or holds them in a place where the character does
// no harm. That covers a gateway of an entry that is not the default route, a bridge, control
// characters only around a resolver entry, backslashes outside the properties keys, and exactly
// kMaxInterfaces entries.
TEST(CheckWritableValues, PassesWhatTheFilesCarry) {
    struct Case {
        const char* name;
        std::function<void(NetworkOp&)> change;
    };
    const Case cases[] = {
        {"line ends around a resolver entry",
         [](NetworkOp& op) { op.DNS[0] = "\n192.0.2.53\r\n"; }},
        {"tabs around a resolver entry", [](NetworkOp& op) { op.DNS[1] = "\t\v\f"; }},
        {"control characters in an unwritten gateway",
         [](NetworkOp& op) { op.Conf[1].Gateway = "\n\t\x7f"; }},
        {"line end in a bridge", [](NetworkOp& op) { op.Conf[0].Bridge = "br0\nDEVICE=x"; }},
        // Backslashes matter only where the properties reader reads them.
        {"backslash in another address", [](NetworkOp& op) { op.Conf[1].Ipaddr = "a\\"; }},
        {"backslash in a second management address",
         [](NetworkOp& op) {
             op.Conf[1].IsMgmt = true;
             op.Conf[1].Ipaddr = "a\\";
         }},
        {"backslash in a hardware address", [](NetworkOp& op) { op.Conf[0].MacAddress = "\\"; }},
        {"backslash in a resolver entry", [](NetworkOp& op) { op.DNS[0] = "a\\"; }},
        {"non-ASCII in the console proxy address",
         [](NetworkOp& op) { op.ConsoleProxyOverriddenIP = "\xc2\x85\xc2\xa0"; }},
        {"interfaces up to the limit", [](NetworkOp& op) { op.Conf.resize(kMaxInterfaces); }},
        {"NUL in an unwritten gateway",
         [](NetworkOp& op) { op.Conf[1].Gateway = std::string("\0", 1); }},
        {"NUL in a bridge", [](NetworkOp& op) { op.Conf[0].Bridge = std::string("\0", 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkOp op = TwoInterfaces();
        c.change(op);
        // An empty Error means every value was accepted.
        EXPECT_FALSE(checkWritableValues(op));
    }
}

TEST(SetNetwork, AppliesTheTwoInterfaceMessage) {
    Tree t(kProperties);
    FakeSystemctl systemctl(0);
    LogCapture log;

    // Blank resolver entries are dropped, so resolv.conf holds only the one real nameserver.
    EXPECT_FALSE(TwoInterfaces().SetNetwork(t.where));

    EXPECT_EQ(t.dir.read("orvane.properties"), kPropertiesAfter);
    EXPECT_FALSE(t.dir.exists("orvane.properties.bak"));
    EXPECT_EQ(t.dir.read("resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_TRUE(t.dir.exists("scripts/ifcfg-eth0"));
    EXPECT_TRUE(t.dir.exists("scripts/ifcfg-eth1"));
    EXPECT_EQ(systemctl.calls(), "restart network\n");
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0], "SetNetwork");
    // The log must start with SetNetwork followed by systemChangeIp.
    EXPECT_EQ(log.messages()[1], "systemChangeIp");
}

// The second call finds the interface files already written and skips both them and the restart.
// The calls text after both runs holds one restart, yet the restored properties file is still
// rewritten.
TEST(SetNetwork, SecondBootRewritesOnlyTheProperties) {
    Tree t(kProperties);
    FakeSystemctl systemctl(0);
    LogCapture log;
    ASSERT_FALSE(TwoInterfaces().SetNetwork(t.where));
    // Puts the properties back to their first state, as a fresh boot would find them.
    t.dir.write("orvane.properties", kProperties);

    EXPECT_FALSE(TwoInterfaces().SetNetwork(t.where));

    EXPECT_TRUE(log.has("already set for system, skip..."));
    EXPECT_EQ(t.dir.read("orvane.properties"), kPropertiesAfter);
    EXPECT_EQ(systemctl.calls(), "restart network\n");
}

TEST(SetNetwork, FailedRestartLeavesThePropertiesAlone) {
    Tree t(kProperties);
    FakeSystemctl systemctl(4);
    LogCapture log;

    Error err = TwoInterfaces().SetNetwork(t.where);

    // The non-zero exit of the fake systemctl comes back as the error, and the properties edit
    // never starts.
    EXPECT_EQ(err.text(), "exit status 4");
    EXPECT_EQ(t.dir.read("orvane.properties"), kProperties);
}

TEST(SetNetwork, MissingOrEmptyPropertiesFileIsAnError) {
    struct Case {
        const char* name;
        bool remove;
        std::string suffix;
    };
    const Case cases[] = {
        {"missing", true, ": no such file or directory"},
        {"empty", false, " is empty"},
    };
    // The properties file is checked only after the restart, so the restart is recorded even
    // though the call fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t("");
        if (c.remove) {
            ASSERT_EQ(::unlink(t.where.properties.c_str()), 0);
        }
        FakeSystemctl systemctl(0);
        LogCapture log;

        Error err = TwoInterfaces().SetNetwork(t.where);

        // A missing file reports the stat failure, for example "stat <path>: no such file or
        // directory", while an empty one gives "<path> is empty".
        EXPECT_EQ(err.text(), (c.remove ? "stat " : "") + t.where.properties + c.suffix);
        EXPECT_EQ(systemctl.calls(), "restart network\n");
        EXPECT_FALSE(t.dir.exists("orvane.properties.bak"));
    }
}

TEST(SetNetwork, NullMessageEmptiesTheNetworkKeys) {
    Tree t(kProperties);
    FakeSystemctl systemctl(0);
    LogCapture log;
    NetworkOp op;

    // A default record writes no interface and runs no restart, yet the properties keys are still
    // edited.
    EXPECT_FALSE(op.SetNetwork(t.where));

    // The management and proxy keys are left empty, and with no time servers the chrony line is
    // removed.
    EXPECT_EQ(t.dir.read("orvane.properties"),
              "DB.url = jdbc:mysql://localhost:3306\n"
              "management.server.ip = \n"
              "CloudBus.serverIp.0 = 127.0.0.1\n"
              "consoleProxyOverriddenIp = \n"
              "Ansible.keepHostsFileInMemory = false\n");
    EXPECT_EQ(systemctl.calls(), "");
}

// The size is read through links, and no error prints as "<nil>". A path through a regular file
// fails with "not a directory".
TEST(CheckEmptyFileSize, Results) {
    TempDir dir;
    dir.write("full", "x");
    dir.write("empty", "");
    ASSERT_EQ(::symlink("full", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("empty", (dir / "link-to-empty").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"file with content", dir / "full", "<nil>"},
        {"link to a file with content", dir / "link", "<nil>"},
        {"empty file", dir / "empty", dir / "empty is empty"},
        {"link to an empty file", dir / "link-to-empty", dir / "link-to-empty is empty"},
        {"missing file", dir / "none", "stat " + dir / "none: no such file or directory"},
        {"through a file", dir / "full/x", "stat " + dir / "full/x: not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkEmptyFileSize(c.path).text(), c.want);
    }
}

TEST(PropertyEdits, LinesChangedAddedAndKept) {
    struct Case {
        const char* name;
        std::string before;
        std::string mgmtIp;
        std::string proxy;
        std::vector<std::string> servers;
        std::string after;
    };
    // Lines match only when they begin with the exact key, compared with letter case and with dots
    // as plain characters. A longer key such as management.server.ipv6 therefore still matches,
    // but the pattern chrony.serverIp. with a trailing dot does not catch chrony.serverIpv6. A key
    // that is absent is never added, except for time servers, which are always appended. A missing
    // final line end is added only when something is appended after it.
    const Case cases[] = {
        {"no management interface gives an empty value",
         "management.server.ip = 192.0.2.9\nx = 1\n",
         "",
         "p",
         {},
         "management.server.ip = \nx = 1\n"},
        {"absent keys stay absent", "x = 1\n", "a", "p", {}, "x = 1\n"},
        {"every line that begins with the key, longer keys too",
         "management.server.ip = 1\nmanagement.server.ipv6 = 2\nmanagement.server.ip = 3\n",
         "a",
         "p",
         {},
         "management.server.ip = a\nmanagement.server.ip = a\nmanagement.server.ip = a\n"},
        {"leading blanks and other letter case do not match",
         " management.server.ip = 1\nManagement.server.ip = 2\nconsoleproxyoverriddenip = 3\n",
         "a",
         "p",
         {},
         " management.server.ip = 1\nManagement.server.ip = 2\nconsoleproxyoverriddenip = 3\n"},
        {"dots in keys are plain dots",
         "managementXserverXip = 1\nchronyXserverIpX0 = 2\n",
         "a",
         "p",
         {"t"},
         "managementXserverXip = 1\nchronyXserverIpX0 = 2\nchrony.serverIp.0 = t\n"},
        {"no time servers removes every time-server line",
         "chrony.serverIp.0 = 1\nx = 1\nchrony.serverIp.7 = 2\nchrony.serverIpv6 = 3\n",
         "",
         "",
         {},
         "x = 1\nchrony.serverIpv6 = 3\n"},
        {"empty and blank time-server entries are written as they are",
         "x = 1\n",
         "",
         "",
         {"", " t "},
         "x = 1\nchrony.serverIp.0 = \nchrony.serverIp.1 =  t \n"},
        {"last line without a line end gets one before appended lines",
         "x = 1",
         "",
         "",
         {"t"},
         "x = 1\nchrony.serverIp.0 = t\n"},
        {"last line without a line end is left so when nothing is appended",
         "x = 1",
         "",
         "",
         {},
         "x = 1"},
        {"console proxy set",
         "consoleProxyOverriddenIp = old\n",
         "",
         "203.0.113.7",
         {},
         "consoleProxyOverriddenIp = 203.0.113.7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("p", c.before);
        LogCapture log;
        setManagementIp(c.mgmtIp, c.proxy, dir / "p");
        setTimeServers(c.servers, dir / "p");
        EXPECT_EQ(dir.read("p"), c.after);
        EXPECT_FALSE(dir.exists("p.bak"));
    }
}

// A matched line is replaced whole, up to its line end. Other lines keep their exact bytes,
// whether invalid UTF-8, CR or NUL. In the CRLF case the replaced line loses its \r, and the
// appended line ends in \n alone.
TEST(PropertyEdits, EveryKeyLineIsReplacedWholeAndOtherBytesStay) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Byte sequences that are not valid UTF-8, put in both a key line and another line.
    const std::string bad("\xff\xfe\x80", 3);
    const std::string nul("\0", 1);
    const Case cases[] = {
        {"invalid UTF-8 inside a key line",
         "management.server.ip = 1" + bad + "2\nx = " + bad + "\n",
         "management.server.ip = a\nx = " + bad + "\nchrony.serverIp.0 = t\n"},
        {"CRLF lines", "x = 1\r\nmanagement.server.ip = 9\r\nchrony.serverIp.0 = 8\r\ny\r\n",
         "x = 1\r\nmanagement.server.ip = a\ny\r\nchrony.serverIp.0 = t\n"},
        {"NUL bytes in other lines", "x = " + nul + "\nconsoleProxyOverriddenIp = 1\n",
         "x = " + nul + "\nconsoleProxyOverriddenIp = p\nchrony.serverIp.0 = t\n"},
        {"key line last, without a line end", "x = 1\nmanagement.server.ip = 9",
         "x = 1\nmanagement.server.ip = a\nchrony.serverIp.0 = t\n"},
        {"time-server line last, without a line end", "x = 1\nchrony.serverIp.0 = 9",
         "x = 1\nchrony.serverIp.0 = t\n"},
        {"only line ends", "\n\n", "\n\nchrony.serverIp.0 = t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("p", c.before);
        LogCapture log;
        setManagementIp("a", "p", dir / "p");
        setTimeServers({"t"}, dir / "p");
        EXPECT_EQ(dir.read("p"), c.after);
    }
}

// One Info line is logged per call, naming the file and each key with its new value. With no
// servers, the line reads "no time servers".
TEST(PropertyEdits, LogSaysWhatWasWritten) {
    TempDir dir;
    dir.write("p", kProperties);
    LogCapture log;

    setManagementIp("192.0.2.10", "203.0.113.7", dir / "p");
    setTimeServers({"192.0.2.123", "198.51.100.123"}, dir / "p");
    setTimeServers({}, dir / "p");

    EXPECT_EQ(log.lines(), (std::vector<std::pair<Level, std::string>>{
                               {Level::Info, "setManagementIp " + dir / "p" +
                                                 " management.server.ip = 192.0.2.10"
                                                 " consoleProxyOverriddenIp = 203.0.113.7"},
                               {Level::Info, "setTimeServers " + dir / "p" +
                                                 " chrony.serverIp.0 = 192.0.2.123"
                                                 " chrony.serverIp.1 = 198.51.100.123"},
                               {Level::Info, "setTimeServers " + dir / "p" + " no time servers"},
                           }));
}

// The owner and mode of the file are kept, a link stays a link with the
// file behind it edited, and no scratch file is left beside it.
TEST(PropertyEdits, KeepOwnerModeAndLinks) {
    // The file is created with mode 0640 so the mode check below can tell it apart from a default
    // mode.
    TempDir dir;
    dir.write("real/p", kProperties, 0640);
    ASSERT_EQ(::chown((dir / "real/p").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::mkdir((dir / "conf").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../real/p", (dir / "conf/p").c_str()), 0);
    LogCapture log;

    setManagementIp("192.0.2.10", "203.0.113.7", dir / "conf/p");
    setTimeServers({"192.0.2.123", "198.51.100.123"}, dir / "conf/p");

    struct stat st {};
    ASSERT_EQ(::lstat((dir / "conf/p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((dir / "real/p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the permission bits are compared, not the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(dir.read("real/p"), kPropertiesAfter);
    EXPECT_FALSE(dir.exists("conf/p.bak"));
    EXPECT_FALSE(dir.exists("real/p.bak"));
    // Exactly one entry is left in real, so no scratch copy remains beside the edited file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_FALSE(log.has("error")) << ::testing::PrintToString(log.messages());
}

// A link planted at the old fixed scratch name is no longer written through,
// nor removed.
TEST(PropertyEdits, PlantedBakLinkLeavesItsTargetAlone) {
    // The edit must not follow p.bak, and must not delete or replace it either.
    TempDir dir;
    dir.write("p", kProperties);
    dir.write("victim", "root only\n", 0600);
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "p.bak").c_str()), 0);
    LogCapture log;

    setManagementIp("192.0.2.10", "203.0.113.7", dir / "p");
    setTimeServers({"192.0.2.123", "198.51.100.123"}, dir / "p");

    // The properties edit itself still succeeds, whatever sits at p.bak.
    EXPECT_EQ(dir.read("p"), kPropertiesAfter);
    EXPECT_EQ(dir.read("victim"), "root only\n");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "p.bak").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A target that is not a regular file after links are followed, or that does not exist, is refused
// with an Error log line. Each call fails on its own, and nothing is written.
TEST(PropertyEdits, TargetThatIsNotARegularFileIsRefused) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "to-null").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {"link to a folder", dir / "to-folder", dir / "to-folder is not a regular file"},
        {"link to a character device", dir / "to-null", dir / "to-null is not a regular file"},
        {"named pipe", dir / "fifo", dir / "fifo is not a regular file"},
        {"missing file", dir / "none", "open " + dir / "none: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        setManagementIp("192.0.2.10", "203.0.113.7", c.path);
        setTimeServers({"192.0.2.123"}, c.path);
        EXPECT_EQ(
            log.lines(),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Info, "setManagementIp " + c.path +
                                  " management.server.ip = 192.0.2.10"
                                  " consoleProxyOverriddenIp = 203.0.113.7"},
                {Level::Error, "setManagementIp: " + c.cause},
                {Level::Info, "setTimeServers " + c.path + " chrony.serverIp.0 = 192.0.2.123"},
                {Level::Error, "setTimeServers: " + c.cause},
            }));
    }
    struct stat st {};
    // /dev/null is still a character device afterwards, so the refused edit did not replace it.
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The linked folder stays empty, so no file was created inside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "folder"),
                            std::filesystem::directory_iterator()),
              0);
}

}  // namespace
}  // namespace tolvi
