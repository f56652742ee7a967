/*
 * Runs a side question or a recap in two halves: a start function updates the state at once and
 * returns a command, and an apply function later folds that command's message back into the state.
 * The command captures its runner, context and timeout by value and reports only through its
 * message, so it never touches the note or the entries. An aside answer finds its note by number,
 * and a recap finds its placeholder by index and streaming flag.
 */
#include "views/aside.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "tui/markdown.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

constexpr std::string_view kAsideCut = "… answer cut to fit";
constexpr std::string_view kAsideHint = "Esc on an empty input closes this note";
constexpr std::string_view kNoRunner = "the side request could not be prepared";

// Runs one prepared request under its own deadline; the error of a
// deadline that passed is the context's.
base::Result<std::string> RunSide(const SideRunner& run, const base::Context& parent,
                                  std::chrono::milliseconds timeout) {
  // Calling an empty std::function throws, so a callback that handed back no runner is turned into
  // an ordinary error result here.
  if (!run) return base::Fail(std::string(kNoRunner));
  base::Context ctx = parent.WithTimeout(timeout);
  auto r = run(ctx);
  ctx.Cancel();
  return r;
}

// Only line feeds at the two ends go; blanks and inner empty lines stay. Text made of nothing but
// line feeds must be caught before substr, which would throw on npos.
std::string TrimNewlines(std::string s) {
  size_t b = s.find_first_not_of('\n');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('\n');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view SpinnerFrame(int counter) {
  int n = static_cast<int>(kSpinnerFrames.size());
  // The second modulo keeps the index in range for a negative counter: with 6 frames, -1 % 6 is
  // -1, adding 6 gives 5, and the last glyph is shown.
  return kSpinnerFrames[static_cast<size_t>(((counter % n) + n) % n)];
}

std::string TranscriptText(const std::vector<TranscriptEntry>& entries) {
  std::string buf;
  for (const auto& e : entries) {
    if (e.kind == "user") {
      buf += "User: " + e.text + "\n\n";
    } else if (e.kind == kAssistantKind) {
      buf += "Agent: " + e.text + "\n\n";
    }
  }
  // The limit counts bytes, and this test also keeps the subtraction below from wrapping round.
  if (buf.size() <= kTranscriptTextMax) return buf;
  // Forwards to the next whole character, so the tail never starts inside one.
  size_t from = base::utf8::BoundaryAtOrAfter(buf, buf.size() - kTranscriptTextMax);
  return "…" + buf.substr(from);
}

tui::Cmd StartAsideNote(std::optional<AsideNote>& note, const std::vector<TranscriptEntry>& entries,
                        const SideQuestionFn& ask, std::string question, const base::Context& parent,
                        std::chrono::milliseconds timeout) {
  if (!ask) return {};
  AsideNote next;
  // One more than the note being replaced, so an answer still on its way to the old note no longer
  // matches.
  next.seq = note ? note->seq + 1 : 1;
  next.question = std::move(question);
  next.pending = true;
  note = next;
  SideRunner run = ask(TranscriptText(entries), note->question);
  // Copied because the note may be replaced before the command finishes; reading it then would put
  // the new number on the old answer.
  const int seq = note->seq;
  return tui::Cmd([run = std::move(run), seq, parent, timeout]() -> tui::Msg {
    auto r = RunSide(run, parent, timeout);
    AsideAnswer a;
    a.seq = seq;
    if (r)
      a.answer = std::move(*r);
    else
      a.error = std::move(r.error());
    return a;
  });
}

bool ApplyAsideAnswer(std::optional<AsideNote>& note, const AsideAnswer& answer) {
  // An answer is also dropped when the note has been emptied in the meantime.
  if (!note || note->seq != answer.seq) return false;
  note->pending = false;
  note->answer = answer.answer;
  note->error = answer.error;
  return true;
}

std::string RenderAsideNote(const std::optional<AsideNote>& note, int width, int height, int spinner_counter) {
  if (!note) return "";
  const auto& st = tui::Styles();
  const int text_width = std::max(width - 4, 10);
  // The question is the user's and the answer the model's: neither may
  // drive the terminal.
  std::string head = st.muted.Render("btw ") + tui::SanitizeForTerminal(note->question);
  std::string body;
  if (note->pending) {
    body = st.dim.Render(std::string(SpinnerFrame(spinner_counter)) + " " + std::string(kAsideWaiting));
  } else if (note->error) {
    body = st.error.Render(tui::SanitizeForTerminal(note->error->message()));
  } else {
    // The answer is cleaned before rendering, because cleaning afterwards would also act on the
    // styling the renderer adds.
    body = TrimNewlines(tui::RenderMarkdownTrimmed(tui::SanitizeForTerminal(note->answer), text_width));
  }
  // A 30-row terminal allows 15 body lines, a 6-row one still 4. The cut mark comes on top, so a
  // shortened body has limit + 1 lines.
  const size_t limit = static_cast<size_t>(std::max(height / 2, 4));
  std::vector<std::string> lines = base::Split(body, "\n");
  if (lines.size() > limit) {
    lines.resize(limit);
    body = base::Join(lines, "\n") + "\n" + st.dim.Render(std::string(kAsideCut));
  }
  std::string footer = st.dim.Render(std::string(kAsideHint));
  // Width counts border and padding here: the text inside is text_width.
  tui::Style box = st.accent_box;
  // Set on the local copy, so the shared style is left alone. A width of 80 gives 76 cells of
  // text; below 14 the box stays at 14.
  box.Width(text_width + 4);
  return box.Render(head + "\n\n" + body + "\n\n" + footer);
}

tui::Cmd StartRecap(std::vector<TranscriptEntry>& entries, int& recap_index, const RecapFn& recap,
                    std::string_view line, const base::Context& parent, std::chrono::milliseconds timeout) {
  if (!recap) return {};
  TranscriptEntry user;
  user.kind = "user";
  user.text = std::string(line);
  entries.push_back(std::move(user));
  TranscriptEntry waiting;
  waiting.kind = "system";
  waiting.text = std::string(kRecapWaiting);
  // RecapText tests this flag to tell that the placeholder is still waiting.
  waiting.streaming = true;
  entries.push_back(std::move(waiting));
  // An index survives reallocation as entries are added, but it stays right only while nothing
  // before the placeholder is inserted or removed.
  recap_index = static_cast<int>(entries.size()) - 1;
  // Built after both pushes, so the text ends with the typed line as a user entry; the placeholder
  // is left out because its kind is "system".
  SideRunner run = recap(TranscriptText(entries));
  return tui::Cmd([run = std::move(run), parent, timeout]() -> tui::Msg {
    auto r = RunSide(run, parent, timeout);
    RecapResult out;
    if (r)
      out.text = std::move(*r);
    else
      out.error = std::move(r.error());
    return out;
  });
}

bool RecapText(std::vector<TranscriptEntry>& entries, int& recap_index, const RecapResult& result) {
  const int i = recap_index;
  // Covers the idle value -1, an index past a list that has become shorter, and an entry that is
  // no longer streaming.
  if (i < 0 || static_cast<size_t>(i) >= entries.size() || !entries[static_cast<size_t>(i)].streaming) return false;
  auto& e = entries[static_cast<size_t>(i)];
  e.streaming = false;
  if (result.error) {
    e.kind = "error";
    e.text = std::string(kRecapFailed) + tui::SanitizeForTerminal(result.error->message());
  } else {
    e.kind = "ok";
    e.text = std::string(kRecapPrefix) + tui::SanitizeForTerminal(base::TrimSpace(result.text));
  }
  recap_index = -1;
  return true;
}

}  // namespace pelkaris::views
