/*
 * Exercises the list of saved sessions, from files on disk to the row on the screen. A fixture
 * saves sessions in a temporary folder and reads them into a SessionBrowser, which is then driven
 * directly, through ResumeProgramModel's Update, or through SessionPickerKey. The tests follow the
 * cursor, the scrolling window, the scope and the two-step deletion, and look at the folder to see
 * what was really removed. Row layout is tested without a store. Where TUI_HARNESS is defined, the
 * program also runs inside tmux and its screens are compared with golden files.
 */
#include "screens/session_browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tui/golden.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/tmux.h"

namespace pelkaris::screens {
namespace {

namespace fs = std::filesystem;
using conversation::Session;
using conversation::SessionStore;

// Gives each test a folder of its own, named after the process id and the test, so that tests
// running at the same time do not share sessions. Colour is turned off, which lets the tests
// compare rendered lines as plain text.
class SessionDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pk-tui-sessions-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since a stray file would
    // change the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_.Dir = dir_.string();
    tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sessions s00..s(n-1), the last one newest; odd ones in /w/here.
  void SaveSessions(int n) {
    for (int i = 0; i < n; ++i) {
      Session s;
      s.ID = (i < 10 ? "s0" : "s") + std::to_string(i);
      s.Title = "Session number " + std::to_string(i);
      s.Cwd = i % 2 ? "/w/here" : "/w/other";
      // ASSERT leaves just this helper when a save fails; the calling test goes on and fails later
      // on its counts.
      ASSERT_TRUE(store_.Save(s));
    }
  }
  // Takes a snapshot of the folder, so sessions have to be saved before the call. Files that
  // change afterwards are not noticed, which the failure tests rely on. Opening on an empty folder
  // works and gives an empty list.
  SessionBrowser Browser() {
    SessionBrowser b;
    b.store = store_;
    b.folder = "/w/here";
    b.sessions = *ListSessionFiles(store_);
    b.width = 60;
    b.height = 10;
    return b;
  }

