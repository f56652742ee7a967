/*
 * Turns stored messages and tool results back into transcript entries by matching the text the
 * tools wrote. RebuildTranscript walks the messages in order, holds announced calls in a pending
 * list until a tool message with the same ID answers them, and hands each pair to ReplayToolCard,
 * which picks a card builder by tool name. The builders lean on the small parsers further down for
 * arguments, exit headers, change counts and line limits. ToolCardFromEvent serves the live side
 * and falls back to ReplayToolCard for a tool that brings no card of its own.
 */
#include "views/replay.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "tools/read_file.h"
#include "tools/todo.h"
#include "tui/text.h"

namespace pelkaris::views {

namespace conv = conversation;

namespace {

// What the shell tool writes (see shell_tool.cpp and jobs.cpp).
constexpr std::string_view kExitHeader = "exit status ";  // "Exit status N", "[id] finished with exit status N"
constexpr std::string_view kNoOutput = "(no output)";
constexpr std::string_view kBackgroundMarkers[] = {"still running in the background", "state: running for"};
constexpr std::string_view kFailureWords[] = {"error", "failed"};
// Lines of a job report that are bookkeeping, not output.
constexpr std::string_view kMetaPrefixes[] = {"pid=", "cwd=", "status=", "Folder: ", "State: "};
constexpr std::string_view kMetaMarker = "Check it again with shell_id";

constexpr std::string_view kReadTool = "read_file";
constexpr std::string_view kWriteTool = "write_file";
constexpr std::string_view kEditTool = "apply_patch";
constexpr std::string_view kAskTool = "ask_user";
constexpr std::string_view kTodoTool = "todo_write";

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Yields at least one element: empty text gives one empty line, and a closing newline adds an
// empty line at the end. The views point into the caller's text, which has to outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Accepts a number only when it fills the whole trimmed text: "12" passes, "12 s", "+12" and an
// overflowing number do not. With trailing text `out` may already hold the leading digits, so go
// by the return value.
bool ParseInt(std::string_view s, int64_t& out) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The job id a background run names: "Job ID (pid" of the job report,
// else the "[bg ID]" of a card title.
std::string BackgroundID(std::string_view result) {
  if (size_t p = result.find("Job "); p != std::string_view::npos) {
    std::string_view rest = result.substr(p + 4);
    // The ID must be free of blanks, which keeps prose such as "Job was started (pid" from passing
    // as one. "Job 7 (pid 41)" gives "7". If the first "Job " fails, the title form below gets its
    // turn.
    if (size_t sp = rest.find(" (pid");
        sp != std::string_view::npos && rest.substr(0, sp).find(' ') == std::string_view::npos)
      return Trim(rest.substr(0, sp));
  }
  if (size_t p = result.find("[bg "); p != std::string_view::npos) {
    std::string_view rest = result.substr(p + 4);
    if (size_t close = rest.find(']'); close != std::string_view::npos) return Trim(rest.substr(0, close));
  }
  return {};
}

// Reads the result in a fixed order: background notice, exit header, then a guess from the
// wording. An empty result leaves a card with just the command.
ToolCard ShellCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  c.kind = "shell";
  c.command = ArgString(arguments, "command");
  if (c.command.empty()) c.command = CompactArgs(arguments);
  if (result.empty()) return c;
  std::string lower = base::ToLower(result);
  bool background = false;
  for (auto m : kBackgroundMarkers) background = background || Contains(lower, m);
  // Tested before the exit header because a job that still runs has no exit code to show; the card
  // gets the job ID on its command and no output.
  if (background) {
    if (std::string id = BackgroundID(result); !id.empty()) c.command += "  [bg " + id + "]";
    return c;
  }
  if (ExitHeader h = ParseExitHeader(result); h.ok) {
    c.exit_code = h.code;
    std::string out = StripShellMetaLines(Trim(h.rest));
    if (out == kNoOutput) out.clear();
    std::tie(c.output, c.hidden_lines) = KeepFirstLines(out, 200);
    return c;
  }
  std::tie(c.output, c.hidden_lines) = KeepFirstLines(result, 200);
  c.exit_code = 0;
  // Without a header there is no code to read, so 1 stands for a result that has one of the words
  // anywhere, even inside a longer word, and 0 for the others.
  for (auto w : kFailureWords)
    if (Contains(lower, w)) c.exit_code = 1;
  return c;
}

std::string PathArg(std::string_view arguments) {
  std::string p = ArgString(arguments, "path");
  return p.empty() ? "file" : p;
}

// What a card shows of a result: a failure's reason, else the whole text.
std::string ShownResult(std::string_view result) {
  return std::string(conv::IsToolFailureText(result) ? conv::ToolFailureReason(result) : result);
}

ToolCard ReadCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  c.kind = "read";
  std::string path = PathArg(arguments);
  std::string body(result);
  // The reader's first line is its header ("PATH: lines A-B of N"); a
  // second one counts the lines outside the window when there are some.
  // The card is what the reader showed live: the window's first lines,
  // the rest and those outside counted as hidden.
  if (size_t nl = body.find('\n');
      nl != std::string::npos && Contains(std::string_view(body).substr(0, nl), ": lines "))
    body = Trim(std::string_view(body).substr(nl + 1));
  int64_t outside = 0;
  constexpr std::string_view kOutsideTail = " lines outside this window";
  if (body.starts_with('[')) {
    size_t nl = body.find('\n');
    std::string_view note = std::string_view(body).substr(0, nl);
    if (size_t at = note.find(kOutsideTail); at != std::string_view::npos) {
      // "[40 lines outside this window" gives 40: parsing starts after the bracket and stops at
      // the first non-digit. It has to run before `body` is replaced below, since `note` points
      // into that string.
      std::from_chars(note.data() + 1, note.data() + at, outside);
      body = nl == std::string::npos ? std::string() : std::string(std::string_view(body).substr(nl + 1));
    }
  }
  std::tie(c.output, c.hidden_lines) = KeepFirstLines(body, tools::kReadPreviewLines);
  // Added after KeepFirstLines, which sets the count anew: if it cut 20 lines and 40 lay outside
  // the window, the card reports 60 hidden.
  c.hidden_lines += outside;
  c.path = path;
  c.title = "Read " + path;
  return c;
}

