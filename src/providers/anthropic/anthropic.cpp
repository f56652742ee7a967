/*
 * Translates between the program's chat messages and the JSON of the Messages API, in both
 * directions, with Block as the common form. A request goes from Message to WireMessage to JSON in
 * BuildBody, and BuildRequest wraps it in an HTTP request. A reply goes from JSON to Block to
 * Message in MessageFromBlocks, which the whole-reply decoder and the stream reader share. For a
 * stream, Line gathers blocks by index and forwards fragments to the sink as they come; Finish,
 * called after the last Line, turns what was gathered into the closing event.
 */
#include "providers/anthropic/anthropic.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "providers/network/url.h"

namespace pelkaris::providers::anthropic {

using base::Json;
using conversation::ChatRequest;
using conversation::ChatResponse;
using conversation::Message;
using conversation::StreamEvent;

namespace {

// 8 * 2^20 = 8388608 bytes, handed to the stream exchange as the limit for one line.
constexpr size_t kMaxStreamLine = 8u << 20;

// Whitespace alone counts as no text. The API refuses text blocks without visible text, so the
// builders below use this test to leave them out.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// One content block; only the members of its kind are filled. Written with
// the members in a fixed order, empty ones left out.
struct Block {
  std::string type, text, id, name;
  // Optional because an empty object is a real value here: a tool call without arguments still has
  // to send {}, while other blocks must send no input at all.
  std::optional<Json> input;
  std::string tool_use_id, content;
  bool is_error = false;
  Json source;  // null when none
  std::string thinking, signature, data;
  // Asks for a cache marker on this block: the prompt up to and including it may be reused by a
  // later request.
  bool cache = false;

  bool IsThinking() const { return type == "thinking" || type == "redacted_thinking"; }

  // Strings are tested for emptiness but input for presence, so an input of {} is written out and
  // an empty id is not.
  Json ToJson() const {
    Json j = Json::object();
    j["type"] = type;
    if (!text.empty()) j["text"] = text;
    if (!id.empty()) j["id"] = id;
    if (!name.empty()) j["name"] = name;
    if (input) j["input"] = *input;
    if (!tool_use_id.empty()) j["tool_use_id"] = tool_use_id;
    if (!content.empty()) j["content"] = content;
    if (is_error) j["is_error"] = true;
    if (!source.is_null()) j["source"] = source;
    if (!thinking.empty()) j["thinking"] = thinking;
    if (!signature.empty()) j["signature"] = signature;
    if (!data.empty()) j["data"] = data;
    if (cache) j["cache_control"] = Json{{"type", "ephemeral"}};
    return j;
  }