  fs::path dir_;
  SessionStore store_;
};

// Turns a name into a key press. Names without a branch here, such as "j" or "q", become typed
// text, so a misspelt key name gives text and not an error.
tui::KeyMsg Named(const std::string& name) {
  tui::KeyMsg k;
  if (name == "enter")
    k.key = tui::Key::kEnter;
  else if (name == "esc")
    k.key = tui::Key::kEscape;
  else if (name == "up")
    k.key = tui::Key::kUp;
  else if (name == "down")
    k.key = tui::Key::kDown;
  else if (name == "delete")
    k.key = tui::Key::kDelete;
  else
    k.text = name;
  return k;
}

// Height 10 leaves a page of 5 rows between two lines above and two below. Moving to index 5
// leaves the first window, rows 0 to 4, so the offset becomes 1. One step up from the top wraps to
// index 11 with offset 12 - 5 = 7.
TEST_F(SessionDir, WindowFollowsTheCursorAndWraps) {
  SaveSessions(12);
  SessionBrowser b = Browser();  // height 10: page 5
  ASSERT_EQ(b.Visible().size(), 12u);
  for (int i = 0; i < 5; ++i) b.Move(1);
  EXPECT_EQ(b.cursor, 5);
  EXPECT_EQ(b.offset, 1);  // the cursor row stays the last visible one
  b.cursor = 0;
  b.offset = 0;
  b.Move(-1);
  EXPECT_EQ(b.cursor, 11);
  EXPECT_EQ(b.offset, 7);  // rows 8 to 12
  auto lines = base::Split(b.View(), "\n");
  ASSERT_EQ(lines.size(), 2u + 5u + 2u);
  EXPECT_TRUE(lines[2].find("Session number 4") != std::string::npos) << lines[2];  // 8th newest
  EXPECT_TRUE(lines[6].starts_with("→ Session number 0")) << lines[6];
  EXPECT_TRUE(lines[8].starts_with("12/12  ")) << lines[8];
}

TEST_F(SessionDir, ScopeSwitchReturnsToTheFirstRowAndCounts) {
  SaveSessions(5);
  SessionBrowser b = Browser();
  // Moves off the first row so that the reset by the scope switch can be seen.
  b.Move(2);
  b.CycleScope(1);
  EXPECT_EQ(b.cursor, 0);
  EXPECT_EQ(b.scope, BrowserScope::kFolder);
  // Of s00 to s04 the odd ones, s01 and s03, belong to the folder.
  EXPECT_EQ(b.Visible().size(), 2u);
  EXPECT_TRUE(base::Split(b.View(), "\n").back().starts_with("1/2  "));
  // An empty folder or one differing in case is not this folder.
  b.folder = "/W/HERE";
  EXPECT_TRUE(b.Visible().empty());
  EXPECT_NE(b.View().find("No saved sessions in this folder."), std::string::npos);
}

// The picker opens on the newest session that holds a prompt and is not
// the chat's own: an empty chat left behind is not where one goes back to.
TEST_F(SessionDir, ThePickerStartsOnTheLatestConversation) {
  SaveSessions(4);  // newest first: s03 s02 s01 s00, none with a prompt yet
  // Saving again makes a session the newest, so the list now reads s02, s00, s03, s01, and the
  // last two still have no prompt.
  for (const char* id : {"s00", "s02"}) {
    auto s = store_.Load(id);
    ASSERT_TRUE(s);
    s->AppendUser(std::string("prompt of ") + id);
    ASSERT_TRUE(store_.Save(*s));  // now the newest, s02 above s00
  }
  SessionBrowser b = Browser();
  b.scope = BrowserScope::kAll;
  // An empty exception rules nothing out and picks s02. With s02 as the chat's own session, the
  // next one that holds a prompt is s00.
  struct Case {
    std::string except, want;
  } cases[] = {{"", "s02"}, {"s02", "s00"}};
  for (const auto& c : cases) {
    b.PointAtLatestConversation(c.except);
    EXPECT_EQ(b.Selected().first.file_id, c.want) << c.except;
  }
}

// With no rows, enter must not start anything and delete must not ask for confirmation. Update's
// result tests false when there is nothing to run, so enter leaves the program open while escape
// ends it as cancelled.
TEST_F(SessionDir, EmptyStore) {
  ResumeProgramModel m(Browser());
  auto lines = base::Split(m.View(), "\n");
  // The message takes the place of the rows, with two lines above and two below. The lines on
  // either side of it are equal.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], lines[3]);
  EXPECT_EQ(lines[2], "No saved sessions.");
  EXPECT_TRUE(lines[4].starts_with("0/0  "));
  EXPECT_FALSE(static_cast<bool>(m.Update(tui::Msg(Named("enter")))));
  m.Update(tui::Msg(Named("delete")));
  EXPECT_FALSE(m.browser().confirm_delete);
  EXPECT_TRUE(static_cast<bool>(m.Update(tui::Msg(Named("esc")))));
  EXPECT_TRUE(m.result().cancelled);
}

// Enter has two meanings, chosen by confirm_delete: it carries out a pending deletion, otherwise
// it resumes the selected row. Escape likewise cancels a pending deletion first and closes the
// program only when none is pending.
TEST_F(SessionDir, DeleteWaitsForEnterAndKeepsTheIndex) {
  SaveSessions(4);
  ResumeProgramModel m(Browser());
  // The order is s03, s02, s01, s00, so one step down selects s02.
  m.Update(tui::Msg(Named("down")));
  m.Update(tui::Msg(Named("delete")));
  EXPECT_TRUE(m.browser().confirm_delete);
  EXPECT_FALSE(static_cast<bool>(m.Update(tui::Msg(Named("esc")))));  // cancels the deletion only
  EXPECT_FALSE(m.browser().confirm_delete);
  EXPECT_TRUE(fs::exists(dir_ / "s02.json"));
  m.Update(tui::Msg(Named("delete")));
  m.Update(tui::Msg(Named("enter")));
  EXPECT_FALSE(fs::exists(dir_ / "s02.json"));
  EXPECT_EQ(m.browser().sessions.size(), 3u);
  // The index stays at 1 while the rows below move up, so the cursor is now on s01 and the next
  // enter resumes it.
  EXPECT_EQ(m.browser().cursor, 1);
  m.Update(tui::Msg(Named("enter")));
  EXPECT_FALSE(m.result().cancelled);
  EXPECT_EQ(m.result().id, "s01");
}

TEST_F(SessionDir, DeletionRemovesTheListedFileNotTheIdWrittenInIt) {
  SaveSessions(1);  // s00
  // A file whose text claims another session's id.
  fs::copy_file(dir_ / "s00.json", dir_ / "decoy.json");
  // Refreshes the copy's write time. The test does not depend on where that places the file in the
  // list, as its row is looked up below.
  fs::last_write_time(dir_ / "decoy.json", fs::file_time_type::clock::now());
  SessionBrowser b = Browser();
  ASSERT_EQ(b.sessions.size(), 2u);
  // There are two rows, so if the copy is not the first it is the second.
  int decoy = b.sessions[0].file_id == "decoy" ? 0 : 1;
  // The store takes a session's id from its file name, whatever the text says.
  ASSERT_EQ(b.sessions[static_cast<size_t>(decoy)].record.ID, "decoy");
  b.cursor = decoy;
  ResumeProgramModel m(b);
  m.Update(tui::Msg(Named("delete")));
  m.Update(tui::Msg(Named("enter")));
  // If the id written in the text were used, s00.json would be gone and the copy still here.
  EXPECT_FALSE(fs::exists(dir_ / "decoy.json"));
  EXPECT_TRUE(fs::exists(dir_ / "s00.json"));
}

TEST_F(SessionDir, DeleteFailureShowsInTheFooterUntilTheNextMove) {
  SaveSessions(2);
  ResumeProgramModel m(Browser());
  // The browser took its snapshot before this, so the row is still listed and can be selected, but
  // the deletion finds no file.
  fs::remove(dir_ / "s01.json");  // gone behind the browser's back
  m.Update(tui::Msg(Named("delete")));
  m.Update(tui::Msg(Named("enter")));
  EXPECT_FALSE(m.browser().status.empty());
  // The status takes the place of the key hints in the last line, so the arrows must not appear
  // there.
  EXPECT_EQ(base::Split(m.View(), "\n").back().find("↑/↓"), std::string::npos);
  m.Update(tui::Msg(Named("down")));
  EXPECT_TRUE(m.browser().status.empty());
}

// The cases fit a margin of four columns and one row with a floor of 20 by 10: 100 by 40 gives 96
// by 39, while 20 by 8 would give 16 by 7 and is raised to the floor.
TEST_F(SessionDir, ChatPickerSizesFromTheTerminalAndFailsOnAMissingStore) {
  SaveSessions(3);
  struct Case {
    int cols, rows, width, height;
  } cases[] = {{20, 8, 20, 10}, {100, 40, 96, 39}, {10, 3, 20, 10}};
  for (const auto& c : cases) {
    auto b = OpenSessionPicker(store_, "/w/here", c.cols, c.rows, conversation::Timestamp::Now());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, c.width);
    EXPECT_EQ(b->height, c.height);
    EXPECT_EQ(b->sessions.size(), 3u);
    EXPECT_EQ(b->scope, BrowserScope::kAll);
  }
  SessionStore missing;
  missing.Dir = (dir_ / "no-such-folder" / "x").string();
  // The parent folder has to exist first, because opening an ofstream does not create folders.
  fs::create_directories(dir_ / "no-such-folder");
  // The temporary stream closes at the end of this statement, so a regular file stands at the
  // store's path when the picker opens. That is an error for the caller, unlike an empty folder,
  // which gives an empty list.
  std::ofstream(dir_ / "no-such-folder" / "x") << "a file, not a folder";
  EXPECT_FALSE(OpenSessionPicker(missing, "/w/here", 80, 24, conversation::Timestamp::Now()));
}

