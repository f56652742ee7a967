/*
 * Tables of prompts and expected verdicts for three text checks: whether a reply approves, whether
 * a prompt asks for action, and whether a text holds one of several needles. The first two ignore
 * case and outer blanks.
 */
#include "conversation/intent.h"

#include <gtest/gtest.h>

namespace pelkaris::conversation {
namespace {

TEST(IntentTest, ApprovalReplies) {
  // A few words may follow an approval, but "yesterday" is not "yes", and an approval that goes on
  // to ask for changes does not count.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"  Yes  ", true},
      {"LGTM", true},
      {"ship it, thanks", true},
      {"do it now", true},
      {"go ahead.", true},
      {"approve the plan", true},
      {"proceed with it", true},
      {"", false},
      {"   ", false},
      {"yesterday was fine", false},
      {"approve this plan but change the second step first", false},
      {"go somewhere else", false},
      {"no", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsApprovalReply(c.text), c.want) << '"' << c.text << '"';
}

TEST(IntentTest, ActionRequestsAgainstQuestions) {
  // An action word outweighs the form of a question: "why is the test failing" is false until
  // "refactor it" follows.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"how to fix the build", true},
      {"Add tests for the parser", true},
      {"add", false},  // "add " needs its blank
      {"why is the test failing", false},
      {"why is the test failing, refactor it", true},
      {"what's in this file", false},
      {"the prefix of the name", true},  // "fix" matches inside words
      {"tell me a story", false},
      {"  DEPLOY to staging ", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPromptIntent(c.text), c.want) << '"' << c.text << '"';
}

TEST(IntentTest, ContainsAnyStopsAtTheFirstHit) {
  constexpr std::string_view needles[] = {"b", "zz"};
  EXPECT_TRUE(ContainsAny("abc", needles));
  // A single z does not match "zz"; needles match as whole substrings.
  EXPECT_FALSE(ContainsAny("acz", needles));
  EXPECT_FALSE(ContainsAny("abc", {}));
}

}  // namespace
}  // namespace pelkaris::conversation
