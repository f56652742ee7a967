/*
 * Turns a typed line such as "/model auto" into a result for the chat: ParseCommandLine splits it,
 * FindCommand looks its word up in one static table, and the row's handler runs with the
 * CommandContext. Words the table does not know are tried as file commands, then as skills, before
 * UnknownCommand answers. Work that must follow, such as a prompt, a background job or quitting,
 * is attached to the result with Then() for the caller. The same table feeds the completion
 * entries and tells which lines may run during a turn or switch the session. Config, session and
 * callbacks may be absent, so handlers test them before use.
 */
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
#include "views/session_list.h"

namespace pelkaris::commands {

namespace {

// Handed to FormatSessionList by LsCommand, which casts it to int for that call.
constexpr size_t kLsRows = 30;

// The fixed notice of a command whose service this chat does not have.
CommandResult Unavailable(std::string_view command) {
  // The text adds the slash itself, so callers pass the bare word. SkillsCommand passes "skills
  // list", which reads "/skills list is not available in this chat."
  return Err(fmt::format("/{} is not available in this chat.", command));
}
// The answer of the settings handlers when ctx->config is null. They return it before anything
// else, because every later step reads or writes through that pointer. Handlers with several words
// pass in.word, so /force is answered as /force and not as /run-everything.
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
  // The active name decides the layout. With Auto there is no single current model, so the heading
  // shows the routing goal instead of a name and no row below gets the star.
  const std::string active = cfg.ActiveDisplayName();
  const bool routed = config::IsAutoModel(active);
  std::string out;
  // An empty OptimizeFor means the default, so it is shown as the balance mode instead of as a
  // blank.
  if (routed) {
    out += fmt::format("Model: Auto (optimize_for: {})\n",
                       cfg.Auto.OptimizeFor.empty() ? std::string(config::optimize_modes::kBalance)
                                                    : cfg.Auto.OptimizeFor);
    out += "Each request is routed to one of the models below.\n";
  } else {
    out += fmt::format("Model: {}\n", active.empty() ? "(none)" : active);
    out += "Switch with /model NAME, or /model auto to route per request.\n";
  }
  // The loop below prints nothing for an empty map, so this line keeps the list from looking cut
  // off. The closing hint about /config follows in both cases.
  if (cfg.Models.empty()) out += "No models are configured.\n";
  for (const auto& [name, e] : cfg.Models) {
    // The star needs both tests: without !routed, an entry whose name equals the Auto name would
    // look like a fixed choice. The blank marker keeps the columns aligned.
    const char* marker = !routed && name == active ? "*" : " ";
    out += fmt::format("{} {}  model={}  endpoint={}  tier={}  credential={}\n", marker, name, e.Model, e.Endpoint,
                       config::ModelTierFor(name, e), e.Credential.empty() ? "-" : e.Credential);
  }
  out += "Add, edit or remove models with /config.";
  return out;
}

// Three forms share this handler: no argument lists the models, a first word "optimize" or
// "optimise" in any case sets the Auto goal, and anything else is a model name. The order matters,
// since a name that starts with the word optimize is taken as the second form.
CommandResult ModelCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig("model");
  config::Config& cfg = *ctx->config;
  if (in.args.empty()) return Ok(ModelListText(cfg));

  // Argument words keep the case they were typed in (only the command word is lowered by
  // ParseCommandLine), hence the case-blind comparison here.
  if (base::EqualFold(in.args[0], "optimize") || base::EqualFold(in.args[0], "optimise")) {
    // With no mode after it, the word only reports the current goal and the usage; nothing is
    // changed or saved.
    if (in.args.size() < 2)
      return Ok(fmt::format("Auto optimize_for: {}\nusage: /model optimize cost|balance|intelligence",
                            cfg.Auto.OptimizeFor.empty() ? "balance" : cfg.Auto.OptimizeFor));
    // The normalised value is stored, not the typed word, and the same value goes into the file
    // and the reply below, so all three agree.
    cfg.Auto.OptimizeFor = config::NormalizeOptimizeMode(in.args[1]);
    // Only optimize_for changes: the rest of "auto" in the running record
    // may come from a project file and stays out of the user's file.
    const std::string mode = cfg.Auto.OptimizeFor;
    // The running record already holds the new mode at this point. Whatever the save returns is
    // added to the reply as a warning, and the command still counts as done.
    std::string warning =
        SaveConfigChange(*ctx, "auto.optimize_for", [&](config::Config& c) { c.Auto.OptimizeFor = mode; });
    return Ok(WithWarning("Auto optimizes for " + mode, warning));
  }