TEST_F(SessionDir, ChatPickerKeys) {
  SaveSessions(4);  // newest first: s03 s02 s01 s00; s03 and s01 in /w/here
  using K = PickerAction::Kind;
  // The field last is the action returned by the final key, and pending is confirm_delete after
  // it. Two scopes are cycled, so h and l both lead from all sessions to the folder, and a second
  // l leads back.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    K last;
    std::string id;
    bool pending;
  } cases[] = {
      {"enter resumes the first", {"enter"}, K::kResume, "s03", false},
      {"j then enter", {"j", "enter"}, K::kResume, "s02", false},
      {"k wraps to the last", {"k", "enter"}, K::kResume, "s00", false},
      {"h switches to the folder scope", {"h", "j", "enter"}, K::kResume, "s01", false},
      {"l from the folder scope switches back", {"l", "l", "j", "enter"}, K::kResume, "s02", false},
      {"q closes", {"q"}, K::kClose, "", false},
      {"q with a deletion pending only cancels it", {"delete", "q"}, K::kNone, "", false},
      {"second q closes", {"delete", "q", "q"}, K::kClose, "", false},
      {"ctrl+c cancels a pending deletion", {"delete", "ctrl+c"}, K::kNone, "", false},
      {"delete waits for enter", {"delete"}, K::kNone, "", true},
      {"a move cancels a pending deletion", {"delete", "j"}, K::kNone, "", false},
      {"other keys do nothing", {"x"}, K::kNone, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh browser for each case keeps cursor and scope from carrying over. No case presses
    // enter after delete, so the four files stay in place for the next one.
    SessionBrowser b = Browser();
    PickerAction act;
    for (const auto& k : c.keys) {
      tui::KeyMsg key = Named(k);
      // Named has put the whole word into text, so the letter and the ctrl flag are set here.
      if (k == "ctrl+c") {
        key.text = "c";
        key.ctrl = true;
      }
      act = SessionPickerKey(b, key);
    }
    EXPECT_EQ(act.kind, c.last);
    EXPECT_EQ(act.id, c.id);
    EXPECT_EQ(b.confirm_delete, c.pending);
  }
}

