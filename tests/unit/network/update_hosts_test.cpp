/*
 * Tests NetworkOp::UpdateHosts, which maps the public address (the Ipaddr of the Conf entry with
 * IsDefRoute set) to a given name in the hosts file named by HOSTS_PATH. The fixture points that
 * variable at a temporary file and captures the log. The table cases write a hosts text, run the
 * update and compare the whole file, while the other tests check the log, failures, and that
 * failures leave the file untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op/network/network_op.hpp"
#include "support/environment.hpp"
#include "support/invalid_addresses.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

// Sets only the three fields UpdateHosts looks at; the rest keep their defaults.
NetworkInterface Nic(const std::string& address, bool isMgmt, bool isDefRoute) {
    NetworkInterface nic;
    nic.Ipaddr = address;
    nic.IsMgmt = isMgmt;
    nic.IsDefRoute = isDefRoute;
    return nic;
}

// The management interface comes first but does not carry the default route,
// so the public address is the second entry's.
NetworkOp WithPublicIp(const std::string& address) {
    NetworkOp op;
    op.Conf.push_back(Nic("198.51.100.20", true, false));
    op.Conf.push_back(Nic(address, false, true));
    return op;
}

// Points HOSTS_PATH at a temporary hosts file and records Log's messages.
class UpdateHostsTest : public ::testing::Test {
protected:
    std::string hostsPath() const { return dir_ / "hosts"; }
    std::vector<std::string> logged() const { return log_.messages(); }

    TempDir dir_;

private:
    // Members are built in declaration order, so dir_ exists before hostsPath() builds the path
    // for this variable.
    testing::ScopedEnv hostsEnv_{"HOSTS_PATH", hostsPath().c_str()};
    testing::LogCapture log_;
};

TEST_F(UpdateHostsTest, MapsPublicAddressWithLeastChange) {
    struct Case {
        const char* name;
        std::string before;
        std::string address;
        std::string want;
    };
    // A line whose first field equals the address as text is rebuilt with single spaces and the
    // name added once; otherwise a new line goes at the end. Comment lines, other addresses and
    // lines with another first field keep their bytes, carriage returns are dropped everywhere and
    // the last line gains a line feed.
    const Case cases[] = {
        {"new address gives one new last line", "127.0.0.1 localhost\n127.0.0.1 mgmt\n",
         "192.0.2.10", "127.0.0.1 localhost\n127.0.0.1 mgmt\n192.0.2.10 mgmt\n"},
        {"tab-separated line rebuilt in place",
         "127.0.0.1 localhost\n192.0.2.10\tother\n::1 localhost\n", "192.0.2.10",
         "127.0.0.1 localhost\n192.0.2.10 other mgmt\n::1 localhost\n"},
        {"already mapped: rebuilt, name once", "192.0.2.10  mgmt\t\n127.0.0.1 localhost\n",
         "192.0.2.10", "192.0.2.10 mgmt\n127.0.0.1 localhost\n"},
        {"address only in a comment", "# 192.0.2.10 mgmt\n", "192.0.2.10",
         "# 192.0.2.10 mgmt\n192.0.2.10 mgmt\n"},
        {"name under another address stays", "198.51.100.20 mgmt\n", "192.0.2.10",
         "198.51.100.20 mgmt\n192.0.2.10 mgmt\n"},
        {"name appended behind inline comment", "192.0.2.10 other # old\n", "192.0.2.10",
         "192.0.2.10 other # old mgmt\n"},
        {"carriage returns dropped", "127.0.0.1 localhost\r\n::1 localhost\r\n", "192.0.2.10",
         "127.0.0.1 localhost\n::1 localhost\n192.0.2.10 mgmt\n"},
        {"last line gets a line feed", "127.0.0.1 localhost", "192.0.2.10",
         "127.0.0.1 localhost\n192.0.2.10 mgmt\n"},
        {"bad first field written back unchanged", "bad\tline  here\n", "192.0.2.10",
         "bad\tline  here\n192.0.2.10 mgmt\n"},
        {"leading zeros are another address", "192.0.2.010 mgmt\n", "192.0.2.10",
         "192.0.2.010 mgmt\n192.0.2.10 mgmt\n"},
        {"IPv6 address", "::1 localhost\n2001:db8::10\tother\n", "2001:db8::10",
         "::1 localhost\n2001:db8::10 other mgmt\n"},
        {"empty file", "", "192.0.2.10", "192.0.2.10 mgmt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("hosts", c.before);
        Error err = WithPublicIp(c.address).UpdateHosts("mgmt");
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(dir_.read("hosts"), c.want);
    }
}

// The log names /etc/hosts even though HOSTS_PATH points elsewhere.
TEST_F(UpdateHostsTest, LogsProgressNamingEtcHosts) {
    dir_.write("hosts", "127.0.0.1 localhost\n");
    ASSERT_FALSE(WithPublicIp("192.0.2.10").UpdateHosts("mgmt"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"UpdateHosts",
                                                  "Updating /etc/hosts with 192.0.2.10 mgmt"}));
}

TEST_F(UpdateHostsTest, MissingFileFailsBeforeAddressIsLookedAt) {
    // An empty Conf has no public address, yet the open error comes first, so the file is opened
    // before the address is sought.
    Error err = NetworkOp{}.UpdateHosts("mgmt");
    EXPECT_EQ(err.text(), "open " + hostsPath() + ": no such file or directory");
    EXPECT_FALSE(dir_.exists("hosts"));
    EXPECT_EQ(logged(), std::vector<std::string>{"UpdateHosts"});
}

TEST_F(UpdateHostsTest, NoDefaultRouteLeavesFileUnchanged) {
    dir_.write("hosts", "127.0.0.1 localhost\r\n");
    NetworkOp op;
    op.Conf.push_back(Nic("192.0.2.10", true, false));
    EXPECT_EQ(op.UpdateHosts("mgmt").text(), "no public ip found");
    EXPECT_EQ(dir_.read("hosts"), "127.0.0.1 localhost\r\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"UpdateHosts"});
}

// Each invalid address yields its own error, and the file keeps even its carriage returns, so
// validation happens before any write.
TEST_F(UpdateHostsTest, InvalidPublicAddressLeavesFileUnchanged) {
    for (const testing::InvalidAddress& c : testing::kInvalidAddresses) {
        SCOPED_TRACE(c.name);
        dir_.write("hosts", "127.0.0.1 localhost\r\n");
        EXPECT_EQ(WithPublicIp(c.address).UpdateHosts("mgmt").text(), c.error);
        EXPECT_EQ(dir_.read("hosts"), "127.0.0.1 localhost\r\n");
    }
}

}  // namespace
}  // namespace tolvi
