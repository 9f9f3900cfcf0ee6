#include "tolvi/hostname.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "utils/shell.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

TEST(Hostname, DefaultsGiveTheFixedLines) {
    EXPECT_EQ(hostnameCommand(), "hostnamectl set-hostname orvanemgmt --static --transient");
    EXPECT_EQ(hostsLineCommand(),
              "/bin/grep -q -F 'orvanemgmt' /etc/hosts || { [ -n \"$(tail -c 1 /etc/hosts)\" ] "
              "&& echo; echo '127.0.0.1 orvanemgmt'; } >> /etc/hosts");
}

TEST(Hostname, HostsLineAddedOnlyWhenTheNameOccursNowhere) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"absent", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n"},
        {"present", "10.0.0.5 orvanemgmt\n", "10.0.0.5 orvanemgmt\n"},
        {"inside a longer word", "10.0.0.5 orvanemgmt2\n", "10.0.0.5 orvanemgmt2\n"},
        {"last line without line end", "127.0.0.1 localhost",
         "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n"},
        {"empty file", "", "127.0.0.1 orvanemgmt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("hosts", c.before);
        for (int run = 0; run < 2; run++) {
            Bash bash;
            bash.Command = hostsLineCommand(dir / "hosts");
            EXPECT_EQ(bash.RunWithReturn().code, 0);
            EXPECT_EQ(dir.read("hosts"), c.after) << "run " << run + 1;
        }
    }
}

}  // namespace
}  // namespace tolvi