// An empty list gives neither key a row to act on, so no deletion may be left pending for a later
// enter.
TEST_F(SessionDir, ChatPickerWithNothingListedIgnoresDeleteAndEnter) {
  SessionBrowser b = Browser();
  EXPECT_EQ(SessionPickerKey(b, Named("delete")).kind, PickerAction::Kind::kNone);
  EXPECT_FALSE(b.confirm_delete);
  EXPECT_EQ(SessionPickerKey(b, Named("enter")).kind, PickerAction::Kind::kNone);
}

// The picker runs the deletion itself, so its caller gets no action to carry out. After a success
// the row is gone from the list as well as the file from the folder.
TEST_F(SessionDir, ChatPickerDeletesAndShowsAFailedDeletion) {
  SaveSessions(2);
  SessionBrowser b = Browser();
  SessionPickerKey(b, Named("delete"));
  SessionPickerKey(b, Named("enter"));
  EXPECT_FALSE(fs::exists(dir_ / "s01.json"));
  EXPECT_FALSE(b.confirm_delete);
  EXPECT_EQ(b.sessions.size(), 1u);

  // The store's folder gone behind the picker's back: the failure is the
  // footer's status and the deletion is no longer pending.
  SessionBrowser c = Browser();
  SessionPickerKey(c, Named("delete"));
  fs::remove_all(dir_);
  // The failed deletion returns kNone, so the picker stays open and can show the reason.
  EXPECT_EQ(SessionPickerKey(c, Named("enter")).kind, PickerAction::Kind::kNone);
  EXPECT_FALSE(c.status.empty());
  EXPECT_FALSE(c.confirm_delete);
}

// When space is short the project name goes first and the title keeps at least 8 columns after the
// 2 of the cursor mark. With room for both, the row is 58 columns wide for a width of 60.
TEST(SessionRow, NarrowWidthDropsTheProjectAndKeepsTheTitle) {
  tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  Session s;
  s.Title = "A very long session title that cannot possibly fit";
  s.Cwd = "/home/me/projects/some-long-project-name";
  std::string row = RenderSessionRow(s, true, 24, conversation::Timestamp::Now());
  EXPECT_TRUE(row.starts_with("→ ")) << row;
  EXPECT_EQ(row.find("some-long"), std::string::npos) << row;
  EXPECT_GE(tui::StringWidth(row), 2 + 8);
  s.Title = "short";
  row = RenderSessionRow(s, false, 60, conversation::Timestamp::Now());
  EXPECT_EQ(tui::StringWidth(row), 58) << row;
  EXPECT_NE(row.find("some-long-project-name"), std::string::npos);
}

// The width counts screen columns, not bytes or characters. Each Japanese character takes two
// columns, so in a width of 4 one of them plus the ellipsis makes 3; a second would make 5. Width
// 1 leaves room for the ellipsis alone, and width 0 for nothing.
TEST(SessionRow, FitSessionTitleCutsCharacters) {
  EXPECT_EQ(FitSessionTitle("abcdef", 0), "");
  EXPECT_EQ(FitSessionTitle("abcdef", 6), "abcdef");
  EXPECT_EQ(FitSessionTitle("abcdef", 4), "abc…");
  EXPECT_EQ(FitSessionTitle("日本語", 4), "日…");
  EXPECT_EQ(FitSessionTitle("日本語", 1), "…");
}

