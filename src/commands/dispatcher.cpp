#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "commands/clipboard.h"
#include "commands/config_editor.h"
#include "commands/copy_command.h"
#include "commands/feedback_command.h"
#include "commands/help.h"
#include "commands/import_command.h"
#include "commands/listings.h"
#include "commands/modes.h"
#include "commands/note_command.h"
#include "commands/permission_commands.h"
#include "commands/plugin_commands.h"
#include "commands/rewind_commands.h"
#include "commands/service_commands.h"
#include "commands/session_commands.h"
#include "commands/settings_commands.h"
#include "commands/settings_save.h"
#include "commands/task_commands.h"
#include "commands/team_commands.h"
#include "commands/usage_report.h"
#include "commands/web_commands.h"
#include "config/models.h"
#include "config/settings.h"
#include "conversation/store.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/commands.h"
#include "permissions/policy.h"
#include "tools/plan.h"
#include "tools/todo.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace {

constexpr size_t kLsRows = 30;

// The fixed notice of a command whose service this chat does not have.
CommandResult Unavailable(std::string_view command) {
  return Err(fmt::format("/{} is not available in this chat.", command));
}
CommandResult NoConfig(std::string_view command) {
  return Err(fmt::format("/{} needs the configuration, and this chat has none.", command));
}

// Callback results: the callback's own text either way.
CommandResult FromCallback(const base::Result<std::string>& r) {
  if (!r) return Err(r.error().message());
  return Ok(*r);
}

// ---- model ----------------------------------------------------------------

std::string ModelListText(const config::Config& cfg) {
  const std::string active = cfg.ActiveDisplayName();
  const bool routed = config::IsAutoModel(active);
  std::string out;
  if (routed) {
    out += fmt::format("Model: Auto (optimize_for: {})\n",
                       cfg.Auto.OptimizeFor.empty() ? std::string(config::optimize_modes::kBalance)
                                                    : cfg.Auto.OptimizeFor);
    out += "Each request is routed to one of the models below.\n";
  } else {
    out += fmt::format("Model: {}\n", active.empty() ? "(none)" : active);
    out += "Switch with /model NAME, or /model auto to route per request.\n";
  }
  if (cfg.Models.empty()) out += "No models are configured.\n";
  for (const auto& [name, e] : cfg.Models) {
    const char* marker = !routed && name == active ? "*" : " ";
    out += fmt::format("{} {}  model={}  endpoint={}  tier={}  credential={}\n", marker, name, e.Model, e.Endpoint,
                       config::ModelTierFor(name, e), e.Credential.empty() ? "-" : e.Credential);
  }
  out += "Add, edit or remove models with /config.";
  return out;
}

CommandResult ModelCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig("model");
  config::Config& cfg = *ctx->config;
  if (in.args.empty()) return Ok(ModelListText(cfg));

  if (base::EqualFold(in.args[0], "optimize") || base::EqualFold(in.args[0], "optimise")) {
    if (in.args.size() < 2)
      return Ok(fmt::format("Auto optimize_for: {}\nusage: /model optimize cost|balance|intelligence",
                            cfg.Auto.OptimizeFor.empty() ? "balance" : cfg.Auto.OptimizeFor));
    cfg.Auto.OptimizeFor = config::NormalizeOptimizeMode(in.args[1]);
    // Only optimize_for changes: the rest of "auto" in the running record
    // may come from a project file and stays out of the user's file.
    const std::string mode = cfg.Auto.OptimizeFor;
    std::string warning =
        SaveConfigChange(*ctx, "auto.optimize_for", [&](config::Config& c) { c.Auto.OptimizeFor = mode; });
    return Ok(WithWarning("Auto optimizes for " + mode, warning));
  }

  const std::string name = base::Join(in.args, " ");
  auto fail = [&](const base::Error& e) {
    return Err(fmt::format("Cannot switch to {}: {}{}", name, e.message(), ModelErrorHint(e)));
  };
  auto resolved = cfg.ResolveModel(name);
  if (!resolved) return fail(resolved.error());
  std::string warning;
  if (ctx->switchModel) {
    if (auto s = ctx->switchModel(name); !s) return fail(s.error());
  } else {
    cfg.DefaultModel = config::IsAutoModel(name) ? "auto" : resolved->Name;
    cfg.Model = resolved->Model;
    warning = SaveChangedSettings(*ctx, {"default_model", "model"});
  }
  return Ok(WithWarning("Model: " + name, warning));
}

// ---- settings -------------------------------------------------------------

CommandResult StreamCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig("stream");
  if (in.args.empty()) return Ok(fmt::format("Streaming is {}.", ctx->config->Stream ? "on" : "off"));
  // Compared as typed: "ON" turns streaming off, as it always has.
  const std::string& a = in.args[0];
  ctx->config->Stream = a == "on" || a == "true" || a == "1";
  return Ok(WithWarning(fmt::format("Streaming {}.", ctx->config->Stream ? "on" : "off"),
                        SaveChangedSettings(*ctx, {"stream"})));
}

