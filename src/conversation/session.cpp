/*
 * Holds the operations on a conversation's two message lists: appends, prompt marks and rewinds,
 * replacement of the model context, repair of unanswered tool calls and pruning of old tool
 * results. Appends put the same message in both lists, notes go to History alone, and pruning and
 * context replacement change Messages while History keeps the full text. List changes other than
 * appends raise Rewrites, so a save can tell them apart. MarkPrompt records both list lengths, and
 * RewindTo cuts the lists back to them.
 */
#include "conversation/session.h"

#include <fmt/format.h>

#include <atomic>
#include <unordered_set>

#include "base/strings.h"

namespace pelkaris::conversation {

using base::TrimSpace;

namespace {

// Strictly increasing nanosecond clock for ids: two sessions made in the
// same instant (or on a coarse clock) still get different ids.
Timestamp UniqueNow() {
  static std::atomic<int64_t> last{0};
  int64_t now = Timestamp::Now().UnixNanos();
  int64_t prev = last.load();
  int64_t next;
  do {
    // With now = 100 and prev = 100 the result is 101, and a clock that steps back is covered the
    // same way. A failed exchange reloads prev, so next is computed again from the newest value.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return Timestamp::FromUnixNanos(next);
}

// "20250307-143005.123456-789": UTC date and time to the microsecond, then
// the nanoseconds within the microsecond. Letters, digits, ".", "-" only.
std::string SessionIDFor(const Timestamp& t) {
  std::tm tm{};
  std::time_t tt = t.ToTimeT();
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:06d}-{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.Nanos / 1000, t.Nanos % 1000);
}

}  // namespace

Session NewSession(std::string_view cwd, std::string_view model) {
  Session s;
  Timestamp now = UniqueNow();
  s.ID = SessionIDFor(now);
  s.CreatedAt = now;
  s.UpdatedAt = now;
  s.Cwd = std::string(cwd);
  s.Model = std::string(model);
  return s;
}

// LoadNote, Rewrites and Stored are left out along with OnDisk, so sessions with the same content
// are equal whatever their file state. A new stored field has to be added here by hand.
bool Session::operator==(const Session& o) const {
  return ID == o.ID && ExternalID == o.ExternalID && CreatedAt == o.CreatedAt && UpdatedAt == o.UpdatedAt &&
         Cwd == o.Cwd && Model == o.Model && Title == o.Title && Goal == o.Goal && RouteTier == o.RouteTier &&
         Usage == o.Usage && History == o.History && Messages == o.Messages &&
         HasModelContext == o.HasModelContext && Rewinds == o.Rewinds && RewindSeq == o.RewindSeq;
}

void Session::EnsureHistory() {
  if (History.empty() && !Messages.empty()) {
    History = Messages;
    ++Rewrites;
  }
}

std::vector<Message> Session::UIMessages() {
  EnsureHistory();
  return History.empty() ? Messages : History;
}

void Session::SetGoal(std::string_view condition) {
  auto c = TrimSpace(condition);
  if (c.empty()) {
    Goal.reset();
    return;
  }
  // Starting from a fresh SessionGoal keeps the turn count, last reason and achieved time of an
  // earlier goal from carrying over.
  SessionGoal g;
  g.Condition = std::string(c);
  g.StartedAt = Timestamp::Now();
  Goal = std::move(g);
}

std::string Session::ActiveGoal() const {
  if (!Goal) return {};
  return std::string(TrimSpace(Goal->Condition));
}

void Session::AppendUser(std::string_view text) {
  AppendUserMessage(NewTextMessage(roles::kUser, TrimSpace(text)));
}

void Session::AppendUserMessage(Message m) {
  m.Role = std::string(roles::kUser);
  // Copied first and moved second: the other order would put a moved-from message in History.
  History.push_back(m);
  Messages.push_back(std::move(m));
  HasModelContext = true;
}

void Session::AppendAssistant(Message m) {
  m.Role = std::string(roles::kAssistant);
  History.push_back(m);
  Messages.push_back(std::move(m));
  HasModelContext = true;
}

void Session::AppendTool(Message m) {
  m.Role = std::string(roles::kTool);
  History.push_back(m);
  Messages.push_back(std::move(m));
  HasModelContext = true;
}

void Session::AppendHistoryNote(std::string_view note) {
  Message m = NewTextMessage(roles::kSystem, note);
  m.Name = std::string(kHistoryNoteName);
  History.push_back(std::move(m));
}

void Session::ReplaceModelContext(std::vector<Message> messages, std::string_view note) {
  Messages = std::move(messages);
  ++Rewrites;
  HasModelContext = true;
  // -1 makes RewindTo rebuild Messages from History, since the old position means nothing in the
  // new list.
  for (auto& mark : Rewinds) mark.Messages = -1;
  if (!note.empty()) AppendHistoryNote(note);
}

std::string Session::MarkPrompt(std::string_view text) {
  // The transcript has to be filled before its length is taken; otherwise a session that has only
  // Messages would be marked at 0, and a rewind would empty its transcript.
  EnsureHistory();
  // RewindTo does not lower RewindSeq, so ids are not reused: after going back from #3 to #2 the
  // next mark is #4.
  RewindSeq += 1;
  RewindMark m;
  m.ID = ID + "#" + std::to_string(RewindSeq);
  m.History = static_cast<int64_t>(History.size());
  m.Messages = static_cast<int64_t>(Messages.size());
  m.Text = std::string(text);
  m.At = Timestamp::Now();
  Rewinds.push_back(m);
  return m.ID;
}

base::Result<RewindResult> Session::RewindTo(std::string_view mark_id) {
  int idx = -1;
  for (size_t i = 0; i < Rewinds.size(); ++i) {
    if (Rewinds[i].ID == mark_id) idx = static_cast<int>(i);
  }
  if (idx < 0) return base::Fail("unknown rewind point " + std::string(mark_id), kUnknownMarkCode);
  const RewindMark mark = Rewinds[static_cast<size_t>(idx)];
  if (mark.History < 0 || static_cast<int64_t>(History.size()) < mark.History) {
    return base::Fail(fmt::format("rewind point {} lies beyond the transcript ({} of {} messages)", mark.ID,
                                  mark.History, History.size()),
                      kInconsistentHistoryCode);
  }
  RewindResult r;
  r.Mark = mark;
  // The mark itself goes too: with marks #1 to #3, going back to #2 reports #2 and #3 as removed
  // and leaves #1.
  for (size_t i = static_cast<size_t>(idx); i < Rewinds.size(); ++i) r.Removed.push_back(Rewinds[i].ID);

  History.resize(static_cast<size_t>(mark.History));
  ++Rewrites;
  if (mark.Messages >= 0 && mark.Messages <= static_cast<int64_t>(Messages.size())) {
    Messages.resize(static_cast<size_t>(mark.Messages));
  } else {
    // The recorded length is unusable after a context replacement, so History without its notes
    // becomes the context. History must already be cut at this point, or the messages being undone
    // would come back.
    Messages = ModelContextFromHistory(History);
  }
  HasModelContext = true;
  Rewinds.resize(static_cast<size_t>(idx));
  return r;
}

namespace {
// Whether some tool call of the list lacks a result (checked before any
// copy is made: loading a long session must not duplicate it).
bool MissingToolResults(const std::vector<Message>& list) {
  // The views point into list, which does not change during the scan. Only the run of tool
  // messages directly after the assistant message counts as its results.
  std::unordered_set<std::string_view> answered;
  for (size_t i = 0; i < list.size(); ++i) {
    const Message& m = list[i];
    if (m.Role != roles::kAssistant || m.ToolCalls.empty()) continue;
    answered.clear();
    for (size_t k = i + 1; k < list.size() && list[k].Role == roles::kTool; ++k) {
      if (!list[k].ToolCallID.empty()) answered.insert(list[k].ToolCallID);
    }
    for (const auto& call : m.ToolCalls) {
      if (!call.ID.empty() && !answered.contains(call.ID)) return true;
    }
  }
  return false;
}
}  // namespace

int Session::Repair() {
  int total = 0;
  for (auto* list : {&Messages, &History}) {
    if (!MissingToolResults(*list)) continue;
    auto [fixed, n] = RepairToolResults(*list);
    *list = std::move(fixed);
    total += n;
    ++Rewrites;
  }
  return total;
}

bool IsHistoryNote(const Message& m) { return m.Role == roles::kSystem && m.Name == kHistoryNoteName; }

std::vector<Message> ModelContextFromHistory(const std::vector<Message>& history) {
  std::vector<Message> out;
  out.reserve(history.size());
  for (const auto& m : history) {
    if (!IsHistoryNote(m)) out.push_back(m);
  }
  return out;
}

std::pair<std::vector<Message>, int> RepairToolResults(const std::vector<Message>& list) {
  if (list.empty()) return {list, 0};
  std::vector<Message> out;
  out.reserve(list.size() + 4);
  int count = 0;
  size_t i = 0;
  while (i < list.size()) {
    const Message& m = list[i];
    out.push_back(m);
    ++i;
    if (m.Role != roles::kAssistant || m.ToolCalls.empty()) continue;
    std::unordered_set<std::string> answered;
    // Existing results are copied first, so inserted ones land at the end of the run, before the
    // next message of another role. With calls a and b and a result for a alone, a failure text
    // for b follows it and count is 1.
    while (i < list.size() && list[i].Role == roles::kTool) {
      if (!list[i].ToolCallID.empty()) answered.insert(list[i].ToolCallID);
      out.push_back(list[i]);
      ++i;
    }
    for (const auto& call : m.ToolCalls) {
      if (call.ID.empty() || answered.contains(call.ID)) continue;
      Message r;
      r.Role = std::string(roles::kTool);
      r.ToolCallID = call.ID;
      r.Content = ToolFailureText(fmt::format("{} was interrupted before it returned a result.",
                                              call.Function.Name.empty() ? std::string("tool") : call.Function.Name));
      out.push_back(std::move(r));
      // A second call with the same id in this message then gets no second result.
      answered.insert(call.ID);
      ++count;
    }
  }
  return {std::move(out), count};
}

PruneResult PruneToolResults(Session& s, int keep) {
  PruneResult r;
  int seen = 0;
  // Goes from newest to oldest; testing before the decrement keeps the unsigned index from
  // wrapping. Short tool results count toward keep as well: with keep 2 and five results, the
  // three oldest are candidates.
  for (size_t k = s.Messages.size(); k-- > 0;) {
    Message& m = s.Messages[k];
    if (m.Role != roles::kTool) continue;
    ++seen;
    if (seen <= keep) continue;
    if (m.Content.size() < 1000 || m.Content == kPrunedToolResult || IsMarkedNote(m.Content)) continue;
    r.BytesSaved += static_cast<int64_t>(m.Content.size()) - static_cast<int64_t>(kPrunedToolResult.size());
    // The text is replaced in place, so the list keeps its length and the positions held by the
    // rewind marks still fit.
    m.Content = std::string(kPrunedToolResult);
    ++r.Replaced;
    ++s.Rewrites;
  }
  if (r.Replaced > 0) {
    s.AppendHistoryNote(fmt::format("Pruned {} old tool result{} from the model context.", r.Replaced,
                                    r.Replaced == 1 ? "" : "s"));
  }
  return r;
}

}  // namespace pelkaris::conversation
