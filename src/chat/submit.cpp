#include "chat/submit.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "chat/aside.h"
#include "chat/completion.h"
#include "chat/keys.h"
#include "chat/menus.h"
#include "chat/options.h"
#include "chat/plugins_menu.h"
#include "chat/questions.h"
#include "chat/rewind_menu.h"
#include "chat/settings_menus.h"
#include "chat/start.h"
#include "chat/tasks.h"
#include "chat/turn.h"
#include "commands/context.h"
#include "commands/dispatcher.h"
#include "conversation/attachments.h"
#include "permissions/policy.h"
#include "tools/workspace.h"
#include "tui/text.h"
#include "views/chat_lists.h"

namespace pelkaris::chat {

namespace fu = commands::followups;

namespace {

// Reading mentioned files and the clipboard happens on the loop; these
// bound how long a slow disk or clipboard tool may hold it.
constexpr std::chrono::seconds kPromptPartsTimeout{10};
constexpr std::chrono::seconds kClipboardTimeout{5};

void Entry(ChatModel& m, std::string kind, std::string text) {
  views::TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  AppendEntry(m, std::move(e));
}

void Queue(ChatModel& m, std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return;
  m.queued.push_back(std::move(t));
  m.queued_cursor = -1;
}

// A stopped turn that has not ended yet holds the session: the prompt
// waits behind it and the chat shows it is busy until it is sent.
bool WaitForStoppedTurn(ChatModel& m, std::string_view text) {
  if (!m.turn.stopped_running) return false;
  Queue(m, text);
  if (!m.queued.empty()) {
    m.busy = true;
    m.activity = "Sending the next prompt";
  }
  return true;
}

std::string WorkFolder(const ChatModel& m) {
  const commands::CommandContext* env = m.launch.env;
  if (env && env->workspace) return env->workspace->Path();
  if (env && !env->work_dir.empty()) return env->work_dir;
  return ".";
}

// The bare word of a command line and its row; null when the line is not
// one word or no row has it.
const commands::CommandRow* BareRow(std::string_view text) {
  std::vector<std::string> fields = base::Fields(text);
  if (fields.size() != 1 || !fields.front().starts_with('/')) return nullptr;
  return commands::FindCommand(fields.front());
}

bool IsPasteImageCommand(std::string_view text) {
  const commands::CommandRow* row = BareRow(text);
  return row && row->bare == commands::BareAction::kPasteImage;
}

tui::Cmd PasteImage(ChatModel& m) {
  auto img = conversation::ClipboardImageDataURL(base::Context::Background().WithTimeout(kClipboardTimeout));
  if (!img) {
    Entry(m, "error", "No image attached: " + tui::SanitizeForTerminal(img.error().message()));
    return {};
  }
  m.attachments.emplace_back(img->URL, img->Label);
  Entry(m, "ok", "Image attached; it goes with your next prompt.");
  m.input.SetValue("");
  return {};
}

tui::Cmd StartPrompt(ChatModel& m, const std::string& text) {
  conversation::PromptInput in;
  in.Cwd = WorkFolder(m);
  in.Text = std::string(base::TrimSpace(text));
  for (auto& [url, label] : m.attachments) in.Media.push_back({label, url});
  m.attachments.clear();
  in.Resolver = std::make_shared<conversation::RootPathPolicy>(
      in.Cwd, m.launch.env ? base::ReadGatePtr(m.launch.env->permissions) : nullptr);
  if (m.launch.env && m.launch.env->read_tracker) {
    auto reads = m.launch.env->read_tracker;
    in.MarkRead = [reads](std::string_view path) { reads->Mark(path); };
  }
  auto msg = conversation::BuildPromptParts(base::Context::Background().WithTimeout(kPromptPartsTimeout), in);
  if (!msg) {
    Entry(m, "error", tui::SanitizeForTerminal(msg.error().message()));
    return {};
  }
  return StartAgentTurn(m, std::move(*msg), true);
}

// The one-word texts that open a chat overlay (their row's BareAction);
// nothing when the word has none or its overlay cannot open, so the text
// goes on to the dispatcher.
std::optional<tui::Cmd> OneWordCommand(ChatModel& m, const std::string& text) {
  std::vector<std::string> fields = base::Fields(text);
  if (fields.size() != 1) return std::nullopt;
  // The bare word opens its overlay with or without the "/".
  const commands::CommandRow* row =
      commands::FindCommand(fields.front().starts_with('/') ? fields.front() : "/" + fields.front());
  if (!row) return std::nullopt;
  using A = commands::BareAction;
  switch (row->bare) {
    case A::kNone:
    case A::kPasteImage:
      return std::nullopt;
    case A::kSessionPicker:
      OpenSessionPicker(m);
      return tui::Cmd();
    case A::kSkillsBrowser:
      OpenCommandBrowser(m, "/");
      return tui::Cmd();
    case A::kPluginsMenu:
      if (!ChatPluginStore(m)) return std::nullopt;
      return OpenPluginsMenu(m, kPluginsCatalogTab);
    case A::kContextView:
      ShowContextBreakdown(m);
      return tui::Cmd();
    case A::kTasksPanel:
      return OpenTasksPanel(m);
    default:
      if (OpenSettingsMenu(m, row->bare)) return tui::Cmd();
      return std::nullopt;
  }
}

}  // namespace

tui::Cmd ApplySessionSwitch(ChatModel& m) {
  m.aside.reset();
  // The next turn runs on the new session: a runtime is made for it (a
  // turn still running keeps its own).
  m.turn.runtime.reset();
  // The transcript starts again with the new session, its history replayed.
  m.scroll.entries.clear();
  m.scroll.printed_count = 0;
  m.scroll.reprint_all = true;
  // The conversation left goes from the scrollback too: above the new one
  // it would read as part of it.
  m.scroll.wipe_scrollback = true;
  if (m.launch.env && m.launch.env->session) {
    conversation::Session& s = *m.launch.env->session;
    s.EnsureHistory();
    LoadSession(m, s, "Session: " + tui::SanitizeForTerminal(base::TrimSpace(s.Title).empty() ? s.ID : s.Title));
    m.scroll.reprint_all = true;
  }
  ResizeInput(m);
  return tui::SetWindowTitle(m.WindowTitle());
}

namespace {


tui::Cmd RunJob(ChatModel& m, commands::CommandJob job);

// The masked entry for a web back end's key. The key goes to the settings
// side only: no entry, notice or log here ever holds it.
void AskBackendKey(ChatModel& m, const std::string& prompt) {
  commands::CommandContext* env = m.launch.env;
  if (!env || !env->answer_backend_key) {
    AppendSystemNotice(m, "Keys for web back ends cannot be entered in this chat.");
    return;
  }
  std::string backend = prompt.substr(prompt.find(':') == std::string::npos ? 0 : prompt.find(':') + 1);
  ChatModel* chat = &m;  // the model outlives its dialogs
  auto entered = [chat, prompt](const std::string& key) {
    if (base::TrimSpace(key).empty()) {
      AppendSystemNotice(*chat, "No key was entered; nothing changed.");
      return;
    }
    commands::CommandResult out = chat->launch.env->answer_backend_key(prompt, key);
    if (!base::TrimSpace(out.text).empty())
      Entry(*chat, out.ok ? "ok" : "error", tui::SanitizeForTerminal(out.text));
    std::vector<tui::Cmd> jobs;
    if (chat->pending_cmd) jobs.push_back(std::move(chat->pending_cmd));
    // The back end's list again, now showing the stored key (once the
    // entry has closed).
    if (const auto* list = out.Find<fu::OpenList>(); out.ok && list) jobs.push_back(OpenOptionListLater(list->name));
    for (auto& f : out.then)
      if (auto* job = std::get_if<commands::CommandJob>(&f); job && job->run) jobs.push_back(RunJob(*chat, std::move(*job)));
    if (!jobs.empty()) chat->pending_cmd = tui::BatchOf(std::move(jobs));
  };
  auto cancelled = [chat] { AppendSystemNotice(*chat, "Cancelled; no key was stored."); };
  OpenEntryWithCallbacks(m, "Key for " + tui::SanitizeForTerminal(backend) + ":", true, std::move(entered),
                         std::move(cancelled));
}

// A command's background job, under the chat's life: quitting cancels it.
tui::Cmd RunJob(ChatModel& m, commands::CommandJob job) {
  return tui::Cmd([job = std::move(job), life = Tasks(m).life]() -> tui::Msg {
    base::Result<std::string> done = job.run(life);
    const bool ok = done.has_value();
    const std::string text = ok ? *done : done.error().message();
    std::string label(base::TrimSpace(job.label));
    std::string shown = tui::SanitizeForTerminal(text);
    if (!label.empty()) shown = label + (ok ? ": " : " failed: ") + shown;
    return NoticeMsg{std::move(shown), !ok};
  });
}

}  // namespace

namespace {

// The steps a command's follow-ups are carried out in, in this order, and
// within a step in the order the command added them: the back end, the
// configuration, the lists and actions, the loop, a session switch; then
// the command's own entries (after a switch, in the new transcript), the
// plan offer, the jobs, an expanded prompt and the way out last.
enum class Step { kBackEnd, kConfig, kList, kAction, kLoop, kSession, kEntries, kPlan, kJobs, kPrompt, kQuit };
constexpr Step kSteps[] = {Step::kBackEnd, Step::kConfig,  Step::kList, Step::kAction, Step::kLoop,  Step::kSession,
                           Step::kEntries, Step::kPlan,   Step::kJobs, Step::kPrompt, Step::kQuit};

// Every kind names its step; a side request is taken whole before these.
struct StepOf {
  Step operator()(const fu::AskBackendKey&) const { return Step::kBackEnd; }
  Step operator()(const fu::RunEditor&) const { return Step::kConfig; }
  Step operator()(const fu::OpenFooterMenu&) const { return Step::kList; }
  Step operator()(const fu::OpenList&) const { return Step::kList; }
  Step operator()(const fu::InstallPlugin&) const { return Step::kAction; }
  Step operator()(const fu::OpenSkillsMenu&) const { return Step::kAction; }
  Step operator()(const commands::Choices&) const { return Step::kAction; }
  Step operator()(const fu::StartLoop&) const { return Step::kLoop; }
  Step operator()(const fu::StopLoop&) const { return Step::kLoop; }
  Step operator()(const fu::SessionSwitched&) const { return Step::kSession; }
  Step operator()(const fu::Rewound&) const { return Step::kSession; }
  Step operator()(const fu::ChangedFiles&) const { return Step::kSession; }
  Step operator()(const fu::Renamed&) const { return Step::kSession; }
  Step operator()(const fu::ReviewPlan&) const { return Step::kPlan; }
  Step operator()(const commands::CommandJob&) const { return Step::kJobs; }
  Step operator()(const fu::Prompt&) const { return Step::kPrompt; }
  Step operator()(const fu::Quit&) const { return Step::kQuit; }
  Step operator()(const fu::SideQuestion&) const { return Step::kEntries; }
  Step operator()(const fu::Recap&) const { return Step::kEntries; }
};
template <class... Kinds>
constexpr bool EveryKindHasAStep(const std::variant<Kinds...>*) {
  return (std::is_same_v<std::invoke_result_t<StepOf, const Kinds&>, Step> && ...);
}
static_assert(EveryKindHasAStep(static_cast<const commands::FollowUp*>(nullptr)),
              "a follow-up kind without a step would be dropped");

// Carries out one follow-up; what the steps share is kept here.
struct Carry {
  ChatModel& m;
  const std::string& line;
  const commands::CommandResult& r;
  std::vector<tui::Cmd>& cmds;
  bool shown_in_list = false;
  bool switched = false;

