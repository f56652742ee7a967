/*
 * Asks the questions of a first run one at a time, tests the answers and hands them to the caller.
 * Advance is the hub: it looks at what result_ still lacks and opens the next question, starts a
 * model listing or begins the test, so the handlers store one answer and call it again. The
 * listing and the test run as commands and report back as messages, which Update turns into steps.
 * menu_ and input_ are shared between steps, so a step that shows one rebuilds it first.
 */
#include "screens/setup_screen.h"

#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::screens {
namespace {

// Ids of the entries in the failure menu built by Update; ChooseItem tells the choices apart by
// these, not by the labels shown.
constexpr const char* kRetry = "retry";
constexpr const char* kKey = "key";
constexpr const char* kRestart = "restart";
constexpr const char* kSave = "save";
constexpr const char* kQuit = "quit";

// Decodes the first code point to learn its byte length, then upper-cases it if it is ASCII:
// "timeout" becomes "Timeout". A longer sequence is copied through whole, and empty text gives an
// empty string.
std::string CapitalizeFirst(std::string_view text) {
  if (text.empty()) return {};
  size_t len = 0;
  char32_t cp = base::utf8::Decode(text, 0, &len);
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(cp)));
  } else {
    out += std::string(text.substr(0, len));
  }
  out += std::string(text.substr(len));
  return out;
}

// The result is a reference, so the empty case needs a string that outlives the call; the static
// one provides it.
const std::string& FirstSuggestedModel(const SetupPreset& p) {
  static const std::string empty;
  return p.models.empty() ? empty : p.models.front().model;
}

}  // namespace

SetupScreen::SetupScreen(std::vector<SetupPreset> presets, SetupListFn list, SetupTestFn test)
    : presets_(std::move(presets)), list_(std::move(list)), test_(std::move(test)) {
  ProviderMenu();
}

// Labels are sanitised for drawing, but the id stays raw because ChooseItem looks it up in
// presets_.
void SetupScreen::ProviderMenu() {
  menu_ = tui::MenuList{};
  for (const auto& p : presets_)
    menu_.items.push_back(
        tui::MenuItem{tui::SanitizeForTerminal(p.label), tui::SanitizeForTerminal(p.description), p.id, "", ""});
  menu_.hide_footer = true;
  menu_.width = width_;
}

// Clearing listing_ makes a listing still running fail the match in Update, so its late answer is
// dropped. listed_ and key_asked_ must go too, or the next provider would inherit the old model
// list or skip its key question.
void SetupScreen::BackToProviders() {
  result_ = SetupAnswers{};
  listed_.reset();
  listing_.reset();
  error_.clear();
  key_asked_ = false;
  step_ = SetupStep::kChooseProvider;
  ProviderMenu();
}

// Both endings, done and cancelled, pass through here; once either is set, Update ignores further
// messages.
tui::Cmd SetupScreen::Finish(SetupStep step) {
  step_ = step;
  return tui::Quit();
}

tui::Cmd SetupScreen::OpenInput(SetupStep step, std::string placeholder, bool masked) {
  step_ = step;
  error_.clear();
  input_ = tui::TextInput{};
  input_.SetPrompt(tui::Styles().accent.Render("→ "));
  input_.SetPlaceholder(std::move(placeholder));
  // Keeps six columns free beside the field, with 20 as the least: 80 columns give 74, 24 give 20.
  // Update repeats the formula on a resize.
  input_.SetWidth(std::max(20, width_ - 6));
  // An optional key may be left empty, so an empty api_key does not show whether the question was
  // put. Without this flag Advance would ask it again after each empty Enter.
  if (step == SetupStep::kEnterKey) key_asked_ = true;
  if (masked) input_.SetEcho(tui::TextInput::Echo::kPassword);
  return {};
}

