/*
 * Checks that values carrying shell, sed and line-breaking characters reach the properties file
 * and the interface files byte for byte, and that nothing they hold ever runs. HostileValues
 * builds one fixed list of such strings, each of which would create a marker file in the test
 * folder if it were executed. Each test loops over that list under a SCOPED_TRACE naming the case,
 * then compares the written text and checks that the marker never appeared. The interface tests
 * read the written ifcfg-eth0 back with bash, either by sourcing it or by evaluating single lines,
 * so the quoting is proved by a real shell.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "op/network/network_op.hpp"
#include "op/network/set_network.hpp"
#include "op/network/system_change_ip.hpp"
#include "unit/network/network_fixtures.hpp"
#include "utils/spawn.hpp"

namespace tolvi {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Values that would run a command, end one, or change what sed does if they
// reached a script or an interface file unquoted. Each names a marker file in
// the test's folder that must never appear.
std::vector<std::pair<std::string, std::string>> HostileValues(const std::string& marker) {
    // Line end and carriage return are the only two entries that checkWritableValues refuses. The
    // count check at the end of the last test relies on that, so adding another refused entry
    // changes its expected number.
    return {
        {"command substitution", "$(touch " + marker + ")"},
        {"backquotes", "`touch " + marker + "`"},
        {"semicolon", "1.2.3.4; touch " + marker},
        {"ampersand", "1.2.3.4 & touch " + marker},
        {"pipe", "1.2.3.4 | touch " + marker},
        {"single quote", "a'; touch " + marker + "; '"},
        {"double quote", "a\"; touch " + marker + "; \""},
        {"backslash", "a\\b\\'\\n"},
        {"slash and sed delimiters", "a/b|c#d"},
        {"sed ampersand and group", "&\\1"},
        {"line end", "a\nb"},
        {"carriage return", "a\rb"},
        {"non-ASCII", "адрес-ü"},
        {"placeholder names", "FILE_PATH IP_ADDRESS CONSOLE_PROXY_ADDRESS"},
        {"dash first", "-n -e"},
        {"plain address", "fe80::1%eth0"},
    };
}

// The file is rewritten at the start of each pass so one case's edit never feeds the next. The
// expected text shows that z keeps its place, the old chrony.serverIp.0 line is dropped, and the
// new time-server lines are appended at the end.
TEST(HostileValues, ReachPropertiesLinesExactlyAndRunNothing) {
    TempDir dir;
    const std::string marker = dir / "marker";
    for (const auto& [name, value] : HostileValues(marker)) {
        SCOPED_TRACE(name);
        dir.write("p",
                  "management.server.ip = \nconsoleProxyOverriddenIp = \nchrony.serverIp.0 = x\n"
                  "z = 1\n");
        LogCapture log;

        // The proxy gets value plus "2", so if the two keys were swapped the comparison would show
        // it.
        setManagementIp(value, value + "2", dir / "p");
        setTimeServers({value, "t"}, dir / "p");

        EXPECT_EQ(dir.read("p"),
                  "management.server.ip = " + value + "\nconsoleProxyOverriddenIp = " + value +
                      "2\nz = 1\nchrony.serverIp.0 = " + value + "\nchrony.serverIp.1 = t\n");
        EXPECT_FALSE(dir.exists("marker"));
    }
}

TEST(HostileValues, ReachInterfaceFilesExactlyWhenSourced) {
    TempDir dir;
    const std::string marker = dir / "marker";
    for (const auto& [name, value] : HostileValues(marker)) {
        SCOPED_TRACE(name);
        // Fields follow the order PrintTo uses: Bridge, MacAddress, Ipaddr, Netmask, Gateway,
        // IsMgmt, IsDefRoute. Every written field gets the same value and the bridge stays empty.
        NetworkInterface e{"", value, value, value, value, true, true};
        LogCapture log;
        ASSERT_FALSE(writeNetworkScript({e}, dir.path()));

        // Each variable is printed followed by byte 037, so values holding line ends still compare
        // exactly. "$1" is the file path passed after "bash", which fills $0.
        const std::string script =
            ". \"$1\" && printf '%s\\037' \"$HWADDR\" \"$IPADDR\" \"$NETMASK\" "
            "\"$GATEWAY\" \"$NAME\"";
        SpawnResult r;
        ASSERT_FALSE(Spawn({"bash", "-c", script, "bash", dir / "ifcfg-eth0"}, r));
        // An empty description means bash exited normally with status 0. On failure, stderr is
        // shown.
        EXPECT_EQ(DescribeWaitStatus(r.waitStatus), "") << r.err;
        // NAME comes out as eth0 from the entry's position, not from any field set here.
        EXPECT_EQ(r.out, value + "\037" + value + "\037" + value + "\037" + value + "\037eth0\037");
        EXPECT_FALSE(dir.exists("marker"));
        EXPECT_TRUE(validateEtherConf(e, 0, dir.path()));
    }
}

// The network service also evaluates, each on its own, the lines of every
// interface file that hold DEVICE=, TYPE=, SLAVE= or NM_CONTROLLED=. A value
// that the apply lets through must not make such a line.
TEST(HostileValues, RunNothingWhenTheNetworkServiceEvaluatesLinesAlone) {
    TempDir dir;
    const std::string marker = dir / "marker";
    std::vector<std::pair<std::string, std::string>> values = HostileValues(marker);
    // The line end starts a fresh line holding DEVICE=, which the grep below would pick up and
    // eval would run. The trailing # turns the rest of that line into a comment.
    values.emplace_back("a DEVICE= line of its own", "52:54\nDEVICE=x;touch " + marker + " #");
    values.emplace_back("an NM_CONTROLLED= line of its own",
                        "a\nNM_CONTROLLED=$(touch " + marker + ") #");
    int written = 0;
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        NetworkOp op;
        op.Conf = {NetworkInterface{"", value, value, value, value, false, true}};
        // A returned error means the value is refused, so there is nothing written to evaluate.
        if (checkWritableValues(op)) {
            continue;  // refused before any file is written
        }
        ++written;
        LogCapture log;
        ASSERT_FALSE(writeNetworkScript(op.Conf, dir.path()));
        // Mimics the service: grep takes every line holding the key, and eval runs them unquoted.
        for (const char* key : {"DEVICE=", "TYPE=", "SLAVE=", "NM_CONTROLLED="}) {
            SpawnResult r;
            ASSERT_FALSE(Spawn({"bash", "-c", "eval $(LANG=C grep -F \"$1\" \"$2\")", "bash", key,
                                dir / "ifcfg-eth0"},
                               r));
        }
        EXPECT_FALSE(dir.exists("marker"));
        ::unlink(marker.c_str());
    }
    // Every list entry except the two refused ones must have reached the eval step. The two added
    // entries are refused too, which is why only the base list is counted.
    EXPECT_EQ(written, static_cast<int>(HostileValues(marker).size()) - 2)
        << "only the line end and the carriage return are refused";
}

}  // namespace
}  // namespace tolvi
