/*
 * Tests the approval card from its building to the delivery of the answer. A request becomes a
 * card with rules, choices and a preview; ApprovalKey turns a key into an answer id,
 * ApplyApprovalAnswer turns the id into an outcome, and OfferApprovalAnswer sends a decision and
 * scope over a channel. The tests take these steps one by one, so an id such as "always" must mean
 * the same in each. Text checks strip the card's colours first, except where the escapes
 * themselves are under test.
 */
#include "views/approval_card.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;

// Builds a shell request. The command is pasted into the JSON unescaped, so it must hold no quotes
// or backslashes.
agent::ApprovalRequest Shell(std::string command, std::string rule = "Shell(ls)") {
  agent::ApprovalRequest r;
  r.Name = "shell";
  r.SuggestedRule = std::move(rule);
  r.Arguments = "{\"command\":\"" + command + "\"}";
  return r;
}

std::vector<std::string> Ids(const ApprovalCard& c) {
  std::vector<std::string> ids;
  for (const auto& it : c.list.items) ids.push_back(it.id);
  return ids;
}

// The "always" row needs a rule that names a command word. Shell(*) and an empty list both leave
// it out, and the other three rows stay in the same order.
TEST(ApprovalCard, ChoicesHaveTheSimpleShellRowOnlyWhenARuleQualifies) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> ids;
  } cases[] = {
      {"a bare command word", {"Shell(ls)"}, {"allow", "always", "session", "deny"}},
      {"any command is not simple", {"Shell(*)"}, {"allow", "session", "deny"}},
      {"no rules", {}, {"allow", "session", "deny"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& it : ApprovalChoices(c.rules)) ids.push_back(it.id);
    EXPECT_EQ(ids, c.ids);
  }
  // The single suggested rule stands in for an empty rule list.
  ApprovalCard card = BuildApprovalCard(Shell("ls -la"), 80, 24);
  EXPECT_EQ(card.rules, std::vector<std::string>{"Shell(ls)"});
  EXPECT_EQ(Ids(card).size(), 4u);
  EXPECT_EQ(card.list.items[0].label, "Yes");
  // The label names ls without its -la argument.
  EXPECT_EQ(card.list.items[1].label, "Yes, and allow running ls commands");
}

