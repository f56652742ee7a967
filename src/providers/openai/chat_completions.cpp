/*
 * Runs chat requests against a chat completions endpoint, building the JSON body and reading the
 * answer either whole or as a stream of events. Chat and ChatStream each copy the request and send
 * it through SendWithFallbacks, which builds the body afresh on each pass, so that what a server
 * refused is left out or lowered the next time. Streamed lines go to ChatStreamReader::Line, which
 * decodes a chunk, forwards its deltas to the sink and collects them; Finish then closes with one
 * Done or Failure event, unless Line has already sent a failure. The token cap and the refusal of
 * reasoning effort are shared by all calls on a client and kept in atomics.
 */
#include "providers/openai/chat_completions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <map>
#include <optional>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "providers/network/sse.h"
#include "providers/network/url.h"

namespace pelkaris::providers::openai {

using base::Json;
using conversation::ChatRequest;
using conversation::ChatResponse;
using conversation::Message;
using conversation::StreamEvent;

namespace {

// A stream line may be long (a final chunk with a big tool call), but a
// server must not make us buffer without bound.
constexpr size_t kMaxStreamLine = 64u << 20;

// Gives the host in lower case and without its port, so the host rules below can compare directly.
// A URL that does not parse gives an empty string rather than an error.
std::string HostOf(std::string_view url) {
  auto u = network::ParseURL(url);
  return u ? u->host : std::string();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The match is case-sensitive: callers lower the text first, so phrases must be written in lower
// case.
bool ContainsAnyOf(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// Captures the number in a text such as "You can only afford 10000". The pattern is compiled once
// and deliberately not freed, which avoids destruction order problems at exit.
const RE2& AffordableTokens() {
  static const RE2* re = new RE2(R"((?i)can only afford\s+(\d+))");
  return *re;
}

// "content" of one message: a string, or an array of text and image parts.
Json WireContent(const Message& m) {
  // Parts of other types, and image parts without an image, are left out. If nothing remains, the
  // content is an empty string rather than an empty array.
  if (m.HasContentParts()) {
    Json parts = Json::array();
    for (const auto& p : m.APIContentParts()) {
      if (p.Type == conversation::part_types::kText) {
        parts.push_back(Json{{"type", "text"}, {"text", p.Text}});
      } else if (p.Type == conversation::part_types::kImageURL && p.Image) {
        Json img = {{"url", p.Image->URL}};
        if (!p.Image->Detail.empty()) img["detail"] = p.Image->Detail;
        parts.push_back(Json{{"type", "image_url"}, {"image_url", std::move(img)}});
      }
    }
    if (!parts.empty()) return parts;
    return "";
  }
  // Content of white space alone is sent as "", while other content keeps its outer white space.
  if (base::TrimSpace(m.Content).empty()) return "";
  return m.Content;
}

// Extra content goes only to hosts that want it. There, if no call carries any, the first gets a
// placeholder: two bare calls become one with the placeholder and one without. If at least one
// call has its own, nothing is filled in.
Json WireToolCalls(const std::vector<conversation::ToolCall>& calls, bool extra_host) {
  Json out = Json::array();
  bool any_extra = false;
  for (const auto& c : calls)
    if (!c.ExtraContent.is_null()) any_extra = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Works on a copy, so the changes affect the wire form and not the stored conversation.
    conversation::ToolCall c = calls[i];
    if (c.Type.empty()) c.Type = std::string(kFunctionType);
    if (!extra_host) {
      c.ExtraContent = nullptr;
    } else if (!any_extra && i == 0) {
      c.ExtraContent = Json::parse(kExtraContentPlaceholder);
    }
    out.push_back(conversation::ToJson(c));
  }
  return out;
}

// Role and content are present even when empty; the other members are omitted when they have no
// value. The message's reasoning is not sent back.
Json WireMessage(const Message& m, bool extra_host) {
  Json j = Json::object();
  j["role"] = m.Role;
  j["content"] = WireContent(m);
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  if (!m.ToolCalls.empty()) j["tool_calls"] = WireToolCalls(m.ToolCalls, extra_host);
  return j;
}

// Text of the "error" member of a reply or chunk.
std::string ErrorMessage(const Json& err) {
  // Accepts a plain string or an object with "message"; any other shape is quoted as a JSON
  // excerpt so that the cause is not lost.
  if (err.is_string()) return ServerText(err.get<std::string>());
  std::string msg = MemberString(err, "message");
  return msg.empty() ? ReplyExcerpt(base::DumpJson(err), 800) : ServerText(msg);
}

// Used for Chat and for a stream request that was answered with one whole reply. The error is
// looked at before the choices, since an error reply may have none and would otherwise be reported
// as a bad reply. An "error" of null counts as no error.
base::Result<ChatResponse> ParseChatResponse(std::string_view body) {
  Json j = ParseLenient(body);
  if (j.is_discarded() || !j.is_object())
    return base::Fail("decode chat completion reply: not a JSON object: " + ReplyExcerpt(body, 300), codes::kBadReply);
  if (const Json* err = Member(j, "error"); err && !err->is_null())
    return base::Fail("model provider error: " + ErrorMessage(*err), codes::kProviderError);
  const Json* choices = Member(j, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    return base::Fail("chat completion reply has no choices", codes::kBadReply);
  const Json& first = (*choices)[0];
  ChatResponse out;
  out.Message.Role = std::string(conversation::roles::kAssistant);
  // A first choice without a message object still succeeds, with empty content and the assistant
  // role.
  if (const Json* msg = Member(first, "message"); msg && msg->is_object()) {
    std::string role = MemberString(*msg, "role");
    if (!role.empty()) out.Message.Role = role;
    if (const Json* c = Member(*msg, "content")) out.Message.Content = ContentText(*c);
    // Servers use one name or the other for reasoning text; if both are present they are joined in
    // this order.
    out.Message.Reasoning = MemberString(*msg, "reasoning_content") + MemberString(*msg, "reasoning");
    if (const Json* calls = Member(*msg, "tool_calls"); calls && calls->is_array()) {
      for (const auto& c : *calls) {
        auto tc = conversation::ToolCallFromJson(c);
        // A tool call that does not decode is dropped and the rest are kept.
        if (tc) out.Message.ToolCalls.push_back(std::move(*tc));
      }
    }
  }
  out.FinishReason = MemberString(first, "finish_reason");
  if (const Json* u = Member(j, "usage")) out.Usage = UsageFromWire(*u);
  return out;
}

}  // namespace

bool NeedsExtraContent(std::string_view base_url) {
  return EndsWith(HostOf(base_url), kExtraContentHostSuffix);
}

bool UsesMaxCompletionTokens(std::string_view base_url) {
  std::string host = HostOf(base_url);
  return !host.empty() && (host == kMaxCompletionTokensHost || EndsWith(host, kMaxCompletionTokensSuffix));
}

// Needs both the parameter's name and a phrase of refusal, so a 400 about something else does not
// trigger a retry. "Unrecognized request argument supplied: parallel_tool_calls" matches; "not
// support" also covers "not supported".
bool IsParallelToolCallsRejection(int status, std::string_view body) {
  if (status != 400) return false;
  std::string lower = base::ToLower(body);
  return lower.find("parallel_tool_calls") != std::string::npos &&
         ContainsAnyOf(lower, {"not support", "unrecognized", "unknown", "only allowed when", "not allowed"});
}

// Works like the test above with a wider list of phrases: "reasoning_effort: Extra inputs are not
// permitted" matches once lowered.
bool IsReasoningEffortRejection(int status, std::string_view body) {
  if (status != 400) return false;
  std::string lower = base::ToLower(body);
  if (!ContainsAnyOf(lower, {"reasoning_effort", "reasoning effort"})) return false;
  return ContainsAnyOf(lower, {"not support", "unsupported", "unrecognized", "not allowed", "invalid",
                               "extra inputs", "not permitted", "unknown"});
}

std::string PaymentErrorText(std::string_view body) {
  Json j = ParseLenient(body);
  std::string msg;
  if (!j.is_discarded())
    if (const Json* err = Member(j, "error"); err && err->is_object()) msg = MemberString(*err, "message");
  // A body that is not JSON, or has no error message, is quoted whole.
  if (msg.empty()) msg = std::string(body);
  return std::string(kPaymentErrorPrefix) + msg;
}

// Joins the text parts of an array with line breaks, skipping blank texts and other part types:
// text "a", an image and text "b" give "a", a line break and "b". An array holding anything but
// objects, or a value of another kind, comes back as its JSON text, so nothing the model sent
// vanishes.
std::string ContentText(const Json& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::vector<std::string> texts;
    bool parts = true;
    for (const auto& p : content) {
      if (!p.is_object()) {
        parts = false;
        break;
      }
      if (MemberString(p, "type") != "text") continue;
      std::string t = MemberString(p, "text");
      if (!base::TrimSpace(t).empty()) texts.push_back(std::move(t));
    }
    if (parts) return base::Join(texts, "\n");
  }
  return std::string(base::TrimSpace(base::DumpJson(content)));
}

conversation::Usage UsageFromWire(const Json& u) {
  conversation::Usage out;
  if (!u.is_object()) return out;
  out.PromptTokens = MemberInt(u, "prompt_tokens");
  out.CompletionTokens = MemberInt(u, "completion_tokens");
  out.TotalTokens = MemberInt(u, "total_tokens");
  if (const Json* d = Member(u, "prompt_tokens_details")) out.CachedTokens = MemberInt(*d, "cached_tokens");
  // Some servers report cached tokens under this name at the top level; it is consulted only when
  // the details gave zero.
  if (out.CachedTokens == 0) out.CachedTokens = MemberInt(u, "prompt_cache_hit_tokens");
  if (const Json* d = Member(u, "completion_tokens_details")) out.ReasoningTokens = MemberInt(*d, "reasoning_tokens");
  return out;
}

namespace {

// One streamed chunk, decoded in place (see base::JsonReader): only the members
// the reader uses are kept; a chunk that does not decode is dropped whole.
struct ChunkFragment {
  std::optional<int64_t> index;  // absent: some endpoints never send it
  std::string id, name, arguments;
  std::string_view extra;  // raw JSON; empty when absent or null
};
// What DecodeChunk found in one data line. The raw members are read after its JsonReader is gone,
// so the payload has to outlive this struct. The two flags tell an absent choice or delta from one
// that is present but empty.
struct Chunk {
  std::string_view error;  // raw JSON; empty when absent or null
  std::string_view usage;
  bool has_choice = false;
  std::string finish;
  bool has_delta = false;
  std::string reasoning_content, reasoning, content;
  std::vector<ChunkFragment> calls;
};

// A string member, or null (left empty); other kinds are skipped.
bool ScanString(base::JsonReader& sc, std::string* out) {
  char c = sc.Peek();
  if (c == '"') return sc.String(out);
  if (c == 'n') return sc.Null();
  return sc.Skip();
}

// Null and absent both end up as an empty view. A failure is not visible in the result, so callers
// test sc.Failed() afterwards.
std::string_view ScanRaw(base::JsonReader& sc) {
  if (sc.Peek() == 'n') {
    sc.Null();
    return {};
  }
  return sc.Raw();
}

// Elements that are not objects are skipped. On failure the vector may already hold earlier
// fragments, which is harmless because the caller then drops the whole chunk.
bool ScanToolCalls(base::JsonReader& sc, std::vector<ChunkFragment>* out) {
  if (sc.Peek() != '[') return sc.Skip();
  sc.BeginArray();
  bool first_el = true;
  while (sc.NextElement(first_el)) {
    if (sc.Peek() != '{') {
      if (!sc.Skip()) return false;
      continue;
    }
    sc.BeginObject();
    ChunkFragment f;
    bool first = true;
    std::string_view key;
    while (sc.NextMember(first, &key)) {
      bool ok = true;
      if (base::EqualFold(key, "index")) {
        char c = sc.Peek();
        int64_t v = 0;
        // An index that is null or quoted is skipped and stays absent, so Line works out the
        // position itself.
        ok = (c == '-' || (c >= '0' && c <= '9')) ? sc.Int(&v) : sc.Skip();
        if (ok && (c == '-' || (c >= '0' && c <= '9'))) f.index = v;
      } else if (base::EqualFold(key, "id")) {
        ok = ScanString(sc, &f.id);
      } else if (base::EqualFold(key, "function") && sc.Peek() == '{') {
        sc.BeginObject();
        bool ff = true;
        std::string_view fk;
        while (sc.NextMember(ff, &fk)) {
          if (base::EqualFold(fk, "name"))
            ok = ScanString(sc, &f.name);
          else if (base::EqualFold(fk, "arguments"))
            ok = ScanString(sc, &f.arguments);
          else
            ok = sc.Skip();
          if (!ok) return false;
        }
      } else if (base::EqualFold(key, "extra_content")) {
        f.extra = ScanRaw(sc);
      } else {
        ok = sc.Skip();
      }
      if (!ok || sc.Failed()) return false;
    }
    // The member loop also stops when the reader fails, so this tells a finished object from a
    // broken one before the fragment is kept.
    if (sc.Failed()) return false;
    out->push_back(std::move(f));
  }
  return !sc.Failed();
}

bool ScanDelta(base::JsonReader& sc, Chunk* c) {
  // A null delta is skipped with has_delta left false.
  if (sc.Peek() != '{') return sc.Skip();
  c->has_delta = true;
  sc.BeginObject();
  bool first = true;
  std::string_view key;
  while (sc.NextMember(first, &key)) {
    bool ok;
    if (base::EqualFold(key, "content"))
      ok = ScanString(sc, &c->content);
    else if (base::EqualFold(key, "reasoning_content"))
      ok = ScanString(sc, &c->reasoning_content);
    else if (base::EqualFold(key, "reasoning"))
      ok = ScanString(sc, &c->reasoning);
    else if (base::EqualFold(key, "tool_calls"))
      ok = ScanToolCalls(sc, &c->calls);
    else
      ok = sc.Skip();
    if (!ok) return false;
  }
  return !sc.Failed();
}

bool ScanChoices(base::JsonReader& sc, Chunk* c) {
  if (sc.Peek() != '[') return sc.Skip();
  sc.BeginArray();
  bool first_el = true;
  bool seen = false;
  while (sc.NextElement(first_el)) {
    // Seen is set even when the first element is not an object, so a later choice does not take
    // its place: [null, {...}] yields no choice.
    if (seen || sc.Peek() != '{') {  // only the first choice is used
      if (!sc.Skip()) return false;
      seen = true;
      continue;
    }
    seen = true;
    c->has_choice = true;
    sc.BeginObject();
    bool first = true;
    std::string_view key;
    while (sc.NextMember(first, &key)) {
      bool ok;
      if (base::EqualFold(key, "finish_reason"))
        ok = ScanString(sc, &c->finish);
      else if (base::EqualFold(key, "delta"))
        ok = ScanDelta(sc, c);
      else
        ok = sc.Skip();
      if (!ok) return false;
    }
    if (sc.Failed()) return false;
  }
  return !sc.Failed();
}

// On false, c may be partly filled and must be discarded. Text after the closing brace also makes
// the chunk unreadable.
bool DecodeChunk(std::string_view payload, Chunk* c) {
  base::JsonReader sc(payload);
  if (sc.Peek() != '{') return false;
  sc.BeginObject();
  bool first = true;
  std::string_view key;
  while (sc.NextMember(first, &key)) {
    bool ok = true;
    if (base::EqualFold(key, "error")) {
      c->error = ScanRaw(sc);
    } else if (base::EqualFold(key, "usage")) {
      c->usage = ScanRaw(sc);
    } else if (base::EqualFold(key, "choices")) {
      ok = ScanChoices(sc, c);
    } else {
      ok = sc.Skip();
    }
    if (!ok || sc.Failed()) return false;
  }
  return !sc.Failed() && sc.AtEnd();
}

}  // namespace

// Returns true to go on reading and false to stop, either at [DONE] or after a provider error.
// Lines without a data payload are passed over.
bool ChatStreamReader::Line(std::string_view line) {
  std::string_view payload;
  if (!network::DataPayload(line, &payload)) return true;
  if (payload == "[DONE]") {
    done_ = true;
    return false;
  }
  // Declared outside the if because payload, and the raw views taken from it, refer to these bytes
  // until the function returns.
  std::string clean;
  if (!base::utf8::IsValid(payload)) {
    clean = base::utf8::Sanitize(payload);
    payload = clean;
  }
  Chunk chunk;
  if (!DecodeChunk(payload, &chunk)) {
    // One bad chunk does not end the stream; the count is used by Finish to judge the outcome.
    ++unreadable_;
    return true;
  }
  ++chunks_;
  if (!chunk.error.empty()) {
    // The failure goes to the sink here, and the flag keeps Finish from sending a second closing
    // event.
    failed_ = true;
    Json err = ParseLenient(chunk.error);
    sink_(StreamEvent::Failure(base::Error("model provider error: " + ErrorMessage(err), std::string(codes::kProviderError))));
    return false;
  }
  // Read before the choice test, because the chunk that carries usage may have an empty "choices".
  // A later usage replaces an earlier one.
  if (!chunk.usage.empty()) {
    Json u = ParseLenient(chunk.usage);
    if (u.is_object()) usage_ = UsageFromWire(u);
  }
  if (!chunk.has_choice) return true;
  if (!chunk.finish.empty()) finish_ = chunk.finish;
  if (!chunk.has_delta) return true;
  std::string reasoning = std::move(chunk.reasoning_content) + chunk.reasoning;
  if (!reasoning.empty()) {
    // Collected before the move below empties the string; the same order holds for content and
    // tool arguments.
    reasoning_ += reasoning;
    sink_(StreamEvent::ReasoningDelta(std::move(reasoning)));
  }
  if (!chunk.content.empty()) {
    content_ += chunk.content;
    sink_(StreamEvent::Delta(std::move(chunk.content)));
  }
  for (auto& f : chunk.calls) {
    // Without an index, a fragment with a new id starts the next call and
    // any other continues the last one.
    int64_t index;
    if (f.index) {
      index = *f.index;
    } else if (calls_.empty()) {
      index = 0;
    } else {
      // The map is ordered, so rbegin is the highest index. With call 0 holding ID "a" and no
      // index sent, a fragment with ID "b" goes to 1, while one with no ID or with "a" goes to 0.
      index = calls_.rbegin()->first;
      if (!f.id.empty() && f.id != calls_.rbegin()->second.ID) ++index;
    }
    // Leaves an existing call untouched; fresh is true only for an index seen for the first time.
    auto [it, fresh] = calls_.try_emplace(index);
    conversation::ToolCall& call = it->second;
    if (fresh) call.Type = std::string(kFunctionType);
    // ID and name replace what was there when sent, while arguments arrive in slices and are
    // appended.
    if (!f.id.empty()) call.ID = f.id;
    if (!f.name.empty()) call.Function.Name = f.name;
    call.Function.Arguments += f.arguments;
    if (!f.extra.empty()) {
      Json extra = ParseLenient(f.extra);
      if (!extra.is_discarded() && !extra.is_null()) call.ExtraContent = std::move(extra);
    }
    // Carries the ID and name known so far, even if this fragment lacked them, but only the new
    // slice of the arguments.
    sink_(StreamEvent::ToolCallFragment({index, call.ID, call.Function.Name, std::move(f.arguments)}));
  }
  return true;
}

// Call once, after the last Line, since it moves the collected text out. The order matters: a
// failure already sent, then a transport error, then a whole reply, and only then the question
// whether the stream was complete.
void ChatStreamReader::Finish(const StreamEnd& end) {
  if (failed_) return;
  if (!end.status) {
    sink_(StreamEvent::Failure(end.status.error()));
    return;
  }
  if (end.whole) {
    SendWholeReply(sink_, ParseChatResponse(*end.whole));
    return;
  }
  // Either [DONE] or a finish reason marks a complete answer. A connection that drops after a few
  // deltas has neither and fails, so a cut-off text is not passed off as finished. [DONE] also
  // fails when there were data lines but none was readable.
  if ((!done_ && finish_.empty()) || (chunks_ == 0 && unreadable_ > 0)) {
    sink_(StreamEvent::Failure(base::Error(
        fmt::format("the chat completions stream ended before the answer was complete ({} chunks read, {} unreadable "
                    "data lines, {})",
                    chunks_, unreadable_, done_ ? "no readable chunk" : "no [DONE] and no finish_reason"),
        std::string(codes::kStreamInterrupted))));
    return;
  }
  Message m;
  m.Role = std::string(conversation::roles::kAssistant);
  m.Content = std::move(content_);
  m.Reasoning = std::move(reasoning_);
  // Runs in index order and closes gaps: calls 0 and 2 become the first and second entries.
  for (auto& [i, c] : calls_) m.ToolCalls.push_back(std::move(c));
  sink_(StreamEvent::Done(std::move(m), finish_, usage_));
}

ChatCompletionsClient::ChatCompletionsClient(std::string_view base_url, std::string api_key) : core_(base_url) {
  core_.APIKey = std::move(api_key);
}

// Built anew for each attempt, because it reads the client's learned limits as well as the
// request.
base::Result<Json> ChatCompletionsClient::BuildBody(const ChatRequest& req) const {
  bool extra_host = NeedsExtraContent(core_.BaseURL);
  Json body = Json::object();
  body["model"] = req.Model;
  Json messages = Json::array();
  for (const auto& m : req.Messages) messages.push_back(WireMessage(m, extra_host));
  body["messages"] = std::move(messages);
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.Tools) {
      Json tj = conversation::ToJson(t);
      if (t.Type.empty()) tj["type"] = std::string(kFunctionType);
      tools.push_back(std::move(tj));
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = req.Stream;
  // Without this option, servers that follow the protocol leave token counts out of a stream.
  if (req.Stream) body["stream_options"] = Json{{"include_usage", true}};
  // Sent only together with tools, as the setting has no meaning without them.
  if (req.ParallelToolCalls && !req.Tools.empty()) body["parallel_tool_calls"] = *req.ParallelToolCalls;
  conversation::ChatOptions opts = req.Options.Or(core_.Defaults);
  int64_t limit = opts.MaxTokens;
  int64_t cap = max_tokens_cap_.load();
  // A limit of 0 means unset and a cap of 0 means none. With a cap of 9500, limits of 0 and 20000
  // both become 9500, while 4000 stays.
  if (cap > 0 && (limit == 0 || cap < limit)) limit = cap;
  if (limit > 0) body[UsesMaxCompletionTokens(core_.BaseURL) ? "max_completion_tokens" : "max_tokens"] = limit;
  if (opts.Temperature) body["temperature"] = *opts.Temperature;
  if (!opts.ReasoningEffort.empty() && !reasoning_effort_rejected_.load()) body["reasoning_effort"] = opts.ReasoningEffort;
  return body;
}

// Lowers the shared cap to 95 percent of what the server says is affordable: "can only afford
// 10000" gives 9500. True means the cap went down, so another attempt will send something
// different; false means a retry would gain nothing.
bool ChatCompletionsClient::LowerMaxTokensCap(std::string_view text) {
  std::string digits;
  if (!RE2::PartialMatch(text, AffordableTokens(), &digits)) return false;
  // Fifteen digits keep both stoll and the multiplication by 95 within 64 bits.
  if (digits.size() > 15) return false;
  int64_t n = std::stoll(digits);
  int64_t cap = n * 95 / 100;
  // Gives up when too little is left for a useful answer: 1078 gives 1024 and is accepted, 1077
  // gives 1023 and is not.
  if (cap < 1024) return false;
  int64_t cur = max_tokens_cap_.load();
  while (true) {
    // Runs again whenever another thread changes the cap first, as a failed exchange reloads cur.
    // The cap therefore does not rise, and the smaller of two competing values stays.
    if (cur > 0 && cur <= cap) return false;
    if (max_tokens_cap_.compare_exchange_weak(cur, cap)) return true;
  }
}

// Sends until the answer is accepted or no fallback is left. The loop ends because
// parallel_tool_calls can be dropped once, reasoning effort refused once, and the cap only falls
// and has a floor. The request is changed in place, so a setting dropped here stays dropped if the
// exchange calls this again.
AttemptResult ChatCompletionsClient::SendWithFallbacks(
    const base::Context&, ChatRequest& req, const std::function<AttemptResult(const network::Request&)>& send) {
  for (;;) {
    auto body = BuildBody(req);
    if (!body) return std::unexpected(AttemptError(std::move(body.error())));
    auto http = BuildJsonPost(core_, kChatCompletionsPath, base::DumpJson(*body), true);
    if (!http) return std::unexpected(AttemptError(std::move(http.error())));
    AttemptResult r = send(*http);
    // An error with a status below 300 is not an HTTP refusal, so its body is not searched for
    // one.
    if (r || r.error().status < 300) return r;
    AttemptError& e = r.error();
    if (req.ParallelToolCalls && IsParallelToolCallsRejection(e.status, e.body)) {
      req.ParallelToolCalls.reset();
      continue;
    }
    if (!reasoning_effort_rejected_.load() && IsReasoningEffortRejection(e.status, e.body)) {
      // Remembered for the client, not just this request: BuildBody leaves reasoning_effort out of
      // later calls too.
      if (!reasoning_effort_rejected_.exchange(true)) continue;
    }
    if (e.status == 402) {
      if (LowerMaxTokensCap(e.body)) continue;
      AttemptError paid = HTTPStatusError(402, PaymentErrorText(e.body), "POST " + network::DisplayURL(http->url));
      // HTTPStatusError builds a new error, so the server's wait hint has to be carried over by
      // hand.
      paid.retry_after = e.retry_after;
      return std::unexpected(std::move(paid));
    }
    return r;
  }
}

base::Result<ChatResponse> ChatCompletionsClient::Chat(const base::Context& ctx, const ChatRequest& in) {
  ChatRequest req = in;
  req.Stream = false;
  // Parallel calls are asked for when the caller left the choice open; an explicit false has a
  // value and is kept.
  if (!req.ParallelToolCalls && !req.Tools.empty()) req.ParallelToolCalls = true;
  ExchangeSpec spec{kChatLabel, [&](const SendFn& send) { return SendWithFallbacks(ctx, req, send); }, {}};
  return WholeExchange(ctx, core_, spec, ParseChatResponse);
}

base::Status ChatCompletionsClient::ChatStream(const base::Context& ctx, const ChatRequest& in,
                                               const conversation::StreamSink& sink) {
  ChatRequest req = in;
  req.Stream = true;
  if (!req.ParallelToolCalls && !req.Tools.empty()) req.ParallelToolCalls = true;
  // Holds the state of one answer, so each call gets its own. Both callbacks below refer to it,
  // which works because it lives until StreamExchange returns.
  ChatStreamReader reader(sink);
  StreamOptions opts;
  opts.max_line = kMaxStreamLine;
  ExchangeSpec spec{kChatStreamLabel, [&](const SendFn& send) { return SendWithFallbacks(ctx, req, send); }, {}};
  return StreamExchange(
      ctx, core_, spec, opts, [&](std::string_view line) { return reader.Line(line); },
      [&](const StreamEnd& end) { reader.Finish(end); });
}

}  // namespace pelkaris::providers::openai