  // All words form the name, so a model name may contain spaces: "/model My Model" looks up "My
  // Model". Runs of spaces between the words shrink to one.
  const std::string name = base::Join(in.args, " ");
  // Both ways to fail, resolving and switching, go through this closure, so they give the same
  // wording and the same hint. It captures name by reference and is used only inside this
  // function.
  auto fail = [&](const base::Error& e) {
    return Err(fmt::format("Cannot switch to {}: {}{}", name, e.message(), ModelErrorHint(e)));
  };
  // Resolved first even when a switch callback exists, so a name that does not resolve is refused
  // before the callback runs and before any setting is touched.
  auto resolved = cfg.ResolveModel(name);
  if (!resolved) return fail(resolved.error());
  std::string warning;
  // With a callback, the switch is left wholly to it: this handler then neither edits the
  // configuration nor saves it, and warning stays empty. Only without one does the else branch do
  // both.
  if (ctx->switch_model) {
    if (auto s = ctx->switch_model(name); !s) return fail(s.error());
  } else {
    // For Auto the word "auto" is stored and not the name of the entry it resolved to; storing
    // that entry would pin one model and end the routing. Any other choice stores the resolved
    // name, which may differ from what was typed.
    cfg.DefaultModel = config::IsAutoModel(name) ? "auto" : resolved->Name;
    cfg.Model = resolved->Model;
    // Names just the two settings changed above, so both must be listed here for the saved choice
    // to match the running one.
    warning = SaveChangedSettings(*ctx, {"default_model", "model"});
  }
  return Ok(WithWarning("Model: " + name, warning));
}

// ---- settings -------------------------------------------------------------

CommandResult StreamCommand(CommandContext* ctx, const Invocation& in) {
  // Without an argument the command reports the state and saves nothing.
  if (!ctx->config) return NoConfig("stream");
  if (in.args.empty()) return Ok(fmt::format("Streaming is {}.", ctx->config->Stream ? "on" : "off"));
  // Compared as typed: "ON" turns streaming off, as it always has.
  const std::string& a = in.args[0];
  // Anything other than these three words, a misspelt one included, turns streaming off; there is
  // no error for an unknown word.
  ctx->config->Stream = a == "on" || a == "true" || a == "1";
  // The reply reads the field just assigned, so it reports the state now in force. A problem with
  // saving shows up as a warning and does not undo the change.
  return Ok(WithWarning(fmt::format("Streaming {}.", ctx->config->Stream ? "on" : "off"),
                        SaveChangedSettings(*ctx, {"stream"})));
}

// The single place where /approval and /yolo change the mode. The caller must have checked
// ctx->config, which is used here without a test. The return value is the warning of the save.
std::string SetApprovalMode(CommandContext* ctx, config::ApprovalMode mode) {
  ctx->config->ApprovalMode = mode;
  // The permission policy is told separately from the configuration. Without this call the
  // settings would show the new mode while the running policy had not been given it. A chat may
  // have no policy, hence the test.
  if (ctx->permissions) ctx->permissions->SetMode(mode);
  return SaveChangedSettings(*ctx, {"approval_mode"});
}

CommandResult ApprovalCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig("approval");
  // The reply without an argument, as the one after a change, takes its wording from the mode's
  // row, so both describe a mode in the same terms.
  if (in.args.empty())
    return Ok(fmt::format("Approval mode: {} (change with /approval ask|auto|allowlist|yolo)",
                          config::RowOf(ctx->config->ApprovalMode).summary));
  // Only the first word counts. Parsing comes before any change, so an unknown word leaves the old
  // mode in force.
  const std::optional<config::ApprovalMode> mode = config::ParseApprovalMode(in.args[0]);
  // The typed word is echoed back, so it is cleaned of terminal control sequences before it goes
  // into the message.
  if (!mode)
    return Err(fmt::format("Unknown approval mode \"{}\": use ask, auto, allowlist or yolo.",
                           tui::SanitizeForTerminal(in.args[0])));
  return Ok(WithWarning(fmt::format("Approval mode: {}", config::RowOf(*mode).summary), SetApprovalMode(ctx, *mode)));
}

CommandResult YoloCommand(CommandContext* ctx, const Invocation& in) {
  // in.word is the alias the user typed, lower-cased: run-everything, yolo or force.
  if (!ctx->config) return NoConfig(in.word);
  return Ok(WithWarning("Approval mode: run everything. Every tool call now runs without asking.",
                        SetApprovalMode(ctx, config::ApprovalMode::kYolo)));
}

// Leaves plan mode and, where there is something to carry out, hands the chat a prompt. A note
// from the user wins over the stored plan: "/go fix the tests first" sends "fix the tests first",
// while a bare /go sends a prompt that names the plan file.
CommandResult ExecuteCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->config) return NoConfig(in.word);
  // The mode is set here, before the prompt is handed over, so that by the time the caller acts on
  // the follow-up the chat is already in agent mode.
  ctx->config->WorkMode = config::WorkMode::kAgent;
  CommandResult r = Ok(WithWarning("Work mode: agent. Leaving plan mode to carry out the plan.",
                                   SaveChangedSettings(*ctx, {"work_mode"})));
  if (!in.args.empty()) {
    // Then() adds to the result without running anything. If there is neither a note nor a plan
    // path, no prompt is added and the command is only a change of mode.
    r.Then(followups::Prompt{base::Join(in.args, " ")});
  } else if (std::string plan = tools::LastPlanPath(ctx->plan.get()); !plan.empty()) {
    r.Then(followups::Prompt{"Carry out the plan in " + plan});
  }
  return r;
}

// ---- session callbacks ----------------------------------------------------

CommandResult NewCommand(CommandContext* ctx, const Invocation& in) {
  // Sessions belong to the chat, so starting one goes through its callback. The reply is the
  // callback's own text, unlike /clear, which words its own.
  if (!ctx->new_session) return Unavailable(in.word);
  return FromCallback(ctx->new_session());
}

