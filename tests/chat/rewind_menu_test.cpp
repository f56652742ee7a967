// Going back to an earlier prompt from the chat: the double Esc, the menu
// of prompts, the changed-files review and what the chat shows after the
// dispatcher's /rewind cut the session; over a real session, file
// checkpoints of real files and a real agent runtime.
#include "chat/rewind_menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/runtime.h"
#include "chat/submit.h"
#include "chat/turn_fixture.h"
#include "conversation/checkpoints.h"
#include "conversation/message.h"
#include "conversation/store.h"
#include "support/runtime_peer.h"

namespace pelkaris::chat {
namespace {

namespace fs = std::filesystem;
using testing::Named;

// The mark counts towards the maximum: 100 characters cut to 60 are 59 and the mark. Five "é" are
// ten bytes but five characters, so a maximum of 4 leaves three and the mark. Outer spaces go
// first, and a dropped second line alone adds no mark.
TEST(RewindTexts, FirstLineEllipsisCountsCharactersOfTheFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    int maximum;
    std::string want;
  };
  const std::string hundred(100, 'a');
  std::vector<Case> cases = {
      {"100 characters", hundred, 60, std::string(59, 'a') + "…"},
      {"exactly the maximum", std::string(60, 'b'), 60, std::string(60, 'b')},
      {"a first line that fits has no mark", "  fix it\nthen the rest  ", 60, "fix it"},
      {"characters, not bytes", "ééééé", 4, "ééé…"},
      {"maximum one", "abc", 1, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLineEllipsis(c.text, c.maximum), c.want);
  }
}

// Ages are cut down, never rounded up: 59 min 59 s is still "59m" and 49 hours are "2d". A time in
// the future, as after a clock change, reads "just now".
TEST(RewindTexts, FormatAgeUsesTheLargestWholeUnit) {
  using namespace std::chrono;
  struct Case {
    system_clock::duration age;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{seconds(59), "just now"},
                                         {seconds(-5), "just now"},
                                         {seconds(60), "1m ago"},
                                         {minutes(59) + seconds(59), "59m ago"},
                                         {hours(23) + minutes(59), "23h ago"},
                                         {hours(49), "2d ago"}}) {
    EXPECT_EQ(FormatAge(c.age), c.want) << duration_cast<seconds>(c.age).count();
  }
}

// Paths inside the workspace are shown relative to it. "/w/project2/x" begins with the same
// letters as "/w/proj" but lies outside, so the match must end at a folder boundary. With four
// files the fourth is still counted as "1 more" and not named.
TEST(RewindTexts, TheReviewQuestionNamesThreeFilesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string want;
  };
  const std::string ws = "/w/proj";
  std::vector<Case> cases = {
      {"one file", {"/w/proj/a.txt"}, "1 file changed since this prompt (a.txt)."},
      {"two files", {"/w/proj/a.txt", "/w/proj/src/b.cc"}, "2 files changed since this prompt (a.txt, src/b.cc)."},
      {"five files",
       {"/w/proj/1", "/w/proj/2", "/w/proj/3", "/w/proj/4", "/w/proj/5"},
       "5 files changed since this prompt (1, 2, 3, 2 more)."},
      {"four files", {"/w/proj/1", "/w/proj/2", "/w/proj/3", "/w/proj/4"}, "4 files changed since this prompt (1, 2, 3, 1 more)."},
      {"outside the workspace, also a sibling folder",
       {"/etc/hosts", "/w/project2/x"},
       "2 files changed since this prompt (/etc/hosts, /w/project2/x)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = RewindReviewQuestion(ws, c.paths);
    // Only the start is compared, since the question may go on after the file list.
    EXPECT_TRUE(q.starts_with(c.want)) << q;
  }
}

