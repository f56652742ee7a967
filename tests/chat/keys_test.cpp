/*
 * Drives the chat model with synthetic keystrokes and checks what they leave behind in the focus,
 * the input text, the prompt queue, the transcript and the reply channels. The ChatKeys tests each
 * build their own ChatFixture, put the model into a starting state directly or by typing, send
 * keys and read the model back. For secret entries and approvals the test holds the reply channel
 * itself and reads the answer from it, as the requester would. Some tests loop over the command
 * table or the key bindings, so a new row there is checked without a new test.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "base/strings.h"
#include "chat/chat_fixture.h"
#include "chat/keys.h"
#include "chat/model.h"
#include "commands/dispatcher.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;
using testing::Ctrl;
using testing::Named;
using testing::Rune;

// A default WallTime in flash_at means that the quit hint is not armed. Ctrl+C on the empty input
// arms it; with a draft present the same key clears the draft and puts flash_at back to the
// default.
TEST(ChatKeys, CtrlCOnTextClearsItAndDisarmsTheQuitHint) {
  ChatFixture f;
  f.Key(Ctrl('c'));
  ASSERT_NE(f.m().flash_at, WallTime{});
  f.Type("draft");
  f.Key(Ctrl('c'));
  EXPECT_EQ(f.m().input.Value(), "");
  EXPECT_EQ(f.m().flash_at, WallTime{});
}

TEST(ChatKeys, ASecondCtrlCAfterTwoSecondsOnlyRearmsTheHint) {
  ChatFixture f;
  f.Key(Ctrl('c'));
  WallTime first = f.m().flash_at;
  // 2100 ms is just past the two seconds, so the next press counts as a first one again: flash_at
  // moves forward and the hint is shown. The fixture's clock is moved by hand, so the test does
  // not sleep.
  f.clock->Advance(std::chrono::milliseconds(2100));
  f.Key(Ctrl('c'));
  EXPECT_GT(f.m().flash_at, first);
  EXPECT_EQ(f.m().input_placeholder, kQuitHint);
}

TEST(ChatKeys, QueueNavigationWrapsAndStartsAtTheEnds) {
  struct Case {
    // -1 means that no prompt is selected. From there down goes to the first prompt and up to the
    // last, index 2 of three; from 2, down wraps to 0.
    int from;
    bool up;
    int want;
  } cases[] = {{-1, false, 0}, {-1, true, 2}, {0, true, 2}, {2, false, 0}, {1, true, 0}, {1, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.up ? " up" : " down"));
    ChatFixture f;
    f.m().busy = true;
    f.m().queued = {"a", "b", "c"};
    f.m().queued_cursor = c.from;
    f.Key(Named(c.up ? tui::Key::kUp : tui::Key::kDown));
    EXPECT_EQ(f.m().queued_cursor, c.want);
  }
}

TEST(ChatKeys, EnterWhileBusyOnAnEmptyInputMovesTheSelectedPromptToTheFront) {
  ChatFixture f;
  f.m().busy = true;
  f.m().queued = {"a", "b", "c"};
  f.m().queued_cursor = 2;
  f.Key(Named(tui::Key::kEnter));
  // The prompt at index 2 is moved, not swapped: "a" and "b" keep their order behind it, and the
  // cursor follows "c" to index 0.
  EXPECT_EQ(f.m().queued, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(f.m().queued_cursor, 0);
  // Stopping to go on with the queue keeps the chat busy.
  EXPECT_TRUE(f.m().busy);
}

TEST(ChatKeys, EnterWhileBusyWithNothingSelectedKeepsTheOrder) {
  ChatFixture f;
  f.m().busy = true;
  f.m().queued = {"a", "b"};
  // queued_cursor keeps its initial value here, which stands for no selection, so there is no
  // prompt to move.
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().queued, (std::vector<std::string>{"a", "b"}));
}

TEST(ChatKeys, TextTypedDuringATurnIsQueued) {
  ChatFixture f;
  f.m().busy = true;
  f.Type("later please");
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(f.m().queued, std::vector<std::string>{"later please"});
  EXPECT_EQ(f.m().input.Value(), "");
}

TEST(ChatKeys, AltEnterBreaksTheLine) {
  ChatFixture f;
  f.Type("one");
  f.Key(Named(tui::Key::kEnter, /*alt=*/true));
  f.Type("two");
  EXPECT_EQ(f.m().input.Value(), "one\ntwo");
}