// The card is four columns narrower than the terminal and the preview four narrower again, each at
// least 20: 100 gives 96 and 92, while 18 gives 20 and 20. The preview limit stays between 3 and
// 16 in these cases, and zero rows give the same 16 as a tall terminal.
TEST(ApprovalCard, SizesFollowTheTerminal) {
  struct Case {
    int cols, rows, card, preview, limit;
  } cases[] = {
      {100, 40, 96, 92, 16}, {18, 10, 20, 20, 3}, {80, 25, 76, 72, 9}, {80, 0, 76, 72, 16}, {80, 60, 76, 72, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    EXPECT_EQ(ApprovalCardWidth(c.cols), c.card);
    EXPECT_EQ(ApprovalPreviewWidth(c.cols), c.preview);
    EXPECT_EQ(ApprovalPreviewLimit(c.rows), c.limit);
    EXPECT_EQ(BuildApprovalCard(Shell("ls"), c.cols, c.rows).list.width, c.card);
  }
}

TEST(ApprovalCard, ShellPreviewShowsTheCommandWhenTheSummaryIsBlank) {
  agent::ApprovalRequest r = Shell("make check");
  // Blanks alone count as no summary, so the command has to come from the JSON arguments.
  r.Summary = "  ";
  r.SuggestedRule = "";
  ApprovalCard card = BuildApprovalCard(r, 80, 24);
  EXPECT_NE(tui::StripAnsi(card.list.preview).find("make check"), std::string::npos) << card.list.preview;
  const std::string view = tui::StripAnsi(card.View());
  EXPECT_NE(view.find("make check"), std::string::npos);
  EXPECT_NE(view.find(kApprovalHint), std::string::npos) << view;
  EXPECT_EQ(view.find("tab details"), std::string::npos) << view;
}

TEST(ApprovalCard, OutsideTextCannotDriveTheTerminal) {
  agent::ApprovalRequest r;
  r.Name = "apply_patch";
  // The escapes here are JSON text and become control bytes when the arguments are parsed, so
  // cleaning has to happen after parsing. The summary below holds the real bytes from the start.
  r.Arguments =
      "{\"patch\":\"*** Begin Patch\\n*** Update File: a\\u001b]52;c;SGVsbG8=\\u0007.txt\\n+x\\u001b[2J\\n*** End "
      "Patch\"}";
  r.Summary = "edit \u001b[31mred\u202e";
  ApprovalCard card = BuildApprovalCard(r, 80, 24);
  const std::string view = card.View();
  // Only the card's own colours may put escapes in; none survive from the call.
  EXPECT_EQ(view.find("\x1b]"), std::string::npos);
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(view.find('\a'), std::string::npos);
  EXPECT_EQ(card.summary.find('\x1b'), std::string::npos);
  // U+202E reverses the direction of the text after it, which could make the card read differently
  // from the actual call, so it is removed although it is no escape sequence.
  EXPECT_EQ(card.summary.find("\u202e"), std::string::npos);

  // A write shows its content as new lines, cut to the preview limit.
  agent::ApprovalRequest w;
  w.Name = "write_file";
  std::string content;
  // The doubled backslash puts a JSON newline escape into the content, so parsing yields 30 lines.
  for (int i = 0; i < 30; ++i) content += "line" + std::to_string(i) + "\\n";
  w.Arguments = "{\"path\":\"a.txt\",\"content\":\"" + content + "\"}";
  ApprovalCard wc = BuildApprovalCard(w, 80, 20);
  // Twenty rows leave room for three preview lines, the last one counting the rest.
  EXPECT_EQ(base::Split(wc.list.preview, "\n").size(), 4u) << wc.list.preview;
  EXPECT_NE(tui::StripAnsi(wc.list.preview).find("more lines"), std::string::npos) << wc.list.preview;
}

// Answers that allow something are ignored at 10 and accepted at 1000, while those that refuse
// work at both times. A key typed just as the card appears can therefore refuse but not approve.
// "!" gives "never", which has no row in the list.
TEST(ApprovalCard, KeysPickAnswersOnceArmed) {
  struct Case {
    const char* name;
    tui::KeyMsg key;
    std::string armed;
    std::string early;  // within the arming time
  } cases[] = {
      {"y", Rune("y"), "allow", ""},
      {"1", Rune("1"), "allow", ""},
      {"A upper case", Rune("A"), "always", ""},
      {"2", Rune("2"), "always", ""},
      {"s", Rune("s"), "session", ""},
      {"3", Rune("3"), "session", ""},
      {"n", Rune("n"), "deny", "deny"},
      {"r", Rune("r"), "deny", "deny"},
      {"4", Rune("4"), "deny", "deny"},
      {"!", Rune("!"), "never", "never"},
      {"esc", Named(tui::Key::kEscape), "deny", "deny"},
      {"tab", Named(tui::Key::kTab), "always", ""},
      {"shift+tab", Named(tui::Key::kTab, true), "session", ""},
      {"enter on the first row", Named(tui::Key::kEnter), "allow", ""},
      {"other letter", Rune("q"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalCard card = BuildApprovalCard(Shell("ls"), 80, 24);
    EXPECT_EQ(ApprovalKey(card, c.key, 1000), c.armed);
    // A second card is used because ApprovalKey can move the selection of the one it is given.
    ApprovalCard fresh = BuildApprovalCard(Shell("ls"), 80, 24);
    EXPECT_EQ(ApprovalKey(fresh, c.key, 10), c.early);
  }
  ApprovalCard card = BuildApprovalCard(Shell("ls"), 80, 24);
  // Two steps down from row 0 reach row 2, "session". Three steps up from there go 1, 0 and then
  // round to row 3, "deny".
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kDown), 1000), "");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kDown), 1000), "");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kEnter), 1000), "session");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kUp), 1000), "");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kUp), 1000), "");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kUp), 1000), "");
  EXPECT_EQ(ApprovalKey(card, Named(tui::Key::kEnter), 1000), "deny") << "up from the first row wraps to the last";
}