  // Reads the members a reply can carry; tool results, image sources and cache markers occur only
  // in requests. Anything but an object gives a block with an empty type, which MessageFromBlocks
  // passes over, and a null input counts as absent.
  static Block FromJson(const Json& j) {
    Block b;
    if (!j.is_object()) return b;
    b.type = MemberString(j, "type");
    b.text = MemberString(j, "text");
    b.id = MemberString(j, "id");
    b.name = MemberString(j, "name");
    if (const Json* in = Member(j, "input"); in && !in->is_null()) b.input = *in;
    b.thinking = MemberString(j, "thinking");
    b.signature = MemberString(j, "signature");
    b.data = MemberString(j, "data");
    return b;
  }
};

// One turn as the API sees it, with role "user" or "assistant". Empty blocks mean there is nothing
// to send, and BuildBody drops the turn.
struct WireMessage {
  std::string role;
  std::vector<Block> blocks;
};

Block TextBlock(std::string text) {
  Block b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

// Splits the text so that the stable head carries the cache marker and the changing tail does not;
// a new tail then leaves the cached head usable. With 1000 bytes and a prefix of 600, the result
// is a marked block of 600 and a plain one of 400. A prefix of zero, below zero, or reaching the
// end gives one marked block.
std::vector<Block> SystemBlocks(const Message& m) {
  const std::string& c = m.Content;
  int64_t n = m.CachePrefixLen;
  // The sign is tested before the cast; a negative length would otherwise become a huge size_t.
  if (n > 0 && static_cast<size_t>(n) < c.size()) {
    Block head = TextBlock(c.substr(0, static_cast<size_t>(n)));
    head.cache = true;
    return {head, TextBlock(c.substr(static_cast<size_t>(n)))};
  }
  if (Blank(c)) return {};
  Block b = TextBlock(c);
  b.cache = true;
  return {b};
}

// May return nothing, when the text is blank or no part is usable; the caller has to cope with an
// empty list.
std::vector<Block> UserContentBlocks(const Message& m) {
  std::vector<Block> out;
  if (!m.IsMultimodal()) {
    if (!Blank(m.Content)) out.push_back(TextBlock(m.Content));
    return out;
  }
  for (const auto& p : m.Parts) {
    if (p.Type == conversation::part_types::kText) {
      if (!Blank(p.Text)) out.push_back(TextBlock(p.Text));
    } else if (p.Type == conversation::part_types::kImageURL && p.Image) {
      Json src = ImageSourceFromURL(p.Image->URL);
      // An image whose URL gives no source is left out, and the other parts still go.
      if (src.is_null()) continue;
      Block b;
      b.type = "image";
      b.source = std::move(src);
      out.push_back(std::move(b));
    }
  }
  return out;
}

// Assistant turns keep their role; tool results and everything else become "user", since the API
// has no tool role. System messages are taken out by BuildBody before this is called.
WireMessage ToAnthropicMessage(const Message& m) {
  namespace roles = conversation::roles;
  WireMessage w;
  if (m.Role == roles::kAssistant) {
    w.role = "assistant";
    // Thinking goes in before text and tool calls: the API expects it at the head of the turn, and
    // ThinkingAllowed looks only at the first block.
    for (const auto& t : m.Thinking) {
      Block b;
      if (!t.Redacted.empty()) {
        b.type = "redacted_thinking";
        b.data = t.Redacted;
      } else if (!t.Signature.empty()) {
        b.type = "thinking";
        b.thinking = t.Text;
        b.signature = t.Signature;
      } else {
        // Thinking with neither a signature nor redacted data cannot be verified by the API, so it
        // is not sent back.
        continue;
      }
      w.blocks.push_back(std::move(b));
    }
    if (!Blank(m.Content)) w.blocks.push_back(TextBlock(m.Content));
    for (const auto& c : m.ToolCalls) {
      Block b;
      b.type = "tool_use";
      b.id = c.ID;
      b.name = c.Function.Name;
      // The API takes only an object here; anything else would refuse the
      // whole request.
      Json in = Blank(c.Function.Arguments) ? Json::object() : ParseLenient(c.Function.Arguments);
      b.input = in.is_object() ? std::move(in) : Json::object();
      w.blocks.push_back(std::move(b));
    }
  } else if (m.Role == roles::kTool) {
    w.role = "user";
    Block b;
    b.type = "tool_result";
    b.tool_use_id = m.ToolCallID;
    // The placeholder keeps the content member in the request, as ToJson drops empty strings. The
    // failure test below looks at the original text, not at the placeholder.
    b.content = Blank(m.Content) ? std::string(kEmptyToolResult) : m.Content;
    b.is_error = conversation::IsToolFailureText(m.Content);
    w.blocks.push_back(std::move(b));
  } else {
    w.role = "user";
    w.blocks = UserContentBlocks(m);
  }
  return w;
}

// With thinking enabled, the API wants a last assistant turn that used tools to begin with a
// thinking block. This finds that turn from the end and checks it. A history whose last assistant
// turn is text and a tool call, with unsigned thinking dropped, gives false; a last turn without
// tools, or no assistant turn, gives true.
bool ThinkingAllowed(const std::vector<WireMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    bool has_tool_use = false;
    for (const auto& b : it->blocks) has_tool_use = has_tool_use || b.type == "tool_use";
    if (!has_tool_use) return true;
    return !it->blocks.empty() && it->blocks.front().IsThinking();
  }
  return true;
}

// The API counts cached tokens apart from input_tokens, so the prompt size is the sum of three
// counters. Input 100, creation 200, read 700 and output 50 give a prompt of 1000, a total of 1050
// and 700 cached.
conversation::Usage UsageFrom(int64_t input, int64_t output, int64_t creation, int64_t read) {
  conversation::Usage u;
  u.PromptTokens = input + creation + read;
  u.CompletionTokens = output;
  u.TotalTokens = u.PromptTokens + output;
  u.CachedTokens = read;
  return u;
}

// Raw counters as the server names them. From overwrites all four, so it suits a complete usage
// object; the stream's later update sets output alone.
struct UsageCounters {
  int64_t input = 0, output = 0, creation = 0, read = 0;
  void From(const Json& u) {
    if (!u.is_object()) return;
    input = MemberInt(u, "input_tokens");
    output = MemberInt(u, "output_tokens");
    creation = MemberInt(u, "cache_creation_input_tokens");
    read = MemberInt(u, "cache_read_input_tokens");
  }
  conversation::Usage ToUsage() const { return UsageFrom(input, output, creation, read); }
};

// Text blocks are joined with no separator. Thinking is kept twice: as plain text in Reasoning,
// and block by block with its signature in Thinking, from which ToAnthropicMessage can send it
// back. Blocks of other types are ignored.
Message MessageFromBlocks(const std::vector<Block>& blocks) {
  Message m;
  m.Role = std::string(conversation::roles::kAssistant);
  for (const auto& b : blocks) {
    if (b.type == "text") {
      m.Content += b.text;
    } else if (b.type == "tool_use") {
      conversation::ToolCall c;
      c.ID = b.id;
      c.Type = std::string(kFunctionType);
      c.Function.Name = b.name;
      // Input is an object in a whole reply, but a JSON string holding the raw text when the
      // stream reader gathered it. The string is taken as it is; dumping it would wrap the
      // arguments in a second pair of quotes.
      std::string args = b.input ? (b.input->is_string() ? b.input->get<std::string>() : base::DumpJson(*b.input)) : "";
      c.Function.Arguments = Blank(args) ? "{}" : args;
      m.ToolCalls.push_back(std::move(c));
    } else if (b.type == "thinking") {
      m.Reasoning += b.thinking;
      conversation::ThinkingBlock t;
      t.Text = b.thinking;
      t.Signature = b.signature;
      m.Thinking.push_back(std::move(t));
    } else if (b.type == "redacted_thinking") {
      conversation::ThinkingBlock t;
      t.Redacted = b.data;
      m.Thinking.push_back(std::move(t));
    }
  }
  return m;
}

// A whole (non-streamed) reply: the message, or the error object a server
// sent in its place.
base::Result<ChatResponse> DecodeReply(std::string_view body) {
  Json j = ParseLenient(body);
  if (j.is_discarded() || !j.is_object())
    return base::Fail("decode anthropic reply: not a JSON object: " + ReplyExcerpt(body, 300), codes::kBadReply);
  // Checked before content, since an error object has no content and would otherwise pass for an
  // empty answer.
  if (const Json* err = Member(j, "error"); err && !err->is_null()) {
    std::string etype = err->is_object() ? ServerText(MemberString(*err, "type")) : std::string();
    std::string msg = err->is_object() ? ServerText(MemberString(*err, "message")) : ReplyExcerpt(base::DumpJson(*err), 300);
    // Type "overloaded_error" with message "Overloaded" gives "overloaded_error: Overloaded"; if
    // either is empty, the other stands alone without the colon.
    std::string text = etype.empty() ? msg : etype + (msg.empty() ? "" : ": " + msg);
    return base::Fail("model provider error: " + text, codes::kProviderError);
  }
  ChatResponse out;
  std::vector<Block> blocks;
  if (const Json* c = Member(j, "content"); c && c->is_array())
    for (const auto& b : *c) blocks.push_back(Block::FromJson(b));
  out.Message = MessageFromBlocks(blocks);
  out.FinishReason = FinishReasonFromStopReason(MemberString(j, "stop_reason"));
  UsageCounters u;
  if (const Json* uj = Member(j, "usage")) u.From(*uj);
  out.Usage = u.ToUsage();
  return out;
}

// Holds the state of one streamed reply, so each stream needs a new reader. The sink is kept by
// reference and must outlive it.
class AnthropicStreamReader {
 public:
  explicit AnthropicStreamReader(const conversation::StreamSink& sink) : sink_(sink) {}

