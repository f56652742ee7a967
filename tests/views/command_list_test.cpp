/*
 * Checks how slash commands are gathered, ranked and drawn. CommandList merges built-in rows, file
 * commands from a registry and skills from a catalog; MatchCommands then orders that list by
 * CommandScore, and RenderCommandRows lays out single entries. The fixture fills both sources with
 * deliberate name clashes, so precedence shows in the merged list. The text helpers for sentences,
 * escapes and blanks are checked on their own.
 */
#include "views/command_list.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/commands.h"
#include "support/temp_dir.h"
#include "tui/style.h"
#include "tui/text.h"

namespace pelkaris::views {
namespace {

// A few built-in rows, as the command table gives them.
std::vector<CommandEntry> Builtins() {
  return {
      {"/help", "Show the commands and keys", "", "/help", ""},
      {"/skills", "Browse the available skills", "", "/skills", ""},
      {"/skill-creator", "Create a new skill", "", "/skill-creator ", "<name> [--body text]"},
      {"/copy", "Copy a reply to the clipboard", "", "/copy", "[N]"},
      {"/exit", "Leave the chat", "", "/exit", ""},
  };
}
// Must equal the number of rows in Builtins(): the list checks use it as the index of the first
// row that is not built in.
constexpr size_t kBuiltins = 5;

std::vector<std::string> Names(const std::vector<CommandEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rendering without colour lets the row checks compare plain strings. The setting outlives a
    // single test, so TearDown puts the default back.
    tui::SetRenderEnv({tui::ColorProfile::kNone, true});
    // Clashes with a built-in name, so this entry must disappear from the merged list. The skim
    // entry below clashes with a skill instead, and there the file command wins.
    registry_.Put({"help", "", "Shadowed by the built-in", "", "", "user"});
    registry_.Put({"deploy", "", "Deploy the app", "<env>", "", "user"});
    registry_.Put({"skim", "", "File command named like a skill", "", "", "user"});
    dir_.Write("skills/skim/SKILL.md", "---\nname: skim\ndescription: Skim a repository quickly. Then more.\n---\nx\n");
    dir_.Write("skills/review/SKILL.md",
               "---\nname: review\ndescription: Compare files, e.g. logs. More text.\n---\nx\n");
    // Discovery reads the folder, so the SKILL.md files have to be written first. A failure stops
    // the set-up before the services are filled in.
    ASSERT_TRUE(catalog_.Discover({{(dir_.path() / "skills").string(), "user"}}));
    // The services hold plain pointers to fixture members, which live as long as the test body
    // that uses them.
    services_.commands = &registry_;
    services_.skills = &catalog_;
  }
  void TearDown() override { tui::SetRenderEnv({}); }