// The endpoint comes first because the listing needs its url. When nothing is missing the test
// starts, so "Try again", with the answers still in place, goes straight to it.
tui::Cmd SetupScreen::Advance() {
  const SetupPreset& p = result_.preset;
  if (p.NeedsEndpoint() && result_.endpoint.empty())
    return OpenInput(SetupStep::kEnterEndpoint, "http://localhost:8000/v1", false);
  // A preset with suggestions and no listing skips this question: result_.model stays empty and
  // the suggestions travel in result_.preset.
  if (result_.model.empty() && (p.list_models || p.models.empty())) {
    // listed_ has a value once an answer came, even an empty one, so a server that names no models
    // is not asked again but leads to the typed entry below.
    if (p.list_models && !listed_) {
      std::string url = p.NeedsEndpoint() ? result_.endpoint : p.base_url;
      auto list = list_;
      // Noted so that Update can match the answer. step_ is left alone, which keeps the current
      // menu or field on screen meanwhile.
      listing_.emplace(p.id, url);
      return tui::Cmd([list, url, id = p.id]() -> tui::Msg {
        return ProviderModelsListed{list ? list(url) : std::vector<std::string>{}, id, url};
      });
    }
    if (listed_ && !listed_->empty()) {
      step_ = SetupStep::kChooseModel;
      error_.clear();
      menu_ = tui::MenuList{};
      // The id keeps the raw name, since ChooseItem stores it as the model in the answers.
      for (const auto& n : *listed_) menu_.items.push_back(tui::MenuItem{tui::SanitizeForTerminal(n), "", n, "", ""});
      menu_.hide_footer = true;
      menu_.width = width_;
      return {};
    }
    std::string ph(base::TrimSpace(FirstSuggestedModel(p)));
    return OpenInput(SetupStep::kChooseModel, ph.empty() ? "model id, e.g. gpt-4.1" : ph, false);
  }
  if (p.NeedsKey() && result_.api_key.empty() && !key_asked_)
    return OpenInput(SetupStep::kEnterKey, "paste the key here", true);
  step_ = SetupStep::kTesting;
  error_.clear();
  // The command works on copies, so it does not touch the screen's members while it runs.
  auto test = test_;
  SetupAnswers copy = result_;
  return tui::Cmd([test, copy]() -> tui::Msg {
    ConnectionTested m;
    // Without a test callback err stays empty, which Update takes as a pass.
    if (test) {
      if (auto st = test(copy); !st) m.err = st.error();
    }
    return m;
  });
}

// The model step has two faces: a menu if the listing gave names, otherwise a typed entry.
// HandleKey asks here whether a key belongs to the field or to the menu.
bool SetupScreen::InputShown() const {
  return step_ == SetupStep::kEnterEndpoint || step_ == SetupStep::kEnterKey ||
         (step_ == SetupStep::kChooseModel && !(listed_ && !listed_->empty()));
}

tui::Cmd SetupScreen::Update(const tui::Msg& msg) {
  if (step_ == SetupStep::kDone || step_ == SetupStep::kCancelled) return {};
  // Carries no tag to match it to a request: during a test HandleKey drops everything but Ctrl+C,
  // so a second test cannot start before this answer.
  if (auto* t = std::any_cast<ConnectionTested>(&msg)) {
    if (t->err) {
      step_ = SetupStep::kTestFailed;
      error_ = t->err->message();
      menu_ = tui::MenuList{};
      menu_.items = {
          tui::MenuItem{"Try again", "test the same answers once more", kRetry, "", ""},
          tui::MenuItem{"Enter another key", "", kKey, "", ""},
          tui::MenuItem{"Start over", "choose the provider again", kRestart, "", ""},
          tui::MenuItem{"Save anyway", "keep these answers untested", kSave, "", ""},
          tui::MenuItem{"Quit", "leave without saving", kQuit, "", ""},
      };
      menu_.hide_footer = true;
      menu_.width = width_;
      return {};
    }
    return Finish(SetupStep::kDone);
  }
  if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = size->width;
    menu_.width = size->width;
    input_.SetWidth(std::max(20, width_ - 6));
    return {};
  }
  if (auto* listed = std::any_cast<ProviderModelsListed>(&msg)) {
    if (!listing_ || listing_->first != listed->provider || listing_->second != listed->url) return {};
    listing_.reset();
    // Must be set before Advance runs, which would otherwise start the same listing again.
    listed_ = listed->names;
    return Advance();
  }
  if (auto* key = std::any_cast<tui::KeyMsg>(&msg)) return HandleKey(*key);
  return {};
}