// Three presses peel off one layer each: the typed text, the queue, then the running turn. The
// checks between them make sure that a press does not reach into the next layer: the queue still
// holds one prompt after the first, and the chat is still busy after the second.
TEST(ChatKeys, EscWhileBusyClearsThenEmptiesTheQueueThenStops) {
  ChatFixture f;
  f.m().busy = true;
  f.m().queued = {"q"};
  f.Type("x");
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().input.Value(), "");
  EXPECT_EQ(f.m().queued.size(), 1u);
  f.Key(Named(tui::Key::kEscape));
  EXPECT_TRUE(f.m().queued.empty());
  EXPECT_TRUE(f.m().busy);
  f.Key(Named(tui::Key::kEscape));
  EXPECT_FALSE(f.m().busy);
  EXPECT_EQ(f.m().scroll.entries.back().text, kUserStopReason);
}

TEST(ChatKeys, CtrlCInADialogIsEscExceptInTheSecretEntry) {
  ChatFixture f;
  // An overlay that is not built yet gives the keys back on ctrl+c.
  f.m().focus = FocusState::kMenu;
  f.Key(Ctrl('c'));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().flash_at, WallTime{});  // not the quit sequence

  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  OpenEntry(f.m(), "Token:", true, reply);
  f.Type("s3cret");
  f.Key(Ctrl('c'));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // Cancelling still answers the requester, with an empty string and not with the half-typed
  // secret, so whoever waits on the channel is not left without a reply.
  auto got = reply->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST(ChatKeys, ATypedSecretGoesOnlyToItsRequester) {
  ChatFixture f;
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  OpenEntry(f.m(), "Password:", true, reply);
  f.Type("hunter2");
  f.Key(Named(tui::Key::kEnter));
  auto got = reply->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hunter2");
  // Apart from its channel, the secret could surface in a transcript entry, on the rendered screen
  // or in the chat input, so each of them is searched.
  for (const auto& e : f.m().scroll.entries) EXPECT_EQ(e.text.find("hunter2"), std::string::npos) << e.text;
  EXPECT_EQ(f.m().View().find("hunter2"), std::string::npos);
  EXPECT_EQ(f.m().input.Value(), "");
}

TEST(ChatKeys, CtrlLClearsTheTranscriptForAReprint) {
  ChatFixture f;
  f.Send(NoticeMsg{"one"});
  // Set beforehand so that the check below proves that ctrl+l brings the header back.
  f.m().hide_header = true;
  f.Key(Ctrl('l'));
  EXPECT_TRUE(f.m().scroll.entries.empty());
  EXPECT_EQ(f.m().scroll.printed_count, 0u);
  EXPECT_FALSE(f.m().hide_header);
}

TEST(ChatKeys, SlashOpensTheCompletionListAndADigitPicksARow) {
  ChatFixture f;
  f.Type("/");
  ASSERT_EQ(f.m().focus, FocusState::kPopupList);
  ASSERT_FALSE(f.m().menu.list.items.empty());
  // Copied before the key press, since picking a row closes the list and a reference into its
  // items might not stay valid.
  const std::string first = f.m().menu.list.items[0].id;
  f.Key(Rune("1"));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // An id that ends in a space is put into the input to wait for its arguments. Any other id is
  // taken at once and leaves the input empty.
  if (first.ends_with(" ")) {
    EXPECT_EQ(f.m().input.Value(), first);
  } else {
    EXPECT_EQ(f.m().input.Value(), "");
  }
}