// Starts a new session by the same callback as /new, but its reply tells how to get back to the
// chat that was left.
CommandResult ClearCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->new_session) return Unavailable(in.word);
  std::string previous;
  // The id must be read before new_session() runs, since afterwards ctx->session may be the new
  // chat. Either list having content is enough. An empty chat leaves previous empty, and the reply
  // then offers nothing to resume.
  if (ctx->session && (!ctx->session->History.empty() || !ctx->session->Messages.empty()))
    previous = ctx->session->ID;
  auto r = ctx->new_session();
  // On failure the callback's message is returned alone; the hint about resuming appears only once
  // a new session was really started.
  if (!r) return Err(r.error().message());
  std::string text = "Started with an empty context.";
  if (!previous.empty()) text += " The previous chat stays resumable: /resume " + previous;
  return Ok(text);
}

CommandResult ResumeCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->resume) return Unavailable(in.word);
  // A bare /resume passes an empty string and leaves the choice of session to the callback. Only
  // the first word is used as the id; further words are ignored.
  return FromCallback(ctx->resume(in.args.empty() ? std::string() : in.args[0]));
}

// Compaction asks the model for a summary: it runs as background work so
// the chat stays responsive, and reports when done.
CommandResult CompactCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->compact) return Unavailable(in.word);
  CommandResult r = Ok("Compacting the conversation…");
  // The job holds its own copy of the callback, so it does not depend on ctx still being there
  // when it runs later on.
  r.Then(CommandJob{"compact", [fn = ctx->compact](const base::Context& c) -> base::Result<std::string> {
                      // Cancellation is looked at once, before the summary is asked for. The
                      // callback takes no context, so once it has begun it runs to its own end.
                      if (c.Done()) return base::Fail("Compaction was cancelled.");
                      return fn();
                    }});
  return r;
}

CommandResult LsCommand(CommandContext* ctx, const Invocation&) {
  // Reads the store directly and so works without a session. A store that cannot be listed gives
  // an error, not an empty list.
  auto list = ctx->store.List();
  if (!list) return Err(list.error().message());
  // Titles come from session files, which other programs may have written.
  std::string text = views::FormatSessionList(*list, static_cast<int>(kLsRows));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The trailing line breaks were stripped above so that the reply does not end in blank rows.
  return Ok(text);
}

CommandResult BtwCommand(CommandContext* ctx, const Invocation& in) {
  // Usage is checked before availability, so a bare /btw explains itself even in a chat that
  // cannot answer side questions.
  if (in.rest.empty()) return Err("usage: /btw QUESTION");
  if (!ctx->side_question) return Unavailable(in.word);
  CommandResult r = Ok("");
  // Passes in.rest and not the joined arguments, so spacing inside the question is kept as typed.
  // The reply text is empty because the follow-up does the visible work.
  r.Then(followups::SideQuestion{in.rest});
  return r;
}

CommandResult RecapCommand(CommandContext* ctx, const Invocation& in) {
  // The callback is only tested for here, not called; the Recap follow-up asks the caller to do
  // the work.
  if (!ctx->recap) return Unavailable(in.word);
  if (!ctx->session) return Ok("Nothing to recap yet.");
  // Must come before the emptiness test below, which looks at History: the call sees to it that
  // the history is there to be judged.
  ctx->session->EnsureHistory();
  if (ctx->session->History.empty() && ctx->session->Messages.empty()) return Ok("Nothing to recap yet.");
  CommandResult r = Ok("");
  r.Then(followups::Recap{});
  return r;
}

// ---- small listings -------------------------------------------------------

CommandResult TodosCommand(CommandContext* ctx, const Invocation&) {
  // A missing list and an empty one get different texts, and neither counts as an error.
  if (!ctx->todos) return Ok("There is no todo list in this chat.");
  auto items = ctx->todos->Snapshot();
  if (items.empty()) return Ok("The todo list is empty.");
  // The items are free text, so the finished list is cleaned for the terminal as a whole.
  return Ok(tui::SanitizeForTerminal(tools::FormatTodoList(items)));
}

CommandResult ToolsCommand(CommandContext* ctx, const Invocation& in) {
  // Unlike the menus, the text comes straight from a callback of the chat and is passed on
  // unchanged.
  if (!ctx->list_tools) return Unavailable(in.word);
  return Ok(ctx->list_tools());
}

CommandResult SkillsCommand(CommandContext* ctx, const Invocation& in) {
  // The word must match exactly, in lower case. Any other argument is ignored and opens the menu,
  // just as a bare /skills does.
  if (!in.args.empty() && (in.args[0] == "list" || in.args[0] == "--list")) {
    // Only the printed list needs the skill catalog at this point, so the menu branch below does
    // not test for it.
    if (!ctx->skills) return Unavailable("skills list");
    return Ok(SkillListText(*ctx));
  }
  CommandResult r = Ok("");
  r.Then(followups::OpenSkillsMenu{});
  return r;
}

