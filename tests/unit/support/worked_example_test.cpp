#include "support/worked_example.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "op/network/network_op.hpp"
#include "support/log_capture.hpp"

namespace tolvi::testing {
namespace {

// The guest tests send the one-line form and look for it in the agent's log.
TEST(WorkedExample, MessageOnOneLineKeepsTheBlanksInsideStrings) {
    const std::string line = example::MessageOnOneLine();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"("DNS":["192.0.2.53","  "],)"), std::string::npos) << line;
    LogCapture quiet;
    std::optional<NetworkOp> fromLine = FromString(line);
    ASSERT_TRUE(fromLine.has_value());
    EXPECT_EQ(fromLine, FromString(example::Message()));
}

}  // namespace
}  // namespace tolvi::testing
