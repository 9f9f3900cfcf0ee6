/*
 * Checks the option helpers: usage lines are sorted by letter whatever the registration order,
 * every registered option appears in the values and is false unless given, and a bad boolean gets
 * the expected error text.
 */
#include "tolvi/options.hpp"

#include <gtest/gtest.h>

namespace tolvi {
namespace {

TEST(Options, UsageListsOptionsSortedByName) {
    std::vector<BoolOption> options = {{'z', "last"}, {'a', "first"}, {'m', "middle"}};
    EXPECT_EQ(UsageText("prog", options),
              "Usage of prog:\n  -a\tfirst\n  -m\tmiddle\n  -z\tlast\n");
}

TEST(Options, EveryRegisteredOptionStartsFalse) {
    std::vector<BoolOption> options = {{'a', "a"}, {'b', "b"}};
    OptionResult got = ParseOptions("prog", options, {"-b"});
    ASSERT_EQ(got.status, 0);
    // -b sets only b; a is still listed, with the value false.
    EXPECT_EQ(got.values, (std::map<char, bool>{{'a', false}, {'b', true}}));
}

TEST(Options, BooleanReasonNamesTheText) {
    bool value = false;
    EXPECT_EQ(ParseBoolValue("yes", value).text(), "parse error: \"yes\" is not a boolean");
}

}  // namespace
}  // namespace tolvi
