/*
 * Turns a Session into JSON and back. Writing emits head, message lists and tail in one key order:
 * as a whole file, as a delta from given positions, or as pieces that AssembleSessionFile joins.
 * Reading is event driven: base::JsonEvents feeds a Decoder, which keeps a stack of frames and
 * looks up each key in the field tables to find the member to fill. DecodeSession reads
 * everything, while the summary and first-prompt readers can stop early on a growing prefix.
 * Writers and field tables name the same keys and have to change together.
 */
#include "conversation/session_json.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <optional>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/json_writer.h"

namespace pelkaris::conversation {

using base::Json;

// ---------------------------------------------------------------- writing

namespace {

// Leaves out the key of an empty string; the reader then keeps the member's empty default, so the
// value survives the round trip.
void WriteStrIf(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

// The role and the id, type, name and arguments of a tool call are written even when empty; lists
// appear only when they have elements. Each key written here needs an entry in kMessageFields or
// the tables after it, or DecodeSession skips the value as unknown.
void WriteMessage(base::JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.Key("role");
  w.String(m.Role);
  WriteStrIf(w, "content", m.Content);
  if (!m.Parts.empty()) {
    w.Key("parts");
    w.BeginArray();
    for (const auto& p : m.Parts) {
      w.BeginObject();
      w.Key("type");
      w.String(p.Type);
      WriteStrIf(w, "text", p.Text);
      if (p.Image) {
        w.Key("image_url");
        w.BeginObject();
        WriteStrIf(w, "url", p.Image->URL);
        WriteStrIf(w, "detail", p.Image->Detail);
        WriteStrIf(w, "source_path", p.Image->SourcePath);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  WriteStrIf(w, "name", m.Name);
  WriteStrIf(w, "tool_call_id", m.ToolCallID);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const auto& c : m.ToolCalls) {
      w.BeginObject();
      w.Key("id");
      w.String(c.ID);
      w.Key("type");
      w.String(c.Type);
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(c.Function.Name);
      w.Key("arguments");
      w.String(c.Function.Arguments);
      w.EndObject();
      if (!c.ExtraContent.is_null()) {
        w.Key("extra_content");
        w.Value(c.ExtraContent);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  WriteStrIf(w, "reasoning", m.Reasoning);
  if (!m.Thinking.empty()) {
    w.Key("thinking");
    w.BeginArray();
    for (const auto& t : m.Thinking) {
      w.BeginObject();
      WriteStrIf(w, "text", t.Text);
      WriteStrIf(w, "signature", t.Signature);
      WriteStrIf(w, "redacted", t.Redacted);
      WriteStrIf(w, "id", t.ID);
      WriteStrIf(w, "encrypted", t.Encrypted);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteMessageList(base::JsonWriter& w, const std::vector<Message>& list) {
  w.BeginArray();
  for (const auto& m : list) WriteMessage(w, m);
  w.EndArray();
}

// This is a reserve hint, not a bound: a message with 1600 bytes of content counts 64 + 1600 =
// 1664, plus a sixteenth (104) as slack, so 1768. Thinking blocks are not counted.
size_t EstimateSize(const std::vector<Message>& list) {
  size_t n = 0;
  for (const auto& m : list) {
    n += 64 + m.Content.size() + m.Reasoning.size();
    for (const auto& c : m.ToolCalls) n += 128 + c.Function.Arguments.size();
    for (const auto& p : m.Parts) n += 64 + p.Text.size() + (p.Image ? p.Image->URL.size() : 0);
  }
  return n + n / 16;
}

}  // namespace

namespace {

// The keys before the message lists.
void WriteHead(base::JsonWriter& w, const Session& s, bool with_updated_at) {
  w.Key("id");
  w.String(s.ID);
  WriteStrIf(w, "external_id", s.ExternalID);
  w.Key("created_at");
  w.String(FormatRFC3339(s.CreatedAt));
  // EncodeSessionMeta leaves this key out, so sessions that differ only in their update time give
  // the same metadata text.
  if (with_updated_at) {
    w.Key("updated_at");
    w.String(FormatRFC3339(s.UpdatedAt));
  }
  w.Key("cwd");
  w.String(s.Cwd);
  w.Key("model");
  w.String(s.Model);
  WriteStrIf(w, "title", s.Title);
  if (s.Goal) {
    w.Key("goal");
    w.BeginObject();
    w.Key("condition");
    w.String(s.Goal->Condition);
    w.Key("started_at");
    w.String(FormatRFC3339(s.Goal->StartedAt));
    w.Key("turns");
    w.Int(s.Goal->Turns);
    WriteStrIf(w, "last_reason", s.Goal->LastReason);
    w.Key("achieved_at");
    w.String(FormatRFC3339(s.Goal->AchievedAt));
    w.EndObject();
  }
  WriteStrIf(w, "route_tier", s.RouteTier);
  w.Key("usage");
  WriteJson(w, s.Usage);
}

// The keys after the message lists, with the marks from `rewinds_from` on.
void WriteTail(base::JsonWriter& w, const Session& s, size_t rewinds_from = 0) {
  // Marks before rewinds_from are passed over, and rewind_seq is dropped at 0, so a session
  // without marks may get no key at all from this function.
  if (s.Rewinds.size() > rewinds_from) {
    w.Key("rewinds");
    w.BeginArray();
    for (size_t i = rewinds_from; i < s.Rewinds.size(); ++i) {
      const RewindMark& m = s.Rewinds[i];
      w.BeginObject();
      w.Key("id");
      w.String(m.ID);
      w.Key("history");
      w.Int(m.History);
      w.Key("messages");
      w.Int(m.Messages);
      w.Key("text");
      w.String(m.Text);
      w.Key("at");
      w.String(FormatRFC3339(m.At));
      w.EndObject();
    }
    w.EndArray();
  }
  if (s.RewindSeq != 0) {
    w.Key("rewind_seq");
    w.Int(s.RewindSeq);
  }
}

void WriteSlice(base::JsonWriter& w, const std::vector<Message>& list, size_t from) {
  w.BeginArray();
  for (size_t i = from; i < list.size(); ++i) WriteMessage(w, list[i]);
  w.EndArray();
}

// The whole record with the lists from the given positions on.
void WriteSession(base::JsonWriter& w, const Session& s, size_t history_from, size_t messages_from,
                  size_t rewinds_from) {
  w.BeginObject();
  WriteHead(w, s, true);
  if (s.History.size() > history_from) {
    w.Key("history");
    WriteSlice(w, s.History, history_from);
  }
  // The key is present in each record: an array, possibly empty, when there is a model context,
  // and null when there is none. The decoder turns that difference back into HasModelContext.
  w.Key("messages");
  if (s.HasModelContext) {
    // With 10 messages and messages_from 8 the last two are written; a position past the end gives
    // an empty array.
    WriteSlice(w, s.Messages, std::min(messages_from, s.Messages.size()));
  } else {
    w.Null();
  }
  WriteTail(w, s, rewinds_from);
  w.EndObject();
}

// The pieces of a list as the file lays it out at its depth.
void AppendList(std::string& out, const std::vector<std::shared_ptr<const std::string>>& pieces) {
  if (pieces.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ',';
    // Four blanks place an element at depth 2 of a two-blank layout, and the closing bracket
    // returns to depth 1. EncodeFileMessage renders its pieces for the same depth.
    out += "\n    ";
    out += *pieces[i];
  }
  out += "\n  ]";
}

}  // namespace

std::string EncodeSession(const Session& s) {
  base::JsonWriter w(2);
  w.Reserve(1024 + EstimateSize(s.History) + EstimateSize(s.Messages));
  WriteSession(w, s, 0, 0, 0);
  w.Out() += '\n';
  return w.Take();
}

// The compact record carries the whole head but only the list items from the given positions on.
// History and rewinds have no key when nothing lies past their position, while messages then stays
// as an empty array.
std::string EncodeSessionDelta(const Session& s, size_t history_from, size_t messages_from, size_t rewinds_from) {
  base::JsonWriter w(-1);
  WriteSession(w, s, history_from, messages_from, rewinds_from);
  return w.Take();
}

// has_messages stands in for the context's presence, and rewind_seq is written even at 0. The
// message lists, the marks and the update time do not affect this text.
std::string EncodeSessionMeta(const Session& s) {
  base::JsonWriter w(-1);
  w.BeginObject();
  WriteHead(w, s, false);
  w.Key("has_messages");
  w.Bool(s.HasModelContext);
  w.Key("rewind_seq");
  w.Int(s.RewindSeq);
  w.EndObject();
  return w.Take();
}

std::string EncodeFileMessage(const Message& m) {
  base::JsonWriter w(2);
  // Depth 2 (the record, then its list) gives the inner lines the indent they have inside the
  // file, so the text can be joined as it is.
  w.Nest(2, true);
  WriteMessage(w, m);
  std::string out = w.Take();
  out.erase(0, out.find('{'));  // the line break and indent AppendList puts before it
  return out;
}

SessionFileParts EncodeSessionParts(const Session& s) {
  SessionFileParts parts;
  // This writer opens the object but does not close it; AssembleSessionFile adds the final brace
  // after the tail.
  base::JsonWriter head(2);
  head.BeginObject();
  WriteHead(head, s, true);
  parts.head = head.Take();
  base::JsonWriter tail(2);
  // The tail starts inside an object that is already open and has to bring its own leading comma,
  // since AssembleSessionFile puts none before it.
  tail.Nest(1, false);
  WriteTail(tail, s);
  parts.tail = tail.Take();
  parts.has_history = !s.History.empty();
  parts.has_model_context = s.HasModelContext;
  return parts;
}

// Joins the parts in the key order of WriteSession. The pieces must be non-null and indented as
// EncodeFileMessage leaves them, and parts must describe the same state as the lists: without a
// model context null is written and messages is ignored.
std::string AssembleSessionFile(const SessionFileParts& parts, const std::vector<std::shared_ptr<const std::string>>& history,
                                const std::vector<std::shared_ptr<const std::string>>& messages) {
  // The 64 covers the fixed text around the lists, 44 bytes at most; the 6 for each piece are the
  // comma, the line break and the four blanks from AppendList.
  size_t n = parts.head.size() + parts.tail.size() + 64;
  for (const auto* list : {&history, &messages})
    for (const auto& p : *list) n += p->size() + 6;
  std::string out;
  out.reserve(n);
  out += parts.head;
  if (parts.has_history && !history.empty()) {
    out += ",\n  \"history\": ";
    AppendList(out, history);
  }
  out += ",\n  \"messages\": ";
  if (parts.has_model_context) {
    AppendList(out, messages);
  } else {
    out += "null";
  }
  out += parts.tail;
  out += "\n}\n";
  return out;
}

// Writes a bare array, the shape that FirstUserPrompt reads.
std::string EncodeMessages(const std::vector<Message>& messages) {
  base::JsonWriter w(2);
  w.Reserve(EstimateSize(messages));
  WriteMessageList(w, messages);
  w.Out() += '\n';
  return w.Take();
}

// ---------------------------------------------------------------- reading

namespace {

// Record kinds the decoder knows.
enum class K : uint8_t {
  kSession,
  kGoal,
  kUsage,
  kByModel,
  kModelUsage,
  kMessage,
  kPart,
  kImage,
  kCall,
  kFunction,
  kThink,
  kMark,
  kPromptMsg,  // a message of which only role and content matter
  kNone,
};

// Field types.
enum class T : uint8_t { kStr, kInt, kFloat, kBool, kTime, kObject, kList, kMap, kRaw };

// One key of a record. child is the record kind of a nested object, or of the elements of a list
// or map; scalar and raw fields leave it at kNone.
struct FieldDesc {
  std::string_view name;
  T type;
  K child = K::kNone;
};

// The position in this table is the field number that FindField returns, so SessionField below has
// to list the same keys in the same order.
constexpr FieldDesc kSessionFields[] = {
    {"id", T::kStr},          {"external_id", T::kStr},
    {"created_at", T::kTime}, {"updated_at", T::kTime},
    {"cwd", T::kStr},         {"model", T::kStr},
    {"title", T::kStr},       {"goal", T::kObject, K::kGoal},
    {"route_tier", T::kStr},  {"usage", T::kObject, K::kUsage},
    {"history", T::kList, K::kMessage}, {"messages", T::kList, K::kMessage},
    {"rewinds", T::kList, K::kMark},    {"rewind_seq", T::kInt},
};
// history is entry 10 counting from 0, and kSHistory is 10; a key inserted in only one of the two
// places would make Member hand out the wrong member.
enum SessionField { kSId, kSExternal, kSCreated, kSUpdated, kSCwd, kSModel, kSTitle, kSGoal, kSRoute, kSUsage,
                    kSHistory, kSMessages, kSRewinds, kSRewindSeq };

// The tables from here on have no enum: Member, BeginObjectMember and BeginListMember use the bare
// positions, so a key added in the middle shifts the numbers those switches rely on.
constexpr FieldDesc kGoalFields[] = {
    {"condition", T::kStr}, {"started_at", T::kTime}, {"turns", T::kInt},
    {"last_reason", T::kStr}, {"achieved_at", T::kTime},
};
constexpr FieldDesc kUsageFields[] = {
    {"requests", T::kInt},          {"prompt_tokens", T::kInt},     {"cached_tokens", T::kInt},
    {"completion_tokens", T::kInt}, {"reasoning_tokens", T::kInt},  {"cost_usd", T::kFloat},
    {"unpriced_requests", T::kInt}, {"by_model", T::kMap, K::kModelUsage},
};
constexpr FieldDesc kModelUsageFields[] = {
    {"requests", T::kInt},          {"prompt_tokens", T::kInt}, {"cached_tokens", T::kInt},
    {"completion_tokens", T::kInt}, {"cost_usd", T::kFloat},    {"priced", T::kBool},
};
// Entries 2, 5 and 7 are lists and go through BeginListMember, the others through Member.
constexpr FieldDesc kMessageFields[] = {
    {"role", T::kStr},         {"content", T::kStr},
    {"parts", T::kList, K::kPart}, {"name", T::kStr},
    {"tool_call_id", T::kStr}, {"tool_calls", T::kList, K::kCall},
    {"reasoning", T::kStr},    {"thinking", T::kList, K::kThink},
};
constexpr FieldDesc kPartFields[] = {
    {"type", T::kStr}, {"text", T::kStr}, {"image_url", T::kObject, K::kImage},
};
constexpr FieldDesc kImageFields[] = {{"url", T::kStr}, {"detail", T::kStr}, {"source_path", T::kStr}};
constexpr FieldDesc kCallFields[] = {
    {"id", T::kStr}, {"type", T::kStr}, {"function", T::kObject, K::kFunction}, {"extra_content", T::kRaw},
};
constexpr FieldDesc kFunctionFields[] = {{"name", T::kStr}, {"arguments", T::kStr}};
constexpr FieldDesc kThinkFields[] = {
    {"text", T::kStr}, {"signature", T::kStr}, {"redacted", T::kStr}, {"id", T::kStr}, {"encrypted", T::kStr},
};
constexpr FieldDesc kMarkFields[] = {
    {"id", T::kStr}, {"history", T::kInt}, {"messages", T::kInt}, {"text", T::kStr}, {"at", T::kTime},
};
// Keys such as parts or tool_calls have no entry, so the prompt scan skips their values as
// unknown.
constexpr FieldDesc kPromptFields[] = {{"role", T::kStr}, {"content", T::kStr}};

template <size_t N>
constexpr std::pair<const FieldDesc*, size_t> Tab(const FieldDesc (&a)[N]) {
  return {a, N};
}

std::pair<const FieldDesc*, size_t> FieldsOf(K k) {
  switch (k) {
    case K::kSession: return Tab(kSessionFields);
    case K::kGoal: return Tab(kGoalFields);
    case K::kUsage: return Tab(kUsageFields);
    case K::kModelUsage: return Tab(kModelUsageFields);
    case K::kMessage: return Tab(kMessageFields);
    case K::kPart: return Tab(kPartFields);
    case K::kImage: return Tab(kImageFields);
    case K::kCall: return Tab(kCallFields);
    case K::kFunction: return Tab(kFunctionFields);
    case K::kThink: return Tab(kThinkFields);
    case K::kMark: return Tab(kMarkFields);
    case K::kPromptMsg: return Tab(kPromptFields);
    default: return {nullptr, 0};
  }
}

// An exact name wins; only then does a second pass accept a key that EqualFold matches. -1 makes
// the decoder skip the value, so a file with extra keys still loads.
int FindField(K k, std::string_view key) {
  auto [f, n] = FieldsOf(k);
  for (size_t i = 0; i < n; ++i)
    if (f[i].name == key) return static_cast<int>(i);
  for (size_t i = 0; i < n; ++i)
    if (base::EqualFold(f[i].name, key)) return static_cast<int>(i);
  return -1;
}

struct PromptMsg {
  std::string role;
  std::string content;
};

// Address of a scalar or raw member of a record.
void* Member(K k, void* obj, int f) {
  // The member's real type must agree with the T of its field, because the caller casts the
  // pointer back: kStr to std::string, kInt to int64_t, kFloat to double, kBool to bool, kTime to
  // Timestamp, kRaw to Json. Object, list and map fields have no case here and yield nullptr.
  switch (k) {
    case K::kSession: {
      auto* s = static_cast<Session*>(obj);
      switch (f) {
        case kSId: return &s->ID;
        case kSExternal: return &s->ExternalID;
        case kSCreated: return &s->CreatedAt;
        case kSUpdated: return &s->UpdatedAt;
        case kSCwd: return &s->Cwd;
        case kSModel: return &s->Model;
        case kSTitle: return &s->Title;
        case kSRoute: return &s->RouteTier;
        case kSRewindSeq: return &s->RewindSeq;
      }
      break;
    }
    case K::kGoal: {
      auto* g = static_cast<SessionGoal*>(obj);
      switch (f) {
        case 0: return &g->Condition;
        case 1: return &g->StartedAt;
        case 2: return &g->Turns;
        case 3: return &g->LastReason;
        case 4: return &g->AchievedAt;
      }
      break;
    }
    case K::kUsage: {
      auto* u = static_cast<UsageTotals*>(obj);
      switch (f) {
        case 0: return &u->Requests;
        case 1: return &u->PromptTokens;
        case 2: return &u->CachedTokens;
        case 3: return &u->CompletionTokens;
        case 4: return &u->ReasoningTokens;
        case 5: return &u->CostUSD;
        case 6: return &u->UnpricedRequests;
      }
      break;
    }
    case K::kModelUsage: {
      auto* m = static_cast<ModelUsage*>(obj);
      switch (f) {
        case 0: return &m->Requests;
        case 1: return &m->PromptTokens;
        case 2: return &m->CachedTokens;
        case 3: return &m->CompletionTokens;
        case 4: return &m->CostUSD;
        case 5: return &m->Priced;
      }
      break;
    }
    case K::kMessage: {
      auto* m = static_cast<Message*>(obj);
      switch (f) {
        case 0: return &m->Role;
        case 1: return &m->Content;
        case 3: return &m->Name;
        case 4: return &m->ToolCallID;
        case 6: return &m->Reasoning;
      }
      break;
    }
    case K::kPart: {
      auto* p = static_cast<ContentPart*>(obj);
      switch (f) {
        case 0: return &p->Type;
        case 1: return &p->Text;
      }
      break;
    }
    case K::kImage: {
      auto* i = static_cast<ImageURL*>(obj);
      switch (f) {
        case 0: return &i->URL;
        case 1: return &i->Detail;
        case 2: return &i->SourcePath;
      }
      break;
    }
    case K::kCall: {
      auto* c = static_cast<ToolCall*>(obj);
      switch (f) {
        case 0: return &c->ID;
        case 1: return &c->Type;
        case 3: return &c->ExtraContent;
      }
      break;
    }
    case K::kFunction: {
      auto* fn = static_cast<FunctionCall*>(obj);
      switch (f) {
        case 0: return &fn->Name;
        case 1: return &fn->Arguments;
      }
      break;
    }
    case K::kThink: {
      auto* t = static_cast<ThinkingBlock*>(obj);
      switch (f) {
        case 0: return &t->Text;
        case 1: return &t->Signature;
        case 2: return &t->Redacted;
        case 3: return &t->ID;
        case 4: return &t->Encrypted;
      }
      break;
    }
    case K::kMark: {
      auto* m = static_cast<RewindMark*>(obj);
      switch (f) {
        case 0: return &m->ID;
        case 1: return &m->History;
        case 2: return &m->Messages;
        case 3: return &m->Text;
        case 4: return &m->At;
      }
      break;
    }
    case K::kPromptMsg: {
      auto* p = static_cast<PromptMsg*>(obj);
      return f == 0 ? &p->role : &p->content;
    }
    default:
      break;
  }
  return nullptr;
}

// Resets an object-valued member and returns its address.
void* BeginObjectMember(K k, void* obj, int f) {
  // Starting from a fresh value means that a key appearing twice replaces the first object instead
  // of merging with it.
  switch (k) {
    case K::kSession: {
      auto* s = static_cast<Session*>(obj);
      if (f == kSGoal) return &s->Goal.emplace();
      if (f == kSUsage) return &(s->Usage = UsageTotals{});
      break;
    }
    case K::kPart: {
      // image_url is the only object field of a part, so f needs no check; the same holds for
      // function in a call.
      auto* p = static_cast<ContentPart*>(obj);
      p->Image = std::make_shared<ImageURL>();
      return p->Image.get();
    }
    case K::kCall: {
      auto* c = static_cast<ToolCall*>(obj);
      return &(c->Function = FunctionCall{});
    }
    default:
      break;
  }
  return nullptr;
}

// Clears a list-valued member and returns its address.
void* BeginListMember(K k, void* obj, int f) {
  switch (k) {
    case K::kSession: {
      auto* s = static_cast<Session*>(obj);
      if (f == kSHistory) return &(s->History = {});
      if (f == kSMessages) {
        // Set as soon as the array opens, so an empty context is still told apart from null.
        s->HasModelContext = true;
        return &(s->Messages = {});
      }
      if (f == kSRewinds) return &(s->Rewinds = {});
      break;
    }
    case K::kMessage: {
      auto* m = static_cast<Message*>(obj);
      if (f == 2) return &(m->Parts = {});
      if (f == 5) return &(m->ToolCalls = {});
      if (f == 7) return &(m->Thinking = {});
      break;
    }
    default:
      break;
  }
  return nullptr;
}

// The returned address holds until the next append to the same list. The element's frame is popped
// before that can happen, so no frame keeps an old address when the vector grows.
void* AppendElement(K elem, void* list) {
  switch (elem) {
    case K::kMessage: return &static_cast<std::vector<Message>*>(list)->emplace_back();
    case K::kPart: return &static_cast<std::vector<ContentPart>*>(list)->emplace_back();
    case K::kCall: return &static_cast<std::vector<ToolCall>*>(list)->emplace_back();
    case K::kThink: return &static_cast<std::vector<ThinkingBlock>*>(list)->emplace_back();
    case K::kMark: return &static_cast<std::vector<RewindMark>*>(list)->emplace_back();
    default: return nullptr;
  }
}

// A stored whole number; one beyond the range of int64 (a hand-edited or
// corrupted counter) is held at the nearest end rather than cast, which
// would be undefined. A fraction is not a whole number.
std::optional<int64_t> StoredInt(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // A value above INT64_MAX would turn negative if it were read as int64, so the unsigned case is
  // clamped: 9223372036854775808 becomes INT64_MAX.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  double x = v.get<double>();
  // 3.0 passes and yields 3; 3.5, infinity and NaN yield nothing, which Scalar reports as a type
  // error.
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // 2^63 is exact as a double; every double at or beyond it is out of range.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// What an open container means to the decoder: a known record, a list or map of records, something
// to skip, free JSON being built, or a message list scanned for its first prompt.
enum class FrameType : uint8_t { kObject, kList, kMap, kSkip, kRaw, kPromptList };

// Stands for one open container, except that a skip or raw frame covers a whole nested subtree,
// the first with a counter and the second with a stack of pointers.
struct Frame {
  FrameType type;
  K kind = K::kNone;   // record kind (object) or element kind (list, map)
  void* target = nullptr;
  int field = -1;      // object: current member; -1 unknown (skipped)
  int depth = 0;       // skip: open containers
  std::string key;     // map: current key; raw: pending member name
  std::vector<Json*> raw;  // raw: open containers of the value being built
};

Frame Mk(FrameType t, K kind = K::kNone, void* target = nullptr, int depth = 0) {
  Frame f;
  f.type = t;
  f.kind = kind;
  f.target = target;
  f.depth = depth;
  return f;
}

// Consumes parser events and fills the Session behind root. Each event acts on the top frame: Key
// selects the member, a scalar is stored in it, and Start pushes a frame for a nested value, which
// End pops. Returning false stops the parser; error() then holds the reason, unless stopped()
// tells that the prompt search simply came to its end. State is not reset, so one Decoder serves
// one run.
class Decoder {
 public:
  // kFull fills the whole record, kSummary fills it but only scans the message lists, and
  // kPromptOnly expects a bare message array. The first two need root to point to a Session; the
  // last does not read root.
  enum class Mode { kFull, kSummary, kPromptOnly };

  explicit Decoder(Mode mode, void* root) : mode_(mode), root_(root) {}

  // Events (the fast in-memory parser calls these directly).
  bool Null() { return Scalar(Json(nullptr)); }
  bool Bool(bool v) { return Scalar(Json(v)); }
  bool Int(int64_t v) { return Scalar(Json(v)); }
  bool Uint(uint64_t v) { return Scalar(Json(v)); }
  bool Double(double v) { return Scalar(Json(v)); }
  bool String(std::string_view v) { return StringValue(v); }
  bool Key(std::string_view k) {
    Frame& f = stack_.back();
    if (f.type == FrameType::kObject) {
      // An unknown key sets field to -1, and the value that follows is then skipped whatever its
      // type.
      f.field = FindField(f.kind, k);
    } else if (f.type == FrameType::kMap || f.type == FrameType::kRaw) {
      // One key is enough even for nested raw objects: RawAdd uses it as soon as the value starts,
      // before an inner key overwrites it.
      f.key = std::string(k);
    }
    return true;
  }
  bool StartObject() { return Start(true); }
  bool EndObject() { return End(); }
  bool StartArray() { return Start(false); }
  bool EndArray() { return End(); }

  const std::string& error() const { return error_; }
  bool stopped() const { return stopped_; }
  bool root_seen() const { return root_seen_; }
  const std::string& prompt() const { return prompt_; }
  bool prompt_found() const { return prompt_found_; }

 private:
  bool Fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  // Joins the field names of the open records, without list positions or map keys: a number as the
  // function name of a call gives history.tool_calls.function.name.
  std::string Path() const {
    std::string p;
    for (const auto& f : stack_) {
      if (f.type == FrameType::kObject && f.field >= 0) {
        auto [d, n] = FieldsOf(f.kind);
        if (!p.empty()) p += '.';
        p += d[f.field].name;
      }
    }
    return p.empty() ? "value" : p;
  }
  bool IsSummaryList(const Frame& f) const {
    return mode_ == Mode::kSummary && f.kind == K::kSession && (f.field == kSHistory || f.field == kSMessages);
  }
  bool TypeError(std::string_view want) { return Fail(Path() + ": expected " + std::string(want)); }

  // Adds a finished value to the raw value being built.
  void RawAdd(Frame& f, Json v, bool container) {
    // slot is where the value ends up. For a container it is pushed, so that later values land
    // inside it; the pointer stays valid because the parent gets no further element until this one
    // is closed.
    Json* slot;
    Json* top = f.raw.back();
    if (top->is_object()) {
      slot = &(*top)[f.key];
      *slot = std::move(v);
    } else {
      top->push_back(std::move(v));
      slot = &top->back();
    }
    if (container) f.raw.push_back(slot);
  }

  // Stores text and times without building a Json for them; for other targets the string goes on
  // to Scalar, which keeps, ignores or rejects it.
  bool StringValue(std::string_view v) {
    if (stack_.empty()) return RootScalar();
    Frame& f = stack_.back();
    if (f.type == FrameType::kSkip || (f.type == FrameType::kObject && f.field < 0)) return true;
    if (f.type == FrameType::kObject) {
      const FieldDesc& d = FieldsOf(f.kind).first[f.field];
      if (d.type == T::kStr) {
        *static_cast<std::string*>(Member(f.kind, f.target, f.field)) = v;
        return true;
      }
      if (d.type == T::kTime) {
        auto t = ParseRFC3339(v);
        if (!t) return Fail(Path() + ": " + t.error().message());
        *static_cast<Timestamp*>(Member(f.kind, f.target, f.field)) = *t;
        return true;
      }
    }
    return Scalar(Json(std::string(v)));
  }

  bool RootScalar() {
    root_seen_ = true;
    if (mode_ == Mode::kPromptOnly) {
      stopped_ = true;  // not a list: no prompt
      return false;
    }
    return Fail("not a session object");
  }

  bool Scalar(Json v) {
    if (stack_.empty()) return RootScalar();
    Frame& f = stack_.back();
    switch (f.type) {
      case FrameType::kSkip:
        return true;
      case FrameType::kRaw:
        RawAdd(f, std::move(v), false);
        return true;
      case FrameType::kList:
      case FrameType::kPromptList:
        if (v.is_null()) {
          // A null element still takes its place in the list as a default record, while the prompt
          // scan passes over it.
          if (f.type == FrameType::kList) AppendElement(f.kind, f.target);
          return true;
        }
        return TypeError("an object");
      case FrameType::kMap:
        if (v.is_null()) return true;
        return TypeError("an object");
      case FrameType::kObject:
        break;
    }
    // In summary mode a scalar or null for history or messages leaves the Session untouched, so
    // HasModelContext stays false there.
    if (f.field < 0 || IsSummaryList(f)) return true;
    const FieldDesc& d = FieldsOf(f.kind).first[f.field];
    if (v.is_null()) {
      // null keeps the default; for the model context it means "none yet".
      if (f.kind == K::kSession && f.field == kSMessages) {
        auto* s = static_cast<Session*>(f.target);
        s->Messages.clear();
        s->HasModelContext = false;
      }
      return true;
    }
    void* m = Member(f.kind, f.target, f.field);
    switch (d.type) {
      case T::kInt:
        if (auto i = StoredInt(v)) {
          *static_cast<int64_t*>(m) = *i;
          return true;
        }
        return TypeError("an integer");
      case T::kFloat:
        if (!v.is_number()) return TypeError("a number");
        *static_cast<double*>(m) = v.get<double>();
        return true;
      case T::kBool:
        if (!v.is_boolean()) return TypeError("a boolean");
        *static_cast<bool*>(m) = v.get<bool>();
        return true;
      case T::kRaw:
        *static_cast<Json*>(m) = std::move(v);
        return true;
      case T::kStr:
        return TypeError("a string");
      case T::kTime:
        return TypeError("a time text");
      case T::kObject:
      case T::kMap:
        return TypeError("an object");
      case T::kList:
        return TypeError("an array");
    }
    return true;
  }

  // Pushing may move the stack's storage, so each branch reads what it needs from f before the
  // push and does not use it afterwards.
  bool Start(bool object) {
    if (stack_.empty()) {
      root_seen_ = true;
      if (mode_ == Mode::kPromptOnly) {
        if (object) {
          // An object at the root is not a message list; the search ends without a prompt rather
          // than with an error.
          stopped_ = true;
          return false;
        }
        stack_.push_back(Mk(FrameType::kPromptList));
        return true;
      }
      if (!object) return Fail("not a session object");
      stack_.push_back(Mk(FrameType::kObject, K::kSession, root_));
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case FrameType::kSkip:
        ++f.depth;
        return true;
      case FrameType::kRaw:
        RawAdd(f, object ? Json::object() : Json::array(), true);
        return true;
      case FrameType::kList: {
        if (!object) return TypeError("an object");
        void* e = AppendElement(f.kind, f.target);
        stack_.push_back(Mk(FrameType::kObject, f.kind, e));
        return true;
      }
      case FrameType::kPromptList:
        if (!object) return TypeError("an object");
        scan_ = PromptMsg{};
        stack_.push_back(Mk(FrameType::kObject, K::kPromptMsg, &scan_));
        return true;
      case FrameType::kMap: {
        if (!object) return TypeError("an object");
        auto* by = static_cast<std::map<std::string, ModelUsage>*>(f.target);
        // Assigning a new ModelUsage resets an entry whose key appears twice. The address stays
        // valid because std::map does not move its nodes.
        void* e = &((*by)[f.key] = ModelUsage{});
        stack_.push_back(Mk(FrameType::kObject, f.kind, e));
        return true;
      }
      case FrameType::kObject:
        break;
    }
    if (f.field < 0) {
      // Depth 1 is the container just opened. For {"x":{"y":[1]}} with x unknown it goes to 2 at
      // '[', back to 1 at ']' and to 0 at the inner '}', where End pops the frame.
      stack_.push_back(Mk(FrameType::kSkip, K::kNone, nullptr, 1));
      return true;
    }
    const FieldDesc& d = FieldsOf(f.kind).first[f.field];
    if (d.type == T::kRaw) {
      Json* slot = static_cast<Json*>(Member(f.kind, f.target, f.field));
      *slot = object ? Json::object() : Json::array();
      Frame r = Mk(FrameType::kRaw);
      // The member itself is the outermost open container; End drops the frame once the last
      // pointer is gone.
      r.raw.push_back(slot);
      stack_.push_back(std::move(r));
      return true;
    }
    if (IsSummaryList(f)) {
      // The message lists are only scanned for the first prompt; a value
      // that is not a list holds none.
      stack_.push_back(object ? Mk(FrameType::kSkip, K::kNone, nullptr, 1) : Mk(FrameType::kPromptList));
      return true;
    }
    if (object) {
      if (d.type == T::kMap) {
        // by_model is the only map field in the tables, so the record must be a UsageTotals;
        // another map would need its own case here.
        auto* u = static_cast<UsageTotals*>(f.target);
        u->ByModel.clear();
        stack_.push_back(Mk(FrameType::kMap, d.child, &u->ByModel));
        return true;
      }
      if (d.type != T::kObject) return TypeError(d.type == T::kList ? "an array" : "a scalar");
      void* child = BeginObjectMember(f.kind, f.target, f.field);
      stack_.push_back(Mk(FrameType::kObject, d.child, child));
      return true;
    }
    if (d.type != T::kList) return TypeError(d.type == T::kObject || d.type == T::kMap ? "an object" : "a scalar");
    void* list = BeginListMember(f.kind, f.target, f.field);
    stack_.push_back(Mk(FrameType::kList, d.child, list));
    return true;
  }

  bool End() {
    Frame& f = stack_.back();
    if (f.type == FrameType::kSkip) {
      if (--f.depth == 0) stack_.pop_back();
      return true;
    }
    if (f.type == FrameType::kRaw) {
      f.raw.pop_back();
      if (f.raw.empty()) stack_.pop_back();
      return true;
    }
    if (f.type == FrameType::kObject && f.kind == K::kPromptMsg) {
      stack_.pop_back();
      // A user message with blank content, for instance one that has only parts, does not count
      // and the scan goes on. The prompt is kept untrimmed.
      if (scan_.role == roles::kUser && !base::TrimSpace(scan_.content).empty()) {
        prompt_ = std::move(scan_.content);
        prompt_found_ = true;
        stopped_ = true;
        // Here false means success: the parser stops, and in summary mode the keys after this
        // point, such as rewinds, stay unread.
        return false;
      }
      return true;
    }
    stack_.pop_back();
    // In summary mode a list may end without a prompt and reading goes on, so messages is still
    // searched after history.
    if (stack_.empty() && mode_ == Mode::kPromptOnly) {
      stopped_ = true;  // end of the list: no prompt
      return false;
    }
    return true;
  }

  Mode mode_;
  void* root_;
  std::vector<Frame> stack_;
  PromptMsg scan_;
  std::string prompt_;
  bool prompt_found_ = false;
  // Set only when the prompt search ends by itself; a type error leaves it false, which is how the
  // callers tell the two kinds of stop apart.
  bool stopped_ = false;
  bool root_seen_ = false;
  std::string error_;
};

}  // namespace

using Scan = base::JsonEvents<Decoder>;

base::Result<Session> DecodeSession(std::string_view text) {
  Session s;
  Decoder d(Decoder::Mode::kFull, &s);
  Scan parser(text, d);
  auto r = parser.Run();
  if (r == Scan::Result::kError) return base::Fail("decode session: " + parser.error(), base::codes::kInvalid);
  // In full mode a stop comes only from Fail, so error() holds the reason.
  if (r == Scan::Result::kStopped) return base::Fail("decode session: " + d.error(), base::codes::kInvalid);
  return s;
}

namespace {

// Runs one reading mode over growing prefixes of the stream until the
// decoder has what it wants or the text is complete, so the head of a long
// file is enough while the grammar stays that of DecodeSession. Each prefix
// is read afresh (the prefix doubles), which costs at most twice the bytes.
// fn(text, partial) -> Scan::Result. Past `cap` bytes it gives up with
// kNeedMore, leaving what fn made of the last head.
template <class Fn>
base::Result<Scan::Result> ReadGrowing(std::istream& in, size_t cap, Fn&& fn) {
  std::string buf;
  size_t want = 4096;
  for (;;) {
    // Tested before the next read, so the buffer can already be larger than cap when the reading
    // ends.
    if (buf.size() >= cap) return Scan::Result::kNeedMore;
    size_t have = buf.size();
    buf.resize(have + want);
    in.read(buf.data() + have, static_cast<std::streamsize>(want));
    buf.resize(have + static_cast<size_t>(in.gcount()));
    if (in.bad()) return base::Fail("read error", base::codes::kIo);
    // A file that ends exactly where the buffer does has not set eof yet. It counts as partial,
    // and if more is wanted, the next read brings 0 bytes and marks the text complete.
    bool complete = in.eof();
    Scan::Result r = fn(std::string_view(buf), !complete);
    if (r != Scan::Result::kNeedMore) return r;
    // Reads as many bytes again as are already held, so the buffer grows from 4096 to 8192 to
    // 16384.
    want = buf.size();
  }
}

}  // namespace

// Fills the metadata and leaves at most one message, the first prompt, in History. Reading stops
// at that prompt, so keys after it keep their defaults and the result cannot stand in for the full
// session.
base::Result<Session> DecodeSessionSummary(std::istream& in, std::string_view id) {
  Session s;
  std::string error;
  bool found = false;
  std::string prompt;
  auto read = ReadGrowing(in, kSummaryReadCap, [&](std::string_view text, bool partial) {
    // The text is decoded from its start on each call, so values from the shorter prefix have to
    // go first.
    s = Session{};
    Decoder d(Decoder::Mode::kSummary, &s);
    Scan parser(text, d, partial);
    auto res = parser.Run();
    error = res == Scan::Result::kError ? parser.error() : d.error();
    found = d.prompt_found();
    if (found) prompt = d.prompt();
    return res;
  });
  if (!read) return base::Fail(std::move(read.error()).Wrap(fmt::format("session {}", id)));
  const Scan::Result r = *read;
  // A stop with a prompt found is a success. kNeedMore passes as well: the cap was reached without
  // a prompt, and the metadata decoded so far is returned.
  if (r == Scan::Result::kError || (r == Scan::Result::kStopped && !found)) {
    // This has to match the text that RootScalar and Start give to Fail, or the error takes the
    // general form below.
    if (error == "not a session object")
      return base::Fail(fmt::format("session {} is not a session object", id), base::codes::kInvalid);
    return base::Fail(fmt::format("session {}: {}", id, error), base::codes::kInvalid);
  }
  s.History.clear();
  s.Messages.clear();
  if (found) s.History.push_back(NewTextMessage(roles::kUser, prompt));
  return s;
}

// Reads an array as EncodeMessages writes it. There is no cap, so an array without a prompt is
// read to its end; that case, and a root that is not an array, give an empty string and no error.
base::Result<std::string> FirstUserPrompt(std::istream& in) {
  std::string error, prompt;
  bool stopped = false;
  auto read = ReadGrowing(in, SIZE_MAX, [&](std::string_view text, bool partial) {
    Decoder d(Decoder::Mode::kPromptOnly, nullptr);
    Scan parser(text, d, partial);
    auto res = parser.Run();
    error = res == Scan::Result::kError ? parser.error() : d.error();
    stopped = d.stopped();
    prompt = d.prompt();
    return res;
  });
  if (!read) return base::Fail(std::move(read.error()).Wrap("read first prompt"));
  const Scan::Result r = *read;
  // A stop with stopped set is the end of the search, with or without a prompt; a stop without it
  // is a type error.
  if (r == Scan::Result::kError || (r == Scan::Result::kStopped && !stopped))
    return base::Fail("read first prompt: " + error, base::codes::kInvalid);
  return prompt;
}

}  // namespace pelkaris::conversation
