/*
 * Shortens a session's model context by putting a summary in place of its older messages.
 * CompactSession gets the cut from CompactionCut, turns the dropped part into text pieces, feeds
 * them in order to the summarizer, and builds the new context from the summary, the carried skill
 * blocks and the kept tail. The session is changed only by ReplaceModelContext at the end, so
 * every earlier return leaves it as it was. ChatSummarizer supplies a summarizer backed by a chat
 * client.
 */
#include "conversation/compaction.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::conversation {

using base::TrimSpace;

namespace {
constexpr size_t kDroppedTextLimit = 2000;
constexpr std::string_view kToolCallsPrefix = "[called tools: ";
constexpr std::string_view kSummaryLead = "Summary of the earlier part of this conversation (older messages were compacted):\n\n";
constexpr std::string_view kAcknowledgement =
    "Understood. I have the summary of the earlier conversation and will continue from there.";
constexpr std::string_view kSummarySoFar = "Summary of the part before this one:\n\n";
constexpr std::string_view kWhatFollowed = "\n\nWhat followed (summarise it together with the summary above):\n\n";
constexpr std::string_view kCarriedHeading = "\n\nSkills loaded earlier in the conversation, still in effect:\n";

std::string ToolCallNames(const Message& m) {
  std::vector<std::string> names;
  for (const auto& c : m.ToolCalls) names.push_back(c.Function.Name);
  return std::string(kToolCallsPrefix) + base::Join(names, ", ") + "]";
}
}  // namespace

bool IsNothingToCompact(const base::Error& e) {
  return e.Is(kNothingToCompactCode);
}

// The tail can come out longer than keep, because the cut moves back to the nearest user message.
// With 10 messages and keep 6 the search starts at 4; if it finds the user message at 3, after a
// message without tool calls, seven are kept.
int CompactionCut(const std::vector<Message>& msgs, int keep) {
  const int n = static_cast<int>(msgs.size());
  if (keep < 1) keep = 1;
  if (n <= keep) return 0;
  const int t = n - keep;
  int i = -1;
  for (int k = t; k >= 1; --k) {
    if (msgs[static_cast<size_t>(k)].Role == roles::kUser) {
      i = k;
      break;
    }
  }
  // Without a user message to start from, the cut begins at t and moves past tool results, whose
  // call would otherwise be dropped without them.
  if (i < 0) i = t;
  while (i < n && msgs[static_cast<size_t>(i)].Role == roles::kTool) ++i;
  // Reached when fewer than three messages would remain. The walk goes back from t to just before
  // the tool exchange: with 9 messages, keep 3, a call at 5 and results at 6 to 8, j goes from 6
  // to 4 and the whole exchange is kept.
  if (!(i < n - 2)) {
    int j = t;
    while (j > 0 && msgs[static_cast<size_t>(j)].Role == roles::kTool) --j;
    while (j > 0 && !msgs[static_cast<size_t>(j)].ToolCalls.empty()) --j;
    // The cut would start the tail with a tool result, parted from its call, so nothing is
    // compacted.
    if (msgs[static_cast<size_t>(j)].Role == roles::kTool) return 0;
    i = j;
  }
  while (i > 0 && !msgs[static_cast<size_t>(i - 1)].ToolCalls.empty()) --i;
  if (i > 0 && n - i >= 2) return i;
  return 0;
}

std::string CarriedSkillBlocks(const std::vector<Message>& dropped, const std::vector<Message>& kept) {
  // Starting from the names in the kept part leaves out blocks that are still present there. Among
  // dropped blocks of one name, the first is carried.
  std::set<std::string> names = CollectBlockNames(kept);
  std::string out;
  for (const auto& m : dropped) {
    if (m.Role != roles::kUser && m.Role != roles::kTool) continue;
    for (const auto& b : ScanNamedBlocks(m.Content)) {
      if (!names.insert(b.Name).second) continue;
      if (out.empty()) out += kCarriedHeading;
      out += b.Text;
      out += '\n';
    }
  }
  return out;
}

namespace {
// One message as the summariser reads it; "" for a message with nothing to say.
std::string TranscriptEntry(const Message& m) {
  std::string text(TrimSpace(m.TextForSummary()));
  if (text.empty() && !m.ToolCalls.empty()) text = ToolCallNames(m);
  if (text.empty()) return {};
  // The limit is in bytes; CutAt keeps characters whole, and the ellipsis comes on top of the
  // limit.
  if (text.size() > kDroppedTextLimit) {
    text = std::string(base::utf8::CutAt(text, kDroppedTextLimit)) + "…";
  }
  return fmt::format("[{}]\n{}\n\n", m.Role, text);
}
}  // namespace

std::string CompactionTranscript(const std::vector<Message>& dropped) {
  std::string out;
  for (const auto& m : dropped) out += TranscriptEntry(m);
  return out;
}