  // Takes one line of the stream and returns whether to go on reading. False comes after
  // message_stop or a reported error; lines without an event, and events of unknown type, return
  // true.
  bool Line(std::string_view line) {
    std::optional<Json> parsed = DataEvent(line);
    if (!parsed) return true;
    const Json& ev = *parsed;
    ++events_;
    std::string type = MemberString(ev, "type");
    if (type == "error") {
      if (const Json* err = Member(ev, "error"); err && err->is_object()) {
        // Finish checks this flag and stays silent, so the sink does not get a second closing
        // event after this failure.
        failed_ = true;
        std::string etype = ServerText(MemberString(*err, "type")), msg = ServerText(MemberString(*err, "message"));
        sink_(StreamEvent::Failure(base::Error("model provider error: " + etype + (msg.empty() ? "" : ": " + msg),
                                               std::string(codes::kProviderError))));
        return false;
      }
      return true;
    }
    int64_t index = MemberInt(ev, "index");
    if (type == "message_start") {
      if (const Json* msg = Member(ev, "message"); msg && msg->is_object())
        if (const Json* u = Member(*msg, "usage")) usage_.From(*u);
    } else if (type == "content_block_start") {
      Block b = Block::FromJson(Member(ev, "content_block") ? *Member(ev, "content_block") : Json());
      // A repeated start for the same index replaces the block but keeps its first place in the
      // order.
      if (!blocks_.count(index)) order_.push_back(index);
      bool tool = b.type == "tool_use";
      if (tool) {
        // Creates the entry that marks this index as a tool call; argument deltas for an index
        // without one are ignored.
        args_[index].clear();
        // An empty fragment announces the call's id and name before any arguments arrive.
        sink_(StreamEvent::ToolCallFragment({index, b.id, b.name, ""}));
      }
      blocks_[index] = std::move(b);
    } else if (type == "content_block_delta") {
      auto it = blocks_.find(index);
      const Json* d = Member(ev, "delta");
      // A delta for a block that was never started has nowhere to go and is skipped.
      if (it == blocks_.end() || !d || !d->is_object()) return true;
      Block& b = it->second;
      std::string dt = MemberString(*d, "type");
      if (dt == "text_delta") {
        std::string t = MemberString(*d, "text");
        b.text += t;
        sink_(StreamEvent::Delta(std::move(t)));
      } else if (dt == "thinking_delta") {
        std::string t = MemberString(*d, "thinking");
        b.thinking += t;
        sink_(StreamEvent::ReasoningDelta(std::move(t)));
      } else if (dt == "signature_delta") {
        // Collected without telling the sink; the signature matters only when the thinking is sent
        // back in a later request.
        b.signature += MemberString(*d, "signature");
      } else if (dt == "input_json_delta") {
        auto a = args_.find(index);
        if (a == args_.end()) return true;
        std::string frag = MemberString(*d, "partial_json");
        a->second += frag;
        sink_(StreamEvent::ToolCallFragment({index, b.id, b.name, std::move(frag)}));
      }
    } else if (type == "message_delta") {
      if (const Json* d = Member(ev, "delta"); d && d->is_object()) {
        std::string sr = MemberString(*d, "stop_reason");
        // An update without a stop reason must not erase one already seen, because Finish takes an
        // empty reason as an unfinished answer.
        if (!sr.empty()) stop_reason_ = sr;
      }
      // The count is a running total, so it is assigned, not added. The input and cache counts
      // from message_start stay as they are.
      if (const Json* u = Member(ev, "usage"); u && u->is_object()) usage_.output = MemberInt(*u, "output_tokens");
    } else if (type == "message_stop") {
      return false;
    }
    return true;
  }

