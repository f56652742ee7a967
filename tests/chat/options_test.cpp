// The option lists and mode cycles, driven through the chat's own keys and
// prompt submission over a real merged configuration (user file plus a
// project file) and the real command dispatcher.
#include "chat/options.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/runtime.h"
#include "base/json.h"
#include "chat/chat_fixture.h"
#include "config/merge.h"
#include "permissions/policy.h"
#include "support/temp_dir.h"
#include "views/chat_lists.h"

namespace pelkaris::chat {
namespace {

using testing::ChatFixture;
using testing::Named;
using testing::Rune;

tui::KeyMsg ShiftTab() {
  tui::KeyMsg k = Named(tui::Key::kTab);
  k.shift = true;
  return k;
}
// Built on ShiftTab so that the two keys differ in ctrl alone: without it the work mode moves on,
// with it the approval mode.
tui::KeyMsg CtrlShiftTab() {
  tui::KeyMsg k = ShiftTab();
  k.ctrl = true;
  return k;
}

// A user file with a model and a footer setting, and a project file that
// points the session at its own endpoint and search server: the running
// record is the merge of both, as the program entry loads it.
class OptionsTest : public ::testing::Test {
 protected:
  // The starting modes fix what the first key press gives: approval goes from allowlist to yolo,
  // work mode from plan to ask. The addresses in the two files differ, so a project value that
  // leaks into the user file can be told apart.
  OptionsTest() {
    tmp.Write("home/config.json", R"({"default_model": "m", "models": {"m": {"endpoint": "http://user.example/v1",
              "model": "x"}}, "approval_mode": "allowlist", "work_mode": "plan", "footer": {"hide": ["cost"]}})");
    tmp.Write("proj/.pelkaris/config.json",
              R"({"base_url": "http://project.example/v1", "web_search_url": "http://search.project.example"})");
    env.paths = config::NewHomePaths((tmp.path() / "home").string());
    auto merged = config::LoadMergedConfig(env.paths, (tmp.path() / "proj").string(),
                                          config::ProjectTrust::kNotAsked);
    // ASSERT macros cannot be used in a constructor, so a failed load is recorded as a failure and
    // cfg keeps its defaults.
    EXPECT_TRUE(merged) << merged.error().message();
    if (merged) cfg = *merged;
    // The chat changes settings through this pointer, so the tests read the new values straight
    // from cfg.
    env.config = &cfg;
    env.permissions = std::make_shared<permissions::PermissionPolicy>(cfg.ApprovalMode);
  }
  // Passes a pointer to env, not a copy made here. A test that needs another setting or path
  // changes cfg or env before it builds its ChatFixture.
  ChatLaunch Launch() {
    ChatLaunch l;
    l.env = &env;
    return l;
  }
  // Reads the disk again on each call, so it shows what was really saved rather than what cfg
  // holds. With the last argument false, a broken file gives a discarded value instead of an
  // exception.
  base::Json UserFile() { return base::Json::parse(tmp.Read("home/config.json"), nullptr, false); }
  static std::string LastText(ChatModel& m) { return m.scroll.entries.empty() ? std::string() : m.scroll.entries.back().text; }
  static std::vector<std::string> Labels(const ChatModel& m) {
    std::vector<std::string> out;
    for (const auto& it : m.menu.list.items) out.push_back(it.label);
    return out;
  }
  // An empty id means that no row is selected.
  static std::string SelectedId(const ChatModel& m) {
    auto [row, ok] = m.menu.list.Selected();
    return ok ? row.id : std::string();
  }

  // Members are destroyed in reverse order, so the context goes before the record it points to,
  // and the folder goes last.
  pelkaris::testing::TempDir tmp;
  config::Config cfg;
  commands::CommandContext env;
};

TEST_F(OptionsTest, ApprovalKeyCyclesAndSavesOnlyThatKey) {
  // Proves that the merged record holds a project value. Without this, its absence from the saved
  // file below would show nothing.
  ASSERT_EQ(cfg.WebSearchURL, "http://search.project.example");
  ChatFixture f(Launch());
  f.Key(CtrlShiftTab());
  EXPECT_EQ(cfg.ApprovalMode, config::ApprovalMode::kYolo);
  // The policy took its mode when it was built and keeps its own, so it has to be checked apart
  // from cfg.
  EXPECT_EQ(env.permissions->CurrentMode(), config::ApprovalMode::kYolo);
  EXPECT_NE(LastText(f.m()).find("Run everything"), std::string::npos) << LastText(f.m());
  // The second step of the cycle: allowlist, yolo, ask. The file must then hold the last value,
  // not the one in between.
  f.Key(CtrlShiftTab());
  EXPECT_EQ(env.permissions->CurrentMode(), config::ApprovalMode::kAsk);

  base::Json file = UserFile();
  EXPECT_EQ(file.value("approval_mode", ""), "ask");
  // Nothing of the project file, and the rest of the user's file as it was.
  EXPECT_FALSE(file.contains("base_url")) << file.dump();
  EXPECT_FALSE(file.contains("web_search_url")) << file.dump();
  EXPECT_EQ(file.value("work_mode", ""), "plan");
  EXPECT_EQ(file["models"]["m"].value("endpoint", ""), "http://user.example/v1");
}

