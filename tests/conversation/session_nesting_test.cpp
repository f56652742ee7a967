// Session files are outside input (copied, edited, damaged): nesting deeper
// than the shared limit is refused by every reader of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/json.h"
#include "conversation/session_json.h"

namespace pelkaris::conversation {
namespace {

using ::testing::HasSubstr;

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The root object is one level, so a member holds at most the limit less one.
std::string SessionWith(int depth) {
  return R"({"id":"a","junk":)" + Nested(depth) +
         R"(,"history":[{"role":"user","content":"hi","tool_calls":[{"id":"c","type":"function",)"
         R"("function":{"name":"f","arguments":"{}"},"extra_content":)" +
         Nested(depth - 4) + "}]}]}";
}

TEST(SessionNesting, ReadersRefuseDeepValues) {
  for (int depth : {base::kMaxJsonDepth - 1, base::kMaxJsonDepth, 100000}) {
    SCOPED_TRACE(depth);
    const bool ok = depth < base::kMaxJsonDepth;
    std::string text = SessionWith(depth);

    auto full = DecodeSession(text);
    EXPECT_EQ(full.has_value(), ok) << (full ? "" : full.error().message());

    std::istringstream in(text);
    auto summary = DecodeSessionSummary(in, "a");
    EXPECT_EQ(summary.has_value(), ok);
    if (!ok) {
      EXPECT_THAT(summary.error().message(), HasSubstr("nesting too deep"));
    }
    if (ok) {
      ASSERT_EQ(summary->History.size(), 1u);
      EXPECT_EQ(summary->History[0].Content, "hi");
    }
  }
  std::istringstream list("[{\"role\":\"user\",\"x\":" + Nested(600) + ",\"content\":\"a\"}]");
  EXPECT_FALSE(FirstUserPrompt(list));
}

}  // namespace
}  // namespace pelkaris::conversation
