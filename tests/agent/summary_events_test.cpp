/*
 * Checks the short texts shown for tool calls and token counts, and the mapping from event words
 * to event kinds. Most tests are tables of input and expected output. The draft tests feed
 * argument fragments as they would stream in, with made-up clock times, so throttling is checked
 * without waiting.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/events.h"
#include "agent/summary.h"

namespace pelkaris::agent {
namespace {

// Outer blanks go before the length is judged: "  padded  " is 10 bytes but fits a limit of 6
// uncut. The ellipsis comes on top of the limit, so 11 letters at limit 10 give 10 letters plus
// the mark.
TEST(ShortenSummary, CutsAtCharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"  padded  ", 6, "padded"},
      {"abcdefghijk", 10, "abcdefghij…"},
      // "é" is two bytes at positions 9-10: the cut backs off before it.
      {"abcdefghi\xC3\xA9xyz", 10, "abcdefghi…"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenSummary(c.in, c.max), c.want) << c.in;
}

// Each tool has its own telling argument, and the raw JSON is the fallback when that argument is
// absent or not a string, as with a numeric command. A shell command of 400 characters stays
// whole. For a patch the path comes from its file header, or the word "patch" stands in when there
// is none.
TEST(ToolCallSummary, PicksTheArgumentThatNamesTheCall) {
  std::string long_command(400, 'x');
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"shell", R"({"command":")" + long_command + R"("})", long_command},
      {"shell", R"({"command":5})", R"({"command":5})"},
      {"read_file", R"({"path":"src/a.cc"})", "src/a.cc"},
      {"apply_patch", R"({"patch":"*** Begin Patch\n*** Update File: lib/x.py\n@@\n-a\n+b\n*** End Patch"})",
       "lib/x.py"},
      {"apply_patch", R"({"patch":"nothing here"})", "patch"},
      {"web_search", R"({"query":"rust async"})", "rust async"},
      {"web_fetch", R"({"url":"https://example.org"})", "https://example.org"},
      {"activate_skill", R"({"name":"pdf"})", "pdf"},
      {"task", R"({"description":"Fix tests","subagent_type":"coder"})", "Fix tests — coder"},
      {"task", R"({"prompt":"Look through the repository and list every TODO comment with its file"})",
       "Look through the repository and list every TODO comment with its file"},
      {"team", R"({"name":"alpha"})", "alpha"},
      {"team", R"({"action":"create","name":"alpha"})", "create alpha"},
      {"team", R"({"other":1})", R"({"other":1})"},
      {"send_message", R"({"to":"lead","message":"hi"})", "→ lead"},
      {"grep", R"({"pattern":"x"})", R"({"pattern":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCallSummary(c.tool, c.args), c.want) << c.tool << " " << c.args;
}

// Two limits apply: unparsable arguments keep 200 bytes, while a task prompt standing in for a
// missing description keeps 80.
TEST(ToolCallSummary, NonJsonArgumentsAreCutTo200Bytes) {
  std::string raw(300, 'a');
  EXPECT_EQ(ToolCallSummary("read_file", raw), std::string(200, 'a') + "…");
  std::string task_prompt(120, 'p');
  EXPECT_EQ(ToolCallSummary("task", R"({"prompt":")" + task_prompt + R"("})"), std::string(80, 'p') + "…");
}

// Below 10000 there is one rounded decimal, so 9999 reads "10.0k"; from 10000 on there is none, so
// 10000 reads "10k".
TEST(FormatTokensCompact, Ranges) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1.0k"}, {1550, "1.6k"}, {9999, "10.0k"}, {10000, "10k"}, {128500, "128k"}};
  for (const auto& c : cases) EXPECT_EQ(FormatTokensCompact(c.n), c.want) << c.n;
}

TEST(ToolDraftTracker, ThrottlesEachCallOnItsOwn) {
  using namespace std::chrono_literals;
  ToolDraftTracker t;
  // An hour past the zero time point, so t0 is far from a default-constructed time.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  auto delta = [](int64_t index, std::string name, std::string args) {
    conversation::ToolCallDelta d;
    d.Index = index;
    d.Name = std::move(name);
    d.Arguments = std::move(args);
    return d;
  };
  auto first = t.Update(delta(0, "shell", R"({"comm)"), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ToolName, "shell");
  EXPECT_EQ(first->Index, 0);
  // Call 1 starts 10 ms later: its own first event is due at once.
  auto other = t.Update(delta(1, "read_file", R"({"path":"a)"), t0 + 10ms);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Summary, "a");
  // Held back at 100 ms, but its text must still be stored: the summary at 260 ms contains "ls -l"
  // from this fragment. The empty name must not overwrite "shell" either.
  EXPECT_FALSE(t.Update(delta(0, "", R"(and":"ls -l)"), t0 + 100ms));
  auto later = t.Update(delta(0, "", R"( /tmp)"), t0 + 260ms);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ToolName, "shell");
  EXPECT_EQ(later->Summary, "ls -l /tmp");
  // Only 190 ms after call 1's own event at 10 ms, so it is held back, whatever call 0 did at 260
  // ms.
  EXPECT_FALSE(t.Update(delta(1, "", "b"), t0 + 200ms));
}

TEST(ToolDraftPreview, CutsLongValues) {
  std::string value(130, 'v');
  // The JSON has no closing quote or brace, as in a half-streamed call, and the value must still
  // be found and cut at 120.
  EXPECT_EQ(ToolDraftPreview(R"({"path":")" + value), std::string(120, 'v') + "…");
  EXPECT_EQ(ToolDraftPreview(R"({"unrelated":"x"})"), "");
}

}  // namespace
}  // namespace pelkaris::agent

namespace pelkaris::agent {
namespace {

// A new kind needs its word added to this list, or the size check below fails.
TEST(EventKinds, EveryKindWordReadsAsItsOwnKindAndNoOtherWordDoes) {
  const std::string_view words[] = {kinds::kStatus,    kinds::kError,      kinds::kAssistantDelta, kinds::kReasoningDelta,
                                    kinds::kAssistantDone, kinds::kUsage, kinds::kToolDraft,      kinds::kToolStart,
                                    kinds::kToolEnd,   kinds::kDenied,     kinds::kPermission,     kinds::kAskUser,
                                    kinds::kPassword,  kinds::kCompacted,  kinds::kSubagent,       kinds::kSubtask,
                                    kinds::kSubagentDone};
  std::set<EventKind> seen;
  for (auto w : words) {
    EventKind k = KindOf(w);
    EXPECT_NE(k, EventKind::kUnknown) << w;
    EXPECT_TRUE(seen.insert(k).second) << w;
  }
  // Relies on kUnknown being the last enumerator with the others numbered from 0: the 17 words
  // must then give 17 distinct kinds.
  EXPECT_EQ(seen.size(), static_cast<size_t>(EventKind::kUnknown));
  EXPECT_EQ(KindOf("Tool_End"), EventKind::kUnknown);
  EXPECT_EQ(KindOf(""), EventKind::kUnknown);
}

}  // namespace
}  // namespace pelkaris::agent
