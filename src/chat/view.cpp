// The live area under the scrollback: entries still changing, the spinner
// line, popups and the framed input box.
#include "chat/view.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "chat/aside.h"
#include "chat/model.h"
#include "chat/surround.h"
#include "chat/tasks.h"
#include "commands/dispatcher.h"
#include "tui/markdown.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "views/command_list.h"

namespace pelkaris::chat {

namespace {

// SpinnerLine shows these in turn by the clock, twelve seconds each, so the twelve of them take
// 144 seconds to come round.
constexpr std::string_view kHints[] = {
    "esc to stop",
    "enter queues a prompt for after this turn",
    "ctrl+o shows more of the last card",
    "/btw asks a side question without stopping",
    "ctrl+j adds a line",
    "a line ending in \\ goes on below",
    "ctrl+l clears the screen",
    "up/down pick a queued prompt",
    "tab lists commands after /",
    "alt+v attaches a clipboard image",
    "ctrl+c twice quits when idle",
    "/help lists every command",
};
constexpr std::string_view kCompactingHint = "the conversation is being summarised to make room";
constexpr std::string_view kTaglines[] = {
    "ready when you are",
    "ask, plan, build",
    "your code, your terminal",
    "one prompt at a time",
};

// What the spinner says for a step.
std::string ActivityVerb(std::string_view activity) {
  // A blank activity reads "Working…", and a text that already ends in an ellipsis gets no second
  // one. StalledFor relies on the blank case to recognise the plain wait for a reply.
  std::string a = base::TrimSpace(activity).empty() ? std::string("Working") : std::string(activity);
  a = FlattenNewlines(tui::SanitizeForTerminal(a), 60);
  if (!a.ends_with("…")) a += "…";
  return a;
}

// Counts rows, not line breaks: "a\nb" is 2 and an empty block is 1, because joining the blocks
// gives it a row too.
int LineCount(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1; }

std::string WorkspaceLabel(const ChatModel& m) {
  std::string dir = WorkspaceFolder(m);
  if (dir.empty()) return {};
  return views::WorkspaceLabel(dir, m.branch.name);
}

// Only input whose very first character is a slash gets a hint. Without an environment the service
// pointers keep their defaults and just the listed commands are searched.
std::string ArgumentHint(const ChatModel& m, int width) {
  const std::string v = m.input.Value();
  if (!v.starts_with("/")) return {};
  views::CommandServices services;
  if (m.launch.env) {
    services.commands = m.launch.env->commands.get();
    services.skills = m.launch.env->skills.get();
  }
  std::string hint = views::CommandArgumentHint(views::CommandList(commands::ListedCommands(), &services), v);
  if (hint.empty()) return {};
  return tui::Styles().dim.Render(tui::TruncateToWidth("    " + hint, width));
}

}  // namespace

// Negative spans, possible when the wall clock is set back, show as 0s. Minutes are not carried
// into hours: 125 gives "2m 5s" and 3700 gives "61m 40s".
std::string FormatSeconds(std::chrono::seconds s) {
  int64_t n = s.count();
  if (n < 0) n = 0;
  if (n < 60) return fmt::format("{}s", n);
  return fmt::format("{}m {}s", n / 60, n % 60);
}

// Zero means there is nothing to say. A running tool, a turn without a tool_at time and an
// activity other than the default each rule a stall out, since the silence is only worth a note
// while the model's reply is awaited.
std::chrono::seconds StalledFor(const ChatModel& m, WallTime now) {
  if (m.turn.running_tool && !m.turn.running_tool->name.empty()) return std::chrono::seconds(0);
  if (m.turn.tool_at == WallTime{}) return std::chrono::seconds(0);
  if (ActivityVerb(m.activity) != ActivityVerb("")) return std::chrono::seconds(0);
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - m.turn.tool_at);
  return d >= kStallNote ? d : std::chrono::seconds(0);
}