CommandResult AgentsCommand(CommandContext* ctx, const Invocation& in) {
  // AgentListText gets the whole context, so the test that there are agents is made here first.
  if (!ctx->agents) return Unavailable(in.word);
  return Ok(AgentListText(*ctx));
}

// ---- modes ----------------------------------------------------------------

std::string_view WorkModeNotice(config::WorkMode mode) {
  // No default label, so compilers that check enum switches can point out a mode added later.
  // kAgent leaves the switch for the final return, which also covers a value outside the enum. The
  // texts are literals, so the returned view stays valid.
  switch (mode) {
    case config::WorkMode::kPlan: return "Plan mode (research + plan; no mutating tools)";
    case config::WorkMode::kAsk: return "Ask mode (read-only Q&A)";
    case config::WorkMode::kAgent: break;
  }
  return "Agent mode (execute with tools)";
}

CommandResult ModeCommand(CommandContext* ctx, const Invocation& in) {
  // The command's words are the modes' own words.
  const config::WorkMode mode = config::ParseWorkMode(in.word).value_or(config::WorkMode::kAgent);
  // One handler serves /plan, /ask and /agent. The argument words go along, so "/plan tidy the
  // parser" switches the mode with those words as its task.
  return SwitchWorkMode(ctx, mode, in.args, WorkModeNotice(mode));
}

// The clipboard programs may take seconds (a display that does not answer):
// the reply is picked on the loop, the write runs as a background job.
CommandResult CopyCommand(CommandContext* ctx, const Invocation& in) {
  // Shared by the picking step and the later job, because this function has returned, and its
  // locals are gone, by the time the job runs.
  auto picked = std::make_shared<std::string>();
  CommandResult r = RunCopyCommand(ctx, in.args, [picked](const std::string& text) -> base::Status {
    *picked = text;
    return {};
  });
  // Returns the plain result when choosing a reply failed or no text reached the writer; there is
  // then nothing to copy and no job is started.
  if (!r.ok || picked->empty()) return r;
  CommandResult waiting = Ok("Copying to the clipboard…");
  // The text that RunCopyCommand made for success is held back in done and returned only after
  // WriteClipboard has succeeded. Until then the user sees the waiting notice. The job's context
  // is passed on to the write.
  waiting.Then(CommandJob{"copy", [picked, done = r.text](const base::Context& c) -> base::Result<std::string> {
                            base::Status st = WriteClipboard(*picked, c);
                            if (!st) return base::Fail(st.error());  // the job's label says it failed
                            return done;
                          }});
  return waiting;
}

// Handlers that take the argument words only.
CommandHandler Args(CommandResult (*fn)(CommandContext*, const std::vector<std::string>&)) {
  // Wraps a handler into the two-argument form of the table by passing only in.args. A handler
  // that needs the typed word or the raw remainder has to be entered in the table directly or
  // through a lambda.
  return [fn](CommandContext* ctx, const Invocation& in) { return fn(ctx, in.args); };
}

// ---- lookups after the table ----------------------------------------------

// A file command or skill under the word as typed (names may carry capitals,
// as the completion list shows them), else under the lower-cased word.
template <class Find>
auto LookUp(const Invocation& in, Find find) {
  // For "/Deploy" this asks for "Deploy" and then "deploy"; for "/deploy" both forms are equal and
  // one lookup is enough. An exact match therefore wins over the lower-cased one.
  auto hit = find(in.typed);
  if (!hit && in.typed != in.word) hit = find(in.word);
  return hit;
}

// An empty optional means that the word is not a file command and the search goes on; a filled one
// ends it. HandleSlashCommand calls this only after the table had no match, so a built-in word
// wins over a file command of the same name.
std::optional<CommandResult> FileCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->commands) return std::nullopt;
  const extensions::skills::CommandTemplate* t =
      LookUp(in, [&](const std::string& w) { return ctx->commands->Get(w); });
  if (!t) return std::nullopt;
  CommandResult r = Ok(fmt::format("/{} ({})", t->Name, t->Source));
  // The template receives the raw remainder, so quoting and spacing in the arguments reach
  // Expand() as typed. The expanded text goes to the chat as a prompt.
  r.Then(followups::Prompt{t->Expand(in.rest)});
  return r;
}

// The last lookup, with the same meaning of an empty optional as FileCommand. A word that names
// both a file command and a skill never gets here.
std::optional<CommandResult> SkillCommand(CommandContext* ctx, const Invocation& in) {
  if (!ctx->skills) return std::nullopt;
  auto meta = LookUp(in, [&](const std::string& w) { return ctx->skills->GetMeta(w); });
  if (!meta) return std::nullopt;
  // Activates by the name in the metadata and not by the typed word, since the match may have come
  // from the lower-cased form.
  auto activation = ctx->skills->Activate(meta->Name);
  // The skill exists but could not be loaded, so the error is the answer. Returning an empty
  // optional here would end in "Unknown command" and hide the cause.
  if (!activation) return Err(activation.error().message());
  // The chat hears of the activation before the prompt is queued, so it can take in the skill's
  // content ahead of the task that relies on it.
  if (ctx->on_skill_activated) ctx->on_skill_activated(meta->Name, *activation);
  CommandResult r = Ok("Skill loaded: " + meta->Name);
  std::string task(base::TrimSpace(base::Join(in.args, " ")));
  // A bare skill word would give an empty prompt, so a standard sentence takes its place. With
  // words after it, those words are the task.
  r.Then(followups::Prompt{task.empty() ? "Apply the " + meta->Name + " skill." : task});
  return r;
}

}  // namespace