TEST(ChatKeys, ACommandNameTypedInFullIsTheRowEnterTakes) {
  // Each word also matches another command on the way (by a prefix or a
  // word of its description), which must not keep the selection.
  for (std::string typed : {"/context", "/tools", "/compact", "/cost"}) {
    SCOPED_TRACE(typed);
    ChatFixture f;
    f.Type(typed);
    ASSERT_EQ(f.m().focus, FocusState::kPopupList);
    auto [row, ok] = f.m().menu.list.Selected();
    ASSERT_TRUE(ok);
    EXPECT_EQ(row.id, typed);
  }
}

// Every word of the command table, typed in full in any letter case, is
// the row Enter takes, and what Enter then sends is that command: an alias
// is never taken for a command whose name or description holds it.
TEST(ChatKeys, EveryCommandWordTypedInFullRunsItsOwnCommand) {
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Finds the table row for a line by its first word, so arguments and trailing spaces do not
  // matter. A blank line gives null, which can never equal the address of a row.
  auto row_of = [](std::string_view line) {
    std::vector<std::string> words = base::Fields(line);
    return words.empty() ? nullptr : commands::FindCommand(words.front());
  };
  // The row must be bound by reference: the checks compare its address with the pointer from
  // FindCommand, and a copy would never match.
  for (const commands::CommandRow& row : commands::CommandTable()) {
    if (row.listed.empty()) continue;
    for (std::string_view w : row.words) {
      for (const std::string& typed : {"/" + std::string(w), "/" + upper(std::string(w))}) {
        SCOPED_TRACE(typed);
        ChatFixture f;
        // A list used and closed before leaves no selection behind.
        f.Type("/peers");
        f.Key(Named(tui::Key::kEnter));
        f.Key(Named(tui::Key::kEscape));
        f.m().input.SetValue("");
        // Counted after /peers has run, so that its own entries are not held against the command
        // under test.
        const size_t before = f.m().scroll.entries.size();
        f.Type(typed);
        ASSERT_EQ(f.m().focus, FocusState::kPopupList);
        auto [selected, ok] = f.m().menu.list.Selected();
        ASSERT_TRUE(ok);
        EXPECT_EQ(row_of(selected.id), &row) << "Enter takes " << selected.id;
        f.Key(Named(tui::Key::kEnter));
        // A command that takes arguments waits for them; Enter again sends it.
        if (f.m().focus == FocusState::kInput && !f.m().input.Value().empty()) {
          EXPECT_EQ(row_of(f.m().input.Value()), &row) << f.m().input.Value();
          f.Key(Named(tui::Key::kEnter));
        }
        EXPECT_FALSE(f.m().busy) << "a model turn started";
        for (size_t i = before; i < f.m().scroll.entries.size(); ++i) {
          const views::TranscriptEntry& e = f.m().scroll.entries[i];
          // Only user entries hold the line that was sent; the command's own output may say
          // anything.
          if (e.kind != "user") continue;
          EXPECT_EQ(row_of(e.text), &row) << e.text;
        }
      }
    }
  }
}

// The list completes the command word only: a line with its arguments is
// sent as typed, whatever row a word of it matches.
TEST(ChatKeys, DocumentedCommandLinesAreSentAsTyped) {
  for (std::string line : {"/sandbox on", "/team status", "/loop 5m check deploy", "/memory off", "/stream off",
                           "/approval auto", "/model optimize cost", "/effort high", "/rename my chat",
                           "/peers rename alpha", "/permissions allow git", "/goal clear", "/resume 20260101"}) {
    SCOPED_TRACE(line);
    ChatFixture f;
    f.Type(line);
    EXPECT_EQ(f.m().input.Value(), line);
    // An open list would take Enter for itself and pick a row instead of sending the line.
    EXPECT_EQ(f.m().focus, FocusState::kInput) << "the list is still open";
    f.Key(Named(tui::Key::kEnter));
    EXPECT_EQ(f.m().input.Value(), "");
    bool sent = false;
    // The whole transcript is searched because the command can add its output after the echoed
    // line.
    for (const auto& e : f.m().scroll.entries) sent = sent || (e.kind == "user" && e.text == line);
    EXPECT_TRUE(sent) << "not sent as typed";
  }
}