  // The order of the checks matters: an error already reported, then a failed exchange, then a
  // whole reply in place of a stream, then an unfinished stream. Only a stream that passes all of
  // them yields Done.
  void Finish(const StreamEnd& end) {
    if (failed_) return;
    if (!end.status) {
      sink_(StreamEvent::Failure(end.status.error()));
      return;
    }
    if (end.whole) {
      SendWholeReply(sink_, DecodeReply(*end.whole));
      return;
    }
    // A body may end cleanly before the reply does (a close-delimited body
    // looks whole when the connection drops): only message_stop after a
    // stop reason says the last block, and its arguments, are complete.
    if (!end.stopped || stop_reason_.empty()) {
      sink_(StreamEvent::Failure(base::Error(
          fmt::format("the anthropic stream ended before the answer was complete ({} events read, {})", events_,
                      end.stopped ? "no stop reason" : "no message_stop"),
          std::string(codes::kStreamInterrupted))));
      return;
    }
    std::vector<Block> blocks;
    for (int64_t i : order_) {
      Block b = blocks_[i];
      // The streamed text replaces the input of the start event, unless
      // nothing was streamed: some servers give the whole input up front.
      if (auto a = args_.find(i); a != args_.end() && !(Blank(a->second) && b.input && b.input->is_object()))
        b.input = Json(a->second);  // text, checked later
      blocks.push_back(std::move(b));
    }
    sink_(StreamEvent::Done(MessageFromBlocks(blocks), FinishReasonFromStopReason(stop_reason_), usage_.ToUsage()));
  }

