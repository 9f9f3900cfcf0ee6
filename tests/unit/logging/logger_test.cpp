/*
 * Tests the log line formatters, the logrotate rule text and the Logger level filter against fixed
 * inputs. FixedTime supplies one broken-down time so plain and console lines are predictable, and
 * each case passes the UTC offset separately in seconds. The plain form writes key=value pairs,
 * quoting a value only when it needs it, while the coloured form pads the message and colours
 * keys. Logger takes a recorder callback, so its output can be checked without a file.
 */
#include "logging/logger.hpp"
#include "logging/logrotate.hpp"

#include <gtest/gtest.h>

#include "utils/quote.hpp"

namespace tolvi {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so month 1 prints as 02.
std::tm FixedTime() {
    std::tm t{};
    t.tm_year = 2018 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 8;
    t.tm_hour = 13;
    t.tm_min = 3;
    t.tm_sec = 34;
    return t;
}

TEST(LogFormat, PlainLines) {
    struct Case {
        const char* name;
        Level level;
        std::string msg;
        long offset;
        std::string want;
    };
    // Offsets are seconds east of UTC: 8 * 3600 prints +08:00, -(5 * 3600 + 30 * 60) prints
    // -05:30, and 0 prints Z. A message of letters, digits, dash and dot stays bare, anything else
    // is quoted, and an empty message drops the msg pair.
    const Case cases[] = {
        {"quoted message, positive offset", Level::Info, "Boot Setup Start...", 8L * 3600,
         "time=\"2018-02-08T13:03:34+08:00\" level=info msg=\"Boot Setup Start...\" \n"},
        {"bare message, UTC", Level::Info, "UpdateHosts", 0,
         "time=\"2018-02-08T13:03:34Z\" level=info msg=UpdateHosts \n"},
        {"empty message has no msg pair", Level::Error, "", -(5 * 3600 + 30 * 60),
         "time=\"2018-02-08T13:03:34-05:30\" level=error \n"},
        {"line feeds and quotes escaped", Level::Fatal, "a\nb\"c\\", 0,
         "time=\"2018-02-08T13:03:34Z\" level=fatal msg=\"a\\nb\\\"c\\\\\" \n"},
        {"bare set is letters digits dash dot", Level::Debug, "a-1.B", 0,
         "time=\"2018-02-08T13:03:34Z\" level=debug msg=a-1.B \n"},
        {"unknown level", static_cast<Level>(9), "x", 0,
         "time=\"2018-02-08T13:03:34Z\" level=unknown msg=x \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatPlainLine(c.level, c.msg, {}, FixedTime(), c.offset), c.want);
    }
}

// Fields follow msg sorted by key whatever the input order. A key is not quoted even when it
// contains a space, and an empty value prints as nothing after the equals sign.
TEST(LogFormat, PlainFieldsSortedByKey) {
    std::vector<Field> fields = {
        {"stdout", "hi\n", true}, {"return code", "0", false}, {"stderr", "", true}};
    EXPECT_EQ(FormatPlainLine(Level::Debug, "shell done: true", fields, FixedTime(), 0),
              "time=\"2018-02-08T13:03:34Z\" level=debug msg=\"shell done: true\" "
              "return code=0 stderr= stdout=\"hi\\n\" \n");
}

TEST(LogFormat, Quoting) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {"other controls as \\x", std::string("\x01\x1b", 2), "\"\\x01\\x1b\""},
        {"NUL", std::string("\0", 1), "\"\\x00\""},
        {"DEL as \\u", "\x7f", "\"\\u007f\""},
        {"C1 control", "\xc2\x85", "\"\\u0085\""},
        {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
        {"soft hyphen (format)", "\xc2\xad", "\"\\u00ad\""},
        {"printable non-ASCII kept", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
         "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
        {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"unassigned above FFFF", "\xf3\xa0\x80\x80", "\"\\U000e0000\""},
        {"invalid byte",
         "a\xff"
         "b",
         "\"a\\xffb\""},
        {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
        {"surrogate encoded is invalid", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuoteValue(c.in), c.want);
    }
    // Empty text stays empty, while an underscore falls outside the bare set and forces quotes.
    EXPECT_EQ(QuoteIfNeeded(""), "");
    EXPECT_EQ(QuoteIfNeeded("a_b"), "\"a_b\"");
}

TEST(LogFormat, ColouredLines) {
    // The message is padded to 44 characters, so a 19-character message gets 25 spaces and a
    // 50-character one gets none. The bracketed number is zero-padded to four digits and widens
    // for larger values, as with 12345.
    EXPECT_EQ(FormatColouredLine(Level::Info, "Boot Setup Start...", {}, 7),
              "\x1b[34mINFO\x1b[0m[0007] Boot Setup Start..." + std::string(44 - 19, ' ') + " \n");
    std::string longMsg(50, 'x');
    EXPECT_EQ(FormatColouredLine(Level::Error, longMsg, {}, 12345),
              "\x1b[31mERRO\x1b[0m[12345] " + longMsg + " \n");
    // Padding counts characters, not bytes.
    EXPECT_EQ(FormatColouredLine(Level::Warning, "\xc3\xa9", {}, 0),
              "\x1b[33mWARN\x1b[0m[0000] \xc3\xa9" + std::string(43, ' ') + " \n");
    // In the coloured form, fields follow two spaces, sorted by key, each key coloured and each
    // value quoted only where needed.
    std::vector<Field> fields = {{"b", "x y", true}, {"a", "1", false}};
    EXPECT_EQ(FormatColouredLine(Level::Debug, "m", fields, 0),
              "\x1b[37mDEBU\x1b[0m[0000] m" + std::string(43, ' ') +
                  "  \x1b[37ma\x1b[0m=1 \x1b[37mb\x1b[0m=\"x y\"\n");
}

TEST(LogFormat, OperandsJoinedBySpaces) {
    EXPECT_EQ(JoinOperands("Updating /etc/hosts with", std::string("192.0.2.10"), "orvanemgmt"),
              "Updating /etc/hosts with 192.0.2.10 orvanemgmt");
    EXPECT_EQ(JoinOperands(Error("boom")), "boom");
    // A ByteList prints as its decimal byte values in brackets, so h, i and a line feed give 104
    // 105 10, and an empty list gives [].
    EXPECT_EQ(JoinOperands(ByteList{"hi\n"}), "[104 105 10]");
    EXPECT_EQ(JoinOperands(ByteList{""}), "[]");
}

TEST(LogFormat, ConsoleLine) {
    EXPECT_EQ(
        FormatConsoleLine(FixedTime(), "Can't receive boot setup info after 10s, exit for retry."),
        "2018/02/08 13:03:34 Can't receive boot setup info after 10s, exit for retry.\n");
}

TEST(LogFormat, LogrotateRules) {
    EXPECT_EQ(LogrotateRules("/var/log/k/k.log"),
              "/var/log/k/k.log {\n    su root root\n    rotate 500\n    daily\n    size=250M\n"
              "    dateext\n    compress\n\tdelaycompress\n    missingok\n    notifempty\n"
              "    copytruncate\n}\n");
}

TEST(Logger, DropsLinesAboveThreshold) {
    // The debug message is a callable that must not run when its level is filtered out, and info
    // operands are joined by single spaces.
    Logger logger(-1, Level::Info);
    std::vector<std::string> got;
    logger.setRecorder([&](Level, const std::string& m) { got.push_back(m); });
    bool built = false;
    logger.debug([&] {
        built = true;
        return std::string("x");
    });
    logger.info("a", "b");
    EXPECT_FALSE(built);
    EXPECT_EQ(got, std::vector<std::string>{"a b"});
}

}  // namespace
}  // namespace tolvi