TEST(ChatKeys, EscOnTheCompletionListKeepsTheText) {
  ChatFixture f;
  f.Type("/he");
  ASSERT_EQ(f.m().focus, FocusState::kPopupList);
  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_EQ(f.m().input.Value(), "/he");
}

TEST(ChatKeys, CtrlOExpandsTheNewestCardAndReprintsItWhenAlreadyPrinted) {
  ChatFixture f;
  f.Add("card", "").card.kind = "shell";
  f.Add("system", "note");
  // Both entries must count as printed before ctrl+o, which the ASSERT confirms; otherwise the
  // test would not reach the reprint case.
  MarkFlush(f.m());
  f.Send(GitBranchMsg{});
  ASSERT_EQ(f.m().scroll.printed_count, 2u);
  f.Key(Ctrl('o'));
  // Entry 0 is the newest card although a note follows it: entries that are not cards are passed
  // over.
  EXPECT_TRUE(f.m().scroll.entries[0].expanded);
  EXPECT_TRUE(f.m().pending_cmd.empty());  // the wrapper took it
}

}  // namespace
}  // namespace pelkaris::chat

#include "chat/approvals.h"

namespace pelkaris::chat {
namespace {

TEST(ChatKeys, CtrlCOnAnApprovalRefusesOnceAndStops) {
  testing::ChatFixture f;
  f.m().busy = true;
  auto reply = std::make_shared<agent::ApprovalReplyChannel>(1);
  agent::AgentEvent ev;
  ev.Kind = std::string(agent::kinds::kPermission);
  ev.ApprovalReply = reply;
  agent::ApprovalRequest req;
  req.ID = "c1";
  req.Name = "shell";
  req.Summary = "rm -rf build";
  ev.Approvals = {req};
  OpenApproval(f.m(), ev);
  ASSERT_EQ(f.m().focus, FocusState::kApproval);

  f.Key(testing::Ctrl('c'));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_FALSE(f.m().busy);
  auto got = reply->TryRecv();
  ASSERT_TRUE(got);
  // There is one answer for each request, and a single request was opened, so the vector holds one
  // "deny" limited to "once".
  EXPECT_EQ(*got, (std::vector<agent::ApprovalAnswer>{{"deny", "once"}}));
  EXPECT_FALSE(reply->TryRecv());
  int notices = 0;
  // Each comparison adds 0 or 1. Refusing the approval and stopping the turn happen on the same
  // key press, yet the stop reason may be written just once.
  for (const auto& e : f.m().scroll.entries) notices += e.text == kUserStopReason;
  EXPECT_EQ(notices, 1);
  // A second ctrl+c finds nothing to answer.
  f.Key(testing::Ctrl('c'));
  EXPECT_FALSE(reply->TryRecv());
}

}  // namespace
}  // namespace pelkaris::chat

namespace pelkaris::chat {
namespace {

// The footer's hints come from the key table, so a key renamed there is
// renamed in the footer too.
TEST(KeyHints, TheFooterHintsTheTablesKeys) {
  EXPECT_EQ(IdleKeysHint(), "/ commands · @ files · ctrl+r history");
  EXPECT_EQ(BusyKeysHint(), "esc to stop · ctrl+b background tasks");
  for (const auto& b : KeyBindings()) {
    for (std::string_view hint : {b.idle_hint, b.busy_hint}) {
      if (hint.empty()) continue;
      bool named = false;
      // A hint has to begin with one of its own binding's keys, as "ctrl+r history" does when the
      // binding lists ctrl+r. Empty hints are skipped above, as not every binding has a footer
      // text.
      for (std::string_view k : b.keys) named = named || hint.starts_with(k);
      EXPECT_TRUE(named) << hint << " names a key its binding does not have";
    }
  }
}

}  // namespace
}  // namespace pelkaris::chat