std::string SpinnerLine(const ChatModel& m, WallTime now) {
  const tui::NamedStyles& st = tui::Styles();
  const int frames = static_cast<int>(std::size(kSpinnerFrames));
  // The double remainder keeps the index in range for a negative frame as well: with ten frames,
  // -1 would give 9.
  std::string line = st.accent.Render(kSpinnerFrames[((m.spinner.frame % frames) + frames) % frames]) + " " +
                     st.activity.Render(ActivityVerb(m.activity));
  std::vector<std::string> extra;
  if (m.turn_started_at != WallTime{})
    extra.push_back(FormatSeconds(std::chrono::duration_cast<std::chrono::seconds>(now - m.turn_started_at)));
  if (auto stall = StalledFor(m, now); stall.count() > 0)
    extra.push_back("no reply for " + FormatSeconds(stall));
  if (!extra.empty()) line += st.muted.Render(" · " + base::Join(extra, " · "));
  std::string_view hint;
  if (base::ContainsFold(m.activity, "compact")) {
    hint = kCompactingHint;
  } else {
    // Taken from the clock, so no counter has to be kept and redraws within the same twelve
    // seconds show the same hint. At second 25 the division gives 2, the third hint.
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    hint = kHints[static_cast<size_t>((secs / 12) % static_cast<int64_t>(std::size(kHints)))];
  }
  line += "  " + st.dim.Render(std::string(hint));
  if (m.turn.running_tool && !m.turn.running_tool->name.empty()) {
    // The two leading blanks are outside the truncated text, which is why its width is reduced by
    // 2; the card must stay on one row.
    std::string card = tui::Styles().tool_entry.Render(
        "  " + tui::TruncateToWidth(tui::SanitizeForTerminal(m.turn.running_tool->name + " " +
                                                             FlattenNewlines(m.turn.running_tool->summary, 0)),
                                    ContentWidth(m.width) - 2));
    line += "\n" + card;
  }
  return line;
}

// Printing and the live view both ask this, so an entry keeps its distance when it moves from one
// to the other.
bool SpacedApart(const views::TranscriptEntry& above, const views::TranscriptEntry& below) {
  // A prompt's block has blank rows of its own above and below.
  return above.kind != "user" && below.kind != "user";
}

// The cache lives in the entry itself and is written through the const reference. A full Markdown
// rendering is made when text or width changed, but during streaming no more often than the
// interval below allows.
std::string RenderAnswerCached(const views::TranscriptEntry& e, int width, WallTime now) {
  // An answer only grows while it streams, and is replaced at most once when
  // it ends: its length, its last bytes and the streaming flag tell a change
  // without a copy of the whole text.
  std::string key = std::to_string(e.text.size()) + (e.streaming ? "1" : "0") +
                    e.text.substr(e.text.size() - std::min<size_t>(e.text.size(), 32));
  if (e.render_width == width && e.render_key == key && !e.render_cache.empty()) return e.render_cache;
  // A rendering that took long waits longer for the next, so that drawing
  // a long answer never takes more than a fifth of the time it streams.
  const auto interval = std::max<std::chrono::nanoseconds>(kAnswerRenderInterval, 4 * e.render_cost);
  // Between two renderings the cached text is shown with the new part added as plain text. If the
  // last one cost 50 ms the next waits at least 200 ms, which is 50 out of every 250. A text that
  // changed without growing goes on to a full rendering.
  if (e.streaming && e.render_width == width && !e.render_cache.empty() && now - e.rendered_at < interval) {
    if (e.text.size() > e.rendered_len)
      return e.render_cache +
             tui::RenderPlainTail(e.text, static_cast<int>(e.rendered_len), e.render_cache, width);
  }
  // The cost is measured on the steady clock, which cannot jump; the caller's time only serves to
  // space the renderings.
  const auto started = std::chrono::steady_clock::now();
  e.render_cache = tui::RenderMarkdownTrimmed(e.text, width);
  e.render_cost = std::chrono::steady_clock::now() - started;
  e.render_width = width;
  e.render_key = std::move(key);
  e.rendered_at = now;
  e.rendered_len = e.text.size();
  return e.render_cache;
}