std::vector<std::string> CompactionTranscriptPieces(const std::vector<Message>& dropped, size_t cap) {
  std::vector<std::string> pieces;
  std::string cur;
  for (const auto& m : dropped) {
    std::string entry = TranscriptEntry(m);
    if (entry.empty()) continue;
    // What is cut off here is not moved to the next piece. A cap of 0 means no limit and gives at
    // most one piece.
    if (cap > 0 && entry.size() > cap) entry = std::string(base::utf8::CutAt(entry, cap));
    // With cap 100, a piece of 70 bytes and an entry of 40, the 70 are closed off and the entry
    // starts the next piece.
    if (cap > 0 && !cur.empty() && cur.size() + entry.size() > cap) pieces.push_back(std::move(cur)), cur.clear();
    cur += entry;
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

size_t SummaryInputCap(int64_t window_tokens) {
  if (window_tokens <= 0) return kDefaultSummaryInputBytes;
  constexpr size_t kFloor = 16 * 1024;
  // A window of 128,000 tokens gives 256,000 bytes; one of 4,000 would give 8,000 and is raised to
  // 16,384.
  return std::max(kFloor, static_cast<size_t>(window_tokens) * 2);
}

CompactResult CompactSession(const base::Context& ctx, Session& s, const Summarizer& summarize, int keep,
                             size_t input_cap) {
  CompactResult r;
  if (!summarize) {
    r.Status = base::Fail("compaction is not available: no summarizer is set", base::codes::kInvalid);
    return r;
  }
  if (keep <= 0) keep = kDefaultCompactKeep;
  const int n = static_cast<int>(s.Messages.size());
  // The summary exchange adds two messages, so with keep 6 and 8 messages, dropping 2 would gain
  // nothing; 9 is the first count that goes on.
  if (n <= keep + 2) {
    r.Before = r.After = n;
    r.Status = base::Fail(fmt::format("{}: the context holds only {} messages", kNothingToCompactPhrase, n),
                          kNothingToCompactCode);
    return r;
  }
  const int cut = CompactionCut(s.Messages, keep);
  if (cut <= 0) {
    r.Before = r.After = n;
    r.Status = base::Fail(
        fmt::format("{}: no point among {} messages leaves a whole tool exchange", kNothingToCompactPhrase, n),
        kNothingToCompactCode);
    return r;
  }
  std::vector<Message> dropped(s.Messages.begin(), s.Messages.begin() + cut);
  std::vector<Message> kept(s.Messages.begin() + cut, s.Messages.end());
  // Two thirds of a request for the next stretch, one third for the
  // summary so far (cut there should the model write more).
  const size_t carried = input_cap > 0 ? std::max<size_t>(input_cap / 3, 1) : 0;
  const size_t framing = kSummarySoFar.size() + kWhatFollowed.size();
  // The framing texts take 103 bytes, so a cap of 3000 splits into 1000 carried, 103 framing and
  // 1897 for the stretch. The inner min keeps the unsigned subtraction from wrapping, and the
  // floor of 1 matters because 0 would mean no limit.
  const size_t stretch = input_cap > 0 ? std::max<size_t>(input_cap - carried - std::min(input_cap - carried, framing), 1) : 0;
  std::vector<std::string> pieces = CompactionTranscriptPieces(dropped, stretch);
  // Dropped messages may hold no text at all; one empty request still goes out, so the loop runs
  // and text gets a summary.
  if (pieces.empty()) pieces.emplace_back();
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string request = pieces[i];
    if (i > 0) request = std::string(kSummarySoFar) + text + std::string(kWhatFollowed) + request;
    auto summary = summarize(ctx, request);
    if (!summary) {
      r.Status = base::Fail(std::move(summary.error()));
      return r;
    }
    text = std::string(TrimSpace(*summary));
    // An empty summary must stop here, or the older messages would be replaced by nothing.
    if (text.empty()) {
      r.Status = base::Fail("compaction failed: the summary came back empty", base::codes::kInvalid);
      return r;
    }
    if (carried > 0 && text.size() > carried) text = std::string(base::utf8::CutAt(text, carried));
  }
  std::vector<Message> next;
  next.reserve(kept.size() + 2);
  // CarriedSkillBlocks has to read kept before the loop below moves its messages out. The summary
  // takes the user role, one of the two roles that function scans.
  next.push_back(NewTextMessage(roles::kUser, std::string(kSummaryLead) + text + CarriedSkillBlocks(dropped, kept)));
  next.push_back(NewTextMessage(roles::kAssistant, kAcknowledgement));
  for (auto& m : kept) next.push_back(std::move(m));
  const int after = static_cast<int>(next.size());
  s.ReplaceModelContext(std::move(next), fmt::format("Context compacted: {} messages became {}.", n, after));
  r.Before = n;
  r.After = after;
  r.Summary = std::move(text);
  return r;
}

Summarizer ChatSummarizer(ChatClient& client, std::string model) {
  // The client is held by reference and must outlive the returned summarizer; the model name is
  // held by value.
  return [&client, model = std::move(model)](const base::Context& ctx,
                                             std::string_view transcript) -> base::Result<std::string> {
    ChatRequest req;
    req.Model = model;
    req.Messages.push_back(NewTextMessage(roles::kSystem, kSummarizePrompt));
    req.Messages.push_back(NewTextMessage(roles::kUser, transcript));
    PK_ASSIGN(auto resp, client.Chat(ctx, req));
    return resp.Message.Content;
  };
}

}  // namespace pelkaris::conversation