 private:
  const conversation::StreamSink& sink_;
  std::map<int64_t, Block> blocks_;
  // Indexes in order of arrival; the map alone would give them in numeric order.
  std::vector<int64_t> order_;
  std::map<int64_t, std::string> args_;
  UsageCounters usage_;
  std::string stop_reason_;
  int events_ = 0;
  bool failed_ = false;
};

}  // namespace

// The marker may stand anywhere in the name and in any case. BuildBody uses this only when the
// options set no positive limit.
int64_t DefaultAnthropicMaxTokens(std::string_view model) {
  return base::ToLower(model).find(kSmallOutputMarker) != std::string::npos ? kSmallDefaultMaxTokens
                                                                             : kDefaultMaxTokens;
}

int64_t ThinkingBudget(std::string_view effort) {
  std::string e = base::ToLower(effort);
  if (e == "low") return 2048;
  if (e == "medium") return 8192;
  if (e == "high") return 24576;
  return 0;
}

// "data:image/png;base64,AAAA" gives media type image/png and data AAAA. A data URL without a
// comma, or any other scheme, gives null, on which UserContentBlocks skips the image.
Json ImageSourceFromURL(std::string_view url) {
  if (url.rfind("data:", 0) == 0) {
    std::string_view rest = url.substr(5);
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return nullptr;
    std::string_view media = rest.substr(0, comma);
    if (media.size() >= 7 && media.substr(media.size() - 7) == ";base64") media.remove_suffix(7);
    return Json{{"type", "base64"}, {"media_type", media}, {"data", rest.substr(comma + 1)}};
  }
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return Json{{"type", "url"}, {"url", url}};
  return nullptr;
}

// A reason not listed passes through unchanged, so a new one from the server still reaches the
// caller.
std::string FinishReasonFromStopReason(std::string_view s) {
  if (s == "tool_use") return std::string(kToolCallsFinishReason);
  if (s == "max_tokens") return std::string(kLengthFinishReason);
  if (s == "end_turn" || s == "stop_sequence") return std::string(kStopFinishReason);
  return std::string(s);
}

AnthropicClient::AnthropicClient(std::string_view base_url, std::string api_key) : core_(base_url) {
  core_.APIKey = std::move(api_key);
}

// Messages are converted first and written as JSON last, because merging turns, the thinking check
// and the cache markers all need the finished list of blocks.
Json AnthropicClient::BuildBody(const ChatRequest& req) const {
  conversation::ChatOptions opts = req.Options.Or(core_.Defaults);
  int64_t max_tokens = DefaultAnthropicMaxTokens(req.Model);
  if (opts.MaxTokens > 0) max_tokens = opts.MaxTokens;
  int64_t budget = ThinkingBudget(opts.ReasoningEffort);
  // Extended thinking takes no temperature.
  bool send_temperature = opts.Temperature.has_value() && budget == 0;
  // The API counts thinking within max_tokens and wants the limit above the budget. For "high",
  // 24576 + 4096 = 28672: a limit of 8192 is raised to that, while the default of 32000 stays.
  if (budget > 0 && max_tokens < budget + kThinkingHeadroom) max_tokens = budget + kThinkingHeadroom;
  std::vector<Block> system;
  std::vector<WireMessage> messages;
  for (const auto& m : req.Messages) {
    if (m.Role == conversation::roles::kSystem) {
      // System text goes to the top-level system member wherever it stood in the conversation, in
      // its original order.
      for (auto& b : SystemBlocks(m)) system.push_back(std::move(b));
      continue;
    }
    WireMessage w = ToAnthropicMessage(m);
    // Skipped before the role comparison, so the turns on either side of an empty one can still
    // merge.
    if (w.blocks.empty()) continue;
    // Joins neighbours of the same role. Two tool calls in one assistant turn come back as two
    // tool messages; the API wants both results in the one user turn that follows, so they become
    // two blocks there.
    if (!messages.empty() && messages.back().role == w.role) {
      for (auto& b : w.blocks) messages.back().blocks.push_back(std::move(b));
    } else {
      messages.push_back(std::move(w));
    }
  }
  // Thinking is given up for this request rather than have the API refuse it over the history.
  if (budget > 0 && !ThinkingAllowed(messages)) budget = 0;
  // Cache markers: one per system message (above), the last tool, and the
  // last block of the conversation.
  if (!messages.empty() && !messages.back().blocks.empty() && !messages.back().blocks.back().IsThinking())
    messages.back().blocks.back().cache = true;

  Json body = Json::object();
  body["model"] = req.Model;
  body["max_tokens"] = max_tokens;
  if (!system.empty()) {
    Json s = Json::array();
    for (const auto& b : system) s.push_back(b.ToJson());
    body["system"] = std::move(s);
  }
  Json msgs = Json::array();
  for (const auto& m : messages) {
    Json content = Json::array();
    for (const auto& b : m.blocks) content.push_back(b.ToJson());
    msgs.push_back(Json{{"role", m.role}, {"content", std::move(content)}});
  }
  body["messages"] = std::move(msgs);
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (size_t i = 0; i < req.Tools.size(); ++i) {
      const auto& f = req.Tools[i].Function;
      Json t = {{"name", f.Name}};
      if (!f.Description.empty()) t["description"] = f.Description;
      // The API requires a schema, so a tool without parameters gets one for an object with no
      // properties.
      t["input_schema"] = f.Parameters.is_null() ? Json{{"type", "object"}, {"properties", Json::object()}} : f.Parameters;
      // A marker covers everything before it, so one on the last tool caches the whole list.
      if (i + 1 == req.Tools.size()) t["cache_control"] = Json{{"type", "ephemeral"}};
      tools.push_back(std::move(t));
    }
    body["tools"] = std::move(tools);
  }
  if (req.Stream) body["stream"] = true;
  if (send_temperature) body["temperature"] = opts.Temperature.value_or(0);
  if (budget > 0) body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", budget}};
  return body;
}

