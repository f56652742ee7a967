#include "conversation/review.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::conversation {

using base::TrimSpace;

namespace {
// kRequestRunes and kReasonRunes count characters and go through Runes; kTranscriptTail counts
// bytes and goes through Tail.
constexpr size_t kRequestRunes = 4000;
constexpr size_t kTranscriptTail = 24000;
constexpr size_t kReasonRunes = 200;

constexpr std::string_view kNoClient = "completion review needs a model client and a model name";
constexpr std::string_view kDefaultFacts = "(no harness facts were gathered for this turn)";
constexpr std::string_view kEmptyReply = "the reviewer gave no answer";
constexpr std::string_view kDoneDefault = "the reviewer found the request complete";
constexpr std::string_view kNotDoneDefault = "the reviewer found the request unfinished but gave no reason";
constexpr std::string_view kDonePhrases[] = {"\"done\": true", "\"done\":true", "request is complete"};
constexpr std::string_view kSkillPrefix = "loaded ";
constexpr std::string_view kPrunedLine = "  → (earlier output pruned)";
constexpr std::string_view kAssistantPrefix = "assistant: ";
constexpr std::string_view kCutMarker = "\n[… middle of the turn left out …]\n";

std::string Runes(std::string_view s, size_t n) { return std::string(base::utf8::TruncateRunes(s, n)); }

std::string Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The offset s.size() - n may fall inside a multi-byte character; the start then moves forward
  // to a boundary, so the result can be a few bytes shorter than n.
  return std::string(s.substr(base::utf8::BoundaryAtOrAfter(s, s.size() - n)));
}

// The opening of the program's own notes (review feedback, goal
// continuation): the transcript leaves them out.
std::string_view NoteHead() {
  // Without its trailing line breaks the marker still matches a message that TrimSpace has reduced
  // to the marker alone.
  std::string_view m = markers::kNoteOpen;
  while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  return m;
}
}  // namespace

std::string CollapseAndCut(std::string_view text, size_t limit) {
  std::string s = base::Join(base::Fields(text), " ");
  if (s.size() <= limit) return s;
  // limit bounds the text before the ellipsis, which adds three more bytes in UTF-8.
  return std::string(base::utf8::CutAt(s, limit)) + "…";
}

Verdict ParseVerdict(std::string_view reply) {
  auto text = TrimSpace(reply);
  if (text.empty()) return {false, std::string(kEmptyReply)};
  std::string_view cand = text;
  auto open = text.find('{');
  auto close = text.rfind('}');
  // Runs from the first '{' to the last '}', so prose or a code fence around the object falls
  // away; without such a pair the whole reply stays the candidate.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    cand = text.substr(open, close - open + 1);

  if (auto j = base::ParseJson(cand); j && j->is_object()) {
    // Missing or null fields keep their defaults, but a field of the wrong type rejects the
    // object: {"done":"yes"} goes on to the free-text reading below, where no phrase matches and
    // Done stays false.
    bool ok = true;
    Verdict v;
    if (auto it = j->find("done"); it != j->end() && !it->is_null()) {
      if (it->is_boolean()) {
        v.Done = it->get<bool>();
      } else {
        ok = false;
      }
    }
    if (auto it = j->find("reason"); it != j->end() && !it->is_null()) {
      if (it->is_string()) {
        v.Reason = it->get<std::string>();
      } else {
        ok = false;
      }
    }
    if (ok) {
      v.Reason = std::string(TrimSpace(v.Reason));
      if (v.Reason.empty()) v.Reason = std::string(v.Done ? kDoneDefault : kNotDoneDefault);
      return v;
    }
  }
  // This also catches broken JSON: {"done": true, "reason": } does not parse, yet the first phrase
  // still sets Done.
  std::string lower = base::ToLower(cand);
  Verdict v;
  v.Done = lower.find(kDonePhrases[0]) != std::string::npos || lower.find(kDonePhrases[1]) != std::string::npos ||
           lower.starts_with("yes") || lower.find(kDonePhrases[2]) != std::string::npos;
  std::string reason(TrimSpace(cand));
  if (base::utf8::RuneCount(reason) > kReasonRunes) reason = Runes(reason, kReasonRunes) + "…";
  v.Reason = std::move(reason);
  return v;
}