namespace {

// Shortens the rows of the table below. The name must start with a slash, because ListedCommands()
// drops its first character when it compares it with the row's words.
ListedCommand L(std::string_view name, std::string_view description, std::string_view insert,
                std::string_view hint = "") {
  return ListedCommand{name, description, insert, hint};
}

// Ends nothing by itself: the Quit follow-up leaves it to the caller to close the chat in its own
// order.
CommandResult QuitCommand(CommandContext*, const Invocation&) {
  CommandResult r = Ok("");
  r.Then(followups::Quit{});
  return r;
}

}  // namespace

// Built once, on first use, and never changed, so pointers to its rows stay valid until the
// program ends. Each word must occur in one row only, as FindCommand returns the first match. A
// row without run, such as /context, is known to the completion list, but HandleSlashCommand
// cannot execute it. The initializers in a row must follow the declaration order of CommandRow's
// fields.
const std::vector<CommandRow>& CommandTable() {
  // In the order /help lists them; the completion list offers them in the
  // same order.
  static const std::vector<CommandRow> table = {
      {.words = {"help", "h", "?"},
       .run = [](CommandContext* ctx, const Invocation&) { return HelpCommand(ctx); },
       .during_turn = true,
       .bare = BareAction::kHelpMenu,
       .listed = {L("/help", "Show the commands and keys", "/help")},
       .help = {{"/help", "Show this help"}}},
      {.words = {"plan", "ask", "agent"},
       .run = ModeCommand,
       .listed = {L("/plan", "Plan mode: research and plan, no changes", "/plan ", "[task]"),
                  L("/ask", "Ask mode: read-only questions and answers", "/ask ", "[task]"),
                  L("/agent", "Agent mode: carry out work with tools", "/agent ", "[task]")},
       .help = {{"/plan [task]", "Plan mode (research + plan; no mutating tools)"},
                {"/ask [task]", "Ask mode (read-only Q&A)"},
                {"/agent [task]", "Agent mode (execute with tools)"}}},
      {.words = {"execute", "go", "build"},
       .run = ExecuteCommand,
       .listed = {L("/execute", "Leave plan mode and carry out the plan", "/execute")},
       .help = {{"/execute [note]", "Leave Plan mode and run the plan (/go, /build)"}}},
      {.words = {"loop"},
       .run = Args(LoopCommand),
       .listed = {L("/loop", "Repeat a prompt on an interval", "/loop ", "[interval] <prompt> | stop")},
       .help = {{"/loop [interval] …", "Recurring prompt (e.g. /loop 5m check deploy); /loop stop"}}},
      {.words = {"goal"},
       .run = Args(GoalCommand),
       .listed = {L("/goal", "Keep working until a condition holds", "/goal ", "[condition] | clear")},
       .help = {{"/goal [condition]", "Keep working until condition holds; /goal clear"}}},
      {.words = {"team", "teams"},
       .run = Args(TeamCommand),
       .listed = {L("/team", "Agent team status", "/team", "[dismiss|help]")},
       .help = {{"/team", "Agent team status; /team dismiss | help"}}},
      {.words = {"list-agents", "peers", "peer"},
       .run = Args(PeersCommand),
       .during_turn = true,
       .listed = {L("/peers", "Cross-session agents and their requests", "/peers", "[rename|held|accept|deny]")},
       .help = {{"/list-agents /peers", "Cross-session agents; /peers rename|held|accept|deny"}}},
      {.words = {"rewind"},
       .run = Args(RewindCommand),
       .listed = {L("/rewind", "Go back to an earlier message", "/rewind")},
       .help = {{"/rewind", "Go back to an earlier message: restore the chat, the code, or both"}}},
      // The chat draws it from the runtime it holds; no handler here.
      {.words = {"context"},
       .bare = BareAction::kContextView,
       .listed = {L("/context", "What fills the context window, part by part", "/context")}},
      {.words = {"memory"},
       .run = Args(MemoryCommand),
       .listed = {L("/memory", "Auto memory status or switch", "/memory", "[on|off]")},
       .help = {{"/memory [on|off]", "Auto memory status / toggle (MEMORY.md)"}}},
      {.words = {"hooks"},
       .run = Args(HooksCommand),
       .during_turn = true,
       .bare = BareAction::kHooksMenu,
       .listed = {L("/hooks", "List the configured lifecycle hooks", "/hooks")},
       .help = {{"/hooks", "List configured lifecycle hooks"}}},
      {.words = {"mcp"},
       .run = Args(McpCommand),
       .during_turn = true,
       .bare = BareAction::kMcpMenu,
       .listed = {L("/mcp", "List the configured MCP servers", "/mcp")},
       .help = {{"/mcp", "List configured MCP servers"}}},
      {.words = {"model"},
       .run = ModelCommand,
       .bare = BareAction::kModelPicker,
       .listed = {L("/model", "Show or set the model", "/model ", "[Auto|name|optimize MODE]")},
       .help = {{"/model [Auto|name]", "Show/set model; Auto routes per request"},
                {"/model optimize MODE", "Auto optimize_for: cost|balance|intelligence"}}},
      {.words = {"config"},
       .run = Args(ConfigSlashCommand),
       .listed = {L("/config", "Add, edit or remove models and credentials", "/config", "[models|credentials]")},
       .help = {{"/config", "Add, edit, or remove models and credentials"}}},
      {.words = {"stream"},
       .run = StreamCommand,
       .listed = {L("/stream", "Stream answers as they arrive", "/stream ", "[on|off]")},
       .help = {{"/stream [on|off]", "Toggle streaming (default on)"}}},
      {.words = {"approval"},
       .run = ApprovalCommand,
       .bare = BareAction::kApprovalMenu,
       .listed = {L("/approval", "Show or set the approval mode", "/approval ", "[mode]")},
       .help = {{"/approval [ask|auto|allowlist|yolo]", ""}}},
      {.words = {"run-everything", "yolo", "force"},
       .run = YoloCommand,
       .listed = {L("/run-everything", "Run every tool call without asking", "/run-everything")},
       .help = {{"/run-everything", "Skip all approvals (yolo)"}}},
      // The chat reads the clipboard itself; no handler here.
      {.words = {"paste-image", "image", "clipboard"},
       .bare = BareAction::kPasteImage,
       .listed = {L("/paste-image", "Attach the image on the clipboard", "/paste-image")},
       .help = {{"/paste-image", "Attach clipboard image (/clipboard alias)"}}},
      {.words = {"skills"},
       .run = SkillsCommand,
       .during_turn = true,
       .bare = BareAction::kSkillsBrowser,
       .listed = {L("/skills", "Browse the available skills", "/skills")},
       .help = {{"/skills", "Open skills menu (↑↓ navigate, enter to inject)"}}},
      {.words = {"agents", "subagents"},
       .run = AgentsCommand,
       .during_turn = true,
       .bare = BareAction::kAgentsMenu,
       .listed = {L("/agents", "List the subagent definitions", "/agents")},
       .help = {{"/agents", "List subagents (task tool)"}}},
      {.words = {"skill-creator"},
       .run = Args(CreateSkillCommand),
       .listed = {L("/skill-creator", "Create a new skill", "/skill-creator ", "<name> [--body text]")},
       .help = {{"/skill-creator ...", "Create a skill under ~/.pelkaris/skills"}}},
      {.words = {"compact", "summarize", "compress"},
       .run = CompactCommand,
       .listed = {L("/compact", "Summarise the conversation to free context", "/compact")},
       .help = {{"/compact", "Summarize older turns (/summarize, /compress)"}}},
      {.words = {"ls"},
       .run = LsCommand,
       .bare = BareAction::kSessionPicker,
       .listed = {L("/ls", "List stored sessions", "/ls")},
       .help = {{"/ls", "Browse saved chats (interactive)"}}},
      {.words = {"resume"},
       .run = ResumeCommand,
       .switches_session = true,
       .listed = {L("/resume", "Resume a stored session", "/resume ", "[session id]")},
       .help = {{"/resume [id]", "Resume a session (latest if omitted)"}}},
      {.words = {"new", "new-chat"},
       .run = NewCommand,
       .switches_session = true,
       .listed = {L("/new", "Start a new session", "/new")},
       .help = {{"/new", "Start a new session (/new-chat)"}}},
      {.words = {"session"},
       .run = Args(SessionCommand),
       .listed = {L("/session", "Session details, or save it", "/session ", "[list|save]")},
       .help = {{"/session [list|save]", "Session info"}}},
      {.words = {"service", "services"},
       .run = Args(ServiceSlashCommand),
       .during_turn = true,
       .listed = {L("/service", "Sidecar services", "/service ", "<name> up|down|logs|status")},
       .help = {{"/service […]", "Manage Docker sidecars (searxng, …)"}}},
      {.words = {"tool", "tools"},
       .run = ToolsCommand,
       .during_turn = true,
       .bare = BareAction::kToolsMenu,
       .listed = {L("/tools", "List the available tools", "/tools")},
       .help = {{"/tools", "List available agent tools"}}},
      {.words = {"todo", "todos"},
       .run = TodosCommand,
       .during_turn = true,
       .listed = {L("/todos", "Show the to-do list", "/todos")},
       .help = {{"/todos", "Show current todo list"}}},
      {.words = {"clear"},
       .run = ClearCommand,
       .switches_session = true,
       .listed = {L("/clear", "Clear the chat and start afresh", "/clear")},
       .help = {{"/clear", "Start fresh with an empty context (the old chat stays resumable)"}}},
      {.words = {"cwd"},
       .run = [](CommandContext* ctx, const Invocation&) { return Ok(ctx->work_dir); },
       .during_turn = true,
       .listed = {L("/cwd", "Show the working folder", "/cwd")},
       .help = {{"/cwd", "Show workspace directory"}}},
      {.words = {"rename"},
       .run = Args(RenameSession),
       .listed = {L("/rename", "Rename the session", "/rename ", "<name>")},
       .help = {{"/rename NAME", "Name this chat"}}},
      {.words = {"fork"},
       .run = Args(ForkSession),
       .listed = {L("/fork", "Fork the session", "/fork")},
       .help = {{"/fork [NAME]", "Continue in a copy of this chat; the original is kept"}}},
      {.words = {"export"},
       .run = Args(ExportSession),
       .listed = {L("/export", "Export the chat as Markdown", "/export", "[path]")},
       .help = {{"/export [FILE]", "Save this chat as Markdown"}}},
      {.words = {"import"},
       .run = Args(ImportSlashCommand),
       .listed = {L("/import", "Import settings from other tools", "/import ", "[source]")}},
      {.words = {"subtask", "task"},
       .run = Args(SubtaskCommand),
       .listed = {L("/subtask", "Run a task in a background copy of the chat", "/subtask ", "<task>")},
       .help = {{"/subtask TASK", "A background copy of this chat works on TASK; its report comes back here"}}},
      {.words = {"tasks"},
       .run = [](CommandContext* ctx, const Invocation&) { return TasksCommand(ctx); },
       .during_turn = true,
       .bare = BareAction::kTasksPanel,
       .listed = {L("/tasks", "Background tasks", "/tasks")},
       .help = {{"/tasks", "Subagents: progress, transcripts, stop (ctrl+b backgrounds running ones)"}}},
      {.words = {"btw"},
       .run = BtwCommand,
       .during_turn = true,
       .listed = {L("/btw", "Ask a side question without changing the chat", "/btw ", "<question>")},
       .help = {{"/btw QUESTION", "Quick side question; the answer isn't added to the chat"}}},
      {.words = {"recap"},
       .run = RecapCommand,
       .listed = {L("/recap", "Summarise where the session stands", "/recap")},
       .help = {{"/recap", "One-line recap of this chat"}}},
      {.words = {"copy"},
       .run = CopyCommand,
       .listed = {L("/copy", "Copy a reply to the clipboard", "/copy", "[N]")},
       .help = {{"/copy [N]", "Copy the last reply (or the Nth latest) to the clipboard"}}},
      {.words = {"effort"},
       .run = Args(EffortCommand),
       .bare = BareAction::kEffortMenu,
       .listed = {L("/effort", "Show or set the reasoning effort", "/effort", "[level]")},
       .help = {{"/effort [level]", "How hard reasoning models think: low|medium|high|auto"}}},
      {.words = {"permissions", "perms"},
       .run = Args(PermissionsCommand),
       .bare = BareAction::kPermissionsMenu,
       .listed = {L("/permissions", "Saved approval rules", "/permissions")},
       .help = {{"/permissions", "Saved approval rules; /permissions allow|deny|remove PATTERN"}}},
      {.words = {"sandbox"},
       .run = Args(SandboxCommand),
       .listed = {L("/sandbox", "Switch the command sandbox on or off", "/sandbox ", "[on|off]")}},
      {.words = {"footer", "statusline"},
       .run = Args(FooterCommand),
       .bare = BareAction::kFooterMenu,
       .listed = {L("/footer", "Footer settings", "/footer", "[hide|command]")}},
      {.words = {"cost"},
       .run = [](CommandContext* ctx, const Invocation&) { return CostReport(ctx); },
       .during_turn = true,
       .listed = {L("/cost", "Cost of this session", "/cost")},
       .help = {{"/cost", "Spend and tokens for this chat"}}},
      {.words = {"usage", "stats"},
       .run = [](CommandContext* ctx, const Invocation&) { return RunUsageCommand(ctx); },
       .during_turn = true,
       .listed = {L("/usage", "Token usage of this chat and across chats", "/usage"),
                  L("/stats", "Usage of this chat and across chats", "/stats")},
       .help = {{"/usage", "This chat plus activity across all chats"}}},
      {.words = {"plugin", "plugins"},
       .run = Args([](CommandContext* ctx, const std::vector<std::string>& words) {
         // Args() takes a plain function pointer, and a lambda converts to one only while it
         // captures nothing.
         return PluginSlashCommand(ctx, words);
       }),
       .bare = BareAction::kPluginsMenu,
       .listed = {L("/plugin", "Manage plugins", "/plugin", "[list|install|remove]")}},
      {.words = {"websearch", "search", "web-search"},
       .run = Args(HandleSearchCommand),
       .listed = {L("/websearch", "Web search back-end settings", "/websearch ", "[backend]")}},
      {.words = {"webfetch", "fetch", "web-fetch"},
       .run = Args(HandleFetchCommand),
       .listed = {L("/webfetch", "Web fetch back-end settings", "/webfetch ", "[backend]")}},
      {.words = {"feedback", "bug"},
       .run = [](CommandContext* ctx, const Invocation& in) { return HandleFeedbackCommand(ctx, in.word == "bug", in.args); },
       .listed = {L("/feedback", "Send feedback", "/feedback ", "[text]"), L("/bug", "Report a bug", "/bug ", "[text]")},
       .help = {{"/feedback /bug", "Send to the Pelkaris team: email, or a Markdown file (--mail, --file, --chat)"}}},
      {.words = {"note"},
       .run = [](CommandContext* ctx, const Invocation& in) { return HandleNoteCommand(ctx, in.rest); },
       .listed = {L("/note", "Add a note to the session", "/note ", "<text>")}},
      {.words = {"exit", "quit"},
       .run = QuitCommand,
       .during_turn = true,
       .listed = {L("/exit", "Leave the chat", "/exit"), L("/quit", "Leave the chat", "/quit")},
       .help = {{"/exit", "Quit (/quit)"}}},
  };
  return table;
}

