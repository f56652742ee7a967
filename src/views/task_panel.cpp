/*
 * Shows the work of background agents in the chat: a task list, a scrollable transcript, approval
 * prompts, finished cards and a short running summary. The registry owns the tasks and is asked
 * for them when needed, while TaskPanelState holds the selected row, the open task's ID, the
 * scroll position and the last notice. HandleTaskEvent queues permission requests, which
 * ShowNextApproval later takes out one at a time, and turns a finished task into a card. Keys
 * change the state or the registry, and the renderers read both.
 */
#include "views/task_panel.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/footer.h"
#include "views/history.h"
#include "views/replay.h"
#include "views/tool_cards.h"

namespace pelkaris::views {

namespace st = teams::status;

namespace {

constexpr int kSideMargin = 2;
constexpr std::string_view kCardPrefix = "Agent ";
constexpr std::string_view kTaskToolWord = "task";
constexpr std::string_view kLabelKey = "description";
constexpr std::string_view kApprovalTitlePrefix = "Agent “";
constexpr std::string_view kPanelTitle = "Background tasks";
constexpr std::string_view kPanelHint = "↑/↓ select · enter transcript · x stop/dismiss · n new · esc close";
constexpr std::string_view kPanelEmpty = "No subagent tasks in this session.";
constexpr std::string_view kPanelFooter = "ctrl+b sends running foreground tasks to the background";
constexpr std::string_view kForegroundMarker = " (foreground)";
constexpr std::string_view kNotFound = "This task is no longer in the list.";
constexpr std::string_view kNotFoundHint = "esc back to the list";
constexpr std::string_view kTranscriptHint = "↑/↓ scroll · pgup/pgdn page · x stop/dismiss · esc back";
constexpr std::string_view kDoneHint = "a background task finished: /tasks to see it";

// The margin comes off both sides, so 80 columns leave 76; the floor of 20 keeps very narrow
// terminals from giving a zero or negative width.
int InnerWidth(int columns) { return std::max(20, columns - 2 * kSideMargin); }

std::string Clean(std::string_view s) { return tui::SanitizeForTerminal(s); }

std::string OneLine(std::string_view s) { return Clean(tui::FlattenNewlines(s, 0)); }

// Returns "" for a running or unknown status; HandleTaskEvent then uses the raw status text
// instead.
std::string StatusWord(std::string_view status) {
  if (status == st::kCompleted) return "Done";
  if (status == st::kStopped) return "Stopped";
  if (status == st::kError) return "Failed";
  return "";
}

std::string TaskName(const teams::SubagentTask& t) {
  return t.Subtask ? std::string(teams::kSubtaskAgent) : OneLine(t.AgentName);
}

// The first line, at most `max` characters, "…" when cut.
std::string FirstLineChars(std::string_view text, size_t max) {
  std::string_view t = base::TrimSpace(text);
  std::string first(t.substr(0, t.find('\n')));
  if (base::utf8::RuneCount(first) <= max) return first;
  // One character is held back for the "…": with max 160, a longer line gives 159 characters and
  // the mark. `max` must be at least 1, as max - 1 would wrap around at 0.
  return std::string(base::utf8::TruncateRunes(first, max - 1)) + "…";
}

// A styled row cut to the width; a cut can drop the reset that closed a
// style, so one is added.
std::string CutRow(const std::string& row, int width) {
  if (tui::StringWidth(row) <= width) return row;
  return tui::TruncateToWidth(row, width) + "\x1b[0m";
}

std::vector<teams::SubagentTask> Listed(teams::SubagentRegistry* registry) {
  return registry ? registry->List() : std::vector<teams::SubagentTask>{};
}

std::string StatusLine(const teams::SubagentTask& t) {
  std::string line = OneLine(t.Status) + " · " + t.Stats();
  return line;
}

}  // namespace

// ---- Event stream ------------------------------------------------------

std::shared_ptr<TaskEventChannel> AttachTask(teams::SubagentRegistry* registry) {
  return registry ? registry->Attach() : nullptr;
}

tui::Cmd WaitTaskEvent(std::shared_ptr<TaskEventChannel> events, base::Context ctx) {
  if (!events) return {};
  // Each command waits for one event, so the caller has to issue a new one to get the next. The
  // captured shared_ptr keeps the channel alive while the wait runs.
  return tui::Cmd([events = std::move(events), ctx = std::move(ctx)]() -> tui::Msg {
    auto ev = events->Recv(ctx);
    if (!ev) return TaskEventMsg{{}, true};
    return TaskEventMsg{std::move(*ev), false};
  });
}

// ---- Approval queue ----------------------------------------------------

std::optional<agent::AgentEvent> ApprovalQueue::Pop() {
  if (queue_.empty()) return std::nullopt;
  agent::AgentEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::optional<ShownApproval> ShowNextApproval(ApprovalQueue& queue, bool approval_pending, bool modal_open, int columns,
                                              int rows, std::map<std::string, ToolCallInfo>* calls) {
  // Returns before Pop, so a request that cannot be shown yet stays first in the queue for a later
  // call.
  if (queue.empty() || approval_pending || modal_open) return std::nullopt;
  agent::AgentEvent ev = *queue.Pop();
  ShownApproval out;
  out.requests = ev.Approvals;
  // An event without a batch carries its request in its own fields; wrapping it as a list of one
  // lets the code below handle both forms alike.
  if (out.requests.empty()) {
    agent::ApprovalRequest r;
    r.ID = ev.ToolCallID;
    r.Name = ev.ToolName;
    r.Summary = ev.Summary;
    r.SuggestedRule = ev.Detail;
    r.Arguments = ev.Arguments;
    out.requests.push_back(std::move(r));
  }
  if (calls) {
    for (const auto& r : out.requests) {
      // Requests without an ID would all share the "" key and overwrite each other.
      if (r.ID.empty()) continue;
      ToolCallInfo& info = (*calls)[r.ID];
      info.name = r.Name;
      // Empty arguments leave what may already be stored for the call.
      if (!r.Arguments.empty()) info.arguments = r.Arguments;
    }
  }
  out.card = out.requests.size() == 1 ? BuildApprovalCard(out.requests[0], columns, rows)
                                      : BuildBatchApprovalCard(out.requests, columns, rows);
  out.reply = ev.ApprovalReply;
  // A source marks the request as a task's. The label is used just then, so requests without a
  // source keep the plain card title.
  out.from_task = !ev.Source.empty();
  out.agent = out.from_task ? ev.Label : std::string();
  if (!out.agent.empty())
    out.card.list.title = std::string(kApprovalTitlePrefix) + OneLine(out.agent) + "” · " + out.card.list.title;
  return out;
}

// ---- Events and notes --------------------------------------------------

std::optional<std::string> TaskNotesPrompt(teams::SubagentRegistry* registry, std::string_view owner, bool busy,
                                           bool has_queued_messages) {
  // The conditions come before TakeNotes, so while the chat is busy or has messages waiting the
  // notes stay with the registry for a later call.
  if (!registry || busy || has_queued_messages || !registry->HasNotes(owner)) return std::nullopt;
  auto notes = registry->TakeNotes(owner);
  if (notes.empty()) return std::nullopt;
  std::string joined(base::TrimSpace(base::Join(notes, "\n\n")));
  if (joined.empty()) return std::nullopt;
  return joined;
}

TaskEventOutcome HandleTaskEvent(teams::SubagentRegistry* registry, ApprovalQueue& queue, const agent::AgentEvent& ev,
                                 std::string_view owner, bool busy, bool has_queued_messages) {
  TaskEventOutcome out;
  if (ev.Kind == agent::kinds::kPermission) {
    // Permission events return early: they wait in the queue for ShowNextApproval and do not touch
    // the notes.
    queue.Push(ev);
    out.approval_queued = true;
    std::string who = ev.Label.empty() ? std::string("a background task") : OneLine(ev.Label);
    out.hook_message = "Agent “" + who + "” needs your approval";
    out.notification = CollapseWhitespace(out.hook_message);
    return out;
  }
  if (ev.Kind != agent::kinds::kSubagentDone) return out;
  if (registry) {
    // The registry may no longer have the task; then there is no card or notification, but the
    // owner's notes are still asked for below.
    if (auto task = registry->Get(ev.Source)) {
      out.card = FinishedTaskEntry(*task);
      std::string word = StatusWord(task->Status);
      // A completed task reads like "Task docs (Write guide) done"; a status without a word of its
      // own appears as it is.
      out.notification = CollapseWhitespace(fmt::format("Task {} ({}) {}", TaskName(*task), OneLine(task->Label()),
                                                        word.empty() ? OneLine(task->Status) : base::ToLower(word)));
    }
  }
  out.notes_prompt = TaskNotesPrompt(registry, owner, busy, has_queued_messages);
  return out;
}

std::optional<std::string> BackgroundTaskKey(teams::SubagentRegistry* registry, bool busy) {
  // Outside a busy turn Background() is not called at all. For n = 1 the text reads "1 task sent
  // to the background: its report comes when it's finished; /tasks shows it."
  if (!registry || !busy) return std::nullopt;
  int n = registry->Background();
  if (n <= 0) return std::nullopt;
  const bool one = n == 1;
  return fmt::format("{} {} sent to the background: {} report comes when {} finished; /tasks shows {}.", n,
                     one ? "task" : "tasks", one ? "its" : "their", one ? "it's" : "they're", one ? "it" : "them");
}

// ---- Cards and small texts ---------------------------------------------

std::string TaskStatusGlyph(std::string_view status) {
  const auto& s = tui::Styles();
  if (status == st::kRunning) return s.accent.Render("◐");
  if (status == st::kCompleted) return s.ok.Render("✔");
  if (status == st::kStopped) return s.muted.Render("■");
  return s.error.Render("✗");
}

ToolCard FinishedTaskCard(const teams::SubagentTask& task) {
  ToolCard c;
  c.kind = "other";
  std::string word = task.Subtask ? std::string("Subtask") : std::string(kCardPrefix) + TaskName(task);
  c.title = word + " · " + OneLine(task.Label());
  c.output = fmt::format("{} ({})", StatusWord(task.Status), task.Stats());
  // The result wins over the error text, and just its first line is used, cut to 160 characters,
  // so the card stays short.
  if (!task.Result.empty())
    c.output += "\n" + Clean(FirstLineChars(task.Result, 160));
  else if (!task.ErrorText.empty())
    c.output += "\n" + Clean(FirstLineChars(task.ErrorText, 160));
  return c;
}

ToolCallInfo TaskCardArgs(const teams::SubagentTask& task) {
  ToolCallInfo info;
  info.name = task.Subtask ? std::string(teams::kSubtaskAgent) : std::string(kTaskToolWord);
  nlohmann::json args = nlohmann::json::object();
  args[std::string(kLabelKey)] = task.Label();
  args["name"] = task.AgentName;
  // By default dump() throws on invalid UTF-8. This mode puts the replacement character in place
  // of bad bytes, so an odd label or name cannot stop the card.
  info.arguments = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return info;
}

TranscriptEntry FinishedTaskEntry(const teams::SubagentTask& task) {
  TranscriptEntry e;
  e.kind = "card";
  e.card = FinishedTaskCard(task);
  e.call = TaskCardArgs(task);
  // Anything but completion counts as failed here, a stopped task included.
  e.status = task.Status == st::kCompleted ? CardStatus::kDone : CardStatus::kFailed;
  return e;
}

std::string TaskActivity(const teams::SubagentTask& task) {
  if (task.CurrentTool.empty()) return OneLine(task.Activity);
  std::string_view detail = base::TrimSpace(task.CurrentDetail);
  // A detail that opens with "{" is handed to ToolCallTitle as JSON arguments. Other detail is
  // held back, with "{}" in its place, and used as it is on the next line if no title text came
  // out.
  auto [verb, what] = ToolCallTitle(task.CurrentTool, detail.starts_with("{") ? detail : std::string_view("{}"));
  if (!detail.starts_with("{") && what.empty()) what = std::string(detail);
  return std::string(base::TrimSpace(OneLine(verb + " " + FirstLineChars(what, 60))));
}

// ---- The panel ---------------------------------------------------------

bool OpenTaskPanel(teams::SubagentRegistry* registry, TaskPanelState& state) {
  // Without a registry the state stays as it was; otherwise selection, scroll, open task and
  // notice all start anew.
  if (!registry) return false;
  state = TaskPanelState{};
  return true;
}

tui::Cmd TaskPanelTick() {
  return tui::Tick(kTaskPanelTick, [](tui::TimePoint) { return tui::Msg(TaskPanelTickMsg{}); });
}

std::optional<teams::SubagentTask> SelectedTask(teams::SubagentRegistry* registry, const TaskPanelState& state) {
  if (!registry) return std::nullopt;
  // An open task is looked up by ID, so its view does not shift to another task when the list
  // changes. In the list view the row index is checked against a fresh list, which may have
  // shrunk.
  if (!state.open_task.empty()) return registry->Get(state.open_task);
  auto list = registry->List();
  if (state.selected < 0 || static_cast<size_t>(state.selected) >= list.size()) return std::nullopt;
  return list[static_cast<size_t>(state.selected)];
}

TaskPanelAction TaskPanelKeys(teams::SubagentRegistry* registry, TaskPanelState& state, const tui::KeyMsg& key,
                              int rows) {
  if (!registry) return {TaskPanelAction::Kind::kClose, ""};
  // Pasted text gets an empty name and matches no key, so pasting an "x" cannot stop a task.
  const std::string name = key.paste ? std::string() : key.Name();
  const bool transcript = !state.open_task.empty();
  auto list = registry->List();
  const int page = std::max(rows - 8, 1);
  if (name == "esc" || name == "q" || name == "left" || name == "ctrl+c") {
    if (!transcript) return {TaskPanelAction::Kind::kClose, ""};
    state.open_task.clear();
    state.scroll = 0;
    return {};
  }
  if (name == "up" || name == "k") {
    // `scroll` counts lines up from the end of the transcript, so moving up adds. There is no
    // upper limit here; RenderTaskTranscript limits the offset it uses but leaves the state alone.
    if (transcript)
      ++state.scroll;
    else if (state.selected > 0)
      --state.selected;
    return {};
  }
  if (name == "down" || name == "j") {
    if (transcript)
      state.scroll = std::max(0, state.scroll - 1);
    else if (state.selected + 1 < static_cast<int>(list.size()))
      ++state.selected;
    return {};
  }
  if (name == "pgup") {
    if (transcript) state.scroll += page;
    return {};
  }
  if (name == "pgdown") {
    if (transcript) state.scroll = std::max(0, state.scroll - page);
    return {};
  }
  if (name == "enter" || name == "right") {
    if (transcript) return {};
    if (auto t = SelectedTask(registry, state)) {
      state.open_task = t->ID;
      state.scroll = 0;
      state.flash.clear();
    }
    return {};
  }
  if (name == "x") {
    // Works in both views, since SelectedTask prefers the open task. One press stops a running
    // task; once it no longer runs, another press dismisses it.
    auto t = SelectedTask(registry, state);
    if (!t) return {};
    if (t->Running()) {
      auto stopped = registry->Stop(t->ID);
      state.flash = stopped ? "Stopping “" + OneLine(t->Label()) + "”…" : "⚠ " + OneLine(stopped.error().message());
    } else {
      registry->Dismiss(t->ID);
      state.flash = "Dismissed “" + OneLine(t->Label()) + "”.";
      // `list` was fetched before the dismissal, so size - 2 is the last row left. With 3 tasks
      // and row 2 selected, min(2, 1) moves to row 1; with a single task the inner max gives 0.
      state.selected = std::min(state.selected, std::max(static_cast<int>(list.size()) - 2, 0));
    }
    return {};
  }
  if (name == "n") return {TaskPanelAction::Kind::kPrefill, std::string(kNewTaskPrefill)};
  return {};
}

size_t TaskPromptStart(const std::vector<conversation::Message>& messages) {
  // Searches from the end, so the latest marked prompt wins. `i-- > 0` tests before it decrements,
  // which gives the body size - 1 down to 0 and skips an empty list. No match gives 0, the whole
  // conversation.
  for (size_t i = messages.size(); i-- > 0;)
    if (messages[i].Role == "user" && messages[i].DisplayText().starts_with(kSubtaskMarker)) return i;
  return 0;
}

std::vector<TranscriptEntry> TaskTranscriptEntries(const std::vector<conversation::Message>& messages, size_t from) {
  // The same conversion a resumed session gets, so a task's calls show as
  // the cards they were.
  if (from >= messages.size()) return {};
  if (from == 0) return RebuildTranscript(messages);
  return RebuildTranscript(
      std::vector<conversation::Message>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()));
}

std::string RenderTaskTranscript(teams::SubagentRegistry* registry, const TaskPanelState& state, int inner_width,
                                 int rows, TaskTranscriptCache* cache) {
  const auto& s = tui::Styles();
  std::optional<teams::SubagentTask> task = registry ? registry->Get(state.open_task) : std::nullopt;
  if (!task) return "\n" + s.muted.Render(kNotFound) + "\n\n" + s.dim.Render(kNotFoundHint);
  std::string header = s.strong.Render(TaskName(*task)) + "  " + OneLine(task->Label());
  std::string status = StatusLine(*task);
  // A local copy, so rewriting the prompt below does not change the stored conversation.
  std::vector<conversation::Message> messages = registry->Transcript(task->ID);

  TaskTranscriptCache local;
  TaskTranscriptCache& c = cache ? *cache : local;
  // While an answer grows, the message count stays the same and the last message gets longer, so
  // its size is part of the cache key. Together with task, width and count it decides whether the
  // lines are rendered again.
  const size_t last_size = messages.empty() ? 0 : messages.back().Content.size();
  if (c.task != task->ID || c.width != inner_width || c.messages != messages.size() || c.last_size != last_size) {
    c = TaskTranscriptCache{task->ID, inner_width, messages.size(), last_size, {}};
    size_t from = 0;
    if (task->Subtask && !messages.empty()) from = TaskPromptStart(messages);
    if (task->Subtask && from < messages.size()) {
      // The subtask's prompt shows the task alone, without the fork's framing.
      std::string first = messages[from].DisplayText();
      size_t nl = first.find('\n');
      // The first line and everything from the separator on are dropped. Without a separator `sep`
      // is npos and the rest stays whole; a one-line message is left as it is.
      if (nl != std::string::npos) {
        std::string rest = first.substr(nl + 1);
        size_t sep = rest.find(kSubtaskSeparator);
        messages[from].Content = std::string(base::TrimSpace(rest.substr(0, sep)));
        messages[from].Parts.clear();
      }
    }
    for (const auto& e : TaskTranscriptEntries(messages, from)) {
      std::string r = RenderTranscriptEntry(e, inner_width);
      if (r.empty()) continue;
      for (auto& l : base::Split(r, "\n")) c.lines.push_back(std::move(l));
      c.lines.push_back("");
    }
    if (!c.lines.empty() && c.lines.back().empty()) c.lines.pop_back();
    // The oldest lines are dropped, as the view opens at the end.
    if (c.lines.size() > kTaskTranscriptMaxLines)
      c.lines.erase(c.lines.begin(), c.lines.end() - static_cast<long>(kTaskTranscriptMaxLines));
  }
  const int total = static_cast<int>(c.lines.size());
  const int visible = std::max(rows - 6, 5);
  // With 100 lines, 30 rows give visible = 24, and scroll 10 shows indexes 66 to 89. A scroll of
  // 500 is cut to 76, which shows the first 24, so the view cannot run past the top.
  const int offset = std::min(std::max(state.scroll, 0), std::max(total - visible, 0));
  const int end = total - offset;
  const int start = std::max(0, end - visible);
  std::string out =
      "\n" + CutRow(header, inner_width) + "\n" + s.dim.Render(tui::TruncateToWidth(status, inner_width)) + "\n\n";
  for (int i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += c.lines[static_cast<size_t>(i)];
  }
  if (!state.flash.empty()) out += "\n  " + s.muted.Render(state.flash);
  out += "\n" + s.dim.Render(kTranscriptHint);
  return out;
}

std::string RenderTaskPanel(teams::SubagentRegistry* registry, const TaskPanelState& state, int columns, int rows,
                            TaskTranscriptCache* cache) {
  const int inner = InnerWidth(columns);
  if (!state.open_task.empty()) return RenderTaskTranscript(registry, state, inner, rows, cache);
  const auto& s = tui::Styles();
  std::string out = s.strong.Render(kPanelTitle) + "\n" + s.dim.Render(kPanelHint) + "\n\n";
  auto list = Listed(registry);
  if (list.empty()) out += s.muted.Render(kPanelEmpty) + "\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& t = list[i];
    std::string marker = static_cast<int>(i) == state.selected ? s.accent.Render("❯ ") : "  ";
    std::string one =
        marker + TaskStatusGlyph(t.Status) + " " + s.strong.Render(TaskName(t)) + "  " + OneLine(t.Label());
    out += CutRow(one, inner) + "\n";
    std::string two = "      " + OneLine(t.Status);
    if (!t.Background) two += kForegroundMarker;
    two += " · " + t.Stats();
    std::string activity = TaskActivity(t);
    if (!activity.empty()) two += " · " + activity;
    // Cut as plain text before styling, so the closing reset is kept; the first row is already
    // styled and needs CutRow.
    out += s.dim.Render(tui::TruncateToWidth(two, inner)) + "\n";
  }
  if (!state.flash.empty()) out += "\n  " + s.muted.Render(state.flash) + "\n";
  out += "\n" + s.dim.Render(kPanelFooter);
  return out;
}