base::Result<Verdict> ReviewCompletion(const base::Context& ctx, ChatClient* client, std::string_view model,
                                       std::string_view request, const std::vector<std::string>& open_todos,
                                       std::string_view facts, std::string_view transcript) {
  if (!client || TrimSpace(model).empty()) return base::Fail(std::string(kNoClient), base::codes::kInvalid);
  std::string req = Runes(TrimSpace(request), kRequestRunes);
  // A transcript cut at kReviewTranscriptLimit (20000 bytes plus the marker) fits under 24000, so
  // this shortens only text that was built with a larger limit.
  std::string tr = Tail(TrimSpace(transcript), kTranscriptTail);
  std::string todos = open_todos.empty() ? "(none)" : "- " + base::Join(open_todos, "\n- ");
  std::string f = TrimSpace(facts).empty() ? std::string(kDefaultFacts) : std::string(facts);
  std::string content = fmt::format(
      "## User request\n{}\n\n## Open todo items\n{}\n\n## Harness facts\n{}\n\n## Transcript of the turn\n{}\n", req,
      todos, f, tr);
  ChatRequest cr;
  cr.Model = std::string(model);
  cr.Messages.push_back(NewTextMessage(roles::kSystem, kReviewPrompt));
  cr.Messages.push_back(NewTextMessage(roles::kUser, content));
  PK_ASSIGN(auto resp, client->Chat(ctx, cr));
  return ParseVerdict(resp.Message.Content);
}

std::string ReviewTranscript(const std::vector<Message>& messages, size_t limit) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    if (m.Role == roles::kUser) {
      std::string text(TrimSpace(m.DisplayText()));
      if (text.empty() || text.starts_with(NoteHead())) continue;
      // Injected text is reduced to the names of its blocks, so a loaded skill takes one short
      // line instead of its whole body.
      if (IsInjectedUserText(text)) {
        for (const auto& b : ScanNamedBlocks(text)) lines.push_back(std::string(kSkillPrefix) + b.Name + " skill");
      } else {
        lines.push_back("user: " + CollapseAndCut(text, 1500));
      }
    } else if (m.Role == roles::kTool) {
      auto c = TrimSpace(m.Content);
      if (IsMarkedNote(c)) {
        lines.push_back(std::string(kPrunedLine));
      } else if (!c.empty()) {
        lines.push_back("  → " + CollapseAndCut(c, 320));
      }
    } else if (m.Role == roles::kAssistant) {
      auto c = TrimSpace(m.Content);
      if (!c.empty()) lines.push_back(std::string(kAssistantPrefix) + CollapseAndCut(c, 1200));
      for (const auto& call : m.ToolCalls)
        lines.push_back("call " + call.Function.Name + " " + CollapseAndCut(call.Function.Arguments, 240));
    }
  }
  std::string out = base::Join(lines, "\n");
  if (out.size() <= limit) return out;
  // A third goes to the head and the rest to the tail: a limit of 20000 gives 6666 and 13334
  // bytes. The marker comes on top, so the result can exceed limit by its length.
  size_t h = limit / 3;
  size_t t = limit - h;
  std::string head(base::utf8::CutAt(out, h));
  return head + std::string(kCutMarker) + Tail(out, t);
}

std::string ReviewFeedbackMessage(std::string_view reason) {
  std::string body = "The completion review found the request not finished yet: ";
  body += TrimSpace(reason);
  body += "\n\nContinue working until every part of the request is done.";
  body += "\nDo the remaining work with your tools instead of describing it.";
  body += "\nVerify the result before you finish.";
  body += "\nIf you are truly blocked, say exactly what you need from the user.";
  return WrapNote(body);
}

}  // namespace pelkaris::conversation
