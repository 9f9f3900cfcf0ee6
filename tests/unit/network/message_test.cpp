/*
 * Checks FromString, which decodes a JSON message into a NetworkOp, and the NetworkOp getters that
 * pick the management and public addresses. A decode that succeeds must log only "FromString". A
 * failure must log that line plus one reason, all at Info level, and give no value. The tables pin
 * down key matching across letter case, later keys winning, null handling, oversized numbers under
 * unknown keys, lone surrogates in strings, and the exact error text for each type or syntax
 * fault.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "op/network/network_op.hpp"
#include "unit/network/network_fixtures.hpp"

namespace tolvi {
namespace {

using testing::LogCapture;

// Builds an interface holding only an address and the two flags, with every other field left
// empty.
NetworkInterface Entry(std::string ip, bool mgmt, bool defRoute) {
    NetworkInterface e;
    e.Ipaddr = std::move(ip);
    e.IsMgmt = mgmt;
    e.IsDefRoute = defRoute;
    return e;
}

TEST(FromString, DecodesTheTwoInterfaceMessage) {
    LogCapture log;
    // The shared example message from the fixtures, with br0 and br1.
    std::optional<NetworkOp> op = FromString(testing::example::Message());
    ASSERT_TRUE(op.has_value());
    NetworkOp want;
    want.Conf = {
        {"br0", "52:54:00:12:34:56", "192.0.2.10", "255.255.255.0", "192.0.2.1", true, true},
        {"br1", "52:54:00:65:43:21", "198.51.100.20", "255.255.255.0", "198.51.100.1", false,
         false}};
    // The blank second resolver entry is kept exactly as given; decoding neither trims nor drops
    // it.
    want.DNS = {"192.0.2.53", "  "};
    want.ChronyServers = {"192.0.2.123", "198.51.100.123"};
    want.ConsoleProxyOverriddenIP = "203.0.113.7";
    EXPECT_EQ(*op, want);
    // br0 carries both flags, so the management and public getters both give its address.
    EXPECT_EQ(op->getMgmtIp(), "192.0.2.10");
    EXPECT_EQ(op->getPublicIp(), "192.0.2.10");
    // A successful decode logs exactly one line.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"FromString"});
}

TEST(FromString, DecodingRules) {
    // Builds the expected record with only Conf set and every other field default.
    auto withConf = [](std::vector<NetworkInterface> conf) {
        NetworkOp op;
        op.Conf = std::move(conf);
        return op;
    };
    auto withDns = [](std::vector<std::string> dns) {
        NetworkOp op;
        op.DNS = std::move(dns);
        return op;
    };
    NetworkInterface ipOnly;
    ipOnly.Ipaddr = "a";
    NetworkOp proxyB;
    proxyB.ConsoleProxyOverriddenIP = "b";
    NetworkOp chrony;
    chrony.ChronyServers = {"t"};

    struct Case {
        const char* name;
        std::string text;
        NetworkOp want;
    };
    // Keys match whatever their letter case, and unknown keys are skipped whatever they hold. When
    // a key repeats, or appears under two spellings, the last one read wins and replaces a list
    // whole. An explicit null empties a field, even one set earlier.
    const Case cases[] = {
        {"null top gives an empty record", "null", {}},
        {"empty object", " {} ", {}},
        {"lower-case keys at both levels", R"({"conf":[{"ipaddr":"a","ismgmt":true}]})",
         withConf({Entry("a", true, false)})},
        {"upper-case keys", R"({"CONF":[{"IPADDR":"a","ISDEFROUTE":true}]})",
         withConf({Entry("a", false, true)})},
        {"dns in lower case", R"({"dns":["d"]})", withDns({"d"})},
        {"chrony servers in mixed case", R"({"cHrOnYsErVeRs":["t"]})", chrony},
        {"unknown keys skipped at both levels",
         R"({"x":{"Conf":5,"y":[[{}]]},"Conf":[{"z":[1,{"Ipaddr":3}],"Ipaddr":"a"}],"w":"s"})",
         withConf({ipOnly})},
        {"null values leave fields empty",
         R"({"Conf":[{"Ipaddr":null,"IsMgmt":null}],"DNS":null,"ConsoleProxyOverriddenIP":null})",
         withConf({NetworkInterface{}})},
        {"null elements are empty", R"({"Conf":[null],"DNS":[null]})",
         [] {
             // A null element is kept as a default interface or an empty string rather than being
             // dropped.
             NetworkOp op;
             op.Conf = {NetworkInterface{}};
             op.DNS = {""};
             return op;
         }()},
        {"element missing keys is empty", R"({"Conf":[{}]})", withConf({NetworkInterface{}})},
        {"duplicate key: later wins", R"({"Conf":[{"Ipaddr":"x","Ipaddr":"a"}]})",
         withConf({ipOnly})},
        {"two spellings: later wins",
         R"({"ConsoleProxyOverriddenIP":"a","consoleproxyoverriddenip":"b"})", proxyB},
        {"two spellings, exact one later wins", R"({"DNS":["x"],"dns":["y"],"DNS":["d"]})",
         withDns({"d"})},
        {"later list replaces earlier whole",
         R"({"Conf":[{"Ipaddr":"x"},{}],"Conf":[{"Ipaddr":"a"}]})", withConf({ipOnly})},
        {"later null clears", R"({"DNS":["d"],"DNS":null})", {}},
        // Values beyond what the reader holds, but JSON all the same.
        {"number beyond a double under an unknown key",
         R"({"x":1e999,"ConsoleProxyOverriddenIP":"b"})", proxyB},
        {"numbers beyond a double deep under an unknown key",
         R"({"x":[-1e999,{"y":1E+400}, 0.5e99999],"ConsoleProxyOverriddenIP":"b"})", proxyB},
        {"400-digit integer under an unknown key of an interface",
         R"({"Conf":[{"n":)" + std::string(400, '9') + R"(,"Ipaddr":"a"}]})", withConf({ipOnly})},
        {"lone high surrogate", R"({"ConsoleProxyOverriddenIP":"\ud800"})",
         [] {
             // A lone high surrogate does not fail the decode; it becomes the three bytes EF BF
             // BD.
             NetworkOp op;
             op.ConsoleProxyOverriddenIP = "\xEF\xBF\xBD";
             return op;
         }()},
        {"lone surrogates in lists and interfaces",
         R"({"DNS":["\udc00x","a\ud800\n"],"Conf":[{"Ipaddr":"\ud800\u0041"}]})",
         [] {
             NetworkOp op;
             op.DNS = {"\xEF\xBF\xBDx", "a\xEF\xBF\xBD\n"};
             op.Conf = {NetworkInterface{}};
             op.Conf[0].Ipaddr =
                 "\xEF\xBF\xBD"
                 "A";
             return op;
         }()},
        {"high surrogate before a pair, and a pair",
         R"({"ConsoleProxyOverriddenIP":"\ud800\ud800\udc00\uD83D\uDE00"})",
         [] {
             NetworkOp op;
             op.ConsoleProxyOverriddenIP = "\xEF\xBF\xBD\xF0\x90\x80\x80\xF0\x9F\x98\x80";
             return op;
         }()},
        {"lone surrogates in keys and under unknown keys",
         R"({"\udc00":"\ud800","x\ud800":["\udfff"],"ConsoleProxyOverriddenIP":"b"})", proxyB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::optional<NetworkOp> got = FromString(c.text);
        // Every case here is valid JSON, so a value is required even where fields stay empty.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"FromString"});
    }
}

// Type mismatches give "json: cannot decode <kind> into <path>, want <kind>". The path names the
// field, or "element" for a list member, and "as the message" is used for the top level. Syntax
// errors carry the parser's own text.
TEST(FromString, FailuresLogTheReasonAndGiveNoRecord) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    // The NUL cases use explicit lengths so the std::string keeps the bytes after the NUL. The
    // offset counts bytes from 0: in {"DNS":["a\0"]} the NUL follows a at index 9, giving offset
    // 10. The last case shows that an unexpected end of input is reported instead of the type
    // error for Conf that came earlier.
    const Case cases[] = {
        {"flag given as a string", R"({"Conf":[{"IsMgmt":"true"}]})",
         "json: cannot decode string into Conf.IsMgmt, want boolean"},
        {"flag given as a number", R"({"Conf":[{"IsDefRoute":1}]})",
         "json: cannot decode number into Conf.IsDefRoute, want boolean"},
        {"number for a text", R"({"Conf":[{"Ipaddr":10}]})",
         "json: cannot decode number into Conf.Ipaddr, want string"},
        {"number for the console proxy", R"({"ConsoleProxyOverriddenIP":7})",
         "json: cannot decode number into ConsoleProxyOverriddenIP, want string"},
        {"number in a resolver list", R"({"DNS":[1]})",
         "json: cannot decode number into DNS element, want string"},
        {"object where a list belongs", R"({"ChronyServers":{}})",
         "json: cannot decode object into ChronyServers, want array"},
        {"string where a list belongs", R"({"Conf":"eth0"})",
         "json: cannot decode string into Conf, want array"},
        {"string as an interface", R"({"Conf":["eth0"]})",
         "json: cannot decode string into Conf element, want object"},
        {"array at the top", "[]", "json: cannot decode array as the message, want object"},
        {"string at the top", R"("x")", "json: cannot decode string as the message, want object"},
        {"flag at the top", "true", "json: cannot decode boolean as the message, want object"},
        {"empty text", "",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"trailing text", "{} x",
         "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
         "parsing value - invalid literal; last read: '{} x'; expected end of input"},
        {"cut short", R"({"Conf":[{"Ipaddr":"a")",
         "[json.exception.parse_error.101] parse error at line 1, column 23: syntax error while "
         "parsing object - unexpected end of input; expected '}'"},
        {"NUL byte after the message", std::string("{}\0{\"Conf\":5}", 12),
         "json: invalid NUL byte at offset 2"},
        {"NUL byte inside a string", std::string("{\"DNS\":[\"a\0\"]}", 14),
         "json: invalid NUL byte at offset 10"},
        {"number beyond a double for a flag", R"({"Conf":[{"IsMgmt":1e999}]})",
         "json: cannot decode number into Conf.IsMgmt, want boolean"},
        {"400-digit integer for a text",
         R"({"ConsoleProxyOverriddenIP":-)" + std::string(400, '1') + "}",
         "json: cannot decode number into ConsoleProxyOverriddenIP, want string"},
        {"number beyond a double as the message", "1e999",
         "json: cannot decode number as the message, want object"},
        {"syntax error behind a number beyond a double", R"({"x":1e999 "y":1})",
         "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
         "parsing object - unexpected string literal; expected '}'"},
        {"syntax error behind a lone surrogate", R"({"x":"\udc00"]})",
         "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
         "parsing object - unexpected ']'; expected '}'"},
        // Where the reader does not take the number for a value, or the escape
        // after a surrogate is broken, its error stays as it was.
        {"number beyond a double as a key", R"({1e999:1})",
         "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
         "parsing object key - unexpected number literal; expected string literal"},
        {"number beyond a double after a value", R"({"x":[1 1e999]})",
         "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
         "parsing array - unexpected number literal; expected ']'"},
        {"surrogate before a broken escape", R"({"DNS":["\ud800\u12"]})",
         "[json.exception.parse_error.101] parse error at line 1, column 20: syntax error while "
         "parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: "
         "'\"\\ud800\\u12\"'"},
        {"syntax error wins over an earlier type error", R"({"Conf":5,)",
         "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while "
         "parsing object key - unexpected end of input; expected string literal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // On any failure there is no partial record.
        EXPECT_FALSE(FromString(c.text).has_value());
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"FromString", c.reason}));
        for (const auto& line : log.lines()) {
            // Failures are logged at Info, not at Error.
            EXPECT_EQ(line.first, Level::Info);
        }
    }
}

// getMgmtNw and getMgmtIp take the first entry flagged IsMgmt. getPublicIp takes the first entry
// flagged IsDefRoute. With no matching flag, each gives an empty result.
TEST(NetworkOpSelection, PicksManagementAndPublicAddresses) {
    struct Case {
        const char* name;
        std::vector<NetworkInterface> conf;
        std::optional<std::string> mgmtNwIp;
        std::string mgmtIp;
        std::string publicIp;
    };
    // In the first case b is both a second management entry and the default route, so management
    // stays a while public is b.
    const Case cases[] = {
        {"two management entries: the first",
         {Entry("a", true, false), Entry("b", true, true)},
         "a",
         "a",
         "b"},
        {"management on eth1, default route on eth0",
         {Entry("a", false, true), Entry("b", true, false)},
         "b",
         "b",
         "a"},
        {"no flags", {Entry("a", false, false)}, std::nullopt, "", ""},
        {"no entries", {}, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkOp op;
        op.Conf = c.conf;
        std::optional<NetworkInterface> mgmt = op.getMgmtNw();
        // The presence of a management entry must match before its address is compared.
        ASSERT_EQ(mgmt.has_value(), c.mgmtNwIp.has_value());
        if (mgmt) {
            EXPECT_EQ(mgmt->Ipaddr, *c.mgmtNwIp);
        }
        EXPECT_EQ(op.getMgmtIp(), c.mgmtIp);
        EXPECT_EQ(op.getPublicIp(), c.publicIp);
    }
}

}  // namespace
}  // namespace tolvi