std::string RenderTaskSummary(teams::SubagentRegistry* registry, int inner_width,
                              std::chrono::system_clock::time_point last_done_at,
                              std::chrono::system_clock::time_point now) {
  if (!registry) return "";
  const auto& s = tui::Styles();
  std::vector<teams::SubagentTask> running;
  for (auto& t : registry->List())
    if (t.Running() && t.Background) running.push_back(std::move(t));
  std::vector<std::string> rows;
  for (size_t i = 0; i < running.size() && i < 3; ++i) {
    const auto& t = running[i];
    std::string activity = TaskActivity(t);
    std::string tail = activity.empty() ? t.Stats() : activity + " · " + t.Stats();
    std::string row = "  " + s.accent.Render("◐") + " " + s.strong.Render(TaskName(t)) + "  " +
                      s.muted.Render(OneLine(t.Label())) + s.dim.Render(" · " + tail);
    rows.push_back(CutRow(row, inner_width));
  }
  if (running.size() > 3) rows.push_back(s.dim.Render(fmt::format("  … and {} more running", running.size() - 3)));
  // A default time point stands for no finished task. The hint also gives way to running tasks and
  // ends after kTaskDoneHintFor.
  if (running.empty() && last_done_at != std::chrono::system_clock::time_point{} &&
      now - last_done_at < kTaskDoneHintFor)
    rows.push_back(s.dim.Render(std::string("  ") + std::string(kDoneHint)));
  return base::Join(rows, "\n");
}

}  // namespace pelkaris::views