std::string ApprovalLabel(std::string_view mode) {
  if (mode == config::approval_modes::kAuto) return "auto (safe actions run without asking)";
  if (mode == config::approval_modes::kYolo) return "run everything (no approvals)";
  return std::string(mode);
}

std::string SetApprovalMode(CommandContext* ctx, const std::string& mode) {
  ctx->config->ApprovalMode = mode;
  if (ctx->permissions) ctx->permissions->SetMode(mode);
  return SaveChangedSettings(*ctx, {"approval_mode"});
}

CommandResult ApprovalCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig("approval");
  if (in.args.empty())
    return Ok(fmt::format("Approval mode: {} (change with /approval ask|auto|allowlist|yolo)",
                          ApprovalLabel(ctx->config->ApprovalMode)));
  const std::string mode = config::NormalizeApprovalMode(in.args[0]);
  namespace am = config::approval_modes;
  if (mode != am::kAsk && mode != am::kAuto && mode != am::kAllowlist && mode != am::kYolo)
    return Err(fmt::format("Unknown approval mode \"{}\": use ask, auto, allowlist or yolo.",
                           tui::SanitizeForTerminal(in.args[0])));
  return Ok(WithWarning("Approval mode: " + ApprovalLabel(mode), SetApprovalMode(ctx, mode)));
}

CommandResult YoloCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig(in.word);
  return Ok(WithWarning("Approval mode: run everything. Every tool call now runs without asking.",
                        SetApprovalMode(ctx, std::string(config::approval_modes::kYolo))));
}

CommandResult ExecuteCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig(in.word);
  ctx->config->WorkMode = "agent";
  CommandResult r = Ok(WithWarning("Work mode: agent. Leaving plan mode to carry out the plan.",
                                   SaveChangedSettings(*ctx, {"work_mode"})));
  if (!in.args.empty()) {
    r.prompt = base::Join(in.args, " ");
  } else if (std::string plan = tools::LastPlanPath(ctx->plan.get()); !plan.empty()) {
    r.prompt = "Carry out the plan in " + plan;
  }
  return r;
}

// ---- session callbacks ----------------------------------------------------

CommandResult NewCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->newSession) return Unavailable(in.word);
  return FromCallback(ctx->newSession());
}

CommandResult ClearCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->newSession) return Unavailable(in.word);
  std::string previous;
  if (ctx->session && (!ctx->session->History.empty() || !ctx->session->Messages.empty()))
    previous = ctx->session->ID;
  auto r = ctx->newSession();
  if (!r) return Err(r.error().message());
  std::string text = "Started with an empty context.";
  if (!previous.empty()) text += " The previous chat stays resumable: /resume " + previous;
  return Ok(text);
}

CommandResult ResumeCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->resume) return Unavailable(in.word);
  return FromCallback(ctx->resume(in.args.empty() ? std::string() : in.args[0]));
}

// Compaction asks the model for a summary: it runs as background work so
// the chat stays responsive, and reports when done.
CommandResult CompactCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->compact) return Unavailable(in.word);
  CommandResult r = Ok("Compacting the conversation…");
  r.jobs.push_back({"compact", [fn = ctx->compact](const base::Context& c) -> std::pair<bool, std::string> {
                      if (c.Done()) return {false, "Compaction was cancelled."};
                      auto out = fn();
                      if (!out) return {false, out.error().message()};
                      return {true, *out};
                    }});
  return r;
}

CommandResult LsCommand(CommandContext* ctx, const Invocation&) {
  auto list = ctx->store.List();
  if (!list) return Err(list.error().message());
  // Titles come from session files, which other programs may have written.
  std::string text = tui::SanitizeForTerminal(conversation::FormatSessionList(*list, static_cast<int>(kLsRows)));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Ok(text);
}

CommandResult BtwCommand(CommandContext* ctx, const Invocation& in) {
  if (in.rest.empty()) return Err("usage: /btw QUESTION");
  if (!ctx->sideQuestion) return Unavailable(in.word);
  CommandResult r = Ok("");
  r.sideQuestionText = in.rest;
  return r;
}

CommandResult RecapCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->recap) return Unavailable(in.word);
  if (!ctx->session) return Ok("Nothing to recap yet.");
  ctx->session->EnsureHistory();
  if (ctx->session->History.empty() && ctx->session->Messages.empty()) return Ok("Nothing to recap yet.");
  CommandResult r = Ok("");
  r.recapRequested = true;
  return r;
}

// ---- small listings -------------------------------------------------------

