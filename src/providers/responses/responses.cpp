#include "providers/responses/responses.h"

#include <array>
#include <map>
#include <optional>

#include "base/strings.h"

namespace pelkaris::providers::responses {

using base::Json;
using conversation::ChatRequest;
using conversation::ChatResponse;
using conversation::Message;
using conversation::StreamEvent;

namespace {

constexpr size_t kMaxStreamLine = 16u << 20;
constexpr std::string_view kInstructionRole = "developer";
constexpr std::string_view kReasoningSummaryParam = "reasoning.summary";
constexpr std::string_view kReasoningSummaryPhrase = "reasoning summar";  // summary, summaries
constexpr std::string_view kReasoningParamPrefix = "reasoning";
constexpr std::string_view kOutputLimitReason = "max_output_tokens";
constexpr std::array<std::string_view, 6> kTransientKinds = {"server_error", "overloaded", "rate_limit",
                                                             "unavailable",  "internal",   "timeout"};

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Json UserInputContent(const Message& m) {
  if (!m.IsMultimodal()) return m.Content;
  Json parts = Json::array();
  for (const auto& p : m.Parts) {
    if (p.Type == conversation::part_types::kText) {
      parts.push_back(Json{{"type", "input_text"}, {"text", p.Text}});
    } else if (p.Type == conversation::part_types::kImageURL && p.Image) {
      parts.push_back(Json{{"type", "input_image"}, {"image_url", p.Image->URL}});
    }
  }
  return parts;
}

void MessageToInputItems(const Message& m, bool send_reasoning, Json& input) {
  namespace roles = conversation::roles;
  if (m.Role == roles::kSystem) {
    if (Blank(m.Content)) return;
    input.push_back(Json{{"role", kInstructionRole}, {"content", m.Content}});
  } else if (m.Role == roles::kTool) {
    input.push_back(Json{{"type", "function_call_output"},
                         {"call_id", m.ToolCallID},
                         {"output", Blank(m.Content) ? std::string(kEmptyToolOutput) : m.Content}});
  } else if (m.Role == roles::kAssistant) {
    if (send_reasoning) {
      for (const auto& t : m.Thinking) {
        if (t.Encrypted.empty()) continue;
        Json item = {{"type", "reasoning"}};
        if (!t.ID.empty()) item["id"] = t.ID;
        item["encrypted_content"] = t.Encrypted;
        Json summary = Json::array();
        if (!t.Text.empty()) summary.push_back(Json{{"type", "summary_text"}, {"text", t.Text}});
        item["summary"] = std::move(summary);
        input.push_back(std::move(item));
      }
    }
    if (!Blank(m.Content)) input.push_back(Json{{"role", roles::kAssistant}, {"content", m.Content}});
    for (const auto& c : m.ToolCalls) {
      input.push_back(Json{{"type", "function_call"},
                           {"call_id", c.ID},
                           {"name", c.Function.Name},
                           {"arguments", Blank(c.Function.Arguments) ? std::string("{}") : c.Function.Arguments}});
    }
  } else {
    if (m.IsMultimodal() || !Blank(m.Content)) input.push_back(Json{{"role", "user"}, {"content", UserInputContent(m)}});
  }
}

conversation::Usage UsageFromWire(const Json* u) {
  conversation::Usage out;
  if (!u || !u->is_object()) return out;
  out.PromptTokens = MemberInt(*u, "input_tokens");
  out.CompletionTokens = MemberInt(*u, "output_tokens");
  out.TotalTokens = MemberInt(*u, "total_tokens");
  if (const Json* d = Member(*u, "input_tokens_details")) out.CachedTokens = MemberInt(*d, "cached_tokens");
  if (const Json* d = Member(*u, "output_tokens_details")) out.ReasoningTokens = MemberInt(*d, "reasoning_tokens");
  return out;
}

Message OutputToMessage(const Json* output) {
  Message m;
  m.Role = std::string(conversation::roles::kAssistant);
  if (!output || !output->is_array()) return m;
  for (const auto& item : *output) {
    if (!item.is_object()) continue;
    std::string type = MemberString(item, "type");
    if (type == "message") {
      const Json* content = Member(item, "content");
      if (!content || !content->is_array()) continue;
      bool parts_ok = true;
      for (const auto& p : *content) parts_ok = parts_ok && p.is_object();
      if (!parts_ok) continue;
      for (const auto& p : *content)
        if (MemberString(p, "type") == "output_text") m.Content += MemberString(p, "text");
    } else if (type == "function_call") {
      conversation::ToolCall c;
      c.ID = MemberString(item, "call_id");
      c.Type = std::string(kFunctionType);
      c.Function.Name = MemberString(item, "name");
      c.Function.Arguments = MemberString(item, "arguments");
      if (Blank(c.Function.Arguments)) c.Function.Arguments = "{}";
      m.ToolCalls.push_back(std::move(c));
    } else if (type == "reasoning") {
      std::vector<std::string> texts;
      if (const Json* summary = Member(item, "summary"); summary && summary->is_array())
        for (const auto& s : *summary) texts.push_back(MemberString(s, "text"));
      std::string joined = base::Join(texts, "\n\n");
      if (!joined.empty()) {
        if (!m.Reasoning.empty()) m.Reasoning += "\n\n";
        m.Reasoning += joined;
      }
      conversation::ThinkingBlock t;
      t.Text = joined;
      t.ID = MemberString(item, "id");
      t.Encrypted = MemberString(item, "encrypted_content");
      m.Thinking.push_back(std::move(t));
    }
  }
  return m;
}

std::optional<base::Error> FailureOf(const Json& response) {
  if (MemberString(response, "status") != "failed") return std::nullopt;
  const Json* err = Member(response, "error");
  if (!err || !err->is_object()) return std::nullopt;
  return ResponsesFailure(MemberString(*err, "type"), MemberString(*err, "code"), MemberString(*err, "message"), "");
}

// A whole (non-streamed) reply: the response object, or the failure or
// error it reports.
base::Result<ChatResponse> DecodeReply(std::string_view body) {
  Json obj = ParseLenient(body);
  if (obj.is_discarded() || !obj.is_object())
    return base::Fail("decode responses reply: not a JSON object: " + ReplyExcerpt(body, 300), codes::kBadReply);
  if (auto f = FailureOf(obj)) return base::Fail(std::move(*f));
  if (const Json* e = Member(obj, "error"); e && e->is_object())
    return base::Fail(ResponsesFailure(MemberString(*e, "type"), MemberString(*e, "code"), MemberString(*e, "message"), ""));
  return ResponseToChat(obj);
}

class ResponsesStreamReader {
 public:
  explicit ResponsesStreamReader(const conversation::StreamSink& sink) : sink_(sink) {}