// Accepts the word with or without its slash and in any case: "/Yolo" becomes "yolo" and finds the
// run-everything row. Returns null for a word outside the table, which is how callers learn to try
// file commands and skills.
const CommandRow* FindCommand(std::string_view word) {
  std::string w = base::ToLower(word);
  if (!w.empty() && w.front() == '/') w.erase(0, 1);
  for (const auto& row : CommandTable())
    if (std::find(row.words.begin(), row.words.end(), w) != row.words.end()) return &row;
  return nullptr;
}

// Flattens the table into completion entries, once, in table order. Rows with several listed names
// give several entries, and a word that has no entry of its own becomes an alias.
const std::vector<views::CommandEntry>& ListedCommands() {
  static const std::vector<views::CommandEntry> entries = [] {
    std::vector<views::CommandEntry> out;
    for (const auto& row : CommandTable()) {
      // Remembers where this row's entries begin, so that aliases can be attached to the first of
      // them after all have been added.
      const size_t first = out.size();
      for (const auto& l : row.listed)
        out.push_back(views::CommandEntry{std::string(l.name), std::string(l.description), "", std::string(l.insert),
                                          std::string(l.hint)});
      // A row with nothing listed has added no entry, and out[first] would then lie past the end.
      if (out.size() == first) continue;
      // The row's other words go with its first entry, so typing one in
      // full selects that entry rather than whatever mentions the word.
      for (std::string_view w : row.words) {
        // The peers row lists only /peers, so list-agents and peer become its aliases. The usage
        // row lists both /usage and /stats, so it gets none.
        bool listed = std::any_of(row.listed.begin(), row.listed.end(),
                                  [&](const ListedCommand& l) { return l.name.substr(1) == w; });
        if (!listed) out[first].aliases.emplace_back(w);
      }
    }
    return out;
  }();
  return entries;
}

