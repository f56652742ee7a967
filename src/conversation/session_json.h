#pragma once
// The session file format: the Session record as indented JSON (keys in
// record order, HTML-safe escapes, final "\n"), and its readers. Decoding
// goes straight from the token stream into the records (no intermediate
// document), so loading a large session costs little more than the session
// itself. Reading is lenient: keys match without regard to case, unknown
// keys are ignored, null keeps the default.
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "conversation/session.h"

namespace pelkaris::conversation {

// The file text of a session as it stands (no storage-form conversion).
std::string EncodeSession(const Session& s);

// The pieces a save assembles the file from, so a message is encoded once
// however often the file is written: each message at its place in the
// file, and the keys around the lists. AssembleSessionFile(parts, pieces)
// is EncodeSession(s) for the session the parts and pieces came from.
struct SessionFileParts {
  std::string head;  // "{" and the keys before the lists
  std::string tail;  // the keys after them
  bool has_history = false;
  bool has_model_context = false;
};
SessionFileParts EncodeSessionParts(const Session& s);
std::string EncodeFileMessage(const Message& m);
std::string AssembleSessionFile(const SessionFileParts& parts,
                                const std::vector<std::shared_ptr<const std::string>>& history,
                                const std::vector<std::shared_ptr<const std::string>>& messages);

// One line of the journal: the record compact, with only the messages and
// rewind marks from the given positions on (DecodeSession reads it as a
// session).
std::string EncodeSessionDelta(const Session& s, size_t history_from, size_t messages_from, size_t rewinds_from);
// The metadata without updated_at and the marks (which only grow between
// whole writes; their count tells), to tell whether anything but the time
// changed since a save.
std::string EncodeSessionMeta(const Session& s);
base::Result<Session> DecodeSession(std::string_view text);

// Messages in the same layout, for fixtures and exports.
std::string EncodeMessages(const std::vector<Message>& messages);

// A listing record read from the head of a session file: the metadata keys
// before the message lists, and History holding only the first user prompt
// (taken from "content"; the prompt ends the reading). The text is read as
// DecodeSession reads it, only perhaps not to its end: reading also stops
// after kSummaryReadCap bytes (the record then has no prompt). `id` names
// the file in errors.
base::Result<Session> DecodeSessionSummary(std::istream& in, std::string_view id);
inline constexpr size_t kSummaryReadCap = 1 << 20;

// The first user message with non-blank content in a JSON array read from
// `in` (empty for a value that is not an array). Stops at that message.
base::Result<std::string> FirstUserPrompt(std::istream& in);

}  // namespace pelkaris::conversation