  void Add(tui::Cmd c) {
    if (c) cmds.push_back(std::move(c));
  }
  void operator()(const fu::AskBackendKey& key) {
    if (!key.prompt.empty()) AskBackendKey(m, key.prompt);
  }
  void operator()(const fu::RunEditor& editor) {
    if (editor.run) Add(StartConfigCommand(m, editor.run));
  }
  void operator()(const fu::OpenFooterMenu&) {
    OpenFooterMenu(m, ParseFooterToggle(line));
    shown_in_list = shown_in_list || r.ok;
  }
  void operator()(const fu::OpenList& list) {
    Add(OpenWebBackendList(m, list.name));
    if (r.ok && !list.name.empty() && m.menu.option_list == list.name) {
      shown_in_list = true;
      return;
    }
    if (r.ok) AppendSystemNotice(m, "That menu is not available in the chat yet.");
  }
  void operator()(const fu::InstallPlugin& plugin) {
    if (!plugin.name.empty()) Add(OpenPluginsMenuToInstall(m, plugin.name));
  }
  void operator()(const fu::OpenSkillsMenu&) { OpenCommandBrowser(m, "/"); }
  void operator()(const commands::Choices& choices) { OpenChoicesMenu(m, choices); }
  void operator()(const fu::StopLoop&) {
    m.loop.active = false;
    m.loop.prompt.clear();
    ++m.loop.seq;
  }
  void operator()(const fu::StartLoop& start) {
    m.loop.active = true;
    m.loop.interval = std::chrono::duration_cast<std::chrono::milliseconds>(start.interval);
    m.loop.prompt = start.prompt;
    ++m.loop.seq;
    Add(ScheduleLoopTick(m.loop.seq, m.loop.interval, m.loop.prompt));
  }
  void operator()(const fu::SessionSwitched&) { SwitchOnce(); }
  void operator()(const fu::Rewound& rewound) {
    if (rewound.request > 0) AfterRewind(m, rewound.prompt);
  }
  // Files put back as they were no longer count as changed.
  void operator()(const fu::ChangedFiles& changed) {
    m.changed_files = std::set<std::string>(changed.files.begin(), changed.files.end());
    m.files_changed = static_cast<int64_t>(m.changed_files.size());
  }
  void operator()(const fu::Renamed&) { cmds.push_back(tui::SetWindowTitle(m.WindowTitle())); }
  void operator()(const fu::ReviewPlan&) { OfferPlanExit(m); }
  void operator()(const commands::CommandJob& job) {
    if (job.run) cmds.push_back(RunJob(m, job));
  }
  void operator()(const fu::Prompt& prompt) {
    if (!base::TrimSpace(prompt.text).empty()) Add(SubmitPrompt(m, prompt.text));
  }
  void operator()(const fu::Quit&) { cmds.push_back(tui::Quit()); }
  // Taken whole before the steps (StartSideRequest).
  void operator()(const fu::SideQuestion&) {}
  void operator()(const fu::Recap&) {}

