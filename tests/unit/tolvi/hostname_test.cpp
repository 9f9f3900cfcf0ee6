#include "tolvi/hostname.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "utils/shell.hpp"

namespace tolvi {
namespace {

using testing::TempDir;

TEST(Hostname, DefaultsGiveTheFixedLines) {
    EXPECT_EQ(hostnameCommand(), "hostnamectl set-hostname orvanemgmt --static --transient");
    EXPECT_EQ(hostsLineCommand(),
              "/bin/grep -q -F 'orvanemgmt' /etc/hosts || { /bin/rm -f /etc/hosts.bak && "
              "{ [ ! -e /etc/hosts ] || /bin/cp -p /etc/hosts /etc/hosts.bak; } && "
              "{ [ -z \"$(tail -c 1 /etc/hosts.bak 2>/dev/null)\" ] || echo; "
              "echo '127.0.0.1 orvanemgmt'; } >> /etc/hosts.bak && "
              "/bin/mv -f /etc/hosts.bak /etc/hosts; }");
}

TEST(Hostname, HostsLineAddedOnlyWhenTheNameOccursNowhere) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        std::string after;
        std::optional<std::string> staleCopy;  // left by an earlier run that stopped
    };
    const Case cases[] = {
        {"absent", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n",
         std::nullopt},
        {"present", "10.0.0.5 orvanemgmt\n", "10.0.0.5 orvanemgmt\n", std::nullopt},
        {"inside a longer word", "10.0.0.5 orvanemgmt2\n", "10.0.0.5 orvanemgmt2\n", std::nullopt},
        {"last line without line end", "127.0.0.1 localhost",
         "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n", std::nullopt},
        {"empty file", "", "127.0.0.1 orvanemgmt\n", std::nullopt},
        {"no file", std::nullopt, "127.0.0.1 orvanemgmt\n", std::nullopt},
        {"stale copy", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n127.0.0.1 orvanemgmt\n",
         "10.0.0.9 old\n"},
        {"stale copy and no file", std::nullopt, "127.0.0.1 orvanemgmt\n", "10.0.0.9 old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) {
            dir.write("hosts", *c.before, 0640);
        }
        if (c.staleCopy) {
            dir.write("hosts.bak", *c.staleCopy, 0600);
        }
        for (int run = 0; run < 2; run++) {
            Bash bash;
            bash.Command = hostsLineCommand(dir / "hosts");
            EXPECT_EQ(bash.RunWithReturn().code, 0);
            EXPECT_EQ(dir.read("hosts"), c.after) << "run " << run + 1;
            EXPECT_FALSE(dir.exists("hosts.bak"));
        }
        if (c.before) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / "hosts").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permission bits";
        }
    }
}

}  // namespace
}  // namespace tolvi