  pelkaris::testing::TempDir dir_;
  extensions::skills::CommandRegistry registry_;
  extensions::skills::SkillCatalog catalog_;
  CommandServices services_;
};

TEST_F(Commands, ListOrderAndShadowing) {
  auto all = CommandList(Builtins(), &services_);
  auto names = Names(all);
  ASSERT_EQ(all.size(), kBuiltins + 3);  // deploy, skim (file command), review (skill)
  EXPECT_EQ(names[kBuiltins], "/deploy");
  EXPECT_EQ(names[kBuiltins + 1], "/skim");
  EXPECT_EQ(all[kBuiltins + 1].description, "File command named like a skill");
  // A file command inserts a trailing blank even without an argument hint, leaving the input ready
  // for arguments; the skill /review below has none.
  EXPECT_EQ(all[kBuiltins + 1].insert_text, "/skim ");
  EXPECT_EQ(names[kBuiltins + 2], "/review");
  EXPECT_EQ(all[kBuiltins + 2].insert_text, "/review");
  EXPECT_EQ(std::count(names.begin(), names.end(), "/help"), 1);
  EXPECT_EQ(CommandList(Builtins(), nullptr).size(), kBuiltins);
  // A lone slash or blank input filters nothing and must keep the order of the list.
  EXPECT_EQ(MatchCommands(all, "/"), all);
  EXPECT_EQ(MatchCommands(all, "  "), all);
  // The skill list ignores file commands, so skim appears here although its name is taken in the
  // merged list.
  auto skills = Names(SkillCommandList(&services_));
  EXPECT_EQ(skills, (std::vector<std::string>{"/review", "/skim"}));
}

TEST_F(Commands, Scores) {
  auto all = CommandList(Builtins(), &services_);
  auto find = [&](std::string_view n) {
    // Dereferences the search result directly, so every name in the table has to exist in the
    // merged list.
    return *std::find_if(all.begin(), all.end(), [&](auto& e) { return e.name == n; });
  };
  // An exact name scores 100, ignoring case and a missing slash. A prefix scores 80 less the
  // name's length without the slash: /help gives 80 - 4 = 76. /skills gets 30 on top, so "/sk"
  // gives 80 - 6 + 30 = 104, but nothing when the text does not match. A match inside the name
  // scores 40, one in the description 20.
  struct Case {
    const char* name;
    const char* typed;
    int score;
  } cases[] = {
      {"/help", "/he", 76},
      {"/help", "/HELP", 100},
      {"/help", "help", 100},
      {"/skills", "/sk", 104},
      {"/skim", "/sk", 76},
      {"/skills", "/skills", 130},
      {"/skills", "/skillsx", 0},
      {"/deploy", "ploy", 40},
      {"/deploy", "the app", 20},
      {"/deploy", "zzz", 0},
      {"/skill-creator", "/sk", 80 - 13},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandScore(find(c.name), c.typed), c.score) << c.name << " " << c.typed;
  auto ranked = Names(MatchCommands(all, "/sk"));
  ASSERT_GE(ranked.size(), 3u);
  EXPECT_EQ(ranked[0], "/skills");
  EXPECT_EQ(ranked[1], "/skim");
  EXPECT_EQ(Names(MatchCommands(all, "/he"))[0], "/help");
  // Equal scores: byte order of the names, upper case first.
  std::vector<CommandEntry> pair{{"/abc", "x", "", "/abc", ""}, {"/Zed", "x", "", "/Zed", ""}};
  // Neither name contains x but both descriptions do, so the two tie at 20 and the name decides.
  EXPECT_EQ(Names(MatchCommands(pair, "x")), (std::vector<std::string>{"/Zed", "/abc"}));
}

TEST_F(Commands, ArgumentHint) {
  auto all = CommandList(Builtins(), &services_);
  // The hint waits for a blank after the command name, since until then the name may still be
  // being typed. Leading blanks and case do not matter, but a second line in the input or a
  // missing slash suppresses the hint.
  EXPECT_EQ(CommandArgumentHint(all, "/copy"), "");
  EXPECT_EQ(CommandArgumentHint(all, "/copy "), "/copy [N]");
  EXPECT_EQ(CommandArgumentHint(all, "  /copy 2"), "/copy [N]");
  EXPECT_EQ(CommandArgumentHint(all, "/COPY "), "/copy [N]");
  EXPECT_EQ(CommandArgumentHint(all, "/copy 2\nmore"), "");
  EXPECT_EQ(CommandArgumentHint(all, "copy 2"), "");
  EXPECT_EQ(CommandArgumentHint(all, "/deploy prod"), "/deploy <env>");
  EXPECT_EQ(CommandArgumentHint(all, "/help "), "");
}

TEST(SentenceTest, FirstSentenceAndFields) {
  EXPECT_EQ(FirstSentence("Summarise the  repository layout. Then stop."), "Summarise the repository layout.");
  // "Fix it." is too short to stand as a summary, so the text is kept whole. In the next case the
  // stop of "e.g." does not end the sentence, and the cut falls after "logs."
  EXPECT_EQ(FirstSentence("Fix it. Then go."), "Fix it. Then go.");
  EXPECT_EQ(FirstSentence("Compare files, e.g. logs. More."), "Compare files, e.g. logs.");
  EXPECT_EQ(FirstSentence("Is this the question? Yes"), "Is this the question?");
  // Offset 7 is the full stop after "cf"; the bracket in front of the abbreviation must not
  // prevent its recognition.
  EXPECT_TRUE(EndsWithAbbreviation("see (cf. x", 7));
  EXPECT_FALSE(EndsWithAbbreviation("end.", 2));
  EXPECT_EQ(JoinFields("  a \n\t b  "), "a b");
  EXPECT_EQ(StripEscapes("\x1b[31mred\x1b[0m"), "red");
  EXPECT_EQ(StripEscapes("a\x1b]0;title\x07z"), "az");
}

TEST_F(Commands, Rows) {
  CommandEntry e{"/copy", "Copy a reply to the clipboard", "", "/copy", "[N]"};
  auto rows = RenderCommandRows(0, false, 40, e);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("  1  /copy", 0), 0u);
  // The row is filled to exactly the given width, with the hint flush right.
  EXPECT_EQ(tui::StringWidth(rows[0]), 40);
  EXPECT_EQ(rows[0].substr(rows[0].size() - 3), "[N]");
  // The index counts from 0 and the shown number from 1, so index 2 is drawn as 3. Selection adds
  // the pointer and a second row with the description.
  rows = RenderCommandRows(2, true, 40, e);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rfind("❯ 3  /copy", 0), 0u);
  EXPECT_EQ(rows[1], "     Copy a reply to the clipboard");
  // Five columns of prefix, 31 of name, two blanks and 30 of hint make 68, too many for 40. The
  // name wraps under the indent while the hint stays whole on the first row.
  CommandEntry wide{"/" + std::string(30, 'n'), "", "", "", std::string(30, 'h')};
  rows = RenderCommandRows(0, false, 40, wide);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1].rfind("     n", 0), 0u);
  EXPECT_NE(rows[0].find("  " + std::string(30, 'h')), std::string::npos);  // at least 2 blanks
  EXPECT_EQ(RenderCompletionPopup("  \n ", 60), "");
  std::string popup = RenderCompletionPopup("git commit -m \"tidy the \x1b]0;x\x07parser\"", 40);
  EXPECT_NE(tui::StripAnsi(popup).find("git commit"), std::string::npos) << popup;
  EXPECT_EQ(popup.find("]0;"), std::string::npos);
  for (const auto& l : base::Split(popup, "\n")) EXPECT_LE(tui::StringWidth(l), 40) << l;
  auto accent = IndentedAccentLines("one\ttwo\n", 20);
  ASSERT_EQ(accent.size(), 1u);
  // A tab becomes four blanks whatever its column, and the final newline does not produce an extra
  // line.
  EXPECT_EQ(accent[0], "  one    two");
}

}  // namespace
}  // namespace pelkaris::views