  void SwitchOnce() {
    if (switched) return;
    switched = true;
    Add(ApplySessionSwitch(m));
  }
  void Entries() {
    if (shown_in_list) return;
    Entry(m, "user", line);
    if (!r.Has<commands::Choices>() && !base::TrimSpace(r.text).empty())
      Entry(m, r.ok ? "ok" : "error", tui::SanitizeForTerminal(r.text));
  }
};

}  // namespace

tui::Cmd ApplyCommandResult(ChatModel& m, const std::string& line, const commands::CommandResult& r) {
  // A side question leaves no trace in the transcript; a recap adds its
  // own entries.
  if (IsSideRequest(r)) return StartSideRequest(m, line, r);
  std::vector<tui::Cmd> cmds;
  Carry carry{m, line, r, cmds};
  for (Step step : kSteps) {
    // Some commands replace the session without saying so in a follow-up.
    if (step == Step::kSession && r.ok && commands::SwitchesSession(line)) carry.SwitchOnce();
    if (step == Step::kEntries) carry.Entries();
    for (const auto& f : r.then)
      if (std::visit(StepOf{}, f) == step) std::visit(carry, f);
  }
  MarkFlush(m);
  return tui::BatchOf(std::move(cmds));
}

tui::Cmd SubmitPrompt(ChatModel& m, const std::string& text) {
  return m.busy ? SubmitWhileBusy(m, text) : SubmitIdle(m, text);
}

tui::Cmd SubmitWhileBusy(ChatModel& m, const std::string& text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() >= kSideQuestionPrefix.size() && t.starts_with(kSideQuestionPrefix))
    return StartSideQuestion(m, std::string(base::TrimSpace(t.substr(kSideQuestionPrefix.size()))));
  if (commands::RunsDuringTurn(text)) {
    FinishStreamedAnswer(m);
    return SubmitIdle(m, text);
  }
  // The chat's own lists and panels only show: what a row runs comes back
  // here and waits if it must. The session picker resumes at once, so it
  // waits itself.
  if (const commands::CommandRow* row = BareRow(text); row && row->bare != commands::BareAction::kSessionPicker) {
    if (auto opened = OneWordCommand(m, text)) return std::move(*opened);
  }
  Queue(m, text);
  return {};
}

