/*
 * Shows what a folder's settings would do and takes one answer: trust, don't trust or quit.
 * Shortcut keys and the Enter key on the list both end in Decide, which records the answer and
 * stops the program loop; RunTrustPrompt then reads it from the model. Trust is returned after an
 * explicit choice, while a failed loop or one that ends unanswered counts as quit.
 */
#include "screens/trust_prompt.h"

#include <algorithm>

#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::screens {
namespace {

std::string_view KindLabel(permissions::TrustSourceKind kind) {
  using K = permissions::TrustSourceKind;
  switch (kind) {
    case K::kHook:
      return "hook command";
    case K::kCommand:
      return "local MCP server";
    case K::kEndpoint:
      return "endpoint or credential";
    case K::kApproval:
      return "approval mode";
    case K::kEnv:
      return "environment variables";
    case K::kOther:
      return "other setting";
  }
  // The switch has no default, so compilers can warn about an enumerator without a label; this
  // line serves values outside the enum.
  return "setting";
}

}  // namespace

TrustPrompt::TrustPrompt(permissions::FolderTrustReport report, std::string folder)
    : report_(std::move(report)), folder_(std::move(folder)) {
  list_.items = {
      tui::MenuItem{"Yes, trust this folder", "apply its settings", "yes", "", ""},
      tui::MenuItem{"No, continue without them", "start with this folder's settings ignored", "no", "", ""},
      tui::MenuItem{"Quit", "exit without starting", "quit", "", ""},
  };
  list_.hide_footer = true;
  list_.width = width_;
}

// done_ tells a real answer from the initial value of decision_, and makes Update ignore later
// keys.
tui::Cmd TrustPrompt::Decide(TrustDecision d) {
  decision_ = d;
  done_ = true;
  return tui::Quit();
}

tui::Cmd TrustPrompt::Update(const tui::Msg& msg) {
  if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = size->width;
    list_.width = size->width;
    return {};
  }
  const auto* key = std::any_cast<tui::KeyMsg>(&msg);
  // A single letter is enough to answer, so pasted text must not count as keys.
  if (!key || key->paste || done_) return {};
  const std::string name = key->Name();
  if (name == "k" || name == "up" || name == "ctrl+p" || name == "shift+tab") {
    list_.Move(-1);
  } else if (name == "j" || name == "down" || name == "tab" || name == "ctrl+n") {
    list_.Move(1);
  } else if (name == "1" || name == "y") {
    return Decide(TrustDecision::kTrust);
  } else if (name == "2" || name == "n" || name == "esc") {
    return Decide(TrustDecision::kDontTrust);
  } else if (name == "3" || name == "q" || name == "ctrl+c") {
    return Decide(TrustDecision::kQuit);
  } else if (name == "enter") {
    auto [item, ok] = list_.Selected();
    if (ok && item.id == "yes") return Decide(TrustDecision::kTrust);
    if (ok && item.id == "no") return Decide(TrustDecision::kDontTrust);
    // Covers the "quit" entry and also a list with nothing selected, so an unclear Enter does not
    // grant trust.
    return Decide(TrustDecision::kQuit);
  }
  return {};
}

std::string TrustPrompt::View() const {
  const tui::NamedStyles& st = tui::Styles();
  // Narrower terminals are laid out as 40 columns, which keeps the widths derived below positive.
  const int width = std::max(40, width_);
  std::string out;
  out += st.accent_bold.Render("Do you trust the files in this folder?") + "\n";
  out +=
      st.strong.Render(tui::TruncateToWidth(tui::SanitizeForTerminal(tui::ShortenHome(folder_)), width - 2)) + "\n\n";
  if (!report_.note.empty()) {
    for (const auto& l : tui::WrapToWidth(tui::SanitizeForTerminal(report_.note), width))
      out += st.muted.Render(l) + "\n";
    out += "\n";
  }
  for (const auto& l : tui::WrapToWidth("Settings here can run programs or send your data elsewhere:", width))
    out += st.text.Render(l) + "\n";
  for (const auto& f : report_.findings) {
    // Newlines are flattened so that a path cannot add lines that look like further findings.
    std::string head = "  • " + tui::FlattenNewlines(tui::SanitizeForTerminal(f.path), 0) + " (" +
                       std::string(KindLabel(f.kind)) + ")";
    out += st.text.Render(tui::TruncateToWidth(head, width)) + "\n";
    if (!f.detail.empty()) {
      for (const auto& l :
           tui::WrapToWidth(tui::FlattenNewlines(tui::SanitizeForTerminal(f.detail), 0), std::max(8, width - 6)))
        out += "      " + st.muted.Render(l) + "\n";
    }
  }
  out += "\n";
  out += list_.View() + "\n\n";
  std::vector<std::string> hint = tui::WrapToWidth("1/y trust · 2/n/esc don't trust · 3/q quit", width);
  for (size_t i = 0; i < hint.size(); ++i) out += (i ? "\n" : "") + st.dim.Render(hint[i]);
  return out;
}

TrustDecision RunTrustPrompt(const permissions::FolderTrustReport& report, const std::string& folder,
                             tui::ProgramOptions options) {
  TrustPrompt model(report, folder);
  options.alt_screen = false;
  // Otherwise a "y" typed before the question appeared could answer it.
  options.flush_typeahead = true;
  options.detect_background = true;
  tui::Program program(model, options);
  if (!program.Run()) return TrustDecision::kQuit;
  return model.done() ? model.decision() : TrustDecision::kQuit;
}

}  // namespace pelkaris::screens