// Gives an empty string for a file that is missing, so tests that care whether a file exists ask
// fs::exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Three prompts; the first two change files through checkpoints, as the
// file tools do, the third changes nothing.
class RewindTest : public testing::ChatTurnTest {
 protected:
  RewindTest() {
    // Must be set before the first Prompt call, which takes its snapshots there.
    env_.checkpoints = std::make_shared<conversation::CheckpointStore>();
    env_.store.Dir = (dir_.path() / "sessions").string();
    conversation::Session& s = *env_.session;
    ids_.push_back(Prompt("first prompt", {{"a.txt", "alpha changed\n"}}));
    // Builds on the first prompt: a.txt goes from "alpha changed" to "alpha twice", and b.txt is
    // new. Undoing this prompt must therefore bring back the former and delete the latter.
    ids_.push_back(Prompt("second prompt", {{"a.txt", "alpha twice\n"}, {"b.txt", "new file\n"}}));
    ids_.push_back(Prompt("third prompt", {}));
    // Made 3 h, 20 min and a few seconds before the chat's now.
    s.Rewinds[0].At = At(std::chrono::hours(3));
    s.Rewinds[1].At = At(std::chrono::minutes(20));
    s.Rewinds[2].At = At(std::chrono::seconds(5));
  }
  // Counts back from the fixture's now_ and not from the real clock, so the ages in the menu do
  // not depend on how long the test takes.
  conversation::Timestamp At(std::chrono::system_clock::duration before) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now_ - before).time_since_epoch());
    return conversation::Timestamp::FromUnixNanos(ns.count());
  }
  // Plays one whole turn without a model: mark the prompt, add its message, write the files, add
  // the answer. Returns the id that /rewind takes.
  std::string Prompt(const std::string& text, const std::vector<std::pair<std::string, std::string>>& writes) {
    conversation::Session& s = *env_.session;
    std::string id = s.MarkPrompt(text);
    s.AppendUser(text);
    // Ties the snapshots that follow to this prompt, so it has to come before them.
    env_.checkpoints->SetTurn(id);
    for (const auto& [name, content] : writes) {
      std::string path = (fs::path(root_) / name).string();
      // The snapshot has to be taken before the write below, while the file still has the content
      // an undo should restore, or does not exist yet.
      EXPECT_TRUE(env_.checkpoints->SnapshotPaths("write " + name, {path}));
      std::ofstream(path) << content;
    }
    s.AppendAssistant(conversation::NewTextMessage(conversation::roles::kAssistant, "answer to " + text));
    return id;
  }
  // Searches the transcript's entries and not the drawn screen, so scrolling or wrapping cannot
  // hide a match.
  bool Shown(std::string_view text) const {
    for (const auto& e : m_->scroll.entries)
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
  void PressEsc() { (void)m_->Update(Named(tui::Key::kEscape)); }

  std::vector<std::string> ids_;
};

// The two gaps lie just on either side of the window's limit. A press that comes too late does not
// open the menu but counts as the first of a new pair.
TEST_F(RewindTest, TwoEscWithinTheWindowOpenTheMenuAndLaterOnlyReArm) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    bool opens;
  };
  for (const auto& c : std::vector<Case>{{"1.4 s apart", std::chrono::milliseconds(1400), true},
                                         {"1.6 s apart", std::chrono::milliseconds(1600), false}}) {
    SCOPED_TRACE(c.name);
    PressEsc();
    Advance(c.gap);
    PressEsc();
    EXPECT_EQ(m_->focus == FocusState::kMenu, c.opens);
    if (c.opens) {
      ASSERT_TRUE(m_->menu.open);
      EXPECT_EQ(m_->menu.open->title, kRewindMenuTitle);
      PressEsc();  // closes the menu
      EXPECT_EQ(m_->focus, FocusState::kInput);
    } else {
      // Re-armed by the second press: a third one now opens the menu.
      EXPECT_EQ(m_->first_esc_at, now_);
      // No time has passed since the second press, so these two form a pair.
      PressEsc();
      EXPECT_EQ(m_->focus, FocusState::kMenu);
      PressEsc();
    }
    // Moves well past the window, so the Esc that closed the menu cannot pair with the first one
    // of the next case.
    Advance(std::chrono::seconds(5));
  }
}

TEST_F(RewindTest, WithoutPromptsEscArmsNothing) {
  env_.session->Rewinds.clear();
  PressEsc();
  PressEsc();
  EXPECT_EQ(m_->focus, FocusState::kInput);
  // The default time means that no first press is remembered.
  EXPECT_EQ(m_->first_esc_at, WallTime{});
  EXPECT_FALSE(m_->menu.open);
}