// Judges by the command word alone and ignores the arguments. Lines that are not commands, and
// words outside the table, file commands and skills included, give false.
bool RunsDuringTurn(std::string_view line) {
  auto in = ParseCommandLine(std::string(line));
  if (!in) return false;
  const CommandRow* row = FindCommand(in->word);
  // The flag alone is not enough: a row must also have a handler, since without one there is
  // nothing to run.
  return row && row->during_turn && row->run;
}

// True for the rows of /resume, /new and /clear, by any of their words. It only looks the line up
// and runs nothing, so it can be asked before the command is carried out.
bool SwitchesSession(std::string_view line) {
  auto in = ParseCommandLine(std::string(line));
  if (!in) return false;
  const CommandRow* row = FindCommand(in->word);
  return row && row->switches_session;
}

// Gives an empty optional for a line that is blank or does not start with a slash after trimming;
// callers treat that as "not a command".
std::optional<Invocation> ParseCommandLine(const std::string& line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<std::string> words = base::Fields(trimmed);
  Invocation in;
  // The list cannot be empty here, since the trimmed line holds at least the slash. A lone "/"
  // gives empty typed and word fields.
  std::string first = words.front();
  // Keeps the word in both forms: the table is searched with the lower-cased one, while file
  // commands and skills are tried with the typed one first.
  in.typed = first.substr(1);
  in.word = base::ToLower(in.typed);
  in.args.assign(words.begin() + 1, words.end());
  // Cut from the line itself and not joined from args, so inner spacing survives: "/note a  b"
  // gives the rest "a  b" with both spaces, while args holds "a" and "b". The line was trimmed
  // before, so the first word's length is the right offset.
  in.rest = std::string(base::TrimSpace(trimmed.substr(first.size())));
  return in;
}

CommandResult UnknownCommand(std::string_view word) {
  // The word is the user's own input shown back on the terminal, so control sequences are removed
  // first.
  return Err(fmt::format("Unknown command: /{} (type /help for the list)", tui::SanitizeForTerminal(word)));
}

CommandResult HandleSlashCommand(CommandContext* ctx, const std::string& line) {
  auto in = ParseCommandLine(line);
  // An empty result for a line that is no command. This is tested before ctx, so ordinary text
  // gives no error even when there is no context.
  if (!in) return {};
  if (!ctx) return Err("Commands are not available: the chat gave no command context.");
  if (const CommandRow* row = FindCommand(in->word)) {
    // Reached by rows that the chat itself serves, such as /paste-image. Calling an empty
    // std::function would throw, so the word is reported as unknown instead.
    if (!row->run) return UnknownCommand(in->word);
    return row->run(ctx, *in);
  }
  // The order sets who wins when names clash: the table, then file commands, then skills. A filled
  // optional ends the search even when it holds an error.
  if (auto r = FileCommand(ctx, *in)) return *r;
  if (auto r = SkillCommand(ctx, *in)) return *r;
  return UnknownCommand(in->word);
}

}  // namespace pelkaris::commands