tui::Cmd SubmitIdle(ChatModel& m, const std::string& text) {
  // The header goes once anything is sent; a side note goes unless the text adds to it.
  m.hide_header = true;
  if (!base::TrimSpace(text).starts_with("/btw")) m.aside.reset();
  ResizeInput(m);

  // Chat overlays named by one word.
  if (auto opened = OneWordCommand(m, text)) return std::move(*opened);

  // Slash commands go to the dispatcher; what it does not know is a
  // prompt. Only "/" lines are offered to it: a prompt is never taken for
  // a command by accident.
  std::string line(base::TrimSpace(text));
  if (auto c = BeforeRewind(m, line)) return std::move(*c);
  if (line.starts_with('/') && !IsPasteImageCommand(line)) {
    commands::CommandResult r = commands::HandleSlashCommand(m.launch.env, line);
    if (r.handled) return ApplyCommandResult(m, line, r);
  }

  // A prompt.
  if (m.busy) {
    Queue(m, text);
    return {};
  }
  if (IsPasteImageCommand(line)) {
    tui::Cmd c = PasteImage(m);
    MarkFlush(m);
    return c;
  }
  if (line.empty() && m.attachments.empty()) return {};
  if (WaitForStoppedTurn(m, text)) return {};
  tui::Cmd c = StartPrompt(m, text);
  MarkFlush(m);
  return c;
}

}  // namespace pelkaris::chat
