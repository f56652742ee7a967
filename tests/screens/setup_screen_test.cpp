/*
 * Drives SetupScreen one message at a time and checks the step, the drawn text and the collected
 * answers as it goes. Keys enter through Update, and so do the results of listing and testing, as
 * ProviderModelsListed and ConnectionTested messages; the commands Update returns are dropped. The
 * three presets lead down different routes: one needs no questions, one needs an endpoint, a model
 * and a key, and one lists its models first. Tests pick a preset by counting Down presses, so the
 * order in the Screen fixture matters.
 */
#include "screens/setup_screen.h"

#include <gtest/gtest.h>

#include "tui/key_messages.h"
#include "tui/text.h"

namespace pelkaris::screens {
namespace {

SetupPreset Fixed() {
  SetupPreset p;
  p.id = "fixed";
  p.label = "Fixed";
  p.base_url = "http://fixed/v1";
  p.models = {{"a", "a-1", "strong"}};
  return p;
}
SetupPreset Open() {
  SetupPreset p;
  p.id = "open";
  p.label = "Open";
  p.key_hint = "a key";
  return p;
}
// The model given here is the fallback for an empty listing. With key_optional set, Enter on an
// empty key field moves on to the test.
SetupPreset Lister() {
  SetupPreset p;
  p.id = "lister";
  p.label = "Lister";
  p.base_url = "http://local/v1";
  p.models = {{"local", "llama3.2", "standard"}};
  p.list_models = true;
  p.key_hint = "optional";
  p.key_optional = true;
  return p;
}

using tui::testing::Named;
using tui::testing::Rune;

// The screen's background work (listing, testing) is delivered by hand:
// the messages it would send are sent directly.
struct Screen {
  SetupScreen s{{Fixed(), Open(), Lister()}, nullptr, nullptr};
  void Press(const tui::KeyMsg& k) { (void)s.Update(k); }
  void Enter() { Press(Named(tui::Key::kEnter)); }
  void Esc() { Press(Named(tui::Key::kEscape)); }
  void Down(int n = 1) {
    for (int i = 0; i < n; ++i) Press(Named(tui::Key::kDown));
  }
  // Sends one key message per byte, so the text must be ASCII; a multi-byte character would arrive
  // in pieces.
  void Type(const std::string& text) {
    for (char c : text) Press(Rune(std::string(1, c)));
  }
  std::string Plain() const { return tui::StripAnsi(s.View()); }
};

TEST(SetupScreen, PresetWithEverythingGoesStraightToTheTest) {
  Screen sc;
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kTesting);
  EXPECT_NE(sc.Plain().find("Testing the connection to Fixed…"), std::string::npos);
  sc.Type("x");  // keys are ignored while testing
  EXPECT_EQ(sc.s.step(), SetupStep::kTesting);
  (void)sc.s.Update(ConnectionTested{});
  EXPECT_EQ(sc.s.step(), SetupStep::kDone);
  EXPECT_EQ(sc.s.View(), "");
}

TEST(SetupScreen, EndpointRequiredThenMaskedKey) {
  Screen sc;
  sc.Down();
  sc.Enter();
  ASSERT_EQ(sc.s.step(), SetupStep::kEnterEndpoint);
  // Enter on the empty field is refused: the step stays and an error is drawn. The same field then
  // accepts the typed URL.
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kEnterEndpoint);
  EXPECT_NE(sc.Plain().find("An endpoint URL is needed"), std::string::npos);
  sc.Type("http://h/v1");
  sc.Enter();
  ASSERT_EQ(sc.s.step(), SetupStep::kChooseModel);  // no suggestions: typed
  sc.Type("m1");
  sc.Enter();
  ASSERT_EQ(sc.s.step(), SetupStep::kEnterKey);
  sc.Type("sk-abc");
  // Six bullets stand for the six characters of "sk-abc"; the next check makes sure the key itself
  // is not drawn as well.
  EXPECT_NE(sc.Plain().find("••••••"), std::string::npos);
  EXPECT_EQ(sc.Plain().find("sk-abc"), std::string::npos);
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kTesting);
  EXPECT_EQ(sc.s.answers().api_key, "sk-abc");
  EXPECT_EQ(sc.s.answers().endpoint, "http://h/v1");
}

TEST(SetupScreen, FailureMenuRetryKeySaveQuit) {
  Screen sc;
  sc.Enter();
  (void)sc.s.Update(ConnectionTested{base::Error("status 404 from fixed")});
  ASSERT_EQ(sc.s.step(), SetupStep::kTestFailed);
  // The error began with a small "status"; the screen draws its first letter as a capital.
  EXPECT_NE(sc.Plain().find("✗ Status 404 from fixed"), std::string::npos) << sc.Plain();
  sc.Enter();  // retry
  EXPECT_EQ(sc.s.step(), SetupStep::kTesting);
  (void)sc.s.Update(ConnectionTested{base::Error("again")});
  // Retry is row 0 of the failure menu, so three Downs reach saving and four, used below, reach
  // quitting.
  sc.Down(3);  // save untested
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kDone);

  Screen quit;
  quit.Enter();
  (void)quit.s.Update(ConnectionTested{base::Error("no")});
  quit.Down(4);
  quit.Enter();
  EXPECT_EQ(quit.s.step(), SetupStep::kCancelled);
}

