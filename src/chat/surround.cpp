/*
 * Drives the history search, the @-mention list and the footer from the fields of the chat model.
 * The focus state ties the lists together: it decides which one takes a key in SurroundKey and
 * which one SurroundListView draws. A mention with no index for the current root starts a worker
 * build, whose message comes back through HandleSurroundMsg, which stores the index and refreshes
 * the list again. The status line goes the same way round: a tick runs the user's command, and its
 * result lands in the state that FooterInputOf copies. SetUpSurround has to run first, since it
 * creates the history and reads the command that SurroundInit tests.
 */
#include "chat/surround.h"

#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "chat/mention_files.h"
#include "chat/prompt_history.h"
#include "integrations/release.h"
#include "permissions/policy.h"
#include "shell/sandbox.h"
#include "teams/registry.h"
#include "tui/text.h"
#include "views/context_breakdown.h"
#include "views/history.h"
#include "views/queued_box.h"

namespace pelkaris::chat {

namespace {

// The index when it was built for `root`: only the root the chat is in now
// lists anything.
const views::MentionIndex* IndexFor(const ChatModel& m, const std::string& root) {
  return m.mentions.index && m.mentions.index->root == root ? m.mentions.index.get() : nullptr;
}

void BackToInput(ChatModel& m) {
  m.focus = FocusState::kInput;
  m.input.Focus();
  ResizeInput(m);
}

// The index for `root` built on a worker; one build at a time per root.
tui::Cmd BuildIndexCmd(ChatModel& m, const std::string& root) {
  // Every keystroke in a mention can get here before the index arrives; the mark keeps them from
  // starting the same walk again. HandleSurroundMsg clears it.
  if (m.mentions.building == root) return {};
  m.mentions.building = root;
  // The worker gets its own copies of the root and the gate, so it never reads the model, which
  // belongs to the loop's thread.
  base::ReadGatePtr gate = m.launch.env ? base::ReadGatePtr(m.launch.env->permissions) : nullptr;
  return tui::Cmd([root, gate]() -> tui::Msg {
    return MentionIndexMsg{root,
                           std::make_shared<views::MentionIndex>(BuildMentionIndex(root, {}, gate.get()))};
  });
}

// The active model's display name and the provider's model id.
std::pair<std::string, std::string> ActiveModel(const ChatModel& m) {
  // The callback's answer wins outright. Without it the name is the session's model, or the
  // configured default when that is empty, while the id comes from the configuration alone. With
  // no environment both are empty.
  const commands::CommandContext* env = m.launch.env;
  if (!env) return {};
  if (env->active_model) return env->active_model();
  std::string name = env->session ? env->session->Model : std::string();
  std::string id;
  if (env->config) {
    if (name.empty()) name = env->config->DefaultModel;
    id = env->config->Model;
  }
  return {name, id};
}

}  // namespace

void SetUpSurround(ChatModel& m) {
  // The history comes before the input box, which is handed a plain pointer to it.
  m.history = std::make_unique<views::PromptHistory>(LoadPromptHistory(m.launch.history_path));
  m.input = tui::InputBox(m.history.get());
  if (m.launch.env) m.status_command = StatusLineCommandFromUserFile(m.launch.env->paths);
}

tui::Cmd SurroundInit(ChatModel& m) {
  if (m.status_command.empty()) return {};
  return tui::Cmd::Message(StatusLineTick{});
}

std::string SubmitInput(ChatModel& m) {
  std::string text = m.input.Submit();
  // Checked after Submit, which is what adds the text to the history; the text is returned for
  // sending even when the save failed.
  if (m.history && !m.history->LastSaveError().empty())
    AppendSystemNotice(m, "The prompt history could not be saved: " +
                              tui::SanitizeForTerminal(m.history->LastSaveError()));
  return text;
}

tui::Cmd RefreshMentionList(ChatModel& m) {
  // The code below sets the focus to either the input or the mention list, so running it under
  // another overlay would take the focus away from that overlay.
  if (m.focus != FocusState::kInput && m.focus != FocusState::kMentions) return {};
  const std::string root = WorkspaceFolder(m);
  const std::string text = m.input.Value();
  if (!root.empty() && views::FindMention(text) && !IndexFor(m, root)) {
    // Until the index is there, no list: the loop never waits on git or a walk.
    if (m.focus == FocusState::kMentions) BackToInput(m);
    m.mentions.popup = {};
    return BuildIndexCmd(m, root);
  }
  views::RefreshMentions(m.mentions.popup, IndexFor(m, root), text, ContentWidth(m.width));
  const FocusState want = m.mentions.popup.open ? FocusState::kMentions : FocusState::kInput;
  // Focus and input size are touched only on a change, so typing on within an open list does not
  // resize the input each time.
  if (m.focus != want) {
    m.focus = want;
    m.input.Focus();
    ResizeInput(m);
  }
  return {};
}

void OpenHistorySearchList(ChatModel& m) {
  if (!m.history) return;
  m.history_search = views::OpenHistorySearch(*m.history, m.input.Value(), ContentWidth(m.width));
  m.focus = FocusState::kHistorySearch;
  ResizeInput(m);
}

tui::Cmd SurroundKey(ChatModel& m, const tui::KeyMsg& key) {
  if (m.focus == FocusState::kHistorySearch) {
    if (!m.history) {
      BackToInput(m);
      return {};
    }
    using K = views::HistorySearchAction::Kind;
    views::HistorySearchAction a =
        views::HistorySearchKey(m.history_search, *m.history, m.input, key, ContentWidth(m.width));
    // Any other action leaves the search focused, so the next key comes here again.
    if (a.kind == K::kAccept || a.kind == K::kClose) BackToInput(m);
    return {};
  }
  if (m.focus == FocusState::kMentions) {
    // The key may close the popup, and the focus has to follow it: left on a closed list, it would
    // keep typed keys from the input.
    views::MentionKey(m.mentions.popup, IndexFor(m, WorkspaceFolder(m)), m.input, key, ContentWidth(m.width));
    if (!m.mentions.popup.open) BackToInput(m);
    return {};
  }
  return {};
}

// `out` is written only for a status tick and for an index that is taken over; in the other cases
// it keeps what the caller put there.
bool HandleSurroundMsg(ChatModel& m, const tui::Msg& msg, tui::Cmd* out) {
  if (std::any_cast<StatusLineTick>(&msg)) {
    *out = RunStatusLineCommand(m.status_line, m.status_command, StatusPayloadOf(m),
                                       std::chrono::steady_clock::now());
    return true;
  }
  if (auto* r = std::any_cast<StatusLineResult>(&msg)) {
    ApplyStatusLineResult(m.status_line, *r);
    return true;
  }
  if (auto* i = std::any_cast<MentionIndexMsg>(&msg)) {
    // A late result must not clear the mark of a newer build: with "/b" building, the arrival of
    // "/a" leaves the mark at "/b". It is cleared before the checks below, so a build without an
    // index can be tried again.
    if (m.mentions.building == i->root) m.mentions.building.clear();
    // A build for a root the chat has left since is dropped.
    if (!i->index || i->root != WorkspaceFolder(m)) return true;
    // The message is const but the index it points to is not, so this empties that index; the
    // message cannot be used a second time.
    m.mentions.index = std::make_unique<views::MentionIndex>(std::move(*i->index));
    *out = RefreshMentionList(m);
    return true;
  }
  return false;
}

std::string SurroundListView(const ChatModel& m) {
  if (m.focus == FocusState::kHistorySearch) return m.history_search.menu.View();
  if (m.focus == FocusState::kMentions) return m.mentions.popup.menu.View();
  return {};
}

std::string QueuedMessagesView(const ChatModel& m, int width) {
  return views::RenderQueuedMessages(m.queued, m.queued_cursor, width);
}

std::string FooterView(const ChatModel& m) { return views::RenderFooter(FooterInputOf(m)); }

views::FooterInput FooterInputOf(const ChatModel& m) {
  views::FooterInput in;
  in.idle_hint = m.keys_hint.idle;
  in.busy_hint = m.keys_hint.busy;
  const commands::CommandContext* env = m.launch.env;
  // Built once, at the first call, and used when there is no environment or no configuration.
  static const config::Config kDefaults = config::DefaultConfig();
  const config::Config& cfg = env && env->config ? *env->config : kDefaults;
  in.columns = m.width;
  in.footer.Hide = cfg.Footer.Hide;
  // Only the user's own file names the command: a project must not get to
  // run one on this machine every second.
  in.footer.Command = m.status_command;
  in.work_mode = cfg.WorkMode;
  in.approval_mode = cfg.ApprovalMode;
  in.context_limit_tokens = cfg.ContextLimitTokens;
  in.auto_compact_at = cfg.AutoCompactAt;
  in.model = ActiveModel(m).first;
  in.folder = WorkspaceFolder(m);
  in.branch = m.branch.name;
  in.context_tokens = m.usage.context_used;
  in.context_window = m.usage.context_window;
  in.cost = m.usage.cost;
  in.cost_known = m.usage.cost_known;
  in.files_changed = m.files_changed;
  in.busy = m.busy;
  in.approval_overlay = m.focus == FocusState::kApproval || m.focus == FocusState::kSecretEntry ||
                        m.focus == FocusState::kTextEntry;
  // A default `flash_at` means that no second press is awaited.
  in.second_press_pending = m.flash_at != WallTime{};
  in.loop_armed = m.loop.active;
  // An interval that is zero or negative shows the default one. The cast drops fractions: 1500 ms
  // becomes 1 s.
  in.loop_interval = std::chrono::duration_cast<std::chrono::seconds>(
      m.loop.interval > std::chrono::milliseconds::zero() ? m.loop.interval : kLoopDefaultInterval);
  if (env) {
    if (env->sandbox) in.sandbox = env->sandbox->Enabled();
    // A goal whose condition is only blanks counts as not set.
    if (env->session && env->session->Goal) in.goal_set = !base::TrimSpace(env->session->Goal->Condition).empty();
    if (env->workspace && !env->workspace->WorktreePath().empty()) in.worktree_name = env->workspace->WorktreeName();
    if (env->subagents) in.running_subagents = env->subagents->RunningCount();
  }
  in.status_line = m.status_line;
  return in;
}

StatusPayloadInput StatusPayloadOf(const ChatModel& m) {
  StatusPayloadInput in;
  const commands::CommandContext* env = m.launch.env;
  // Folder, modes, sandbox and token limit are taken from the footer's input, so the command is
  // told the same values as the footer.
  const views::FooterInput f = FooterInputOf(m);
  auto [name, id] = ActiveModel(m);
  in.session_id = env && env->session ? env->session->ID : std::string();
  in.cwd = f.folder;
  in.project_dir = env ? env->work_dir : std::string();
  in.model_id = id;
  in.model_name = name;
  in.version = std::string(integrations::RunningVersion());
  in.cost = m.usage.cost_known ? m.usage.cost : 0;
  // The resolved limit has to be stored first, because the percentage below is worked out against
  // it.
  in.context_window = views::ResolveContextLimit(m.usage.context_window, f.context_limit_tokens);
  in.context_percent = views::ContextPercent(m.usage.context_used, in.context_window);
  in.work_mode = f.work_mode;
  in.approval_mode = f.approval_mode;
  in.sandbox = f.sandbox;
  in.branch = m.branch.name;
  in.files_changed = m.files_changed;
  in.busy = m.busy;
  return in;
}

void CountFileChange(ChatModel& m, const agent::AgentEvent& ev) {
  if ((ev.Display.Kind == "edit" || ev.Display.Kind == "write") && ev.Outcome == agent::ToolOutcome::kDone) {
    // A file edited again is still one file changed; paths are kept whole,
    // as a rewind names them.
    std::filesystem::path p(ev.Display.Subject);
    if (p.is_relative()) p = std::filesystem::path(WorkspaceFolder(m)) / p;
    // The set holds normalised absolute paths: in "/w", both "src/a.cpp" and "/w/src/../src/a.cpp"
    // become "/w/src/a.cpp" and count once. An event without a path is counted each time and never
    // enters the set.
    if (ev.Display.Subject.empty() || m.changed_files.insert(p.lexically_normal().string()).second) ++m.files_changed;
  }
}

}  // namespace pelkaris::chat