tui::Cmd SetupScreen::HandleKey(const tui::KeyMsg& key) {
  const std::string name = key.Name();
  // Stands before the checks below so that it still works during a test or a listing.
  if (name == "ctrl+c" && !key.paste) return Finish(SetupStep::kCancelled);
  if (step_ == SetupStep::kTesting) return {};
  // The step has not changed yet, so another Enter would give the same answer again and start a
  // second listing.
  if (listing_ && name == "enter") return {};
  if (listing_ && name == "esc") {
    // Leaves the listing to run out unheard; the provider menu stays.
    BackToProviders();
    return {};
  }
  // Comes before the paste check: a paste is text for a field but means nothing to a menu.
  if (InputShown()) return HandleInputKey(key);
  if (key.paste) return {};
  if (name == "down" || name == "ctrl+n") {
    menu_.Move(1);
  } else if (name == "up" || name == "ctrl+p") {
    menu_.Move(-1);
  } else if (name == "enter") {
    auto [item, ok] = menu_.Selected();
    if (ok) return ChooseItem(item.id);
  } else if (name == "esc") {
    if (step_ == SetupStep::kChooseProvider) return Finish(SetupStep::kCancelled);
    BackToProviders();
  }
  return {};
}

tui::Cmd SetupScreen::HandleInputKey(const tui::KeyMsg& key) {
  // A paste gets an empty name, so it reaches the field as text and cannot submit or leave the
  // step.
  const std::string name = key.paste ? std::string() : key.Name();
  if (name == "esc") {
    BackToProviders();
    return {};
  }
  if (name != "enter") {
    input_.Update(key);
    return {};
  }
  std::string entry(base::TrimSpace(input_.Value()));
  switch (step_) {
    case SetupStep::kEnterEndpoint:
      if (entry.empty()) {
        error_ = "An endpoint URL is needed for this provider.";
        return {};
      }
      result_.endpoint = entry;
      return Advance();
    case SetupStep::kChooseModel:
      // Enter on an empty field takes the suggestion shown as placeholder; with none, the question
      // stays open with an error.
      if (entry.empty()) entry = FirstSuggestedModel(result_.preset);
      if (entry.empty()) {
        error_ = "A model id is needed.";
        return {};
      }
      result_.model = entry;
      return Advance();
    case SetupStep::kEnterKey:
      if (entry.empty() && !result_.preset.key_optional) {
        error_ = "An API key is needed for this provider.";
        return {};
      }
      result_.api_key = entry;
      return Advance();
    default:
      return {};
  }
}

tui::Cmd SetupScreen::ChooseItem(const std::string& id) {
  switch (step_) {
    case SetupStep::kChooseProvider:
      for (const auto& p : presets_) {
        if (p.id == id) {
          result_.preset = p;
          return Advance();
        }
      }
      return {};
    case SetupStep::kChooseModel:
      result_.model = id;
      return Advance();
    case SetupStep::kTestFailed:
      if (id == kKey) return OpenInput(SetupStep::kEnterKey, "paste the key here", true);
      if (id == kRetry) return Advance();
      if (id == kRestart) {
        BackToProviders();
        return {};
      }
      if (id == kSave) return Finish(SetupStep::kDone);
      // Reached by the Quit entry. "Save anyway" above ends as done, though no test has passed.
      return Finish(SetupStep::kCancelled);
    default:
      return {};
  }
}