ToolCard WriteCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  // The writer says whether it made the file or replaced one, as the live
  // card's kind does.
  const std::string said = base::ToLower(Trim(result));
  const bool overwrote = said.starts_with("overwrote ");
  c.kind = overwrote ? "edit" : "write";
  c.path = PathArg(arguments);
  const bool created = said.starts_with("created ");
  c.title = (created ? "Created " : "Wrote ") + c.path;
  if (overwrote) c.output = "Overwritten";
  std::tie(c.added, c.removed) = ParseChangeCounts(result);
  c.applied = !Contains(base::ToLower(result), "blocked");
  return c;
}

ToolCard EditCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  std::string path = ArgString(arguments, "path");
  if (path.empty()) path = PathFromResult(result);
  if (path.empty()) path = "patch";
  std::tie(c.added, c.removed) = ParseChangeCounts(result);
  std::string lower = base::ToLower(result);
  // The `?:` covers the whole `||` expression. "(+8 -0" counts as a new file and gives "write";
  // "(+8 -2" gives "edit", and so does a result without counts unless it says "created".
  c.kind = Contains(lower, "created") || (c.added > 0 && c.removed == 0) ? "write" : "edit";
  c.title = std::string(result);
  c.path = path;
  c.applied = !Contains(lower, "blocked");
  return c;
}

ToolCard SearchCard(std::string_view name, std::string_view result, std::string_view arguments) {
  ToolCard c;
  std::string pattern = ArgString(arguments, "pattern");
  std::string path = ArgString(arguments, "path");
  std::string title = name == "glob" ? "Globbed" : name == "grep" ? "Grepped" : std::string(name);
  if (!pattern.empty()) title += " " + pattern;
  if (!path.empty()) title += " in " + path;
  c.kind = "other";
  c.title = title;
  c.path = path;
  // The whole result: the card shows its first lines and expands to all.
  c.output = ShownResult(result);
  return c;
}

ToolCard AskCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  std::string question = ArgString(arguments, "question");
  if (question.empty()) question = std::string(kDefaultQuestionLabel);
  std::string answer(result);
  if (answer.starts_with(kAskAnswerPrefix)) answer = Trim(std::string_view(answer).substr(kAskAnswerPrefix.size()));
  if (answer.empty()) answer = CompactArgs(arguments);
  c.kind = "other";
  c.title = "Asked: " + tui::FlattenNewlines(question, 120);
  c.output = tui::FlattenNewlines(answer, 400);
  return c;
}