// Follows the mode in three places: the settings record, the saved file and the runtime's wiring.
// While busy is set the wiring lags behind: after the second key cfg and the file say agent and
// the wiring still says ask, until ApplySettingsToRuntime brings it level.
TEST_F(OptionsTest, ShiftTabCyclesTheWorkModeIntoTheFileAndTheIdleRuntime) {
  ChatFixture f(Launch());
  // Blank wiring is enough, as the test reads back the mode and runs no turn.
  f.m().turn.runtime = std::make_shared<agent::AgentRuntime>(agent::AgentWiring{});
  f.Key(ShiftTab());
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kAsk);
  EXPECT_EQ(f.m().turn.runtime->Wiring().Mode, config::WorkMode::kAsk);
  EXPECT_NE(LastText(f.m()).find("Work mode: Ask"), std::string::npos);
  EXPECT_EQ(UserFile().value("work_mode", ""), "ask");
  EXPECT_FALSE(UserFile().contains("base_url"));

  // A running turn keeps its mode; the setting still changes and is saved.
  f.m().busy = true;
  f.Key(ShiftTab());
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kAgent);
  EXPECT_EQ(f.m().turn.runtime->Wiring().Mode, config::WorkMode::kAsk);
  EXPECT_EQ(UserFile().value("work_mode", ""), "agent");
  // The next turn picks it up before it starts.
  f.m().busy = false;
  ApplySettingsToRuntime(f.m());
  EXPECT_EQ(f.m().turn.runtime->Wiring().Mode, config::WorkMode::kAgent);
}

TEST_F(OptionsTest, BuildingAPlanLeavesPlanModeInTheFileToo) {
  ChatFixture f(Launch());
  // The menu and the focus are set by hand, without a finished plan. Both are needed: the focus
  // decides who gets the key, and the digit 1 then picks the first row.
  f.m().menu.list = views::BuildPlanExitMenu("", 80);
  f.m().focus = FocusState::kPlanExit;
  f.Key(Rune("1"));
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kAgent);
  EXPECT_EQ(UserFile().value("work_mode", ""), "agent");
  EXPECT_FALSE(UserFile().contains("web_search_url"));
}

TEST_F(OptionsTest, AFailedSaveKeepsTheChangeAndSaysSo) {
  // A folder where the file should be: the save cannot write it.
  env.paths.ConfigFile = (tmp.path() / "home").string();
  ChatFixture f(Launch());
  f.Key(ShiftTab());
  EXPECT_EQ(cfg.WorkMode, config::WorkMode::kAsk);
  EXPECT_NE(LastText(f.m()).find("Work mode: Ask"), std::string::npos);
  // Both texts are looked for in the same last entry: the line that reports the new mode also
  // reports the failed save.
  EXPECT_NE(LastText(f.m()).find("not saved"), std::string::npos) << LastText(f.m());
}

// The context has no config, so both keys must do nothing, not even add a line to the transcript.
// The count is taken after construction to leave out whatever the start itself added.
TEST(ModeCycles, WithoutAConfigurationNothingChangesOrShows) {
  commands::CommandContext env;
  ChatLaunch l;
  l.env = &env;
  ChatFixture f(l);
  size_t before = f.m().scroll.entries.size();
  f.Key(ShiftTab());
  f.Key(CtrlShiftTab());
  EXPECT_EQ(f.m().scroll.entries.size(), before);
}

// Blanks and tabs are trimmed at the ends, not inside: " OFF\t" disables while "of f" does not. A
// new notifier also counts as focused before any focus state is known.
TEST(FocusNotifiers, OnlyOffInAnyCaseDisablesThem) {
  struct Case {
    std::string_view setting;
    bool enabled;
  } cases[] = {{"off", false}, {" OFF\t", false}, {"Off", false}, {"on", true},
               {"", true},     {"offline", true}, {"of f", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting));
    FocusNotifier n = NewFocusNotifier(c.setting);
    EXPECT_EQ(n.enabled, c.enabled);
    EXPECT_FALSE(n.focus_known);
    EXPECT_TRUE(n.focused);
    // Descriptor 2 is standard error.
    EXPECT_EQ(n.out_fd, 2);
  }
}