TEST_F(RewindTest, TheMenuListsPromptsNewestFirstWithAgeAndChangedFiles) {
  (void)SubmitPrompt(*m_, "/rewind");
  ASSERT_EQ(m_->focus, FocusState::kMenu);
  const auto& items = m_->menu.open->items;
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> labels, descriptions, ids;
  for (const auto& it : items) {
    labels.push_back(it.label);
    descriptions.push_back(it.description);
    ids.push_back(it.id);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"third prompt", "second prompt", "first prompt"}));
  // The ids are those of the prompts in reverse order, so choosing a row rewinds to the prompt it
  // shows.
  EXPECT_EQ(ids, (std::vector<std::string>{ids_[2], ids_[1], ids_[0]}));
  // From a point on, every later change counts: the first prompt's two
  // files are a.txt (twice) and b.txt.
  EXPECT_EQ(descriptions, (std::vector<std::string>{"just now", "20m ago · 2 files changed since",
                                                    "3h ago · 2 files changed since"}));
}

TEST_F(RewindTest, APromptWithoutChangedFilesRewindsAtOnceAndRefillsTheInput) {
  // The newest prompt: nothing changed since it.
  (void)ReviewRewind(*m_, ids_[2]);
  EXPECT_EQ(m_->focus, FocusState::kInput);
  EXPECT_FALSE(m_->menu.open) << "no question";
  EXPECT_EQ(m_->input.Value(), "third prompt");
  // The chosen point goes along with its turn: rewinding to the third of three leaves two.
  ASSERT_EQ(env_.session->Rewinds.size(), 2u);
  EXPECT_FALSE(Shown("answer to third prompt")) << "the transcript shows the cut chat";
  EXPECT_TRUE(Shown("answer to second prompt"));
  EXPECT_TRUE(m_->scroll.reprint_all);
  EXPECT_TRUE(m_->scroll.wipe_scrollback) << "the printed later turns leave the scrollback";
  // The files stay as the second prompt left them, since the third changed none.
  EXPECT_EQ(ReadFile(fs::path(root_) / "a.txt"), "alpha twice\n");
}

TEST_F(RewindTest, ChangedFilesAreReviewedAndUndoRestoresThemWithTheChatCut) {
  (void)SubmitPrompt(*m_, "/rewind");
  (void)m_->Update(Named(tui::Key::kDown));
  (void)m_->Update(Named(tui::Key::kEnter));  // "second prompt"
  // The focus is the same as before, but the menu is now the review of the second prompt; the note
  // below tells the two apart.
  ASSERT_EQ(m_->focus, FocusState::kMenu);
  ASSERT_TRUE(m_->menu.open);
  EXPECT_TRUE(m_->menu.open->note.starts_with("2 files changed since this prompt (a.txt, b.txt).")) << m_->menu.open->note;
  std::vector<std::string> ids;
  for (const auto& it : m_->menu.open->items) ids.push_back(it.id);
  const std::string cmd = "/rewind to " + ids_[1];
  // Each id is a full command line that carries out the choice. "undo" comes first, so a plain
  // Enter restores the files.
  EXPECT_EQ(ids, (std::vector<std::string>{cmd + " undo", cmd + " keep", cmd + " code"}));

  (void)m_->Update(Named(tui::Key::kEnter));  // undo
  // Back to what the first prompt wrote, not to the content from before both prompts.
  EXPECT_EQ(ReadFile(fs::path(root_) / "a.txt"), "alpha changed\n");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "b.txt"));
  EXPECT_EQ(env_.session->Rewinds.size(), 1u);
  EXPECT_EQ(m_->input.Value(), "second prompt");
  EXPECT_FALSE(Shown("answer to second prompt"));
  EXPECT_TRUE(Shown("answer to first prompt"));
}

TEST_F(RewindTest, ThePromptPutBackCarriesNoTerminalControls) {
  // The text holds a terminal sequence that sets the window title, from ESC to the bell. It must
  // go as a whole: dropping only the control bytes would leave "]0;owned" in the input. The
  // newline is ordinary text and stays.
  const std::string id = Prompt("retitle\x1b]0;owned\a me\nsecond line", {});
  (void)SubmitPrompt(*m_, "/rewind to " + id + " keep");
  EXPECT_EQ(m_->input.Value(), "retitle me\nsecond line");
}