  bool Line(std::string_view line) {
    std::string_view payload;
    std::optional<Json> parsed = DataEvent(line, &payload);
    if (!parsed) return true;
    const Json& ev = *parsed;
    std::string type = MemberString(ev, "type");
    int64_t index = MemberInt(ev, "output_index");
    if (type == "response.output_text.delta") {
      sink_(StreamEvent::Delta(MemberString(ev, "delta")));
    } else if (type == "response.reasoning_summary_text.delta") {
      if (last_reasoning_index_ && *last_reasoning_index_ != index) sink_(StreamEvent::ReasoningDelta("\n\n"));
      last_reasoning_index_ = index;
      sink_(StreamEvent::ReasoningDelta(MemberString(ev, "delta")));
    } else if (type == "response.output_item.added") {
      const Json* item = Member(ev, "item");
      if (item && item->is_object() && MemberString(*item, "type") == "function_call") {
        conversation::ToolCallDelta d{index, MemberString(*item, "call_id"), MemberString(*item, "name"), ""};
        calls_[index] = d;
        sink_(StreamEvent::ToolCallFragment(d));
      }
    } else if (type == "response.function_call_arguments.delta") {
      auto it = calls_.find(index);
      if (it != calls_.end()) {
        conversation::ToolCallDelta d = it->second;
        d.Arguments = MemberString(ev, "delta");
        sink_(StreamEvent::ToolCallFragment(std::move(d)));
      }
    } else if (type == "response.completed" || type == "response.incomplete") {
      const Json* resp = Member(ev, "response");
      if (resp && resp->is_object()) {
        ChatResponse r = ResponseToChat(*resp);
        Finished(StreamEvent::Done(std::move(r.Message), r.FinishReason, r.Usage));
        return false;
      }
    } else if (type == "response.failed") {
      base::Error err = ErrStreamFailed("the model provider reported a failed response");
      if (const Json* resp = Member(ev, "response"); resp && resp->is_object())
        if (auto f = FailureOf(*resp)) err = *f;
      Finished(StreamEvent::Failure(err));
      return false;
    } else if (type == "error") {
      std::string code = MemberString(ev, "code"), message = MemberString(ev, "message"), etype;
      if (code.empty() && message.empty())
        if (const Json* e = Member(ev, "error"); e && e->is_object()) {
          etype = MemberString(*e, "type");
          code = MemberString(*e, "code");
          message = MemberString(*e, "message");
        }
      Finished(StreamEvent::Failure(ResponsesFailure(etype, code, message, payload)));
      return false;
    }
    return true;
  }