// Runs of blanks separate the words, and there must be exactly three, so a missing or a fourth
// word gives an empty result. The word "toggle" is matched with its case: "Toggle" is refused.
TEST(FooterToggleLines, NameTheSegmentOnlyForThreeWordsWithToggle) {
  struct Case {
    std::string_view line, want;
  } cases[] = {{"/footer toggle cost", "cost"}, {"  /footer   toggle  keys ", "keys"}, {"/footer toggle", ""},
               {"/footer toggle cost x", ""},   {"/footer reset", ""},                 {"/footer Toggle cost", ""}};
  for (const auto& c : cases) EXPECT_EQ(ParseFooterToggle(c.line), c.want) << c.line;
}

// The name passed first appears in none of the expected texts. A price of all zeros counts as no
// price, and amounts lose needless decimals: 1.25 stays "$1.25" and 10 becomes "$10".
TEST(ModelDescriptions, ShowTierModelAndAPriceWhenOneIsSet) {
  config::ModelEntry e;
  e.Model = "gpt-x";
  e.Tier = "strong";
  EXPECT_EQ(ModelDescription("big", e), "strong · gpt-x");
  e.Price = config::ModelPrice{0, 0, 0};
  EXPECT_EQ(ModelDescription("big", e), "strong · gpt-x");
  e.Price = config::ModelPrice{1.25, 10, 0};
  EXPECT_EQ(ModelDescription("big", e), "strong · gpt-x · $1.25 in / $10 out per 1M tokens");
}

TEST_F(OptionsTest, BareEffortOpensTheListWithTheCurrentLevelMarkedAndARowRunsTheCommand) {
  for (std::string level : {"", "high"}) {
    SCOPED_TRACE(level);
    // Set before the fixture is built. An empty effort stands for Auto, so that row gets the mark.
    cfg.Effort = level;
    ChatFixture f(Launch());
    f.Type("/effort");
    f.Key(Named(tui::Key::kEnter));
    ASSERT_EQ(f.m().focus, FocusState::kPopupList);
    ASSERT_EQ(f.m().menu.option_list, "effort");
    std::vector<std::string> labels = Labels(f.m());
    const std::string marked = level.empty() ? "Auto ✓" : "High ✓";
    int marks = 0;
    // The comparison yields 0 or 1, so the sum counts the marked rows. Exactly one may be marked.
    for (const auto& l : labels) marks += l.find("✓") != std::string::npos;
    EXPECT_EQ(marks, 1);
    // Auto is row 0 and High is row 3. The list also has to open with the cursor on the marked
    // row, which the selected id shows.
    EXPECT_EQ(f.m().menu.list.items[level.empty() ? 0 : 3].label, marked);
    EXPECT_EQ(SelectedId(f.m()), level.empty() ? "/effort auto" : "/effort high");
  }
  // Down from "high" wraps to "Auto"; one more row is "Low", and Enter
  // runs it through the dispatcher.
  ChatFixture f(Launch());
  // cfg still holds "high" from the last pass of the loop, so the cursor starts on row 3.
  f.Type("/effort");
  f.Key(Named(tui::Key::kEnter));
  f.Key(Named(tui::Key::kDown));
  f.Key(Named(tui::Key::kDown));
  ASSERT_EQ(SelectedId(f.m()), "/effort low");
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(cfg.Effort, "low");
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // Running an effort row closes the list and clears its name, unlike a footer row, which leaves
  // its list open.
  EXPECT_TRUE(f.m().menu.option_list.empty());
  EXPECT_NE(LastText(f.m()).find("low"), std::string::npos);
  EXPECT_EQ(UserFile().value("effort", ""), "low");
  EXPECT_FALSE(UserFile().contains("base_url"));
}