TEST(ApprovalCard, AnswersGiveDecisionScopeAndNote) {
  ApprovalCard card = BuildApprovalCard(Shell("ls"), 80, 24);
  auto once = ApplyApprovalAnswer(card, "allow");
  EXPECT_EQ(once.kind, ApprovalOutcome::Kind::kResolve);
  EXPECT_EQ(once.decision + "/" + once.scope, "allow/once");
  EXPECT_EQ(once.note, "");

  auto always = ApplyApprovalAnswer(card, "always");
  EXPECT_EQ(always.decision + "/" + always.scope, "allow/always");
  EXPECT_EQ(always.added_rules, std::vector<std::string>{"Shell(ls)"});
  EXPECT_NE(always.note.find("Shell(ls)"), std::string::npos);

  auto session = ApplyApprovalAnswer(card, "session");
  EXPECT_EQ(session.decision + "/" + session.scope, "allow/session");
  EXPECT_TRUE(session.switch_to_yolo);

  // Refusing does not resolve the request yet; the outcome asks for a reason first. "never" below
  // gives its decision at once.
  EXPECT_EQ(ApplyApprovalAnswer(card, "deny").kind, ApprovalOutcome::Kind::kAskReason);
  auto never = ApplyApprovalAnswer(card, "never");
  EXPECT_EQ(never.decision + "/" + never.scope, "deny/always");
  EXPECT_TRUE(never.note_is_system);
  // An unknown id gives kNone and does not fall back to some decision.
  EXPECT_EQ(ApplyApprovalAnswer(card, "maybe").kind, ApprovalOutcome::Kind::kNone);

  // Without a simple shell rule "always" leaves the card open.
  ApprovalCard any = BuildApprovalCard(Shell("rm -rf x", "Shell(*)"), 80, 24);
  EXPECT_EQ(ApplyApprovalAnswer(any, "always").kind, ApprovalOutcome::Kind::kNone);
}

// Three calls bring two different rules: the repeated Shell(ls) is kept once, and the rules stay
// in order of first appearance. The preview still numbers every call, so the second ls shows as 3.
TEST(ApprovalCard, BatchMergesRulesAndCountsInTheNote) {
  std::vector<agent::ApprovalRequest> reqs = {Shell("ls a", "Shell(ls)"), Shell("cat b", "Shell(cat)"),
                                              Shell("ls c", "Shell(ls)")};
  ApprovalCard card = BuildBatchApprovalCard(reqs, 80, 24);
  EXPECT_TRUE(card.batch);
  EXPECT_EQ(card.calls, 3);
  EXPECT_EQ(card.rules, (std::vector<std::string>{"Shell(ls)", "Shell(cat)"}));
  const std::string preview = tui::StripAnsi(card.list.preview);
  EXPECT_NE(preview.find("1. Allow this command: ls a"), std::string::npos) << preview;
  EXPECT_NE(preview.find("3. Allow this command: ls c"), std::string::npos) << preview;
  // The 3 is the number of calls, not of rules.
  EXPECT_NE(ApplyApprovalAnswer(card, "session").note.find("3"), std::string::npos);
  EXPECT_EQ(ApplyApprovalAnswer(card, "allow").note, "");
}

TEST(ApprovalCard, AnswerIsOfferedOnceAndNeverWaits) {
  auto reply = std::make_shared<agent::ApprovalReplyChannel>(1);
  // A second handle is needed because offering the answer resets the caller's pointer; without it
  // the test could not read the channel afterwards.
  auto keep = reply;
  EXPECT_TRUE(OfferApprovalAnswer(reply, "allow", "once"));
  EXPECT_EQ(reply, nullptr);
  // The pointer is null by now, and that is what makes a second answer return false.
  EXPECT_FALSE(OfferApprovalAnswer(reply, "deny", "once")) << "a card is answered once";
  auto got = keep->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<agent::ApprovalAnswer>{{"allow", "once"}}));

  // A full channel drops the answer instead of blocking.
  auto full = std::make_shared<agent::ApprovalReplyChannel>(1);
  // Fills the single slot, so the offer below finds no room.
  ASSERT_TRUE(full->TrySend({}));
  auto again = full;
  EXPECT_FALSE(OfferApprovalAnswer(again, "allow", "once"));
}

}  // namespace
}  // namespace pelkaris::views