CommandResult TodosCommand(CommandContext* ctx, const Invocation&) {
  if (!ctx->todos) return Ok("There is no todo list in this chat.");
  auto items = ctx->todos->Snapshot();
  if (items.empty()) return Ok("The todo list is empty.");
  return Ok(tui::SanitizeForTerminal(tools::FormatTodoList(items)));
}

CommandResult ToolsCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->listTools) return Unavailable(in.word);
  return Ok(ctx->listTools());
}

CommandResult SkillsCommand(CommandContext* ctx, const Invocation& in) {
  if (!in.args.empty() && (in.args[0] == "list" || in.args[0] == "--list")) {
    if (!ctx->skills) return Unavailable("skills list");
    return Ok(SkillListText(*ctx));
  }
  CommandResult r = Ok("");
  r.openSkillsMenu = true;
  return r;
}

CommandResult AgentsCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->agents) return Unavailable(in.word);
  return Ok(AgentListText(*ctx));
}

// ---- modes ----------------------------------------------------------------

CommandResult ModeCommand(CommandContext* ctx, const Invocation& in) {
  std::string_view notice = in.word == "plan"  ? "Plan mode (research + plan; no mutating tools)"
                            : in.word == "ask" ? "Ask mode (read-only Q&A)"
                                               : "Agent mode (execute with tools)";
  return SwitchWorkMode(ctx, in.word, in.args, notice);
}

// The clipboard programs may take seconds (a display that does not answer):
// the reply is picked on the loop, the write runs as a background job.
CommandResult CopyCommand(CommandContext* ctx, const Invocation& in) {
  auto picked = std::make_shared<std::string>();
  CommandResult r = RunCopyCommand(ctx, in.args, [picked](const std::string& text) -> base::Status {
    *picked = text;
    return {};
  });
  if (!r.ok || picked->empty()) return r;
  CommandResult waiting = Ok("Copying to the clipboard…");
  waiting.jobs.push_back({"copy", [picked, done = r.text](const base::Context& c) -> std::pair<bool, std::string> {
                            base::Status st = WriteClipboard(*picked, c);
                            if (!st) return {false, st.error().message()};  // the job's label says it failed
                            return {true, done};
                          }});
  return waiting;
}

// Handlers that take the argument words only.
CommandHandler Args(CommandResult (*fn)(CommandContext*, const std::vector<std::string>&)) {
  return [fn](CommandContext* ctx, const Invocation& in) { return fn(ctx, in.args); };
}

// ---- lookups after the table ----------------------------------------------

// A file command or skill under the word as typed (names may carry capitals,
// as the completion list shows them), else under the lower-cased word.
template <class Find>
auto LookUp(const Invocation& in, Find find) {
  auto hit = find(in.typed);
  if (!hit && in.typed != in.word) hit = find(in.word);
  return hit;
}

std::optional<CommandResult> FileCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->commands) return std::nullopt;
  const extensions::skills::CommandTemplate* t =
      LookUp(in, [&](const std::string& w) { return ctx->commands->Get(w); });
  if (!t) return std::nullopt;
  CommandResult r = Ok(fmt::format("/{} ({})", t->Name, t->Source));
  r.prompt = t->Expand(in.rest);
  return r;
}

std::optional<CommandResult> SkillCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->skills) return std::nullopt;
  auto meta = LookUp(in, [&](const std::string& w) { return ctx->skills->GetMeta(w); });
  if (!meta) return std::nullopt;
  auto activation = ctx->skills->Activate(meta->Name);
  if (!activation) return Err(activation.error().message());
  if (ctx->onSkillActivated) ctx->onSkillActivated(meta->Name, *activation);
  CommandResult r = Ok("Skill loaded: " + meta->Name);
  std::string task(base::TrimSpace(base::Join(in.args, " ")));
  r.prompt = task.empty() ? "Apply the " + meta->Name + " skill." : task;
  return r;
}

}  // namespace

