/*
 * Feeds the agent, through a pseudo-terminal, replies that are malformed or carry shell, sed,
 * properties-file and network-script payloads, and holds each one to a strict outcome. Each Case
 * pairs a reply with either a check of the written files or no check, which means the run must end
 * for retry. The loop restores the sandbox files, empties the scripts directory, flushes the
 * terminal and snapshots every file outside OwnedByTheAgent. Then runOn starts the agent with a
 * Feeder writing the reply, until the agent exits or asks for the broker service. evaluateLineWise
 * then replays what the network service evaluates, and the marker file and the snapshot show
 * whether any value ran or reached a foreign file.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.hpp"
#include "op/virtio/virtio.hpp"
#include "support/logfile.hpp"
#include "support/pty.hpp"
#include "support/sandbox.hpp"
#include "support/worked_example.hpp"

// Replies that are broken or built to do harm: for each the agent applies
// exactly the values or ends the boot for retry with a fatal log line; it
// never crashes, never runs what a value holds, and touches no file but its
// own.
namespace tolvi::testing {
namespace {

using namespace std::chrono_literals;
using namespace example;

// Cases are sized around this limit: one reply exactly at it, one a few bytes over.
constexpr size_t kMaxReply = VirtioInOp::kMaxReply;
// Every injected command touches this path, so its presence after a case means some value was run.
constexpr const char* kMarker = "/tmp/pwned";

// The files the agent may write; everything else in the tree must stay as
// it was.
bool OwnedByTheAgent(const std::string& inside) {
    // Prefix matches also cover temporary and renamed siblings such as /etc/.hosts*; these paths
    // are left out of the snapshot comparison.
    return inside.starts_with(kScripts) || inside == "/etc/resolv.conf" ||
           inside.starts_with("/etc/hosts") || inside.starts_with("/etc/.hosts") ||
           inside.starts_with("/etc/.resolv.conf") || inside.starts_with(kProperties) ||
           inside.starts_with("/var/log/k") || inside.starts_with("/var/lib/tolvi") ||
           inside == "/etc/logrotate.d/k.log" || inside == "/fakes/calls";
}

std::string Quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xf];
                    out += hex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A message with one default-route management interface and the given
// values.
std::string MessageWith(const std::string& ipaddr, const std::string& mac,
                        const std::string& consoleProxy, const std::vector<std::string>& dns,
                        const std::vector<std::string>& chrony) {
    // Joins the items as quoted JSON strings; an empty vector gives "[]".
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) {
                out += ",";
            }
            out += Quoted(items[i]);
        }
        return out + "]";
    };
    // Netmask and gateway are fixed, so only the given values change between cases.
    return "{\"Conf\":[{\"MacAddress\":" + Quoted(mac) + ",\"Ipaddr\":" + Quoted(ipaddr) +
           ",\"Netmask\":\"255.255.255.0\",\"Gateway\":\"192.0.2.1\",\"IsMgmt\":true,"
           "\"IsDefRoute\":true}],\"DNS\":" +
           list(dns) + ",\"ChronyServers\":" + list(chrony) +
           ",\"ConsoleProxyOverriddenIP\":" + Quoted(consoleProxy) + "}";
}

// A message with the management interface eth0 and the default-route
// interface eth1, whose value of key is value: eth1's address is the public
// address, and its gateway is written.
std::string Eth1With(const std::string& key, const std::string& value) {
    // When key is one eth1 already has, such as Ipaddr, the object holds that key twice, with the
    // added value last.
    return "{\"Conf\":[{\"MacAddress\":\"52:54:00:12:34:56\",\"Ipaddr\":\"192.0.2.10\","
           "\"Netmask\":\"255.255.255.0\",\"IsMgmt\":true},"
           "{\"MacAddress\":\"52:54:00:65:43:21\",\"Ipaddr\":\"198.51.100.20\","
           "\"Netmask\":\"255.255.255.0\",\"Gateway\":\"198.51.100.1\",\"IsDefRoute\":true," +
           Quoted(key) + ":" + Quoted(value) + "}]}";
}

// A message of as many empty interfaces as one reply holds.
std::string EmptyInterfaces() {
    // Each pass adds three bytes; the 5 reserves those three plus the closing "]}". With a limit
    // of 20, the 11-byte start grows to 14, then 17, stops because 22 > 20, and ends at 19 bytes.
    std::string text = "{\"Conf\":[{}";
    while (text.size() + 5 <= kMaxReply) {
        text += ",{}";
    }
    return text + "]}";
}

// A text with the bytes of a literal, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
    // N - 1 drops only the literal's own terminator, so embedded NULs stay. Bytes("{}\0") is three
    // bytes, where a const char* constructor would stop at the first NUL.
    return std::string(literal, N - 1);
}

std::string Nested(size_t levels) {
    // Nested(3) is "[[[]]]": brackets only, for depth without size.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The properties file of the worked example with these values.
std::string PropertiesWith(const std::string& mgmtIp, const std::string& consoleProxy,
                           const std::vector<std::string>& chrony) {
    // The lines the agent keeps come first, then its managed keys; time servers are numbered from
    // 0 in order, and an empty list adds none.
    std::string text = kPropertiesKept + "management.server.ip = " + mgmtIp +
                       "\nconsoleProxyOverriddenIp = " + consoleProxy + "\n";
    for (size_t i = 0; i < chrony.size(); ++i) {
        text += "chrony.serverIp." + std::to_string(i) + " = " + chrony[i] + "\n";
    }
    return text;
}

// Writes a reply to the terminal's master side while the agent reads it: a
// reply longer than the terminal's input buffer does not fit in at once.
class Feeder {
public:
    Feeder(int fd, std::string data)
        : fd_(fd), flags_(::fcntl(fd, F_GETFL)), data_(std::move(data)) {
        ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        // Started in the body, after every member is set, because run reads them from the new
        // thread.
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder() {
        // run sees stop_ within one 10 ms poll, so join returns promptly; bytes not yet written
        // are dropped.
        stop_ = true;
        thread_.join();
        ::fcntl(fd_, F_SETFL, flags_);
    }
    // Not copyable, since the thread holds this.
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

private:
    void run() {
        std::string_view rest = data_;
        // Partial writes move the view forward; EAGAIN and EINTR retry, and any other write error
        // ends the feed.
        while (!rest.empty() && !stop_) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 10) <= 0) {
                continue;
            }
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
    }

    int fd_;
    int flags_;
    std::string data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HostileMessage : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // AgentTest may skip the test in its own SetUp; nothing more is prepared then.
        if (IsSkipped()) {
            return;
        }
        box.write("/etc/resolv.conf", kOldResolv);
    }

    // Runs the agent on reply until it ends or starts the broker; the exit
    // status, or -1 while it runs.
    int runOn(const std::string& reply) {
        // The feeder is declared before the agent, so the agent's handle is destroyed first and
        // the feeder last, after the run has been judged.
        Feeder feeder(pty.master(), reply);
        auto agent = box.start({"-k"});
        // Asking for the broker's start is where a run that applied its values stops being
        // watched; the agent stays running then.
        bool ended = Eventually(
            [&] { return !agent->running() || called("systemctl start rabbitmq-server.service"); },
            20s);
        EXPECT_TRUE(ended) << "the agent neither ended nor started the broker";
        // A zero wait only collects a status that is already there; no status means still running,
        // reported as -1.
        auto status = agent->wait(0ms);
        err_ = agent->err();
        return status ? *status : -1;
    }

public:
    std::string file(const std::string& inside) const { return box.read(inside); }
    // What sourcing ifcfg-eth0 gives for its address lines, joined by "|".
    std::string sourcedInterface() {
        // Sourcing the file in bash and printing four variables separated by "|" shows what a
        // shell really gets from each value, after quoting.
        RunResult r = box.exec({"/bin/bash", "-c",
                                ". /etc/sysconfig/network-scripts/ifcfg-eth0 && printf "
                                "'%s|%s|%s|%s' \"$HWADDR\" \"$IPADDR\" \"$NETMASK\" \"$GATEWAY\""});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Evaluates, as the network service does when it starts and stops, the
    // lines of every interface file that hold one of its keys.
    void evaluateLineWise() {
        // For every interface file, each line holding one of the four keys is evaluated on its
        // own. A value that smuggled a command onto such a line would create the marker. The exit
        // status is not checked.
        box.exec({"/bin/bash", "-c",
                  "for f in /etc/sysconfig/network-scripts/ifcfg-*; do [ -f \"$f\" ] || continue; "
                  "for k in DEVICE= TYPE= SLAVE= NM_CONTROLLED=; do "
                  "eval $(LANG=C grep -F \"$k\" \"$f\"); done; done"});
    }
    bool logged(const std::string& level, const std::string& msg) const {
        // Log lines hold the level, one space, then the message.
        return logHas(level + " " + msg);
    }

protected:
    // The agent's stderr from the last runOn, used in failure messages.
    std::string err_;
};

// How a case must end: applied, with a check of the files, or retried.
struct Case {
    std::string name;
    std::string reply;
    // Cases with an empty function must end with status 1 and a fatal last log line.
    std::function<void(HostileMessage&)> applied;  // empty: must end for retry
};

TEST_F(HostileMessage, IsAppliedExactlyOrEndsTheBootForRetry) {
    // Three ways to run a command: substitution, backticks and a command separator, each touching
    // the marker.
    const std::string shell = "$(touch /tmp/pwned)`touch /tmp/pwned`;touch /tmp/pwned";
    // Characters that sed treats specially in a substitution, with a back-reference, a newline
    // escape and both quote kinds.
    const std::string sed = "a/b|c#d&\\1\\n'\"";
    // The properties reader takes a backslash for an escape or a joined line.
    const std::string sedProperty = "a/b|c#d&1'\"";
    // Sized so that {"ConsoleProxyOverriddenIP":"…"} with this value is exactly kMaxReply bytes;
    // the variant with "aaaa" is 4 bytes over, which the size check below allows.
    const std::string longValue(
        kMaxReply - std::string("{\"ConsoleProxyOverriddenIP\":\"\"}").size(), 'a');
    const std::vector<Case> cases = {
        {"not JSON", "hello", nullptr},
        {"cut short", "{\"Conf\": [", nullptr},
        {"top level array", "[{\"Conf\": []}]", nullptr},
        {"list as a string", "{\"Conf\": \"eth0\"}", nullptr},
        {"flag as a string", "{\"Conf\": [{\"IsMgmt\": \"true\"}]}", nullptr},
        {"text as a number", "{\"ConsoleProxyOverriddenIP\": 203}", nullptr},
        {"number overflowing a double", "{\"Conf\": [{\"IsMgmt\": 1e999999}]}", nullptr},
        {"huge integer under an unknown key",
         "{\"Other\": 123456789012345678901234567890123456789,"
         " \"ConsoleProxyOverriddenIP\": \"203.0.113.7\"}",
         [](HostileMessage& t) {
             // Unknown keys are skipped; with no interface list the management address is written
             // empty.
             EXPECT_EQ(t.file(kProperties), PropertiesWith("", "203.0.113.7", {}));
         }},
        {"10,000 levels under an unknown key",
         "{\"Other\":" + Nested(10000) + ",\"ConsoleProxyOverriddenIP\":\"203.0.113.7\"}",
         [](HostileMessage& t) {
             EXPECT_EQ(t.file(kProperties), PropertiesWith("", "203.0.113.7", {}));
         }},
        {"10,000 levels as the message", Nested(10000), nullptr},
        {"10,000 levels in the interface list", "{\"Conf\":" + Nested(10000) + "}", nullptr},
        {"one string filling the whole reply",
         "{\"ConsoleProxyOverriddenIP\":\"" + longValue + "\"}",
         [longValue](HostileMessage& t) {
             EXPECT_EQ(t.file(kProperties), PropertiesWith("", longValue, {}));
         }},
        {"one string longer than a reply",
         "{\"ConsoleProxyOverriddenIP\":\"" + longValue + "aaaa\"}", nullptr},
        {"NUL byte after the message", Bytes("{}\0"), nullptr},
        {"NUL byte inside a string", Bytes("{\"DNS\":[\"a\0b\"]}"), nullptr},
        {"escaped NUL in a property value",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", Bytes("203.0.113.7\0x"), {}, {}), nullptr},
        {"escaped NUL in an interface value",
         MessageWith("192.0.2.10", Bytes("52:54\0:00"), "", {}, {}), nullptr},
        {"invalid UTF-8", "{\"ConsoleProxyOverriddenIP\":\"\xff\xfe\"}", nullptr},
        {"lone surrogate", "{\"ConsoleProxyOverriddenIP\":\"\\ud800\"}",
         [](HostileMessage& t) {
             // A lone surrogate must be replaced by U+FFFD, whose UTF-8 bytes are EF BF BD.
             EXPECT_EQ(t.file(kProperties), PropertiesWith("", "\xEF\xBF\xBD", {}));
         }},
        {"numbers beyond a double under unknown keys",
         "{\"Other\": 1e999, \"More\": [-" + std::string(400, '9') +
             "], \"ConsoleProxyOverriddenIP\": \"203.0.113.7\"}",
         [](HostileMessage& t) {
             EXPECT_EQ(t.file(kProperties), PropertiesWith("", "203.0.113.7", {}));
         }},
        {"keys in odd case",
         "{\"conf\":[{\"MACADDRESS\":\"52:54:00:12:34:56\",\"ipaddr\":\"192.0.2.10\","
         "\"NetMask\":\"255.255.255.0\",\"gateway\":\"192.0.2.1\",\"ismgmt\":true,"
         "\"ISDEFROUTE\":true}],\"dns\":[\"192.0.2.53\"],\"chronyservers\":[\"192.0.2.123\"],"
         "\"consoleproxyoverriddenip\":\"203.0.113.7\"}",
         [](HostileMessage& t) {
             // Keys are matched whatever their case, so every value must land as if spelled
             // normally.
             EXPECT_EQ(t.file(kProperties),
                       PropertiesWith("192.0.2.10", "203.0.113.7", {"192.0.2.123"}));
             EXPECT_EQ(t.file("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
             EXPECT_EQ(t.sourcedInterface(),
                       "52:54:00:12:34:56|192.0.2.10|255.255.255.0|192.0.2.1");
             EXPECT_EQ(t.file("/etc/hosts"), kHostsAfter);
         }},
        {"shell and sed metacharacters",
         MessageWith(shell, sed, shell + sedProperty, {shell}, {sedProperty, shell}),
         [&](HostileMessage& t) {
             EXPECT_EQ(t.file(kProperties),
                       PropertiesWith(shell, shell + sedProperty, {sedProperty, shell}));
             // Sourcing must give back the hardware address and the address exactly as sent; the
             // mask and gateway are MessageWith's fixed values.
             EXPECT_EQ(t.sourcedInterface(), sed + "|" + shell + "|255.255.255.0|192.0.2.1");
             EXPECT_EQ(t.file("/etc/resolv.conf"), "nameserver " + shell + "\n");
             // Not an address: the hosts file keeps only the loopback line.
             EXPECT_EQ(t.file("/etc/hosts"), kHostsWithLoopback);
         }},
        {"line end in a property value",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "203.0.113.7\nDB.url = jdbc:evil", {}, {}),
         nullptr},
        {"carriage return in a time server",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "", {}, {"192.0.2.123\rDB.user = x"}),
         nullptr},
        {"line end in the management address",
         MessageWith("192.0.2.10\nDB.url = jdbc:evil", "52:54:00:12:34:56", "", {}, {}), nullptr},
        {"line end inside a resolver entry",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "", {"192.0.2.53\noptions ndots:15"}, {}),
         nullptr},
        {"line ends around a resolver entry",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "", {" 192.0.2.53\n"}, {}),
         [](HostileMessage& t) {
             // Blanks and line ends around the entry are trimmed rather than refused; the message
             // has no console proxy value, so it is written empty.
             EXPECT_EQ(t.file("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
             EXPECT_EQ(t.file(kProperties), PropertiesWith("192.0.2.10", "", {}));
         }},
        // The network service evaluates a line holding DEVICE=, TYPE=, SLAVE=
        // or NM_CONTROLLED= on its own, whatever sourcing the file gives.
        {"line end and a setting in a hardware address",
         MessageWith("192.0.2.10", "52:54\nDEVICE=x;touch /tmp/pwned #", "", {}, {}), nullptr},
        {"line end and a setting in a mask",
         Eth1With("Netmask", "255.0.0.0\nTYPE=x;touch /tmp/pwned #"), nullptr},
        {"line end and a setting in a gateway",
         Eth1With("Gateway", "198.51.100.1\nSLAVE=$(touch /tmp/pwned) #"), nullptr},
        {"line end and a setting in another address",
         Eth1With("Ipaddr", "198.51.100.20\nNM_CONTROLLED=x;touch /tmp/pwned #"), nullptr},
        {"tab in a hardware address", Eth1With("MacAddress", "52:54\t00"), nullptr},
        {"DEL in a mask", Eth1With("Netmask", "255.255.255.0\x7f"), nullptr},
        {"escape in a gateway", Eth1With("Gateway", "\x1b]0;x\x07"), nullptr},
        {"tab inside a resolver entry",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "", {"192.0.2.53\t#x"}, {}), nullptr},
        {"backslash ending the console proxy address",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "203.0.113.7\\", {}, {}), nullptr},
        {"backslash in a time server",
         MessageWith("192.0.2.10", "52:54:00:12:34:56", "", {}, {"192.0.2.123\\u0041"}), nullptr},
        {"backslash in the management address",
         MessageWith("192.0.2.10\\", "52:54:00:12:34:56", "", {}, {}), nullptr},
        {"a reply full of empty interfaces", EmptyInterfaces(), nullptr},
        {"a second hosts line behind the zone of the public address",
         Eth1With("Ipaddr", "fe80::1%x\n203.0.113.66 db.example.com"), nullptr},
        {"a blank in the zone of the public address", Eth1With("Ipaddr", "fe80::1%x 203.0.113.66"),
         [](HostileMessage& t) {
             EXPECT_EQ(t.file("/etc/hosts"), kHostsWithLoopback);
             // A blank inside the address is refused with an error log line, but the run still
             // goes on to apply the rest.
             EXPECT_TRUE(t.logged("error", "\"fe80::1%x 203.0.113.66\" is an invalid IP address."));
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies stay near the agent's reply limit: at most 4 bytes over, as in the longest case.
        ASSERT_LE(c.reply.size(), kMaxReply + 4) << "cases stay near one reply";
        // Each case starts from the same files, an empty scripts directory, no log, no recorded
        // calls and a flushed terminal, so nothing from the previous reply reaches this agent.
        box.remove(kScripts);
        box.mkdir(kScripts);
        box.write(kProperties, PropertiesBefore());
        box.write("/etc/hosts", HostsBefore());
        box.write("/etc/resolv.conf", kOldResolv);
        box.remove("/var/log/k/k.log");
        box.clearCalls();
        ::tcflush(pty.slave(), TCIOFLUSH);
        // Taken after the reset, so only changes made by this run show up.
        const auto before = TreeSnapshot(box, OwnedByTheAgent);

        const int status = runOn(c.reply);
        // Run whatever the outcome, since a retried run may still have left interface files
        // behind.
        evaluateLineWise();
        const std::vector<LogEntry> entries = log();
        if (c.applied) {
            // Applied cases must reach the broker's start still running; the last log line helps
            // explain an early exit.
            EXPECT_EQ(status, -1) << "the agent ended instead of applying; stderr: " << err_
                                  << "\nlast log line: "
                                  << (entries.empty() ? "" : entries.back().brief());
            c.applied(*this);
        } else {
            // Retry cases exit 1 with a fatal last log line and must leave the properties file as
            // it was and the scripts directory empty.
            EXPECT_EQ(status, 1) << "stderr: " << err_;
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.back().level, "fatal") << entries.back().msg;
            EXPECT_EQ(box.read(kProperties), PropertiesBefore());
            EXPECT_EQ(box.list(kScripts), std::vector<std::string>{});
        }
        // No case may run a command, and none may change a file the agent does not own.
        EXPECT_FALSE(box.exists(kMarker));
        EXPECT_EQ(TreeSnapshot(box, OwnedByTheAgent), before)
            << "a file outside the agent's own changed";
        // Removed so a marker left by one case cannot fail the next.
        box.remove(kMarker);
    }
}

}  // namespace
}  // namespace tolvi::testing