// The list the to-do tool reports after its summary line: one "ICON content"
// line per item, the icon telling the status.
std::vector<tools::TodoItem> TodoItemsFromResult(std::string_view result) {
  static constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed", "cancelled"};
  std::vector<tools::TodoItem> items;
  auto lines = SplitLines(result);
  // Items start at the third line: index 0 is the summary, and index 1 is passed over unread.
  for (size_t i = 2; i < lines.size(); ++i) {
    for (auto st : kStatuses) {
      std::string icon = tools::TodoStatusIcon(st) + " ";
      if (!lines[i].starts_with(icon)) continue;
      // The ID is the item's place among the recognised lines; a line without a known icon is
      // skipped and uses up no number.
      items.push_back(
          tools::TodoItem{std::to_string(items.size() + 1), Trim(lines[i].substr(icon.size())), std::string(st)});
      break;
    }
  }
  return items;
}

ToolCard TodoCard(std::string_view result, std::string_view arguments) {
  ToolCard c;
  c.kind = "todo";
  c.title = "To-dos";
  c.items = TodoItemsFromResult(result);
  c.output = tui::FlattenNewlines(result.empty() ? CompactArgs(arguments) : std::string(result), 800);
  return c;
}

ToolCard OtherCard(std::string_view name, std::string_view result, std::string_view arguments) {
  ToolCard c;
  c.kind = "other";
  c.title = name.empty() ? "tool" : std::string(name);
  c.output = ShownResult(result);
  if (result.empty() && !arguments.empty()) c.output = tui::FlattenNewlines(CompactArgs(arguments), 200);
  return c;
}

TranscriptEntry Entry(std::string kind, std::string text) {
  TranscriptEntry e;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ArgString(std::string_view arguments, std::string_view key) {
  // Blank text, broken JSON, a non-object, a missing key and null all end in "", so callers need
  // just one test before they use their own fallback.
  std::string_view a = base::TrimSpace(arguments);
  if (a.empty()) return {};
  auto parsed = base::ParseJson(a);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find(std::string(key));
  if (it == parsed->end() || it->is_null()) return {};
  // A string is taken by value to lose its JSON quotes; other values appear as JSON, so the number
  // 12 gives "12" and a list keeps its brackets.
  if (it->is_string()) return Trim(it->get<std::string>());
  return Trim(it->dump());
}

std::string CompactArgs(std::string_view arguments) {
  std::string_view a = base::TrimSpace(arguments);
  if (a.empty()) return {};
  std::string text;
  if (auto parsed = base::ParseJson(a))
    text = parsed->dump();
  else
    text = std::string(a);
  return tui::FlattenNewlines(text, 160);
}

ExitHeader ParseExitHeader(std::string_view result) {
  ExitHeader h;
  // Set up front so that the early returns hand back the full text with `ok` false; callers can
  // then treat the input as plain output.
  h.rest = std::string(result);
  auto lines = SplitLines(result);
  std::string first = Trim(lines.front());
  // A failed run reaches the model behind the executor's error prefix.
  if (conv::IsToolFailureText(first)) first = Trim(conv::ToolFailureReason(first));
  std::string lower = base::ToLower(first);
  // The offset is found in the lowered copy but applied to `first`, so both must have the same
  // byte layout. For "[7] finished with exit status 3" it is 18, and the number is read from 18 +
  // 12 = 30.
  size_t at = lower.find(kExitHeader);
  // "Exit status N" of a foreground run; "[ID] finished with exit status N"
  // of a background run that ended within its wait.
  if (at == std::string::npos || (at != 0 && !(first.starts_with("[") && Contains(lower, "] finished with "))))
    return h;
  int64_t code = 0;
  if (!ParseInt(std::string_view(first).substr(at + kExitHeader.size()), code)) return h;
  std::string rest;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) rest += "\n";
    rest += lines[i];
  }
  return ExitHeader{code, std::move(rest), true};
}

std::string StripShellMetaLines(std::string_view text) {
  std::string out;
  bool first = true;
  for (auto line : SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    bool meta = Contains(line, kMetaMarker);
    for (auto p : kMetaPrefixes) meta = meta || t.starts_with(p);
    if (meta) continue;
    if (!first) out += "\n";
    // The line goes in as it stood, not the trimmed copy used for the tests, so indented output
    // keeps its shape; just the ends of the whole text are trimmed.
    out += line;
    first = false;
  }
  return Trim(out);
}

