/*
 * Checks the context usage report from its parts to the finished text: token formatting, bars, the
 * limit used for the percentage, and the conversion of character counts into sections. Expected
 * lines are compared whole where alignment matters.
 */
#include "views/context_breakdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace pelkaris::views {
namespace {

using ::testing::HasSubstr;

TEST(ContextBreakdown, TokenCountsUseTheFooterFormat) {
  // Below 10000 one decimal is shown and rounded, so 9999 becomes 10.0k; from 10000 on the
  // thousands are cut, so 128999 stays 128k.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1000, "1.0k"}, {1250, "1.2k"}, {9999, "10.0k"}, {10000, "10k"}, {128999, "128k"}};
  for (const auto& [n, shown] : cases) EXPECT_EQ(FormatContextTokens(n), shown) << n;
}

TEST(ContextBreakdown, BarsAreRelativeToTheLargestSection) {
  // The sum is 200001, which still prints as 100.0%. The empty Skills section is left out, while a
  // single token keeps one filled cell beside 100000.
  std::string text = FormatContextBreakdown(
      {{"System prompt: base", 1}, {"Tool specifications", 100000}, {"Skills", 0}, {"Conversation", 100000}}, 200000);
  const std::vector<std::string> expected = {
      "Context: 200k of 200k tokens (100.0%)",
      "  System prompt: base       1  ▰▱▱▱▱▱▱▱▱▱",
      "  Tool specifications    100k  ▰▰▰▰▰▰▰▰▰▰",
      "  Conversation           100k  ▰▰▰▰▰▰▰▰▰▰",
  };
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), expected.size() + 1) << text;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  EXPECT_THAT(lines.back(), HasSubstr("relative to the largest"));

  // Against the largest section of 100, 50 fills five of ten cells and 19 fills one, because 1.9
  // is cut down.
  auto half = base::Split(FormatContextBreakdown({{"a", 50}, {"b", 100}, {"c", 19}}, 1000), "\n");
  EXPECT_THAT(half[1], HasSubstr("▰▰▰▰▰▱▱▱▱▱"));
  EXPECT_THAT(half[3], HasSubstr("▰▱▱▱▱▱▱▱▱▱"));
}

TEST(ContextBreakdown, EmptyListAndTheLimitsItMeasuresAgainst) {
  // A limit of 0 must give 0.0% instead of a division by zero.
  auto lines = base::Split(FormatContextBreakdown({}, 0), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Context: 0 of 0 tokens (0.0%)");

  // The first positive limit wins, and zero or negative values count as unset; with neither set,
  // 128000 applies. The notice below therefore shows 6400 / 128000 = 5.0%.
  EXPECT_EQ(ResolveContextLimit(0, 0), 128000);
  EXPECT_EQ(ResolveContextLimit(-5, 32000), 32000);
  EXPECT_EQ(ResolveContextLimit(64000, 32000), 64000);
  EXPECT_THAT(ContextBreakdownNotice(std::vector<ContextSection>{{"Conversation", 6400}}, 0, 0),
              HasSubstr("6.4k of 128k tokens (5.0%)"));
  EXPECT_EQ(ContextBreakdownNotice(std::nullopt, 0, 0), kContextUnavailable);
}

TEST(ContextBreakdown, SectionsFromTheRuntimesCharacterCounts) {
  // Four characters count as one token: 4000 gives 1000 and 802 gives 200, while 3 still gives 1.
  // The conversation count is passed before the tool count but listed after it.
  auto s = ContextSectionsFromChars({{"base", 4000}, {"skills", 3}}, 0, 802);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].label, "System prompt: base");
  EXPECT_EQ(s[0].tokens, 1000);
  EXPECT_EQ(s[1].tokens, 1);
  EXPECT_EQ(s[2].label, "Tool specifications");
  EXPECT_EQ(s[2].tokens, 200);
  EXPECT_EQ(s[3].label, "Conversation");
  EXPECT_EQ(s[3].tokens, 0);
}

}  // namespace
}  // namespace pelkaris::views