base::Result<network::Request> AnthropicClient::BuildRequest(const ChatRequest& req) const {
  network::Request http;
  http.method = "POST";
  // A base URL that already ends in the version needs only the rest of the path.
  std::string_view base_path = std::string_view(core_.BaseURL).substr(0, core_.BaseURL.find_first_of("?#"));
  // For a base path ending in /v1, substr(3) cuts the version off kMessagesPath and leaves
  // /messages, so /v1 does not appear twice. A query or fragment is cut off before the test.
  bool has_version = base_path.size() >= 3 && base_path.substr(base_path.size() - 3) == "/v1";
  http.url = network::JoinURLPath(core_.BaseURL, has_version ? kMessagesPath.substr(3) : kMessagesPath);
  http.body = base::DumpJson(BuildBody(req));
  http.headers.Set("Content-Type", "application/json");
  http.headers.Set("Anthropic-Version", std::string(kAPIVersion));
  if (!core_.APIKey.empty()) http.headers.Set("X-Api-Key", core_.APIKey);
  // Runs last, when the body and the other headers are complete.
  if (core_.Auth) PK_TRY(core_.Auth(http));
  return http;
}

base::Result<ChatResponse> AnthropicClient::Chat(const base::Context& ctx, const ChatRequest& in) {
  // Copied because the caller's request is const and its Stream flag must match the way the reply
  // is read.
  ChatRequest req = in;
  req.Stream = false;
  ExchangeSpec spec{kLabel, SendBuilt([&] { return BuildRequest(req); }), {}};
  return WholeExchange(ctx, core_, spec, DecodeReply);
}

base::Status AnthropicClient::ChatStream(const base::Context& ctx, const ChatRequest& in,
                                         const conversation::StreamSink& sink) {
  ChatRequest req = in;
  req.Stream = true;
  // The callbacks below borrow this reader and the request copy, both locals, so they must not be
  // used after this function returns.
  AnthropicStreamReader reader(sink);
  StreamOptions opts;
  opts.max_line = kMaxStreamLine;
  opts.process_tail = true;
  ExchangeSpec spec{kLabel, SendBuilt([&] { return BuildRequest(req); }), {}};
  return StreamExchange(
      ctx, core_, spec, opts, [&](std::string_view line) { return reader.Line(line); },
      [&](const StreamEnd& end) { reader.Finish(end); });
}

}  // namespace pelkaris::providers::anthropic
