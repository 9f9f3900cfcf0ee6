#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logfile.hpp"
#include "support/sandbox.hpp"

namespace tolvi::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kProperties =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties";

const char* const kUsers = "Listing users ...\nuser\ttags\norvane\t[administrator]\n";

class Configure : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        box.write("/etc/hosts", "127.0.0.1   localhost localhost.localdomain\n");
        box.write("/var/lib/rabbitmq/mnesia/rabbit@old/DECISION_TAB.LOG", "x");
        box.write("/var/lib/rabbitmq/mnesia/rabbit@old.pid", "1");
        FakeReply users;
        users.out = kUsers;
        box.fake("rabbitmqctl", {"list_users"}, users);
    }

    void properties(const std::string& user, const std::string& password,
                    const std::string& more = "") {
        box.write(kProperties,
                  "# Management service settings\nDB.url = jdbc:mysql://10.0.0.5:3306\n"
                  "DB.user = orvane\nCloudBus.serverIp.0 = 10.0.0.5\n"
                  "CloudBus.rabbitmqUsername = " +
                      user + "\nCloudBus.rabbitmqPassword = " + password + "\n" + more);
    }

    std::vector<std::string> rabbitmqctlCalls() const {
        std::vector<std::string> out;
        for (const FakeCall& c : box.calls()) {
            if (c.program == "rabbitmqctl") {
                out.push_back(c.line());
            }
        }
        return out;
    }

    std::string logText() const { return box.read("/var/log/k/k.log"); }
};

TEST_F(Configure, PreparesServicesPropertiesHostNameAndBrokerAccount) {
    properties("orvane", "example-only", "management.server.ip =\nchrony.serverIp.0 = 1.2.3.4\n");
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kUsers) + "\n");
    EXPECT_THAT(
        CallLines(box.calls()),
        ElementsAre("systemctl stop NetworkManager.service",
                    "systemctl disable NetworkManager.service", "systemctl stop orvane.service",
                    "systemctl disable orvane.service", "systemctl disable rabbitmq-server.service",
                    "systemctl enable serial-getty@ttyS0.service",
                    "systemctl start serial-getty@ttyS0.service",
                    "hostnamectl set-hostname orvanemgmt --static --transient",
                    "systemctl stop rabbitmq-server.service",
                    "systemctl start rabbitmq-server.service",
                    "rabbitmqctl add_user orvane example-only",
                    "rabbitmqctl set_user_tags orvane administrator",
                    "rabbitmqctl set_permissions -p / orvane .* .* .*", "rabbitmqctl list_users"));
    EXPECT_EQ(box.read(kProperties),
              "# Management service settings\nDB.url = jdbc:mysql://127.0.0.1:3306\n"
              "DB.user = orvane\nCloudBus.serverIp.0 = 127.0.0.1\n"
              "CloudBus.rabbitmqUsername = orvane\nCloudBus.rabbitmqPassword = example-only\n"
              "management.server.ip =\nchrony.serverIp.0 = 1.2.3.4\n");
    EXPECT_EQ(box.read("/etc/hosts"),
              "127.0.0.1   localhost localhost.localdomain\n127.0.0.1 orvanemgmt\n");
    EXPECT_TRUE(box.isDirectory("/var/lib/rabbitmq/mnesia"));
    EXPECT_TRUE(box.list("/var/lib/rabbitmq/mnesia").empty());
    EXPECT_THAT(logText(), Not(HasSubstr("example-only")));
    std::vector<std::string> errors = Messages(ParseLog(logText()), "error");
    EXPECT_TRUE(errors.empty());
}

TEST_F(Configure, RunTwiceAppendsTheManagementLineOnce) {
    properties("orvane", "pw");
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run + 1);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read(kProperties),
                  "# Management service settings\nDB.url = jdbc:mysql://127.0.0.1:3306\n"
                  "DB.user = orvane\nCloudBus.serverIp.0 = 127.0.0.1\n"
                  "CloudBus.rabbitmqUsername = orvane\nCloudBus.rabbitmqPassword = pw\n"
                  "management.server.ip =\n");
        EXPECT_EQ(box.read("/etc/hosts"),
                  "127.0.0.1   localhost localhost.localdomain\n127.0.0.1 orvanemgmt\n");
    }
}

TEST_F(Configure, HostilePasswordReachesTheToolAsOneArgumentAndNeverTheLog) {
    const std::string password = "p w'\"$HOME;touch /MARK `touch /MARK` $(touch /MARK) \\";
    properties("ad min", password);
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<FakeCall> calls;
    for (const FakeCall& c : box.calls()) {
        if (c.program == "rabbitmqctl") {
            calls.push_back(c);
        }
    }
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_THAT(calls[0].args, ElementsAre("add_user", "ad min", password));
    EXPECT_THAT(calls[1].args, ElementsAre("set_user_tags", "ad min", "administrator"));
    EXPECT_THAT(calls[2].args,
                ElementsAre("set_permissions", "-p", "/", "ad min", ".*", ".*", ".*"));
    EXPECT_FALSE(box.exists("/MARK"));
    EXPECT_THAT(logText(), Not(HasSubstr("touch /MARK")));
}

TEST_F(Configure, UnreadableAccountIsNotCreatedAndSaysWhichPartIsEmpty) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string more;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"password holds =",
         "orvane",
         "a=b",
         "",
         {"broker password is empty, account not created"}},
        {"password line twice",
         "orvane",
         "new",
         "#CloudBus.rabbitmqPassword = old\n",
         {"broker password is empty, account not created"}},
        {"no user value", "", "pw", "", {"broker user name is empty, account not created"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.remove("/var/log/k/k.log");
        box.clearCalls();
        properties(c.user, c.password, c.more);
        RunResult r = box.run({"-c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kUsers) + "\n");
        EXPECT_THAT(rabbitmqctlCalls(), ElementsAre("rabbitmqctl list_users"));
        EXPECT_EQ(Messages(ParseLog(logText()), "error"), c.errors);
    }
}

TEST_F(Configure, FailingStepsDoNotStopTheSequence) {
    properties("orvane", "pw");
    FakeReply failed;
    failed.status = 1;
    failed.err = "Failed\n";
    box.fake("systemctl", failed);
    box.fake("hostnamectl", failed);
    RunResult r = box.run({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kUsers) + "\n");
    // The and-joined pairs stop at their first failure; everything else runs.
    EXPECT_THAT(CallLines(box.calls()), Contains("rabbitmqctl add_user orvane pw"));
    EXPECT_THAT(CallLines(box.calls()), Not(Contains("systemctl disable NetworkManager.service")));
    EXPECT_THAT(CallLines(box.calls()), Contains("systemctl start rabbitmq-server.service"));
}

}  // namespace
}  // namespace tolvi::testing
