/*
 * Reports and changes the footer, the reasoning effort and the command sandbox. Without arguments
 * a command only reports. With a valid one it changes the running state first and then saves
 * through a shared helper, which returns a warning that is empty on success; Saved turns a warning
 * into an error that keeps the text. Footer and sandbox changes are saved as a function applied to
 * the file's configuration, so values that hold only in the running one do not leak into it.
 */
#include "commands/settings_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/strings.h"
#include "commands/settings_save.h"
#include "config/models.h"
#include "shell/sandbox.h"

namespace pelkaris::commands {

namespace {

// Both views point at string literals, which live as long as the program. Text built at run time
// would need an owner elsewhere.
struct Segment {
  std::string_view name;
  std::string_view description;
};

// The order here is the order in the report, the usage line and FooterSegments. The names are also
// what the saved hide list holds, so after a rename an old entry no longer matches its segment.
constexpr Segment kSegments[] = {
    {"mode", "work mode (agent, plan or ask)"},
    {"model", "the active model"},
    {"approval", "the approval mode"},
    {"location", "working folder and git branch"},
    {"context", "how full the context window is"},
    {"files", "files changed in this chat"},
    {"badges", "status badges (sandbox, loop, background tasks)"},
    {"cost", "what this chat has cost"},
    {"keys", "key hints"},
};

constexpr std::string_view kPerModelEffort = "each model's own setting";

// The outcome of a change that is in effect now: a save that failed (the
// warning of the shared save helpers) makes it an error that still says
// the change holds for this chat.
CommandResult Saved(CommandResult done, const std::string& warning) {
  if (warning.empty()) return done;
  return Err(WithWarning(std::move(done.text), warning));
}

std::string EffortWording(std::string_view level) {
  // An empty level is how "auto" is stored.
  return level.empty() ? std::string(kPerModelEffort) : std::string(level);
}

}  // namespace

const std::vector<std::string>& FooterSegments() {
  // Built once on the first call; the returned reference stays valid for the rest of the run.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& s : kSegments) v.emplace_back(s.name);
    return v;
  }();
  return names;
}

std::string_view FooterSegmentDescription(std::string_view segment) {
  for (const auto& s : kSegments)
    if (s.name == segment) return s.description;
  // An unknown name gives an empty view, not an error.
  return {};
}

CommandResult FooterCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->config) return Err("The footer cannot be changed: this session has no configuration.");
  config::Config& cfg = *ctx->config;
  const auto& names = FooterSegments();

  if (args.empty()) {
    std::string out = "Footer segments\n";
    for (const auto& s : kSegments)
      out += fmt::format("  {} {:<9} {}\n", cfg.Footer.Shows(s.name) ? "✓" : "·", s.name, s.description);
    out += "Hide or show one with /footer toggle NAME; /footer reset shows them all.";
    return Ok(std::move(out));
  }

  // Words are compared exactly, with no lowering of case as in /effort and /sandbox. An unknown
  // segment makes this false and ends at the usage line, so no unknown name can get into the hide
  // list.
  const bool toggle =
      args.size() == 2 && args[0] == "toggle" && std::find(names.begin(), names.end(), args[1]) != names.end();
  if (!toggle && args[0] != "reset")
    return Err(fmt::format("Usage: /footer, /footer toggle {}, or /footer reset", base::Join(names, "|")));

  // The running list may hold segments a project file hides; the user's
  // file gets only the change to the one segment, never that list.
  std::function<void(config::Config&)> change;
  if (toggle) {
    const std::string segment = args[1];
    cfg.Footer = cfg.Footer.Toggle(segment);
    // Read back after the toggle, so the file receives the resulting state and is not flipped
    // itself. The two lists can differ, and flipping both could leave them opposed.
    const bool hidden = !cfg.Footer.Shows(segment);
    change = [segment, hidden](config::Config& file) {
      // Erasing before adding prevents duplicates: hiding "cost" in "keys, cost" leaves "keys,
      // cost", showing it leaves "keys".
      std::erase(file.Footer.Hide, segment);
      if (hidden) file.Footer.Hide.push_back(segment);
    };
  } else {
    // Empties the running list too, including segments that a project file had hidden.
    cfg.Footer.Hide.clear();
    change = [](config::Config& file) { file.Footer.Hide.clear(); };
  }
  const std::string warning = SaveConfigChange(*ctx, "footer.hide", change);
  CommandResult done = Ok("Footer updated.");
  done.Then(followups::OpenFooterMenu{});
  return Saved(std::move(done), warning);
}

CommandResult EffortCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->config) return Err("Reasoning effort cannot be set: this session has no configuration.");
  config::Config& cfg = *ctx->config;
  if (args.empty()) return Ok(fmt::format("Reasoning effort: {}.", EffortWording(cfg.Effort)));

  std::string word = base::ToLower(args[0]);
  // Both words become the empty level and still pass through the check below.
  if (word == "auto" || word == "default") word.clear();
  auto level = config::NormalizeModelField(word);
  // Checked before anything is assigned, so a wrong word leaves the current effort as it was.
  if (!level) return Err("Usage: /effort low|medium|high, or /effort auto for each model's own setting");

  cfg.Effort = *level;
  const std::string warning = SaveChangedSettings(*ctx, {"effort"});
  return Saved(Ok(fmt::format("Reasoning effort set to {}.", EffortWording(cfg.Effort))), warning);
}

std::string SandboxStatusText(const shell::SandboxSelector& selector, const config::SandboxSettings& settings) {
  const shell::SandboxStatus st = selector.Status();
  // Availability comes first: where no sandbox can run, whether it is switched on says nothing
  // useful.
  if (!st.Available())
    return st.note.empty() ? std::string("No command sandbox can run here.") : "No command sandbox can run here: " + st.note;
  if (!selector.Enabled()) return "The command sandbox is off: shell commands run unconfined.";
  std::string out = "The command sandbox is on: shell commands may write only in the project and scratch folders.\n";
  // The selector supplies the state and the note, but the network line comes from the settings
  // passed in, so callers must pass the current ones.
  out += settings.Network ? "Network: allowed for sandboxed commands." : "Network: blocked for sandboxed commands.";
  if (!st.note.empty()) out += "\nNote: " + st.note + ".";
  out += "\nTurn it off with /sandbox off.";
  return out;
}

CommandResult SandboxCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->sandbox) return Err("The command sandbox is not available in this session.");
  // Without a configuration the defaults are used for the report.
  const config::SandboxSettings settings = ctx->config ? ctx->config->Sandbox : config::SandboxSettings{};
  if (args.empty()) return Ok(SandboxStatusText(*ctx->sandbox, settings));

  const std::string word = base::ToLower(args[0]);
  bool on = false;
  if (word == "on" || word == "true" || word == "enable") {
    on = true;
  } else if (word == "off" || word == "false" || word == "disable") {
    on = false;
  } else {
    return Err("Usage: /sandbox [on|off]");
  }
  // The selector goes first, since it can refuse. Its error returns before the configuration or
  // the file is touched, so neither claims a state that was not reached.
  if (auto st = ctx->sandbox->SetEnabled(on); !st) return Err(st.error().message());

  if (ctx->config) ctx->config->Sandbox.Enabled = on;
  const std::string warning =
      SaveConfigChange(*ctx, "sandbox.enabled", [on](config::Config& file) { file.Sandbox.Enabled = on; });
  // The text is built anew after the switch and reads the configuration again, because the copy in
  // settings was taken before the change.
  return Saved(Ok(SandboxStatusText(*ctx->sandbox, ctx->config ? ctx->config->Sandbox : settings)), warning);
}

}  // namespace pelkaris::commands