// A title read from a file may hold terminal control sequences, which would act on the screen when
// the row is printed. They must go as a whole: dropping just the escape byte would leave their
// remaining characters between "evil" and "title".
TEST(SessionRow, TitlesFromFilesAreSanitised) {
  tui::SetRenderEnv({tui::ColorProfile::kNone, true});
  Session s;
  s.Title = "evil\x1b]52;c;eA==\x07 title\x1b[2J";
  std::string row = RenderSessionRow(s, false, 60, conversation::Timestamp::Now());
  EXPECT_EQ(row.find('\x1b'), std::string::npos);
  EXPECT_NE(row.find("evil title"), std::string::npos);
}

#ifdef TUI_HARNESS
// Runs the real program in a terminal. In the first run six steps down and one up leave the sixth
// newest session, s06, selected, and the g pressed before enter does not change that.
TEST_F(SessionDir, ResumeProgramUnderTmux) {
  SaveSessions(12);
  // Starts a new tmux pane for each list of steps. A step is a key and, optionally, a text to wait
  // for before the next key is sent. The shell sleeps after the program ends so that the pane
  // stays open and the final RESUME line can be read. A failed ASSERT leaves the lambda, not the
  // test.
  auto run = [&](const std::vector<std::vector<std::string>>& steps, const std::string& want) {
    tui::testing::Tmux t(
        80, 12,
        std::string("sh -c '") + TUI_HARNESS + " resume " + dir_.string() + " /w/here; echo EXIT=$?; sleep 600'");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("All sessions")) << t.last();
    for (const auto& step : steps) {
      t.Keys({step[0]});
      if (step.size() > 1) {
        ASSERT_TRUE(t.WaitForText(step[1])) << step[0] << "\n" << t.last();
      }
    }
    EXPECT_TRUE(t.WaitForText(want)) << t.last();
  };
  // Height 12 (pane 11 rows): page 6. Down six times scrolls by one; up
  // from the top wraps to the last; right switches scope.
  run({{"Down"}, {"Down"}, {"Down"}, {"Down"}, {"Down"}, {"Down", "7/12"}, {"Up", "6/12"}, {"g"}, {"Enter"}},
      "RESUME id=s06 cancelled=0");
  run({{"Up", "12/12"}, {"Enter"}}, "RESUME id=s00 cancelled=0");
  // The folder scope holds the six odd sessions, newest first s11, s09 and so on, so one step down
  // selects s09.
  run({{"Right", "1/6"}, {"Down", "2/6"}, {"Enter"}}, "RESUME id=s09 cancelled=0");
  run({{"q"}}, "RESUME id= cancelled=1");
  // The runs share one store, so the one that deletes comes last; the counts above need twelve
  // sessions. DC is tmux's name for the delete key. The first escape just cancels the pending
  // deletion, the second attempt removes s10, and the final escape closes the program.
  run({{"Down"}, {"DC", "enter deletes"}, {"Escape", "2/12"}, {"DC", "enter deletes"}, {"Enter", "2/11"}, {"Escape"}},
      "RESUME id= cancelled=1");
  EXPECT_FALSE(fs::exists(dir_ / "s10.json"));
  EXPECT_TRUE(fs::exists(dir_ / "s11.json"));
}

// Compares the whole screen at each width with its own golden file, so a layout change at any of
// them shows up.
TEST_F(SessionDir, ResumeGoldenScreensAtThreeWidths) {
  SaveSessions(3);
  for (int width : {40, 80, 120}) {
    SCOPED_TRACE(width);
    tui::testing::Tmux t(width, 12,
                         std::string("sh -c '") + TUI_HARNESS + " resume " + dir_.string() + " /w/here; sleep 600'");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitForText("All sessions")) << t.last();
    // The session times change from run to run: masked.
    std::string screen = t.Capture();
    std::string masked;
    for (auto& line : base::Split(screen, "\n")) {
      // The sessions were saved moments ago, so their time is shown after "Today". The rest of the
      // line is replaced along with it.
      auto at = line.find("Today ");
      if (at != std::string::npos) line = line.substr(0, at) + "Today HH:MM";
      masked += line + "\n";
    }
    testing::ExpectGolden("resume_" + std::to_string(width) + ".txt", masked);
  }
}
#endif

}  // namespace
}  // namespace pelkaris::screens