// Each toggle rebuilds the list, so the test checks after each one that the cursor is on the
// toggled row, that the label follows the setting and that the file agrees.
TEST_F(OptionsTest, FooterListTogglesInPlaceAndStaysOpenOnTheToggledRow) {
  ChatFixture f(Launch());
  f.Type("/footer");
  f.Key(Named(tui::Key::kEnter));
  ASSERT_EQ(f.m().menu.option_list, "footer");
  std::vector<std::string> labels = Labels(f.m());
  ASSERT_EQ(labels.size(), 10u);
  EXPECT_EQ(labels[0], "✓ mode");
  // A hidden segment has two blanks where the others have the tick, which keeps the names in line.
  EXPECT_EQ(labels[7], "  cost");
  EXPECT_EQ(SelectedId(f.m()), "/footer toggle mode");
  // Kept for comparison after the toggle below, which must add no entry.
  const size_t entries = f.m().scroll.entries.size();

  // The digit 8 picks "cost": it shows again, and the list comes back on it.
  f.Key(Rune("8"));
  EXPECT_TRUE(cfg.Footer.Shows("cost"));
  ASSERT_EQ(f.m().focus, FocusState::kPopupList);
  ASSERT_EQ(f.m().menu.option_list, "footer");
  EXPECT_EQ(SelectedId(f.m()), "/footer toggle cost");
  EXPECT_EQ(f.m().menu.list.items[7].label, "✓ cost");
  EXPECT_EQ(f.m().scroll.entries.size(), entries);  // no transcript lines for a toggle
  // With nothing hidden any more, the key is dropped rather than saved as an empty list. UserFile
  // returns a fresh value, so indexing it cannot change the file.
  EXPECT_FALSE(UserFile()["footer"].contains("hide")) << UserFile().dump();

  // One row up from "cost" at index 7 is "badges" at index 6.
  f.Key(Named(tui::Key::kUp));
  f.Key(Named(tui::Key::kEnter));  // "badges" hides
  EXPECT_FALSE(cfg.Footer.Shows("badges"));
  EXPECT_EQ(SelectedId(f.m()), "/footer toggle badges");
  // Holds "badges" alone: "cost" was shown again above and must not come back with this save.
  EXPECT_EQ(UserFile()["footer"]["hide"], base::Json::array({"badges"}));

  f.Key(Named(tui::Key::kEscape));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  EXPECT_TRUE(f.m().menu.option_list.empty());
}

TEST_F(OptionsTest, TypingOnAnOptionListGoesToTheInput) {
  ChatFixture f(Launch());
  f.Type("/footer");
  f.Key(Named(tui::Key::kEnter));
  ASSERT_EQ(f.m().menu.option_list, "footer");
  // A letter is no row number, so it closes the list and lands in the input, where "8" would pick
  // a row.
  f.Key(Rune("h"));
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  // Exactly "h": the submitted "/footer" was cleared from the input before.
  EXPECT_EQ(f.m().input.Value(), "h");
}

TEST_F(OptionsTest, BareSearchShowsTheBackEndsInAListAndAChoiceSwitches) {
  ChatFixture f(Launch());
  const size_t entries = f.m().scroll.entries.size();
  f.Type("/search");
  // The completion takes the command and leaves room for its arguments;
  // the second Enter sends it bare.
  f.Key(Named(tui::Key::kEnter));
  f.Key(Named(tui::Key::kEnter));
  ASSERT_EQ(f.m().menu.option_list, "search");
  EXPECT_EQ(f.m().scroll.entries.size(), entries);  // the status is in the list, not the transcript
  EXPECT_NE(f.m().menu.list.body.find("SearXNG"), std::string::npos) << f.m().menu.list.body;
  // Neither file names a back end, so the expected row is taken from SearchBackend, which works
  // out the one in effect.
  EXPECT_EQ(SelectedId(f.m()), "/search " + cfg.SearchBackend());
  // The credit check's answer (it runs off the loop) refreshes the list.
  f.Send(WebSearchStatusMsg{"Firecrawl credits: 12"});
  EXPECT_EQ(f.m().menu.option_list, "search");
  EXPECT_NE(f.m().menu.list.body.find("Firecrawl credits: 12"), std::string::npos);

  // The row is looked up by its id, so the test does not depend on the order of the back ends. If
  // it is missing, row stays -1 and the ASSERT stops before the cursor is set to it.
  int row = -1;
  for (size_t i = 0; i < f.m().menu.list.items.size(); ++i)
    if (f.m().menu.list.items[i].id == "/search duckduckgo") row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  f.m().menu.list.cursor = row;
  f.Key(Named(tui::Key::kEnter));
  EXPECT_EQ(cfg.WebSearch, "duckduckgo");
  EXPECT_EQ(f.m().focus, FocusState::kInput);
  base::Json file = UserFile();
  EXPECT_EQ(file.value("web_search", ""), "duckduckgo");
  // The project's search address is part of the running record, yet saving the chosen back end
  // must not carry it into the user file.
  EXPECT_FALSE(file.contains("web_search_url")) << file.dump();
}

TEST_F(OptionsTest, BareFetchMarksTheChosenWayOfReadingPages) {
  // Set in the record alone, not in the user file: the list shows the running setting.
  cfg.WebFetch = "direct";
  ChatFixture f(Launch());
  f.Type("/fetch");
  // As with "/search", the first Enter takes the completion and the second sends the command.
  f.Key(Named(tui::Key::kEnter));
  f.Key(Named(tui::Key::kEnter));
  ASSERT_EQ(f.m().menu.option_list, "fetch");
  // The whole list is compared, so a mark on a second row would fail the test as well.
  EXPECT_EQ(Labels(f.m()), (std::vector<std::string>{"auto", "Direct ✓", "Firecrawl"}));
  EXPECT_EQ(SelectedId(f.m()), "/fetch direct");
}

}  // namespace
}  // namespace pelkaris::chat