std::string RenderInputFrame(const ChatModel& m) {
  const int content = ContentWidth(m.width);
  const tui::RenderEnv env = tui::CurrentRenderEnv();
  std::string area = m.input.View();
  // Without colours a background could not be seen, so the box gets a drawn border instead.
  if (env.profile == tui::ColorProfile::kNone) {
    tui::Style box;
    box.WithBorder(tui::RoundedBorder()).Padding(0, 1).Width(content);
    return box.Render(area);
  }
  tui::Style bg;
  bg.Bg(tui::Colors().panel_bg);
  // Inner styles end with a full reset; the box's background must come
  // back after each, or the rest of the row loses it.
  std::string open = bg.Open(env);
  std::string painted = open + base::ReplaceAll(area, "\x1b[0m", "\x1b[0m" + open);
  tui::Style frame;
  frame.Bg(tui::Colors().panel_bg).Padding(0, 1).Width(content);
  return frame.Render(painted);
}

// Covers exactly what PrintPendingEntries has not taken yet, from printed_count on, so an entry is
// either in the scrollback or here.
std::string RenderLiveEntries(const ChatModel& m) {
  const int width = ContentWidth(m.width);
  const WallTime now = m.clock();
  std::string out;
  for (size_t i = m.scroll.printed_count; i < m.scroll.entries.size(); ++i) {
    const views::TranscriptEntry& e = m.scroll.entries[i];
    // Spaced as they will be once printed, so nothing moves when they are.
    if (i > 0 && SpacedApart(m.scroll.entries[i - 1], e)) out += '\n';
    // Entries are joined by one line break, and the test above adds the blank row. The first live
    // entry gets no joining break, but may still get the blank row that parts it from the printed
    // entry above.
    if (i > m.scroll.printed_count) out += '\n';
    out += e.kind == views::kAssistantKind ? RenderAnswerCached(e, width, now)
                                           : views::RenderTranscriptEntry(e, width, now);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string RenderHeaderLine(const ChatModel& m) {
  const tui::NamedStyles& st = tui::Styles();
  // Uses the time the chat was created, not the present, so the tagline does not change while the
  // header is on screen.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(m.created_at.time_since_epoch()).count();
  std::string_view tag = kTaglines[static_cast<size_t>((secs / 12) % static_cast<int64_t>(std::size(kTaglines)))];
  std::string out = st.title.Render("pelkaris") + st.muted.Render(" · " + std::string(tag));
  std::string ws = WorkspaceLabel(m);
  // A single blank keeps the second row when there is no workspace to name, so the header is
  // always two rows high.
  out += "\n" + st.dim.Render(ws.empty() ? std::string(" ") : ws);
  return out;
}

// Cuts the live block to the rows left, with one row kept free. At height 24 with 6 rows used the
// room is 17: a block of 40 lines keeps its last 16 under the note "… 24 lines above".
std::string FitLiveBlock(std::string_view block, int rows_used, int height) {
  const int room = height - rows_used - 1;
  const int lines = LineCount(block);
  if (lines <= room) return std::string(block);
  const tui::NamedStyles& st = tui::Styles();
  // The note and a line of text need two rows. With less room, which may even be negative, only
  // the note is shown.
  if (room < 2) return st.dim.Render(fmt::format("… {} lines above", lines));
  // Only the tail is kept: find its start from the end, so a long streamed
  // answer costs the rows shown, not its whole length.
  const int keep = room - 1;
  size_t start = block.size();
  // Steps back one line break at a time until it has passed keep of them. For "a\nb\nc" with keep
  // at 2 the breaks at 3 and 1 are found, and the tail starts at 2 with "b\nc".
  for (int seen = 0; start > 0;) {
    size_t nl = block.rfind('\n', start - 1);
    if (nl == std::string_view::npos) break;
    if (++seen == keep) {
      start = nl + 1;
      break;
    }
    start = nl;
  }
  return st.dim.Render(fmt::format("… {} lines above", lines - keep)) + "\n" + std::string(block.substr(start));
}


std::string ChatModel::View() const {
  if (!ready) return std::string(kStartingText);
  const int content = ContentWidth(width);
  if (focus == FocusState::kSessionPicker) {
    // View is const, so the sizes are set on a copy of the browser.
    screens::SessionBrowser b = sessions;
    b.width = content;
    b.height = std::max(height - 1, 10);
    return IndentBlock(b.View(), width);
  }
  if (focus == FocusState::kTaskPanel) return IndentBlock(TaskPanelView(*this), width);

  std::vector<std::string> blocks;
  int live_index = -1;
  if (!hide_header && scroll.entries.empty() && focus == FocusState::kInput) {
    blocks.push_back(RenderHeaderLine(*this));
  } else if (std::string live = RenderLiveEntries(*this); !live.empty()) {
    live_index = static_cast<int>(blocks.size());
    blocks.push_back(std::move(live));
  }
  // These states ask the user something, and the spinner line is left out while they do, even
  // though the turn is still running.
  const bool dialog = focus == FocusState::kApproval || focus == FocusState::kSecretEntry ||
                      focus == FocusState::kTextEntry;
  if (busy && !dialog) blocks.push_back(SpinnerLine(*this, clock()));

  switch (focus) {
    case FocusState::kSecretEntry:
      blocks.push_back(dialogs.entry.View());
      break;
    case FocusState::kMentions:
    case FocusState::kHistorySearch:
      blocks.push_back("");
      blocks.push_back(RenderInputFrame(*this));
      blocks.push_back("");
      blocks.push_back(SurroundListView(*this));
      break;
    case FocusState::kPopupList:
    case FocusState::kCommandArgs:
      blocks.push_back("");
      blocks.push_back(RenderInputFrame(*this));
      blocks.push_back("");
      blocks.push_back(menu.list.View());
      break;
    case FocusState::kMenu:
      blocks.push_back("");
      blocks.push_back(RenderInputFrame(*this));
      blocks.push_back("");
      blocks.push_back(menu.list.View());
      if (menu.open) blocks.push_back(tui::Styles().dim.Render(menu.open->HintText()));
      break;
    case FocusState::kApproval:
      blocks.push_back("");
      blocks.push_back(approvals.card.View());
      break;
    case FocusState::kTextEntry:
      blocks.push_back("");
      blocks.push_back(dialogs.choice.View());
      break;
    case FocusState::kPlanExit:
      blocks.push_back("");
      blocks.push_back(menu.list.View());
      break;
    case FocusState::kDenyReason:
      blocks.push_back("");
      blocks.push_back(views::RenderCompletionPopup(approvals.kept_input, content));
      blocks.push_back("");
      blocks.push_back(RenderInputFrame(*this));
      break;
    case FocusState::kInput: {
      if (std::string a = SideNoteBox(*this); !a.empty()) blocks.push_back(std::move(a));
      if (std::string q = QueuedMessagesView(*this, content); !q.empty()) blocks.push_back(std::move(q));
      blocks.push_back(RenderInputFrame(*this));
      if (std::string h = ArgumentHint(*this, content); !h.empty()) blocks.push_back(std::move(h));
      if (std::string t = TaskSummaryView(*this); !t.empty()) blocks.push_back(std::move(t));
      break;
    }
    // Both have returned before the switch; they are listed so that every state has a case.
    case FocusState::kSessionPicker:
    case FocusState::kTaskPanel:
      break;
  }
  if (std::string w = ApprovalQueueNote(*this); !w.empty()) blocks.push_back(std::move(w));

  if (focus != FocusState::kTaskPanel)
    if (std::string f = FooterView(*this); !f.empty()) blocks.push_back(std::move(f));

  // Fitted last, because the rows of all other blocks must be known first. Only the live block is
  // shortened, so the input box and the footer stay visible under a long answer.
  if (live_index >= 0 && height > 0) {
    int used = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
      if (static_cast<int>(i) != live_index) used += LineCount(blocks[i]);
    blocks[static_cast<size_t>(live_index)] = FitLiveBlock(blocks[static_cast<size_t>(live_index)], used, height);
  }
  return IndentBlock(base::Join(blocks, "\n"), width);
}

}  // namespace pelkaris::chat