  void Finish(const StreamEnd& end) {
    if (finished_) return;
    if (!end.status) {
      sink_(StreamEvent::Failure(end.status.error()));
      return;
    }
    if (end.whole) {
      SendWholeReply(sink_, DecodeReply(*end.whole));
      return;
    }
    sink_(StreamEvent::Failure(base::Error(std::string(kIncompleteStream), std::string(codes::kStreamInterrupted))));
  }

 private:
  void Finished(StreamEvent ev) {
    finished_ = true;
    sink_(ev);
  }
  const conversation::StreamSink& sink_;
  std::optional<int64_t> last_reasoning_index_;
  std::map<int64_t, conversation::ToolCallDelta> calls_;
  bool finished_ = false;
};

}  // namespace

base::Error ResponsesFailure(std::string_view type, std::string_view code, std::string_view message,
                             std::string_view raw) {
  std::string kind(base::TrimSpace(ServerText(code)));
  if (kind.empty()) kind = std::string(base::TrimSpace(ServerText(type)));
  std::string text(base::TrimSpace(ServerText(message)));
  if (kind.empty() && text.empty()) {
    text = std::string(kGenericFailure);
    if (!Blank(raw)) text += ": " + ReplyExcerpt(base::TrimSpace(raw), 300);
  }
  std::string full = kind.empty() ? text : std::string(base::TrimSpace(kind + ": " + text));
  std::string lower = base::ToLower(kind);
  bool transient = kind.empty();
  for (auto p : kTransientKinds) transient = transient || lower.find(p) != std::string::npos;
  if (transient) return ErrStreamFailed(full);
  return base::Error("model provider error: " + full, std::string(codes::kProviderError));
}

ChatResponse ResponseToChat(const Json& response) {
  ChatResponse out;
  out.Message = OutputToMessage(Member(response, "output"));
  // A reply cut by the output limit is "length" even when it holds calls:
  // the last call's arguments may be cut too, and must never run.
  if (const Json* inc = Member(response, "incomplete_details");
      inc && inc->is_object() && MemberString(*inc, "reason") == kOutputLimitReason) {
    out.FinishReason = std::string(kLengthFinishReason);
  } else if (!out.Message.ToolCalls.empty()) {
    out.FinishReason = std::string(kToolCallsFinishReason);
  } else {
    out.FinishReason = std::string(kStopFinishReason);
  }
  out.Usage = UsageFromWire(Member(response, "usage"));
  return out;
}

ResponsesClient::ResponsesClient(std::string_view base_url, AuthHook auth) : core_(base_url) {
  core_.Auth = std::move(auth);
}

ResponsesFeatures ResponsesClient::Features() const {
  std::lock_guard lk(feature_lock_);
  return features_;
}

Json ResponsesClient::BuildBody(const ChatRequest& req, const ResponsesFeatures& f) const {
  conversation::ChatOptions opts = req.Options.Or(core_.Defaults);
  Json body = Json::object();
  body["model"] = req.Model;
  Json input = Json::array();
  for (const auto& m : req.Messages) MessageToInputItems(m, f.SendReasoning, input);
  body["input"] = std::move(input);
  if (!req.Tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.Tools) {
      Json tool = {{"type", kFunctionType}, {"name", t.Function.Name}};
      if (!t.Function.Description.empty()) tool["description"] = t.Function.Description;
      tool["parameters"] = t.Function.Parameters.is_null() ? Json{{"type", "object"}, {"properties", Json::object()}}
                                                           : t.Function.Parameters;
      tool["strict"] = false;
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  if (req.Stream) body["stream"] = true;
  body["store"] = false;
  if (f.SendReasoning) {
    body["include"] = Json::array({kIncludeEncrypted});
    Json reasoning = Json::object();
    if (!opts.ReasoningEffort.empty()) reasoning["effort"] = base::ToLower(opts.ReasoningEffort);
    if (f.SendReasoningSummary) reasoning["summary"] = "auto";
    if (!reasoning.empty()) body["reasoning"] = std::move(reasoning);
  }
  if (opts.MaxTokens > 0) body["max_output_tokens"] = opts.MaxTokens;
  if (opts.Temperature) body["temperature"] = *opts.Temperature;
  return body;
}

bool ResponsesClient::DisableRejectedFeature(const AttemptError& e) {
  int status = e.status ? e.status : HttpStatusOf(e.error);
  if (status != 400) return false;
  std::string message, param;
  Json j = ParseLenient(e.body);
  if (!j.is_discarded())
    if (const Json* err = Member(j, "error"); err && err->is_object()) {
      message = base::ToLower(MemberString(*err, "message"));
      param = MemberString(*err, "param");
    }
  std::lock_guard lk(feature_lock_);
  if (features_.SendReasoningSummary &&
      (param == kReasoningSummaryParam || message.find(kReasoningSummaryPhrase) != std::string::npos)) {
    features_.SendReasoningSummary = false;
    return true;
  }
  if (features_.SendReasoning && (param.rfind(kReasoningParamPrefix, 0) == 0 || param == "include")) {
    features_.SendReasoning = false;
    return true;
  }
  return false;
}

AttemptFn ResponsesClient::Attempt(const ChatRequest& req) const {
  return SendBuilt([this, &req] { return BuildJsonPost(core_, kResponsesPath, base::DumpJson(BuildBody(req, Features())), false); });
}

base::Result<ChatResponse> ResponsesClient::Chat(const base::Context& ctx, const ChatRequest& in) {
  ChatRequest req = in;
  req.Stream = false;
  ExchangeSpec spec{kChatLabel, Attempt(req), [&](const AttemptError& e) { return DisableRejectedFeature(e); }};
  return WholeExchange(ctx, core_, spec, [](std::string_view body) -> base::Result<ChatResponse> {
    Json obj = ParseLenient(body);
    if (obj.is_discarded() || !obj.is_object())
      return base::Fail(base::Error("decode responses reply: not a JSON object: " + ReplyExcerpt(body, 300),
                                    std::string(codes::kBadReply)));
    if (auto f = FailureOf(obj)) return base::Fail(*f);
    return ResponseToChat(obj);
  });
}

base::Status ResponsesClient::ChatStream(const base::Context& ctx, const ChatRequest& in,
                                         const conversation::StreamSink& sink) {
  ChatRequest req = in;
  req.Stream = true;
  ResponsesStreamReader reader(sink);
  StreamOptions opts;
  opts.max_line = kMaxStreamLine;
  opts.process_tail = true;
  ExchangeSpec spec{kStreamLabel, Attempt(req), [&](const AttemptError& e) { return DisableRejectedFeature(e); }};
  return StreamExchange(
      ctx, core_, spec, opts, [&](std::string_view line) { return reader.Line(line); },
      [&](const StreamEnd& end) { reader.Finish(end); });
}

}  // namespace pelkaris::providers::responses
