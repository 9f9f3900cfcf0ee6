/*
 * Checks ExpandTemplate, which replaces each {{.KEY}} action in a text with that key's value from
 * a map and writes the result to an output string. The first test runs well-formed texts through
 * the expander and compares the output. The second feeds malformed actions and compares the exact
 * error text, which names the template and the 1-based line of the action.
 */
#include "utils/template.hpp"

#include <gtest/gtest.h>

namespace tolvi {
namespace {

TEST(Template, Expands) {
    const std::map<std::string, std::string> data = {
        {"HOSTNAME", "node-1"}, {"ip_2", "192.0.2.1"}, {"odd", "{{.HOSTNAME}} $x"}};
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"no action", "echo hi }} {", "echo hi }} {"},
        {"one key", "hostnamectl set-hostname {{.HOSTNAME}}", "hostnamectl set-hostname node-1"},
        {"blanks inside braces", "{{ .HOSTNAME }}/{{\t.ip_2\n}}", "node-1/192.0.2.1"},
        {"missing key", "a {{.HOSTNAM}} b", "a <no value> b"},
        {"value inserted verbatim, not expanded again", "{{.odd}}", "{{.HOSTNAME}} $x"},
        {"adjacent actions", "{{.ip_2}}{{.ip_2}}", "192.0.2.1192.0.2.1"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with "unchanged" so a successful call must overwrite it; the empty-text case then
        // proves the output is cleared to "".
        std::string out = "unchanged";
        Error e = ExpandTemplate("script", c.text, data, out);
        ASSERT_FALSE(e) << e.text();
        EXPECT_EQ(out, c.want);
    }
}

TEST(Template, MalformedActionsAreParseErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"unclosed", "echo {{.a", "template: script:1: unclosed action"},
        {"no dot", "{{key}}", "template: script:1: action \"{{key}}\" does not start with \".\""},
        {"dot alone", "{{.}}", "template: script:1: action \"{{.}}\" has no key after \".\""},
        {"two words", "{{.a b}}", "template: script:1: action \"{{.a b}}\" is not a single key"},
        {"chained keys", "{{.a.b}}", "template: script:1: action \"{{.a.b}}\" is not a single key"},
        {"key starts with digit", "{{.1a}}",
         "template: script:1: action \"{{.1a}}\" is not a single key"},
        {"empty", "{{ }}", "template: script:1: empty action \"{{ }}\""},
        {"line of the action", "a\nb\n{{x}}",
         "template: script:3: action \"{{x}}\" does not start with \".\""},
        {"bad action after a good one", "{{.a}} {{a}}",
         "template: script:1: action \"{{a}}\" does not start with \".\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failing case must leave the output untouched, including "bad action after a good
        // one", where a valid {{.a}} comes before the bad action.
        std::string out = "unchanged";
        Error e = ExpandTemplate("script", c.text, {{"a", "1"}}, out);
        EXPECT_EQ(e.text(), c.want);
        EXPECT_EQ(out, "unchanged");
    }
}

}  // namespace
}  // namespace tolvi
