/*
 * Plays both sides of a dialog: the test opens it with a reply channel or callbacks, types keys,
 * and then reads what the requester would receive. Closing delivers the answer and also returns a
 * DialogClose for the chat to show. The reply channels have room for one answer, so sending and
 * receiving can happen one after the other on a single thread. EntryDialog takes one line of text,
 * while ChoiceDialog adds numbered options above a free-text row.
 */
#include "views/dialogs.h"

#include <gtest/gtest.h>

#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

using tui::testing::Named;
using tui::testing::Rune;
tui::KeyMsg Enter() { return Named(tui::Key::kEnter); }
tui::KeyMsg Esc() { return Named(tui::Key::kEscape); }

// Sends one key per byte, so the text has to be ASCII; a multi-byte character would be split.
void Type(EntryDialog& d, std::string_view s) {
  for (char c : s) d.Key(Rune(std::string(1, c)));
}

TEST(EntryDialog, SecretIsMaskedAndReachesOnlyTheRequester) {
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  EntryDialog d;
  d.Open("", true, reply);
  // An empty label on a secret entry falls back to a password prompt.
  EXPECT_EQ(d.Label(), "Password:");
  Type(d, "hunter2");
  // Styling is stripped first, since escape codes between characters could keep the search from
  // finding the typed text.
  const std::string view = tui::StripAnsi(d.View());
  EXPECT_EQ(view.find("hunter2"), std::string::npos);
  EXPECT_NE(view.find("•••••••"), std::string::npos) << view;
  DialogClose c = d.Key(Enter());
  EXPECT_TRUE(c.closed);
  EXPECT_TRUE(c.note_ok);
  // The note is shown in the chat, so it must not repeat the secret; the value travels through the
  // reply channel.
  EXPECT_EQ(c.note.find("hunter2"), std::string::npos);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_EQ(d.View(), "");
  auto got = reply->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hunter2");
}

TEST(EntryDialog, EscSendsEmptyAndAddsTheCancelNotice) {
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  EntryDialog d;
  d.Open("  Token for x  ", true, reply);
  EXPECT_EQ(d.Label(), "Token for x");
  Type(d, "abc");
  DialogClose c = d.Key(Esc());
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(c.note_ok);
  EXPECT_FALSE(c.note.empty());
  // Cancelling sends an empty string, not nothing, so a waiting requester is released. The typed
  // "abc" is discarded.
  EXPECT_EQ(reply->Recv(), std::optional<std::string>(""));
}

TEST(EntryDialog, AnswerToARequesterThatLeftIsDroppedWithoutWaiting) {
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  // Fills the one slot so that the dialog's own send has no room. Nobody reads on this thread, so
  // a send that waited would hang here.
  ASSERT_TRUE(reply->TrySend("already"));
  EntryDialog d;
  d.Open("Input:", false, reply);
  Type(d, "x");
  EXPECT_TRUE(d.Key(Enter()).closed);  // returns at once although the slot is full
  // A closed channel is the other way a requester can be gone, and enter must close the dialog
  // then too.
  reply->Close();
  EntryDialog closed;
  closed.Open("", false, reply);
  EXPECT_TRUE(closed.Key(Enter()).closed);
}

TEST(EntryDialog, CallbacksGetTheTrimmedValueOrTheCancel) {
  std::string entered = "unset";
  int cancels = 0;
  EntryDialog d;
  d.OpenWithCallbacks(
      "Name", false, [&](const std::string& v) { entered = v; }, [&] { ++cancels; });
  Type(d, " al ");
  EXPECT_TRUE(d.Key(Enter()).closed);
  EXPECT_EQ(entered, "al");
  EXPECT_EQ(cancels, 0);

  // The same dialog is opened again after closing. The second round ends in the cancel callback,
  // so entered keeps "al" from the first.
  d.OpenWithCallbacks(
      "Name", false, [&](const std::string& v) { entered = v; }, [&] { ++cancels; });
  EXPECT_TRUE(d.Key(Rune("c", true)).closed);  // ctrl+c
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(entered, "al");
}

TEST(ChoiceDialog, KeysSelectAnswerOrTypeFreeText) {
  struct Case {
    const char* name;
    std::vector<tui::KeyMsg> keys;
    std::optional<std::string> answer;  // nullopt: still open
    // Compared just for cases that leave the dialog open; once an answer was sent, the selected
    // row no longer matters.
    bool free_selected;
  } cases[] = {
      {"digit picks its option", {Rune("2")}, "beta", false},
      {"digit n+1 selects the free row", {Rune("4")}, std::nullopt, true},
      {"digit beyond does nothing", {Rune("5")}, std::nullopt, false},
      {"enter on the first option", {Enter()}, "alpha", false},
      {"down then enter", {Named(tui::Key::kDown), Enter()}, "beta", false},
      {"up from option 1 selects the free row", {Named(tui::Key::kUp)}, std::nullopt, true},
      {"down from the last option selects the free row",
       {Named(tui::Key::kDown), Named(tui::Key::kDown), Named(tui::Key::kDown)},
       std::nullopt,
       true},
      {"down from the free row goes to option 1",
       {Named(tui::Key::kUp), Named(tui::Key::kDown), Enter()},
       "alpha",
       false},
      {"typing selects the free row", {Rune("h"), Rune("i"), Enter()}, "hi", true},
      {"digits type into the free row", {Rune("x"), Rune("7"), Enter()}, "x7", true},
      {"enter on an empty free row does nothing", {Rune("4"), Enter()}, std::nullopt, true},
      {"esc cancels", {Esc()}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::make_shared<agent::TextReplyChannel>(1);
    ChoiceDialog d;
    // Three options make the free row number 4, so 4 selects it and 5 falls outside. A digit is a
    // shortcut until the free row is selected; after that it is text, as in "x7".
    d.Open("Pick one", {"alpha", "beta", "gamma"}, false, reply, 80);
    for (const auto& k : c.keys) d.Key(k);
    if (c.answer) {
      EXPECT_FALSE(d.IsOpen());
      auto got = reply->Recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.answer);
    } else {
      EXPECT_TRUE(d.IsOpen());
      EXPECT_EQ(d.FreeTextSelected(), c.free_selected);
    }
  }
}

TEST(ChoiceDialog, NoOptionsOpensOnTheFreeRowAndOptionsAreSanitised) {
  ChoiceDialog d;
  // Without options the free row is the one place to answer, so it is selected from the start.
  d.Open("Name?", {}, false, nullptr, 60);
  EXPECT_TRUE(d.FreeTextSelected());

  ChoiceDialog e;
  auto reply = std::make_shared<agent::TextReplyChannel>(1);
  e.Open("Q \x1b]0;pwned\a", {"ok\x1b[2J"}, false, reply, 60);
  const std::string view = e.View();
  // The raw view is searched because the dialog itself has to remove sequences from the question
  // and the options.
  EXPECT_EQ(view.find("\x1b]0"), std::string::npos);
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(tui::StripAnsi(view).find("ok"), std::string::npos);
  DialogClose c = e.Key(Rune("1"));
  EXPECT_EQ(c.activity, "working");
  // The requester gets the cleaned option text, not the string with the escape that was passed in.
  EXPECT_EQ(reply->Recv(), std::optional<std::string>("ok"));
}

}  // namespace
}  // namespace pelkaris::views