std::pair<int64_t, int64_t> ParseChangeCounts(std::string_view result) {
  // For "updated a.cc (+12 -3)" `rest` is "12 -3)": two digits, then " -", then "3", giving {12,
  // 3}. The first full match wins, so a result with several pairs reports the first.
  size_t p = result.find("(+");
  while (p != std::string_view::npos) {
    std::string_view rest = result.substr(p + 2);
    size_t i = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > 0 && rest.substr(i).starts_with(" -")) {
      std::string_view second = rest.substr(i + 2);
      size_t j = 0;
      while (j < second.size() && std::isdigit(static_cast<unsigned char>(second[j]))) ++j;
      if (j > 0) {
        int64_t a = 0, r = 0;
        // Digits alone can still overflow 64 bits; such a count becomes 0 and the other one
        // stands.
        if (!ParseInt(rest.substr(0, i), a)) a = 0;
        if (!ParseInt(second.substr(0, j), r)) r = 0;
        return {a, r};
      }
    }
    // A "(+" in other text is passed by and the search goes on behind it, so "(+new) (+4 -1)"
    // still gives {4, 1}.
    p = result.find("(+", p + 2);
  }
  return {0, 0};
}

std::string PathFromResult(std::string_view result) {
  // "added P", "updated P", "deleted P", "moved P to Q", "created P", "overwrote P".
  constexpr std::string_view kVerbs[] = {"added ", "updated ", "deleted ", "moved ", "created ", "overwrote "};
  std::string_view r = base::TrimSpace(result);
  for (auto v : kVerbs) {
    if (!r.starts_with(v)) continue;
    std::string_view rest = r.substr(v.size());
    // The path ends at the first space, semicolon or newline, so "moved a.cc to b.cc" yields the
    // old name, a.cc. Without an end mark the rest of the text is taken.
    size_t end = rest.find_first_of(" ;\n");
    return Trim(rest.substr(0, end));
  }
  return {};
}

std::pair<std::string, int64_t> KeepFirstLines(std::string_view text, int64_t n) {
  auto lines = SplitLines(text);
  // Text that fits comes back unchanged. With 203 lines and n = 200 the first 200 are joined again
  // and 3 reported as left out; the empty line behind a closing newline counts too.
  if (static_cast<int64_t>(lines.size()) <= n) return {std::string(text), 0};
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += lines[static_cast<size_t>(i)];
  }
  return {out, static_cast<int64_t>(lines.size()) - n};
}

// All three inputs are trimmed here because the builders test how a result begins. The name match
// is exact, and an unlisted tool ends in OtherCard.
TranscriptEntry ReplayToolCard(std::string_view result_in, const ToolCallInfo& call_in) {
  std::string name = Trim(call_in.name);
  std::string args = Trim(call_in.arguments);
  std::string result = Trim(result_in);
  ToolCard card;
  if (name == "shell")
    card = ShellCard(result, args);
  else if (name == kReadTool)
    card = ReadCard(result, args);
  else if (name == kWriteTool)
    card = WriteCard(result, args);
  else if (name == kEditTool)
    card = EditCard(result, args);
  else if (name == "glob" || name == "grep")
    card = SearchCard(name, result, args);
  else if (name == kAskTool)
    card = AskCard(result, args);
  else if (name == kTodoTool)
    card = TodoCard(result, args);
  else
    card = OtherCard(name, result, args);
  TranscriptEntry e;
  e.kind = "card";
  e.card = std::move(card);
  e.call = ToolCallInfo{name, args};
  // Judged by the failure text alone: a shell card with a non-zero exit code is not marked failed
  // by that code.
  e.status = conv::IsToolFailureText(result) ? CardStatus::kFailed : CardStatus::kDone;
  return e;
}

