#pragma once
// The first-run setup screen: up to four questions (provider, endpoint,
// model, API key), a connection test with the answers, and the answers
// handed back to the caller, which writes the configuration. The screen
// itself writes no file.
//
// Steps: choose provider → [endpoint] → [model: a listed menu or an entry]
// → [key] → testing → done, or a failure menu (retry, new key, start over,
// save untested, quit). Esc in the provider menu and Ctrl+C anywhere cancel.
// Runs inline on the terminal, without the alternate screen.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tui/menu_list.h"
#include "tui/program.h"
#include "tui/widgets.h"

namespace pelkaris::screens {

struct SetupModelSuggestion {
  std::string name;   // entry name the caller configures
  std::string model;  // provider's model id
  std::string tier;
};

struct SetupPreset {
  std::string id;
  std::string label;
  std::string description;
  std::string base_url;       // empty: the endpoint is asked for
  std::string key_hint;       // empty: no key is asked for
  bool key_optional = false;  // an empty key is accepted
  std::vector<SetupModelSuggestion> models;
  bool list_models = false;  // ask the server which models it has

  bool NeedsEndpoint() const { return base_url.empty(); }
  bool NeedsKey() const { return !key_hint.empty(); }
};

struct SetupAnswers {
  SetupPreset preset;
  std::string api_key;
  std::string endpoint;
  std::string model;
};

// The caller's connection test; its error text is shown to the user.
using SetupTestFn = std::function<base::Status(const SetupAnswers&)>;
// Model names a server offers (empty when it cannot tell).
using SetupListFn = std::function<std::vector<std::string>(const std::string& base_url)>;

enum class SetupStep : int {
  kChooseProvider = 0,
  kEnterEndpoint = 1,
  kChooseModel = 2,
  kEnterKey = 3,
  kTesting = 4,
  kTestFailed = 5,
  kDone = 6,
  kCancelled = 7,
};

// Messages the screen's commands deliver.
struct ProviderModelsListed {
  std::vector<std::string> names;
  // Which listing this answers; one for another provider or endpoint (the
  // user went back and chose again meanwhile) is dropped.
  std::string provider;
  std::string url;
};
struct ConnectionTested {
  std::optional<base::Error> err;
};

class SetupScreen : public tui::Model {
 public:
  SetupScreen(std::vector<SetupPreset> presets, SetupListFn list, SetupTestFn test);

  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  SetupStep step() const { return step_; }
  const SetupAnswers& answers() const { return result_; }
  const std::string& error_text() const { return error_; }
  const tui::MenuList& menu() const { return menu_; }
  // A model listing is running; Enter waits for it.
  bool listing() const { return listing_.has_value(); }

 private:
  tui::Cmd Advance();
  tui::Cmd OpenInput(SetupStep step, std::string placeholder, bool masked);
  tui::Cmd HandleKey(const tui::KeyMsg& key);
  tui::Cmd HandleInputKey(const tui::KeyMsg& key);
  tui::Cmd ChooseItem(const std::string& id);
  tui::Cmd Finish(SetupStep step);
  void BackToProviders();
  void ProviderMenu();
  bool InputShown() const;

  std::vector<SetupPreset> presets_;
  SetupListFn list_;
  SetupTestFn test_;
  SetupStep step_ = SetupStep::kChooseProvider;
  SetupAnswers result_;
  tui::MenuList menu_;
  tui::TextInput input_;
  std::optional<std::vector<std::string>> listed_;
  // Provider id and url of the listing running, if one is.
  std::optional<std::pair<std::string, std::string>> listing_;
  std::string error_;
  int width_ = 80;
  bool key_asked_ = false;
};

struct SetupOutcome {
  SetupAnswers answers;
  bool completed = false;
};

// Runs the screen on the terminal; a failing loop gives its error.
base::Result<SetupOutcome> RunSetupScreen(std::vector<SetupPreset> presets, SetupListFn list, SetupTestFn test,
                                          tui::ProgramOptions options = {});

}  // namespace pelkaris::screens