std::string SetupScreen::View() const {
  if (step_ == SetupStep::kDone || step_ == SetupStep::kCancelled) return {};
  const tui::NamedStyles& st = tui::Styles();
  const SetupPreset& p = result_.preset;
  const std::string label = tui::SanitizeForTerminal(p.label);
  std::string out = "\n" + st.accent_bold.Render("Welcome to pelkaris") + "\n" +
                    st.muted.Render("Let's connect a model provider. Nothing is saved until the end.") + "\n\n";
  switch (step_) {
    case SetupStep::kChooseProvider:
      out += st.text.Render("Which provider do you want to use?") + "\n\n" + menu_.View() + "\n" +
             st.dim.Render("↑/↓ choose · enter select · esc quit");
      break;
    case SetupStep::kEnterEndpoint:
      out += st.text.Render("Endpoint URL of the server") + "\n" +
             st.muted.Render("The base address of an OpenAI-compatible API, usually ending in /v1.") + "\n\n  " +
             input_.View();
      break;
    case SetupStep::kChooseModel:
      out += st.text.Render("Which model?") + "\n\n";
      // Has to agree with InputShown, or keys would go to a widget that is not drawn.
      if (listed_ && !listed_->empty()) {
        out += menu_.View();
      } else {
        const std::string suggested(base::TrimSpace(FirstSuggestedModel(p)));
        if (p.list_models)
          out += st.muted.Render("The server listed no models; type a model id" +
                                 (suggested.empty() ? std::string()
                                                    : " (Enter takes " + tui::SanitizeForTerminal(suggested) + ")")) +
                 "\n\n";
        out += "  " + input_.View();
      }
      break;
    case SetupStep::kEnterKey:
      out += st.text.Render(p.key_optional ? "API key, if the server needs one" : "Your " + label + " API key") + "\n";
      if (!p.key_hint.empty() && !p.key_optional)
        out += st.muted.Render("Expected: ") + st.accent.Render(tui::SanitizeForTerminal(p.key_hint)) + "\n";
      out += st.dim.Render(p.key_optional ? "Press Enter to go on without one."
                                          : "It is stored in your settings file, readable by you alone.") +
             "\n\n  " + input_.View();
      break;
    case SetupStep::kTesting:
      out += st.accent.Render("  ✻ ") + st.text.Render("Testing the connection to " + label + "…");
      break;
    case SetupStep::kTestFailed:
      out += st.error.Render("  ✗ " + tui::SanitizeForTerminal(CapitalizeFirst(error_))) + "\n\n" + menu_.View() +
             "\n" + st.dim.Render("↑/↓ choose · enter select · esc start over");
      break;
    default:
      break;
  }
  if (listing_)
    out += "\n\n  " + st.accent.Render("✻ ") +
           st.muted.Render("Listing the models of " + label + "…");
  // The failure step has already drawn error_ above its menu.
  if (!error_.empty() && step_ != SetupStep::kTestFailed)
    out += "\n\n  " + st.warn.Render(tui::SanitizeForTerminal(error_));
  if (step_ == SetupStep::kEnterEndpoint || step_ == SetupStep::kChooseModel || step_ == SetupStep::kEnterKey)
    out += "\n\n" + st.dim.Render("enter confirm · esc back to providers · ctrl+c quit");
  out += "\n";
  return out;
}

base::Result<SetupOutcome> RunSetupScreen(std::vector<SetupPreset> presets, SetupListFn list, SetupTestFn test,
                                          tui::ProgramOptions options) {
  SetupScreen model(std::move(presets), std::move(list), std::move(test));
  options.alt_screen = false;
  options.detect_background = true;
  tui::Program program(model, options);
  PK_TRY(program.Run());
  // The answers come back after a cancel too, perhaps half filled; completed tells the caller
  // which case it is.
  return SetupOutcome{model.answers(), model.step() == SetupStep::kDone};
}

}  // namespace pelkaris::screens