void ToolCardFromEvent(Transcript& t, const ToolEndEvent& ev) {
  ToolCallInfo call{ev.tool_name, ""};
  if (auto it = t.pending_calls.find(ev.call_id); it != t.pending_calls.end()) {
    call = it->second;
    t.pending_calls.erase(it);
  }
  std::string r(base::TrimSpace(ev.result));
  // Checked after the pending call is erased, so a hidden call leaves no pending record behind
  // either.
  if (ev.hidden) {
    if (TranscriptEntry* running = NewestRunning(t, ev.call_id))
      t.entries.erase(t.entries.begin() + (running - t.entries.data()));
    return;
  }
  TranscriptEntry e;
  e.kind = "card";
  e.call = call;
  e.call_id = ev.call_id;
  e.card = ev.card;
  e.status = ev.status;
  if (ev.status == CardStatus::kDenied) {
    e.status = CardStatus::kDenied;
    e.card = ToolCard{};
    e.card.kind = "other";
    e.card.output = "Skipped";
  } else if (ev.card.kind.empty() && ev.card.path.empty() && ev.card.command.empty()) {
    // A tool without a card of its own: the card a replay makes from the
    // same call and the whole result, so a resumed session shows the same.
    e.card = ReplayToolCard(r, call).card;
  }
  // The pointer leads into t.entries, so it has to be used before anything is added or removed
  // there. Replacing in place keeps the card where the call began, even if later entries follow.
  if (TranscriptEntry* running = NewestRunning(t, ev.call_id)) {
    *running = std::move(e);
    return;
  }
  t.entries.push_back(std::move(e));
}

std::vector<TranscriptEntry> RebuildTranscript(const std::vector<conv::Message>& messages) {
  std::vector<TranscriptEntry> out;
  out.reserve(messages.size());
  // Unanswered calls, in the order they were announced.
  std::vector<std::pair<std::string, ToolCallInfo>> pending;
  auto flush = [&] {
    for (auto& [id, call] : pending) out.push_back(ReplayToolCard("", call));
    pending.clear();
  };
  for (const conv::Message& m : messages) {
    if (m.Role == "tool") {
      // A call's card appears where its answer stands. If calls a and b are announced, b is
      // answered and a user message follows, the order is b, a, user: flush puts a out just before
      // the message.
      auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == m.ToolCallID; });
      if (it != pending.end()) {
        out.push_back(ReplayToolCard(m.Content, it->second));
        pending.erase(it);
      } else if (std::string t = Trim(m.Content); !t.empty()) {
        TranscriptEntry e;
        e.kind = "card";
        e.card.kind = "other";
        e.card.title = "tool";
        e.card.output = tui::FlattenNewlines(t, 500);
        out.push_back(std::move(e));
      }
    } else if (m.Role == "assistant") {
      flush();
      if (!base::TrimSpace(m.Content).empty()) out.push_back(Entry(std::string(kAssistantKind), m.Content));
      for (const auto& tc : m.ToolCalls) {
        ToolCallInfo call{tc.Function.Name, tc.Function.Arguments};
        // An empty ID cannot tell calls apart when results arrive, so the card is made now with an
        // empty result.
        if (tc.ID.empty()) {
          out.push_back(ReplayToolCard("", call));
          continue;
        }
        // An ID announced again while still pending replaces the call but keeps its place in line,
        // which avoids two cards waiting for one answer.
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == tc.ID; });
        if (it != pending.end())
          it->second = call;
        else
          pending.emplace_back(tc.ID, call);
      }
    } else if (m.Role == "system") {
      flush();
      // System messages of other names still flush the pending calls but show nothing.
      if (m.Name == conv::kHistoryNoteName)
        if (std::string t = Trim(m.Content); !t.empty()) out.push_back(Entry("system", t));
    } else if (m.Role == "user") {
      flush();
      if (auto e = UserMessageEntry(m.DisplayText())) out.push_back(std::move(*e));
    }
  }
  flush();
  return out;
}

std::optional<TranscriptEntry> UserMessageEntry(const std::string& text) {
  // Just the first marked span is shown. Injected text without a span gives no entry, so program
  // notes cannot appear as something the user typed.
  if (conv::IsInjectedUserText(text)) {
    auto spans = conv::ExtractMarkedSpans(text);
    if (spans.empty()) return std::nullopt;
    return Entry("system", std::string(kInjectedNotePrefix) + spans.front());
  }
  if (text.empty()) return std::nullopt;
  return Entry("user", text);
}

std::vector<TranscriptEntry> ReplaySession(conv::Session* session, std::string_view note) {
  if (!session) return {};
  session->EnsureHistory();
  auto out = RebuildTranscript(session->History.empty() ? session->Messages : session->History);
  if (!note.empty()) out.push_back(Entry("system", std::string(note)));
  return out;
}

}  // namespace pelkaris::views
