#pragma once
// The folder-trust question asked before an interactive chat starts in a
// project whose settings can run code: the folder, what was found there,
// and three choices. Everything the project supplies (paths, details) is
// sanitised before it is drawn, so a repository cannot redraw the question.
#include <string>

#include "permissions/folder_trust.h"
#include "tui/menu_list.h"
#include "tui/program.h"

namespace pelkaris::screens {

enum class TrustDecision : int {
  kTrust = 0,
  kDontTrust = 1,
  kQuit = 2,  // also the answer when the prompt itself fails
};

class TrustPrompt : public tui::Model {
 public:
  // `folder` is shown shortened with ShortenHome.
  TrustPrompt(permissions::FolderTrustReport report, std::string folder);

  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  TrustDecision decision() const { return decision_; }
  bool done() const { return done_; }
  const tui::MenuList& list() const { return list_; }

 private:
  tui::Cmd Decide(TrustDecision d);

  permissions::FolderTrustReport report_;
  std::string folder_;
  tui::MenuList list_;
  TrustDecision decision_ = TrustDecision::kQuit;
  bool done_ = false;
  int width_ = 80;
};

// Runs the prompt on the terminal (inline, typed-ahead keys dropped, the
// background asked for first). A failing program loop gives kQuit.
TrustDecision RunTrustPrompt(const permissions::FolderTrustReport& report, const std::string& folder,
                             tui::ProgramOptions options = {});

}  // namespace pelkaris::screens
