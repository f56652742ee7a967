/*
 * Converts tool specs to and from JSON, layers request options over defaults, builds stream events
 * and reduces a stream to one response. The event factories set Kind together with the fields that
 * belong to it, and CollectStream later branches on Kind to decide which fields to read. Failures
 * travel as base::Result values, whether they come from parsing, from the client's returned status
 * or from a streamed error event.
 */
#include "conversation/chat.h"

#include "conversation/json_read.h"

namespace pelkaris::conversation {

using base::Json;

Json ToJson(const ToolSpec& v) {
  Json f = Json::object();
  f["name"] = v.Function.Name;
  f["description"] = v.Function.Description;
  // A null schema is written as {}, so a spec with null Parameters reads back with an empty object
  // and no longer compares equal.
  f["parameters"] = v.Function.Parameters.is_null() ? Json::object() : v.Function.Parameters;
  Json j = Json::object();
  j["type"] = v.Type;
  j["function"] = std::move(f);
  return j;
}

base::Result<ToolSpec> ToolSpecFromJson(const Json& j) {
  ToolSpec v;
  PK_TRY(jsonread::Members(j, "tool", [&](std::string_view k, const Json& x) -> base::Status {
    if (jsonread::Key(k, "type")) return jsonread::Str(x, "type", v.Type);
    if (jsonread::Key(k, "function")) {
      return jsonread::Members(x, "function", [&](std::string_view fk, const Json& fx) -> base::Status {
        if (jsonread::Key(fk, "name")) return jsonread::Str(fx, "name", v.Function.Name);
        if (jsonread::Key(fk, "description")) return jsonread::Str(fx, "description", v.Function.Description);
        if (jsonread::Key(fk, "parameters")) {
          // Null passes and is stored as null, while an array or string is refused. Keys that
          // match no branch are ignored, and absent ones keep their defaults.
          if (!fx.is_null() && !fx.is_object()) return jsonread::TypeError("parameters", "an object");
          v.Function.Parameters = fx;
        }
        return {};
      });
    }
    return {};
  }));
  return v;
}

ChatOptions ChatOptions::Or(const ChatOptions& other) const {
  ChatOptions o;
  // Zero cannot override a default: 0 over 4096 gives 4096. Temperature is optional, so an
  // explicit 0.0 over 0.7 stays 0.0.
  o.MaxTokens = MaxTokens != 0 ? MaxTokens : other.MaxTokens;
  o.Temperature = Temperature.has_value() ? Temperature : other.Temperature;
  o.ReasoningEffort = !ReasoningEffort.empty() ? ReasoningEffort : other.ReasoningEffort;
  return o;
}

std::string_view StreamEventKindName(StreamEventKind k) {
  switch (k) {
    case StreamEventKind::kDelta:
      return "delta";
    case StreamEventKind::kReasoningDelta:
      return "reasoning_delta";
    case StreamEventKind::kToolCallDelta:
      return "tool_call_delta";
    case StreamEventKind::kDone:
      return "done";
    case StreamEventKind::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

StreamEvent StreamEvent::Delta(std::string text) {
  StreamEvent e;
  e.Kind = StreamEventKind::kDelta;
  e.Text = std::move(text);
  return e;
}

StreamEvent StreamEvent::ReasoningDelta(std::string text) {
  StreamEvent e;
  e.Kind = StreamEventKind::kReasoningDelta;
  e.Text = std::move(text);
  return e;
}

StreamEvent StreamEvent::ToolCallFragment(ToolCallDelta d) {
  StreamEvent e;
  e.Kind = StreamEventKind::kToolCallDelta;
  e.ToolCall = std::move(d);
  return e;
}

// Message is engaged even when m is blank; CollectStream also accepts a done event without one.
StreamEvent StreamEvent::Done(conversation::Message m, std::string finish_reason, conversation::Usage u) {
  StreamEvent e;
  e.Kind = StreamEventKind::kDone;
  e.Message = std::move(m);
  e.FinishReason = std::move(finish_reason);
  e.Usage = u;
  return e;
}

StreamEvent StreamEvent::Failure(base::Error err) {
  StreamEvent e;
  e.Kind = StreamEventKind::kError;
  e.Err = std::move(err);
  return e;
}

base::Result<ChatResponse> CollectStream(ChatClient& client, const base::Context& ctx, const ChatRequest& req,
                                         const StreamSink& on_event) {
  std::optional<ChatResponse> done;
  std::optional<base::Error> failed;
  // The lambda writes to locals by reference, so the client must not call the sink after
  // ChatStream returns.
  auto st = client.ChatStream(ctx, req, [&](const StreamEvent& ev) {
    if (on_event) on_event(ev);
    // The first terminal event wins: an error after done, or a done after an error, still reaches
    // on_event but leaves the result unchanged.
    if (ev.Kind == StreamEventKind::kDone && !done && !failed) {
      ChatResponse r;
      if (ev.Message) r.Message = *ev.Message;
      if (r.Message.Role.empty()) r.Message.Role = std::string(roles::kAssistant);
      r.FinishReason = ev.FinishReason;
      r.Usage = ev.Usage;
      done = std::move(r);
    } else if (ev.Kind == StreamEventKind::kError && !done && !failed) {
      failed = ev.Err;
    }
  });
  // A returned error outranks anything streamed, even a done event already captured.
  if (!st) return base::Fail(std::move(st.error()));
  if (failed) return base::Fail(std::move(*failed));
  if (done) return std::move(*done);
  // With no terminal event, a finished context explains the silence better than the generic I/O
  // error, so it is checked first.
  if (ctx.Done()) return base::Fail(ctx.Err());
  return base::Fail("model stream ended without an answer", base::codes::kIo);
}

base::Error ErrProviderUnavailable() {
  return base::Error("model provider unavailable", std::string(kProviderUnavailableCode));
}

bool IsProviderUnavailable(const base::Error& e) { return e.Is(kProviderUnavailableCode); }

}  // namespace pelkaris::conversation