TEST_F(RewindTest, AnUndoWhoseRestoreFailsIsAnErrorAndTheChatIsStillShownCut) {
  fs::create_directories(fs::path(root_) / "sub");
  // Written before the prompt, so that its snapshot has content to put back.
  std::ofstream(fs::path(root_) / "sub" / "c.txt") << "before\n";
  const std::string id = Prompt("fourth prompt", {{"sub/c.txt", "sea\n"}});
  // The folder the file was in has become a file: it cannot be restored.
  fs::remove_all(fs::path(root_) / "sub");
  // With a plain file named "sub", the path sub/c.txt cannot be created again.
  std::ofstream(fs::path(root_) / "sub") << "in the way\n";
  (void)SubmitPrompt(*m_, "/rewind to " + id + " undo");
  ASSERT_EQ(Count("error"), 1u);
  EXPECT_NE(Texts("error").front().find("Restoring the files failed"), std::string::npos) << Texts("error").front();
  EXPECT_TRUE(Texts("ok").empty()) << "not shown as a success";
  // There were four points with the fourth prompt. Three are left, so the chat was cut although
  // the files could not be restored.
  EXPECT_EQ(env_.session->Rewinds.size(), 3u);
  EXPECT_EQ(m_->input.Value(), "fourth prompt");
  EXPECT_FALSE(Shown("answer to fourth prompt"));
}

TEST_F(RewindTest, WhileAStoppedTurnIsEndingTheRewindWaitsBehindIt) {
  // Set by hand to stand for a turn that was stopped but has not finished yet.
  m_->turn.stopped_running = true;
  const std::string line = "/rewind to " + ids_[1] + " keep";
  (void)SubmitPrompt(*m_, line);
  EXPECT_EQ(env_.session->Rewinds.size(), 3u) << "nothing is cut under the ending turn";
  // The whole command line is queued as typed, with its prompt id and choice, so nothing has to be
  // asked again later.
  EXPECT_EQ(m_->queued, std::vector<std::string>{line});
  EXPECT_TRUE(m_->busy);
}

TEST_F(RewindTest, SavesATurnLeftBehindLandBeforeTheCut) {
  // A long chat, so each of the turn's saves takes a while to write.
  conversation::Session& s = *env_.session;
  // Adds about 3 MB of text to the session, all of which each save has to write.
  for (int i = 0; i < 3000; ++i)
    s.AppendAssistant(conversation::NewTextMessage(conversation::roles::kAssistant, std::string(1000, 'x')));
  m_->turn.runtime = MakeRuntime();
  // The runtime gets a copy of the same store, so its saves go to the file that the rewind writes
  // and that is loaded below.
  agent::AgentRuntimeTestPeer::Wiring(*m_->turn.runtime).Store = std::make_shared<conversation::SessionStore>(env_.store);
  // A turn with a tool call saves after each step; the last saves are
  // still being written beside the loop when the turn reports its end.
  pelkaris::testing::ModelReply read;
  // The tool call and the closing text make two steps, and so more than one save.
  read.tool_calls = {pelkaris::testing::ScriptedToolCall{"call_r", "read_file", R"({"path":"a.txt"})"}};
  server_.Push(read);
  server_.Push(pelkaris::testing::ModelReply::Text("Read it."));
  (void)SubmitPrompt(*m_, "fourth prompt");
  Drive();
  // The new turn added a fourth point; rewinding to the second prompt must leave just the first.
  ASSERT_EQ(s.Rewinds.size(), 4u);
  (void)SubmitPrompt(*m_, "/rewind to " + ids_[1] + " keep");
  ASSERT_EQ(s.Rewinds.size(), 1u);
  // Waits for saves still under way. Without it, a late one could land after the load below and
  // the test would miss it.
  m_->turn.runtime->FlushSaves();
  auto stored = env_.store.Load(s.ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Rewinds.size(), 1u) << "a late save wrote the uncut chat over the rewound file";
  // The stored history has to match the cut one in memory; with a late save it would still hold
  // the 3,000 long messages.
  EXPECT_EQ(stored->History.size(), s.History.size());
}

}  // namespace
}  // namespace pelkaris::chat
