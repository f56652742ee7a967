#pragma once
// One conversation: identity and metadata, an optional goal, the usage
// tally, the transcript (History) and the model context (Messages), and the
// prompt marks that let the conversation be rewound. History is what the
// user sees and what resume replays; Messages is what the next request is
// built from. They start equal and diverge through transcript-only notes,
// compaction, pruning of old tool results and rewinds past a compaction.
//
// A session has no lock; one thread changes it at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "conversation/message.h"
#include "conversation/timestamp.h"
#include "conversation/usage.h"

namespace pelkaris::conversation {

// Name carried by transcript-only notes (role "system").
inline constexpr std::string_view kHistoryNoteName = "pelkaris_note";
// What replaces a pruned tool result.
inline constexpr std::string_view kPrunedToolResult =
    "[pelkaris note] Earlier tool output removed to keep the context small; run the tool again if it is needed.";

struct SessionGoal {
  std::string Condition;
  Timestamp StartedAt;
  int64_t Turns = 0;
  std::string LastReason;
  Timestamp AchievedAt;  // zero while not achieved
  bool operator==(const SessionGoal&) const = default;
};

struct RewindMark {
  std::string ID;        // "<session id>#<n>"
  int64_t History = 0;   // history length when made
  int64_t Messages = 0;  // model-context length when made; -1 once replaced since
  std::string Text;
  Timestamp At;
  bool operator==(const RewindMark&) const = default;
};

struct RewindResult {
  RewindMark Mark;                  // the mark as it was
  std::vector<std::string> Removed;  // ids of the mark and of every later one
};

struct PruneResult {
  int Replaced = 0;
  int64_t BytesSaved = 0;
};

struct Session {
  std::string ID;
  std::string ExternalID;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Cwd;
  std::string Model;
  std::string Title;
  std::optional<SessionGoal> Goal;
  std::string RouteTier;
  UsageTotals Usage;
  std::vector<Message> History;
  std::vector<Message> Messages;
  // False while the session never had a model context; "messages" is then
  // stored as null.
  bool HasModelContext = false;
  std::vector<RewindMark> Rewinds;
  int64_t RewindSeq = 0;

  // Not stored: whether this session's file was written or read by this
  // process (the first save claims the file name).
  bool OnDisk = false;
  // Not stored: what loading had to leave out (the unreadable end of the
  // journal a cut save left), for the front end to tell the user once;
  // empty when nothing was.
  std::string LoadNote;
  // Not stored: bumped by every change that is not an append to the lists
  // (compaction, rewind, repair, pruning), so a save knows that appending
  // to the journal no longer describes the change.
  int64_t Rewrites = 0;
  // Not stored: what the file and its journal hold, as this process last
  // wrote or read them (see SessionStore). Base empty: unknown, the next
  // save writes the whole file.
  struct StoredState {
    std::string Base;        // the file's identity that journal records name
    int64_t History = 0;     // list lengths the file and journal hold
    int64_t Messages = 0;
    int64_t RewindMarks = 0;
    int64_t Rewrites = 0;    // Rewrites when they were written
    std::string Meta;        // the metadata as written, without updated_at
    int64_t JournalRecords = 0;  // records appended since the file was written
  };
  StoredState Stored;

  // History becomes a copy of Messages when it is empty and Messages is not
  // (files written before the transcript existed).
  void EnsureHistory();
  std::vector<Message> UIMessages();

  void SetGoal(std::string_view condition);
  void ClearGoal() { Goal.reset(); }
  std::string ActiveGoal() const;

  void AppendUser(std::string_view text);
  void AppendUserMessage(Message m);
  void AppendAssistant(Message m);
  void AppendTool(Message m);
  void AppendHistoryNote(std::string_view note);
  // Compaction: Messages becomes the given list, the marks lose their
  // model-context positions, and a non-empty note goes to the transcript.
  void ReplaceModelContext(std::vector<Message> messages, std::string_view note);

  // Records a mark before a user prompt; returns its id.
  std::string MarkPrompt(std::string_view text);
  // Moves both lists back to the mark. Fails, changing nothing, for an
  // unknown mark or a transcript shorter than the mark.
  base::Result<RewindResult> RewindTo(std::string_view mark_id);
  // Gives every tool call a result, in Messages then History; returns the
  // number of results inserted.
  int Repair();

  // Field-wise, ignoring OnDisk.
  bool operator==(const Session& o) const;
};

// A fresh session (nothing is written). Ids are unique within the process
// even for sessions made in the same instant, and safe as file names.
Session NewSession(std::string_view cwd, std::string_view model);

// Blanks large old tool results in the model context, keeping the newest
// `keep`; adds a transcript note when anything was replaced.
PruneResult PruneToolResults(Session& s, int keep);
// The list with a result for every tool call that has none, and the count
// inserted.
std::pair<std::vector<Message>, int> RepairToolResults(const std::vector<Message>& list);
// The list without transcript-only notes.
std::vector<Message> ModelContextFromHistory(const std::vector<Message>& history);
bool IsHistoryNote(const Message& m);

// Error codes of RewindTo.
inline constexpr std::string_view kUnknownMarkCode = "unknown_mark";
inline constexpr std::string_view kInconsistentHistoryCode = "inconsistent_history";

}  // namespace pelkaris::conversation