TEST(SetupScreen, ListedModelsAndTheEmptyListFallback) {
  Screen sc;
  sc.Down(2);
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kChooseProvider);  // listing pending
  EXPECT_TRUE(sc.s.listing());
  EXPECT_NE(sc.Plain().find("Listing the models of Lister…"), std::string::npos);
  sc.Enter();  // waits for the listing
  EXPECT_EQ(sc.s.step(), SetupStep::kChooseProvider);
  (void)sc.s.Update(ProviderModelsListed{{"qwen", "llama3"}, "lister", "http://local/v1"});
  ASSERT_EQ(sc.s.step(), SetupStep::kChooseModel);
  EXPECT_NE(sc.Plain().find("llama3"), std::string::npos);
  // One Down goes from "qwen" to "llama3", which is the model the answers must hold at the end.
  sc.Down();
  sc.Enter();
  ASSERT_EQ(sc.s.step(), SetupStep::kEnterKey);  // optional key
  sc.Enter();
  EXPECT_EQ(sc.s.step(), SetupStep::kTesting);
  EXPECT_EQ(sc.s.answers().model, "llama3");
  EXPECT_EQ(sc.s.answers().api_key, "");

  Screen empty;
  empty.Down(2);
  empty.Enter();
  (void)empty.s.Update(ProviderModelsListed{{}, "lister", "http://local/v1"});
  ASSERT_EQ(empty.s.step(), SetupStep::kChooseModel);
  EXPECT_NE(empty.Plain().find("llama3.2"), std::string::npos);
  empty.Enter();  // the first suggestion
  EXPECT_EQ(empty.s.answers().model, "llama3.2");
}

TEST(SetupScreen, ALateListingForAnotherProviderIsDropped) {
  Screen sc;
  sc.Down(2);
  sc.Enter();  // Lister starts listing
  sc.Esc();
  // Open is at index 1, so a single Down reaches it only because Esc has put the cursor back on
  // the first row.
  sc.Down();
  sc.Enter();  // Open asks for its endpoint
  ASSERT_EQ(sc.s.step(), SetupStep::kEnterEndpoint);
  (void)sc.s.Update(ProviderModelsListed{{"qwen"}, "lister", "http://local/v1"});
  EXPECT_EQ(sc.s.step(), SetupStep::kEnterEndpoint);
  EXPECT_EQ(sc.s.answers().preset.id, "open");
  EXPECT_TRUE(sc.s.answers().model.empty());
  EXPECT_EQ(sc.Plain().find("qwen"), std::string::npos);
}

TEST(SetupScreen, AnErrorGoesWithItsStepAndAnEmptySuggestionIsNotOffered) {
  SetupPreset bare = Lister();
  bare.models.clear();
  SetupScreen s{{bare}, nullptr, nullptr};
  (void)s.Update(Named(tui::Key::kEnter));
  (void)s.Update(ProviderModelsListed{{}, "lister", "http://local/v1"});
  ASSERT_EQ(s.step(), SetupStep::kChooseModel);
  // With no listed model and none in the preset, there is nothing for Enter to take, so the hint
  // must be absent.
  EXPECT_EQ(tui::StripAnsi(s.View()).find("Enter takes"), std::string::npos);
  (void)s.Update(Named(tui::Key::kEnter));
  EXPECT_EQ(s.error_text(), "A model id is needed.");
  for (char c : std::string("m1")) (void)s.Update(Rune(std::string(1, c)));
  (void)s.Update(Named(tui::Key::kEnter));
  ASSERT_EQ(s.step(), SetupStep::kEnterKey);
  EXPECT_EQ(tui::StripAnsi(s.View()).find("A model id is needed."), std::string::npos);
}

TEST(SetupScreen, EscapeAndCtrlC) {
  Screen sc;
  sc.Down();
  sc.Enter();
  sc.Esc();
  EXPECT_EQ(sc.s.step(), SetupStep::kChooseProvider);
  // Going back also forgets the chosen preset, so a later choice starts with clean answers.
  EXPECT_TRUE(sc.s.answers().preset.id.empty());
  sc.Esc();
  EXPECT_EQ(sc.s.step(), SetupStep::kCancelled);

  Screen c;
  c.Down();
  c.Enter();
  // Ctrl+C cancels outright from the endpoint step, where Esc only goes back one step.
  c.Press(Rune("c", true));
  EXPECT_EQ(c.s.step(), SetupStep::kCancelled);
}

}  // namespace
}  // namespace pelkaris::screens