const std::vector<CommandRow>& CommandTable() {
  // One row per command group. Rows with no handler hold the words of
  // commands not in this build yet; each gets its handler when it joins.
  static const std::vector<CommandRow> table = {
      {{"help", "h", "?"}, [](CommandContext*, const Invocation&) { return HelpCommand(); }, true},
      {{"model"}, ModelCommand},
      {{"skills"}, SkillsCommand, true},
      {{"new", "new-chat"}, NewCommand},
      {{"clear"}, ClearCommand},
      {{"ls"}, LsCommand},
      {{"resume"}, ResumeCommand},
      {{"compact", "summarize", "compress"}, CompactCommand},
      {{"stream"}, StreamCommand},
      {{"approval"}, ApprovalCommand},
      {{"run-everything", "yolo", "force"}, YoloCommand},
      {{"execute", "go", "build"}, ExecuteCommand},
      {{"cwd"}, [](CommandContext* ctx, const Invocation&) { return Ok(ctx->workDir); }, true},
      {{"exit", "quit"},
       [](CommandContext*, const Invocation&) {
         CommandResult r = Ok("");
         r.quit = true;
         return r;
       }, true},
      {{"btw"}, BtwCommand, true},
      {{"recap"}, RecapCommand},
      {{"todo", "todos"}, TodosCommand, true},
      {{"tool", "tools"}, ToolsCommand, true},
      {{"agents", "subagents"}, AgentsCommand, true},
      {{"session"}, Args(SessionCommand)},
      {{"skill-creator"}, Args(CreateSkillCommand)},
      {{"plan", "ask", "agent"}, ModeCommand},
      {{"goal"}, Args(GoalCommand)},
      {{"loop"}, Args(LoopCommand)},
      {{"team", "teams"}, Args(TeamCommand)},
      {{"list-agents", "peers", "peer"}, Args(PeersCommand), true},

      {{"fork"}, Args(ForkSession)},
      {{"export"}, Args(ExportSession)},
      {{"rename"}, Args(RenameSession)},
      {{"service", "services"}, Args(ServiceSlashCommand), true},
      {{"memory"}, Args(MemoryCommand)},
      {{"hooks"}, Args(HooksCommand), true},
      {{"mcp"}, Args(McpCommand), true},
      {{"import"}, Args(ImportSlashCommand)},
      // Footer, effort, sandbox, rewind, permissions, tasks, cost, copy.
      {{"footer", "statusline"}, Args(FooterCommand)},
      {{"effort"}, Args(EffortCommand)},
      {{"sandbox"}, Args(SandboxCommand)},
      {{"rewind"}, Args(RewindCommand)},
      {{"permissions", "perms"}, Args(PermissionsCommand)},
      {{"subtask", "task"}, Args(SubtaskCommand)},
      {{"tasks"}, [](CommandContext* ctx, const Invocation&) { return TasksCommand(ctx); }, true},
      {{"cost"}, [](CommandContext* ctx, const Invocation&) { return CostReport(ctx); }, true},
      {{"usage", "stats"}, [](CommandContext* ctx, const Invocation&) { return RunUsageCommand(ctx); }, true},
      {{"copy"}, CopyCommand},
      // Configuration editor, plugins, web back ends, feedback, note.
      {{"config"}, Args(ConfigSlashCommand)},
      {{"plugin", "plugins"}, Args([](CommandContext* ctx, const std::vector<std::string>& words) {
         return PluginSlashCommand(ctx, words);
       })},
      {{"websearch", "search", "web-search"}, Args(HandleSearchCommand)},
      {{"webfetch", "fetch", "web-fetch"}, Args(HandleFetchCommand)},
      {{"feedback"}, Args([](CommandContext* ctx, const std::vector<std::string>& words) {
         return HandleFeedbackCommand(ctx, false, words);
       })},
      {{"bug"}, Args([](CommandContext* ctx, const std::vector<std::string>& words) {
         return HandleFeedbackCommand(ctx, true, words);
       })},
      {{"note"}, [](CommandContext* ctx, const Invocation& in) { return HandleNoteCommand(ctx, in.rest); }},
  };
  return table;
}

bool RunsDuringTurn(std::string_view line) {
  auto in = ParseCommandLine(std::string(line));
  if (!in) return false;
  for (const auto& row : CommandTable())
    for (std::string_view w : row.words)
      if (w == in->word) return row.during_turn && row.run;
  return false;
}

std::optional<Invocation> ParseCommandLine(const std::string& line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<std::string> words = base::Fields(trimmed);
  Invocation in;
  std::string first = words.front();
  in.typed = first.substr(1);
  in.word = base::ToLower(in.typed);
  in.args.assign(words.begin() + 1, words.end());
  in.rest = std::string(base::TrimSpace(trimmed.substr(first.size())));
  return in;
}

CommandResult UnknownCommand(std::string_view word) {
  return Err(fmt::format("Unknown command: /{} (type /help for the list)", tui::SanitizeForTerminal(word)));
}

CommandResult HandleSlashCommand(CommandContext* ctx, const std::string& line) {
  auto in = ParseCommandLine(line);
  if (!in) return {};
  if (!ctx) return Err("Commands are not available: the chat gave no command context.");
  for (const auto& row : CommandTable()) {
    if (std::find(row.words.begin(), row.words.end(), in->word) == row.words.end()) continue;
    if (!row.run) return UnknownCommand(in->word);
    return row.run(ctx, *in);
  }
  if (auto r = FileCommand(ctx, *in)) return *r;
  if (auto r = SkillCommand(ctx, *in)) return *r;
  return UnknownCommand(in->word);
}

}  // namespace pelkaris::commands
