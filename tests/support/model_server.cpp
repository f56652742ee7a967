/*
 * Runs a loopback HTTP or HTTPS server that plays a language model API from a queue of scripted
 * replies. A caller queues replies and points a client at the URL. A request is recorded first,
 * then matched to the earliest queued reply that fits it, and that reply leaves the queue. The
 * path's ending picks one of three wire formats, and a renderer turns the same reply into both a
 * list of stream frames and a whole JSON body. The handler then sends one of the two, and can cut,
 * stall, drop or delay it as the reply asks. Queue, recorded requests and model names are shared
 * between server threads and the caller under one mutex.
 */
#include "support/model_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::testing {

using base::Json;

namespace {

// Wire format of the answer. kOther has no renderer, so the handler answers it with the reply's
// own body or raw chunks.
enum class Style { kChat, kResponses, kAnthropic, kOther };

// Compares the end of the path, so a base URL may carry any prefix: "/v1/chat/completions" and
// "/chat/completions" both give kChat. A trailing slash breaks the match and gives kOther.
Style StyleOf(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends("/chat/completions")) return Style::kChat;
  if (ends("/responses")) return Style::kResponses;
  if (ends("/messages")) return Style::kAnthropic;
  return Style::kOther;
}

// Splits text into n pieces on character boundaries (fewer for short text).
std::vector<std::string> Pieces(std::string_view text, size_t n) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (n == 0) n = 1;
  // Rounds up, so the pieces cover the text without a tiny extra one: 10 bytes in 3 pieces gives
  // size 4 and cuts of 4, 4 and 2. Rounding can also yield fewer than n: 5 bytes in 4 pieces gives
  // size 2 and three cuts.
  size_t size = (text.size() + n - 1) / n;
  while (!text.empty()) {
    std::string_view cut = base::utf8::CutAt(text, std::max<size_t>(size, 1));
    // An empty cut would leave the text as it is and the loop would never end. Four bytes is the
    // longest UTF-8 character, so this step always moves forward.
    if (cut.empty()) cut = text.substr(0, std::min<size_t>(4, text.size()));
    out.emplace_back(cut);
    text.remove_prefix(cut.size());
  }
  return out;
}

// One write to the client: a complete server-sent event with its closing blank line, or a raw
// scripted chunk. The content flag marks the places where an interrupted stream may stop.
struct Frame {
  std::string text;
  bool content = false;  // carries a piece of the answer
};

std::string Dump(const Json& j) { return base::DumpJson(j); }

// An event without a name, as chat completions streams use. The blank line at the end is what
// tells the client that the event is complete.
Frame Data(const Json& j, bool content = false) { return {"data: " + Dump(j) + "\n\n", content}; }
// An event with a name, for the two styles whose clients dispatch on it. The renderers put the
// same name in the JSON's "type" as well.
Frame Event(std::string_view type, const Json& j, bool content = false) {
  return {"event: " + std::string(type) + "\ndata: " + Dump(j) + "\n\n", content};
}

// Everything a reply could become in one style. The renderers fill all four members every time,
// and the handler picks: the body without streaming, otherwise frames followed by error_frames, by
// terminal or by neither.
struct Rendered {
  std::vector<Frame> frames;  // streaming
  Json body;                  // non-streaming
  std::vector<Frame> error_frames;  // the style's mid-stream error
  std::vector<Frame> terminal;      // the frames after the content that end the stream
};

// A scripted id wins; otherwise the id comes from the call's position, counted from 1: i = 0 with
// "call_" gives "call_1". It depends on nothing else, so the stream and the whole body name a call
// alike.
std::string CallID(const ScriptedToolCall& c, size_t i, std::string_view prefix) {
  return c.id.empty() ? std::string(prefix) + std::to_string(i + 1) : c.id;
}

// Arguments that don't parse, or parse to something other than an object, become {}. This serves
// the Anthropic whole body, where "input" is an object; the stream sends the scripted string
// unchanged, so a test can still deliver broken arguments there.
Json ArgsObject(std::string_view args) {
  auto j = base::ParseJson(args);
  return j && j->is_object() ? *j : Json::object();
}

// ---- Chat completions ----

Rendered RenderChat(const ModelReply& r, const Json& req) {
  Rendered out;
  std::string model = base::GetString(req, "model", "model");
  // An explicit finish reason is passed through as written; without one it follows from whether
  // there are tool calls.
  std::string finish = !r.finish_reason.empty() ? r.finish_reason : (r.tool_calls.empty() ? "stop" : "tool_calls");
  Json usage = {{"prompt_tokens", r.usage.input},
                {"completion_tokens", r.usage.output},
                {"total_tokens", r.usage.input + r.usage.output},
                {"prompt_tokens_details", {{"cached_tokens", r.usage.cached}}},
                {"completion_tokens_details", {{"reasoning_tokens", r.usage.reasoning}}}};
  // Wraps a delta in the envelope that all chunks share. finish_reason stays null until the
  // closing chunk, which is how a client tells the last delta from the others.
  auto chunk = [&](Json delta, Json finish_reason = nullptr) {
    return Json{{"id", "chatcmpl-pk1"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"logprobs", nullptr},
                                              {"finish_reason", std::move(finish_reason)}}})}};
  };
  // The role chunk isn't flagged as content, so an interrupted stream gets past it and stops after
  // the first real piece.
  out.frames.push_back(Data(chunk(Json{{"role", "assistant"}, {"content", ""}})));
  for (auto& p : Pieces(r.reasoning, r.pieces)) out.frames.push_back(Data(chunk(Json{{"reasoning_content", p}}), true));
  for (auto& p : Pieces(r.text, r.pieces)) out.frames.push_back(Data(chunk(Json{{"content", p}}), true));
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const auto& c = r.tool_calls[i];
    // The first chunk of a call carries id, name and empty arguments; those after it carry just
    // the index and an argument piece. The client has to join them by index.
    Json first = {{"index", i},
                  {"id", CallID(c, i, "call_")},
                  {"type", "function"},
                  {"function", {{"name", c.name}, {"arguments", ""}}}};
    // Flagged as content, so a reply with nothing but tool calls is interrupted here, with the
    // name sent and no arguments yet.
    out.frames.push_back(Data(chunk(Json{{"tool_calls", Json::array({first})}}), true));
    for (auto& p : Pieces(c.arguments, r.pieces))
      out.frames.push_back(
          Data(chunk(Json{{"tool_calls", Json::array({Json{{"index", i}, {"function", {{"arguments", p}}}}})}}), true));
  }
  out.terminal.push_back(Data(chunk(Json::object(), finish)));
  const Json* so = base::Find(req, "stream_options");
  // The usage chunk has an empty choices array and is sent just when the request asks for it, so a
  // client that reads choices[0] without a check fails here as it would with the real API.
  if (so && base::GetBool(*so, "include_usage")) {
    Json u = chunk(Json::object());
    u["choices"] = Json::array();
    u["usage"] = usage;
    out.terminal.push_back(Data(u));
  }
  // The end marker is a bare word, not JSON, so it can't go through Data().
  out.terminal.push_back({"data: [DONE]\n\n", false});
  // Built even when no error is scripted, with an empty message then; the handler leaves it out
  // unless stream_error is set.
  out.error_frames.push_back(Data(Json{{"error", {{"message", r.stream_error.value_or("")}, {"type", r.stream_error_type}}}}));

  // Content is null when the reply consists of tool calls without text. A reply with neither gets
  // an empty string.
  Json msg = {{"role", "assistant"}, {"content", r.text.empty() && !r.tool_calls.empty() ? Json(nullptr) : Json(r.text)}};
  if (!r.reasoning.empty()) msg["reasoning_content"] = r.reasoning;
  if (!r.tool_calls.empty()) {
    Json calls = Json::array();
    for (size_t i = 0; i < r.tool_calls.size(); ++i)
      calls.push_back({{"id", CallID(r.tool_calls[i], i, "call_")},
                       {"type", "function"},
                       {"function", {{"name", r.tool_calls[i].name}, {"arguments", r.tool_calls[i].arguments}}}});
    msg["tool_calls"] = calls;
  }
  out.body = {{"id", "chatcmpl-pk1"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0}, {"message", msg}, {"logprobs", nullptr}, {"finish_reason", finish}}})},
              {"usage", usage}};
  return out;
}

// ---- Responses ----

Rendered RenderResponses(const ModelReply& r, const Json& req) {
  Rendered out;
  std::string model = base::GetString(req, "model", "model");
  // Encrypted reasoning is returned when the request's "include" list names it. A scripted value
  // alone isn't enough, so a client that forgets to ask gets a reasoning item without it.
  bool want_encrypted = false;
  if (const Json* inc = base::Find(req, "include"); inc && inc->is_array())
    for (const auto& v : *inc)
      if (v.is_string() && v.get<std::string>() == "reasoning.encrypted_content") want_encrypted = true;
  bool incomplete = r.finish_reason == "length";
  Json usage = {{"input_tokens", r.usage.input},
                {"input_tokens_details", {{"cached_tokens", r.usage.cached}}},
                {"output_tokens", r.usage.output},
                {"output_tokens_details", {{"reasoning_tokens", r.usage.reasoning}}},
                {"total_tokens", r.usage.input + r.usage.output}};
  // Counts events in the order they are built, across frames, terminal and error_frames. The error
  // event is built last, so its number is above those of the frames sent before it, even when a
  // cut left some out.
  int seq = 0;
  auto ev = [&](std::string_view type, Json j, bool content = false) {
    Json full = {{"type", type}, {"sequence_number", seq++}};
    for (auto& [k, v] : j.items()) full[k] = v;
    return Event(type, full, content);
  };
  // The response object as it looks at one moment: the opening events use it with no output and
  // null usage, the closing event and the whole body with everything filled in.
  auto response = [&](std::string_view status, Json output, bool with_usage) {
    Json resp = {{"id", "resp_pk1"},        {"object", "response"}, {"created_at", 1700000000},
                 {"status", status},        {"error", nullptr},     {"incomplete_details", nullptr},
                 {"model", model},          {"output", std::move(output)}};
    if (incomplete && status != "in_progress") resp["incomplete_details"] = {{"reason", "max_output_tokens"}};
    resp["usage"] = with_usage ? usage : Json(nullptr);
    return resp;
  };

  Json output = Json::array();
  // Kept equal to output.size(): a finished item is appended and index goes up with it. So the
  // item announced under output_index n is also entry n of the final output.
  int index = 0;
  out.frames.push_back(ev("response.created", {{"response", response("in_progress", Json::array(), false)}}));
  out.frames.push_back(ev("response.in_progress", {{"response", response("in_progress", Json::array(), false)}}));
  // Encrypted content alone is enough for a reasoning item; its summary then stays empty and no
  // summary events are sent.
  if (!r.reasoning.empty() || !r.encrypted.empty()) {
    Json item = {{"id", "rs_pk1"}, {"type", "reasoning"}, {"summary", Json::array()}};
    out.frames.push_back(ev("response.output_item.added", {{"output_index", index}, {"item", item}}));
    if (!r.reasoning.empty()) {
      Json part = {{"type", "summary_text"}, {"text", ""}};
      out.frames.push_back(ev("response.reasoning_summary_part.added",
                              {{"item_id", "rs_pk1"}, {"output_index", index}, {"summary_index", 0}, {"part", part}}));
      for (auto& p : Pieces(r.reasoning, r.pieces))
        out.frames.push_back(ev("response.reasoning_summary_text.delta",
                                {{"item_id", "rs_pk1"}, {"output_index", index}, {"summary_index", 0}, {"delta", p}},
                                true));
      out.frames.push_back(ev("response.reasoning_summary_text.done",
                              {{"item_id", "rs_pk1"}, {"output_index", index}, {"summary_index", 0}, {"text", r.reasoning}}));
      part["text"] = r.reasoning;
      out.frames.push_back(ev("response.reasoning_summary_part.done",
                              {{"item_id", "rs_pk1"}, {"output_index", index}, {"summary_index", 0}, {"part", part}}));
      item["summary"] = Json::array({part});
    }
    // Set after the "added" event was built, so the value shows up in the "done" event and the
    // final output. Without a scripted value it is made from the length in bytes: 12 bytes of
    // reasoning give "enc-pk-12", which a test can predict.
    if (want_encrypted) item["encrypted_content"] = r.encrypted.empty() ? "enc-pk-" + std::to_string(r.reasoning.size()) : r.encrypted;
    out.frames.push_back(ev("response.output_item.done", {{"output_index", index}, {"item", item}}));
    output.push_back(item);
    ++index;
  }
  if (!r.text.empty()) {
    // The item is announced empty and in progress, then changed in place below. Events built
    // earlier already hold their text, so the later changes don't reach them.
    Json item = {{"id", "msg_pk1"}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}, {"content", Json::array()}};
    out.frames.push_back(ev("response.output_item.added", {{"output_index", index}, {"item", item}}));
    Json part = {{"type", "output_text"}, {"annotations", Json::array()}, {"text", ""}};
    out.frames.push_back(ev("response.content_part.added",
                            {{"item_id", "msg_pk1"}, {"output_index", index}, {"content_index", 0}, {"part", part}}));
    for (auto& p : Pieces(r.text, r.pieces))
      out.frames.push_back(ev("response.output_text.delta",
                              {{"item_id", "msg_pk1"}, {"output_index", index}, {"content_index", 0}, {"delta", p}}, true));
    out.frames.push_back(ev("response.output_text.done",
                            {{"item_id", "msg_pk1"}, {"output_index", index}, {"content_index", 0}, {"text", r.text}}));
    part["text"] = r.text;
    out.frames.push_back(ev("response.content_part.done",
                            {{"item_id", "msg_pk1"}, {"output_index", index}, {"content_index", 0}, {"part", part}}));
    item["status"] = "completed";
    item["content"] = Json::array({part});
    out.frames.push_back(ev("response.output_item.done", {{"output_index", index}, {"item", item}}));
    output.push_back(item);
    ++index;
  }
  // Two counters run here: i numbers the calls and index the output items. After a reasoning item
  // and a text item the first call has i = 0, so id "fc_pk1" and call_id "call_1", but
  // output_index 2. The item id ties the argument events together, while call_id is what the
  // client sends back with the tool's result.
  for (size_t i = 0; i < r.tool_calls.size(); ++i, ++index) {
    const auto& c = r.tool_calls[i];
    std::string id = "fc_pk" + std::to_string(i + 1);
    Json item = {{"id", id},       {"type", "function_call"}, {"status", "in_progress"},
                 {"arguments", ""}, {"call_id", CallID(c, i, "call_")}, {"name", c.name}};
    // Unlike the text item's "added" event this one counts as content, so an interruption leaves a
    // call with its name known and its arguments empty.
    out.frames.push_back(ev("response.output_item.added", {{"output_index", index}, {"item", item}}, true));
    for (auto& p : Pieces(c.arguments, r.pieces))
      out.frames.push_back(
          ev("response.function_call_arguments.delta", {{"item_id", id}, {"output_index", index}, {"delta", p}}, true));
    out.frames.push_back(ev("response.function_call_arguments.done",
                            {{"item_id", id}, {"output_index", index}, {"arguments", c.arguments}}));
    item["status"] = "completed";
    item["arguments"] = c.arguments;
    out.frames.push_back(ev("response.output_item.done", {{"output_index", index}, {"item", item}}));
    output.push_back(item);
  }
  std::string status = incomplete ? "incomplete" : "completed";
  // Cut off by length, the stream closes with a different event name as well as a different
  // status, so a client waiting for "response.completed" alone would miss the end.
  out.terminal.push_back(ev(incomplete ? "response.incomplete" : "response.completed", {{"response", response(status, output, true)}}));
  // This API can report a failure in two shapes: a "response.failed" event with the error inside
  // the response, or a bare "error" event. The flag lets a test cover both.
  if (r.stream_error_as_failed) {
    Json resp = response("failed", Json::array(), false);
    resp["error"] = {{"code", r.stream_error_type}, {"message", r.stream_error.value_or("")}};
    out.error_frames.push_back(ev("response.failed", {{"response", resp}}));
  } else {
    out.error_frames.push_back(
        ev("error", {{"code", r.stream_error_type}, {"message", r.stream_error.value_or("")}, {"param", nullptr}}));
  }
  out.body = response(status, output, true);
  return out;
}

// ---- Anthropic Messages ----

Rendered RenderAnthropic(const ModelReply& r, const Json& req) {
  Rendered out;
  std::string model = base::GetString(req, "model", "model");
  // Of the scripted finish reasons only "length" is translated; for any other value the reason
  // follows from the tool calls.
  std::string stop = r.finish_reason == "length" ? "max_tokens" : (r.tool_calls.empty() ? "end_turn" : "tool_use");
  // In this format input_tokens leaves out cached tokens, while the script's input includes them.
  // Input 100 with 60 cached and 10 written to the cache gives 30. The floor of 0 keeps a script
  // that sets just the cache counts from producing a negative number.
  int64_t uncached = std::max<int64_t>(0, r.usage.input - r.usage.cached - r.usage.cache_creation);
  Json usage = {{"input_tokens", uncached},
                {"cache_creation_input_tokens", r.usage.cache_creation},
                {"cache_read_input_tokens", r.usage.cached},
                {"output_tokens", r.usage.output}};
  Json start_usage = usage;
  // The opening message reports a provisional output count of 1, and the message_delta at the end
  // brings the real one. A client that adds the two instead of replacing the first ends up one too
  // high.
  start_usage["output_tokens"] = 1;
  // Used twice: here with empty content for message_start, and at the end, filled in, as the whole
  // body. The frame is turned into text at once, so filling it later doesn't alter the stream.
  Json message = {{"id", "msg_pk1"},   {"type", "message"},         {"role", "assistant"},
                  {"content", Json::array()}, {"model", model},   {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", start_usage}};
  const Frame ping = Event("ping", Json{{"type", "ping"}});
  out.frames.push_back(Event("message_start", Json{{"type", "message_start"}, {"message", message}}));
  out.frames.push_back(ping);
  Json content = Json::array();
  int index = 0;
  // The three helpers share index and must be called as start, deltas, stop. block_stop alone
  // moves index on, so leaving it out would give two blocks the same index.
  auto block_start = [&](Json block) {
    out.frames.push_back(Event("content_block_start", Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}));
  };
  auto delta = [&](Json d) {
    out.frames.push_back(Event("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}, true));
  };
  auto block_stop = [&]() {
    out.frames.push_back(Event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };
  if (!r.reasoning.empty()) {
    // Computed once, so the stream and the whole body carry the same signature and a client that
    // echoes it can be checked either way. 12 bytes of reasoning give "sig-pk-12".
    std::string sig = r.signature.empty() ? "sig-pk-" + std::to_string(r.reasoning.size()) : r.signature;
    block_start({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    for (auto& p : Pieces(r.reasoning, r.pieces)) delta({{"type", "thinking_delta"}, {"thinking", p}});
    delta({{"type", "signature_delta"}, {"signature", sig}});
    block_stop();
    content.push_back({{"type", "thinking"}, {"thinking", r.reasoning}, {"signature", sig}});
  }
  if (!r.redacted.empty()) {
    // The data goes out whole in the start event, with no delta. An interruption therefore passes
    // this block and stops at the first delta after it, if there is one.
    block_start({{"type", "redacted_thinking"}, {"data", r.redacted}});
    block_stop();
    content.push_back({{"type", "redacted_thinking"}, {"data", r.redacted}});
  }
  if (!r.text.empty()) {
    block_start({{"type", "text"}, {"text", ""}});
    for (auto& p : Pieces(r.text, r.pieces)) delta({{"type", "text_delta"}, {"text", p}});
    block_stop();
    content.push_back({{"type", "text"}, {"text", r.text}});
  }
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const auto& c = r.tool_calls[i];
    std::string id = CallID(c, i, "toolu_pk");
    // The block starts with an empty input object; the arguments follow as pieces of JSON text
    // that parse only once joined.
    block_start({{"type", "tool_use"}, {"id", id}, {"name", c.name}, {"input", Json::object()}});
    for (auto& p : Pieces(c.arguments, r.pieces)) delta({{"type", "input_json_delta"}, {"partial_json", p}});
    block_stop();
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", c.name}, {"input", ArgsObject(c.arguments)}});
    // Puts a ping between blocks, so a client that expects nothing but block events after a tool
    // call is caught out.
    out.frames.push_back(ping);
  }
  out.terminal.push_back(Event("message_delta", Json{{"type", "message_delta"},
                                                     {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                                     {"usage", {{"output_tokens", r.usage.output}}}}));
  out.terminal.push_back(Event("message_stop", Json{{"type", "message_stop"}}));
  out.error_frames.push_back(Event("error", Json{{"type", "error"},
                                                 {"error", {{"type", r.stream_error_type}, {"message", r.stream_error.value_or("")}}}}));
  message["content"] = content;
  message["stop_reason"] = stop;
  message["usage"] = usage;
  out.body = message;
  return out;
}

std::string Lower(std::string_view s) { return base::ToLower(s); }

}  // namespace

// ---------------------------------------------------------------------------

ModelReply ModelReply::Text(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return r;
}

// A status other than 200 makes the handler send the body as it is, whatever the path and even if
// the request asked for a stream.
ModelReply ModelReply::HttpError(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  ModelReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The chunks bypass the renderers and go out exactly as given, so a test can split an event in the
// middle or send malformed ones.
ModelReply ModelReply::Raw(std::vector<std::string> chunks) {
  ModelReply r;
  r.stream_chunks = std::move(chunks);
  return r;
}

// Strict on purpose of the format: an unknown key is an error, so a misspelt one can't silently
// leave a default in place. Values of the wrong type throw inside get<>() and come back as an
// error too, and no half-filled reply is returned.
base::Result<ModelReply> ModelReplyFromJson(const Json& j) {
  if (!j.is_object()) return base::Fail("a reply must be a JSON object");
  ModelReply r;
  try {
    for (auto& [k, v] : j.items()) {
      if (k == "status") r.status = v.get<int>();
      else if (k == "headers")
        for (auto& [hk, hv] : v.items()) r.headers.emplace_back(hk, hv.get<std::string>());
      else if (k == "body") r.body = v.is_string() ? v.get<std::string>() : base::DumpJson(v);
      else if (k == "stream_chunks") r.stream_chunks = v.get<std::vector<std::string>>();
      else if (k == "content_type") r.content_type = v.get<std::string>();
      else if (k == "text") r.text = v.get<std::string>();
      else if (k == "reasoning") r.reasoning = v.get<std::string>();
      else if (k == "signature") r.signature = v.get<std::string>();
      else if (k == "encrypted") r.encrypted = v.get<std::string>();
      else if (k == "redacted") r.redacted = v.get<std::string>();
      else if (k == "tool_calls") {
        // Arguments may be a string, kept as written even if it isn't valid JSON, or any other
        // JSON value, which is turned into text: {"a":1} and its quoted form give the same call.
        for (const auto& c : v)
          r.tool_calls.push_back({base::GetString(c, "id"), base::GetString(c, "name"),
                                  c.contains("arguments") && !c["arguments"].is_string() ? base::DumpJson(c["arguments"])
                                                                                          : base::GetString(c, "arguments")});
      } else if (k == "usage") {
        r.usage.input = base::GetInt(v, "input");
        r.usage.output = base::GetInt(v, "output");
        r.usage.cached = base::GetInt(v, "cached");
        r.usage.cache_creation = base::GetInt(v, "cache_creation");
        r.usage.reasoning = base::GetInt(v, "reasoning");
      } else if (k == "finish_reason") r.finish_reason = v.get<std::string>();
      else if (k == "pieces") r.pieces = v.get<size_t>();
      else if (k == "stream_error") r.stream_error = v.get<std::string>();
      else if (k == "stream_error_type") r.stream_error_type = v.get<std::string>();
      else if (k == "stream_error_as_failed") r.stream_error_as_failed = v.get<bool>();
      else if (k == "stall") r.stall = v.get<bool>();
      else if (k == "drop") r.drop = v.get<bool>();
      else if (k == "no_terminal") r.no_terminal = v.get<bool>();
      else if (k == "delay_ms") r.delay = std::chrono::milliseconds(v.get<int64_t>());
      else if (k == "times") r.times = v.get<int>();
      else if (k == "when") r.when = v.get<std::string>();
      else if (k == "agent") r.agent = v.get<std::string>();
      else return base::Fail("unknown reply key \"" + k + "\"");
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("bad reply: ") + e.what());
  }
  return r;
}

// Ignores case and returns the first match. An absent header and an empty one both give an empty
// string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

// Header names are lowered so that log readers can look them up directly; when a name repeats, the
// last value wins. The body appears as parsed JSON when it parsed, otherwise as a string, so a
// body of plain null shows as the string "null".
Json RecordedRequest::ToJson() const {
  Json h = Json::object();
  for (const auto& [k, v] : headers) h[Lower(k)] = v;
  return Json{{"method", method}, {"target", target}, {"path", path}, {"headers", h},
              {"body", json.is_null() ? Json(body) : json}, {"tls", tls}};
}

// State shared by the server's threads and the caller. mu guards replies, requests and models.
// options, port and tls are set before the listening thread starts and aren't changed afterwards,
// so they are read without it; stopping is atomic because sleeping handlers poll it.
struct ModelServer::Impl {
  ModelServerOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ModelReply> replies;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> models;

  void Record(const httplib::Request& req, RecordedRequest& rec) {
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) {
      // The library adds the socket's addresses as pseudo headers.
      if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    auto parsed = base::ParseJson(req.body);
    // A body that isn't JSON leaves null here, and the raw text stays in rec.body.
    rec.json = parsed ? *parsed : Json(nullptr);
    rec.tls = tls;
    rec.remote_port = req.remote_port;
    std::lock_guard lk(mu);
    requests.push_back(rec);
    // Written under the lock, and the stream closes before the lock is released. Lines from
    // parallel requests can't mix, and whoever sees the request in the list can already find its
    // line in the file.
    if (!options.log_file.empty()) {
      std::ofstream log(options.log_file, std::ios::app);
      log << base::DumpJson(rec.ToJson()) << "\n";
    }
    cv.notify_all();
  }

  // Sleeps in steps of at most 5 ms and looks at stopping between them, so Stop() doesn't have to
  // sit out a long delay.
  void SleepFor(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(5)));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    // Comes before any choice of reply, so requests that end in an error are recorded and counted
    // as well.
    Record(req, rec);
    Style style = StyleOf(req.path);
    // The model list is answered without using up a reply. If no names are set but replies are
    // queued, the request falls through and takes one, which lets a script answer this path
    // itself. The size check must come first: on a shorter path the subtraction would wrap and
    // substr would throw.
    if (req.method == "GET" && req.path.size() >= 9 && req.path.substr(req.path.size() - 9) == "/api/tags") {
      std::lock_guard lk(mu);
      if (replies.empty() || !models.empty()) {
        Json list = Json::array();
        for (const auto& m : models) list.push_back({{"name", m}, {"model", m}});
        res.status = 200;
        res.set_content(base::DumpJson(Json{{"models", list}}), "application/json");
        return;
      }
    }
    ModelReply r;
    {
      std::lock_guard lk(mu);
      // Holds the last entry of the conversation as JSON text. Matching "when" against this alone
      // keeps words from earlier turns, which clients resend, from triggering a reply again.
      // Characters such as quotes appear escaped here. If "input" is a plain string this stays
      // empty, and a reply with a "when" doesn't fit.
      std::string last;
      for (const char* key : {"messages", "input"}) {
        const Json* list = base::Find(rec.json, key);
        if (list && list->is_array() && !list->empty()) last = base::DumpJson(list->back());
      }
      // The first fit in queue order wins, so a reply without conditions takes any request that
      // reaches it, ahead of conditional ones queued later. Replies that don't fit are skipped and
      // stay queued. "agent" is looked for in the whole raw body, not just the last entry.
      auto fits = std::find_if(replies.begin(), replies.end(), [&](const ModelReply& m) {
        return (m.when.empty() || last.find(m.when) != std::string::npos) &&
               (m.agent.empty() || rec.body.find(m.agent) != std::string::npos);
      });
      if (fits == replies.end()) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"model server: no scripted reply left","type":"server_error"}})",
                        "application/json");
        return;
      }
      // Taken and erased under the same lock as the search, so two parallel requests can't get the
      // same reply.
      r = std::move(*fits);
      replies.erase(fits);
    }
    for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v.c_str());
    // True for answers that skip the renderers. Raw chunks count as plain too, but the next check
    // sends them down the streaming path, even when the request didn't ask for a stream.
    bool plain = r.body.has_value() || !r.stream_chunks.empty() || r.status != 200 || style == Style::kOther;
    bool stream = base::GetBool(rec.json, "stream");
    res.status = r.status;
    // A whole-body answer waits for its delay, and a stalled one until the
    // server stops (or max_stall passes).
    auto hold = [&] {
      if (r.delay.count() > 0) SleepFor(r.delay);
      if (r.stall) SleepFor(options.max_stall);
    };
    if (plain && r.stream_chunks.empty()) {
      hold();
      res.set_content(r.body.value_or(""), r.content_type.empty() ? "application/json" : r.content_type);
      return;
    }
    std::vector<Frame> frames;
    bool cut = false;
    // All raw chunks are sent, and a stall or drop takes effect after the last one. No error or
    // terminal frames are added, so a script that wants them includes them in its chunks.
    if (!r.stream_chunks.empty()) {
      for (auto& c : r.stream_chunks) frames.push_back({c, true});
      cut = r.stall || r.drop;
    } else {
      Rendered out = style == Style::kChat        ? RenderChat(r, rec.json)
                     : style == Style::kResponses ? RenderResponses(r, rec.json)
                                                  : RenderAnthropic(r, rec.json);
      // Delay and stall hold back the whole body here; stream_error, drop and no_terminal act on
      // streams alone.
      if (!stream) {
        hold();
        res.set_content(base::DumpJson(out.body), "application/json");
        return;
      }
      // An interrupted stream ends with its first content frame. For chat text "hello" in 2 pieces
      // the client gets the role chunk and "hel", but not "lo", and then the error, the stall or
      // the drop.
      bool interrupt = r.stream_error || r.stall || r.drop;
      for (auto& f : out.frames) {
        frames.push_back(f);
        if (interrupt && f.content) {
          cut = true;
          break;
        }
      }
      if (!cut && interrupt) cut = true;  // nothing to stream: interrupt at once
      // An error frame can be followed by a stall or drop; without either the response then ends
      // normally. With no_terminal and no interruption the whole content is sent and the response
      // ends properly, but without the format's closing events.
      if (r.stream_error) {
        frames.insert(frames.end(), out.error_frames.begin(), out.error_frames.end());
      } else if (!cut && !r.no_terminal) {
        frames.insert(frames.end(), out.terminal.begin(), out.terminal.end());
      }
    }
    std::string type = r.content_type.empty() ? "text/event-stream" : r.content_type;
    // The provider runs after this method has returned and r is gone, so it owns the frames and
    // copies the flags it needs.
    auto shared = std::make_shared<std::vector<Frame>>(std::move(frames));
    bool stall = r.stall, drop = r.drop;
    auto delay = r.delay;
    res.set_header("Cache-Control", "no-cache");
    // Returning false makes the library close the connection without the final chunk, which the
    // client sees as a broken transfer. Calling done() first and returning true ends it properly.
    res.set_chunked_content_provider(type, [this, shared, stall, drop, delay](size_t, httplib::DataSink& sink) {
      for (const auto& f : *shared) {
        if (stopping) return false;
        // Applies before every frame, so a delay of 100 ms over 6 frames takes at least 600 ms,
        // whereas a whole body waits once.
        if (delay.count() > 0) SleepFor(delay);
        if (!sink.write(f.text.data(), f.text.size())) return false;
      }
      // Keeps the connection open and silent until the server stops, max_stall passes or the
      // client goes away. The writable check frees the thread early when a client gives up on its
      // own timeout.
      if (stall) {
        auto until = std::chrono::steady_clock::now() + options.max_stall;
        while (!stopping && std::chrono::steady_clock::now() < until && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      }
      if (drop) return false;
      sink.done();
      return true;
    });
  }
};

ModelServer::ModelServer() : ModelServer(ModelServerOptions{}) {}

// Failure isn't thrown: the early returns leave port unset or the thread unstarted, and ok()
// reports it. Callers should check ok() before they use the URL.
ModelServer::ModelServer(ModelServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const auto& o = impl_->options;
  // A certificate file switches the server to TLS. The client CA is optional, and a null pointer
  // means that no client certificate is asked for.
  if (!o.cert_file.empty()) {
    impl_->tls = true;
    impl_->server = std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str(),
                                                         o.client_ca_file.empty() ? nullptr : o.client_ca_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) return;
  impl_->server->set_keep_alive_timeout(impl_->options.keep_alive_seconds);
  // Each stream event goes out when written, as a model provider sends it;
  // without this the small writes wait on the client's delayed ACKs.
  impl_->server->set_tcp_nodelay(true);
  // One handler takes every path of the five methods, so unexpected requests get recorded too
  // instead of ending in the library's own 404.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  impl_->server->Patch(".*", handler);
  // Binding happens here and not in the thread, so the port is known when the constructor returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return;
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so wait for it here.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server->is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread uses impl_ and has to be joined before impl_ is destroyed; destroying a joinable
// std::thread ends the program.
ModelServer::~ModelServer() { Stop(); }

// Turns false after Stop() as well, since the thread has been joined by then, while port() keeps
// its value.
bool ModelServer::ok() const { return impl_->port > 0 && impl_->thread.joinable(); }
int ModelServer::port() const { return impl_->port; }

// The suffix is appended as it is, so it needs its own leading slash, as in "/v1".
std::string ModelServer::URL(std::string_view suffix) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(suffix);
}

void ModelServer::Push(ModelReply reply) {
  std::lock_guard lk(impl_->mu);
  // Queues separate copies: times = 3 adds three entries, each used up by one request. Zero or a
  // negative number still adds one.
  int times = std::max(1, reply.times);
  for (int i = 0; i < times; ++i) impl_->replies.push_back(reply);
}

base::Status ModelServer::LoadScript(const Json& script) {
  if (const Json* replies = base::Find(script, "replies")) {
    if (!replies->is_array()) return base::Fail("\"replies\" must be an array");
    // Replies are queued as they are parsed. If the third is bad, the first two are already in the
    // queue when the error returns, and the models aren't touched.
    for (const auto& r : *replies) {
      PK_ASSIGN(auto reply, ModelReplyFromJson(r));
      Push(std::move(reply));
    }
  }
  if (const Json* models = base::Find(script, "models")) {
    std::vector<std::string> names;
    // Entries that aren't strings are skipped. The resulting list replaces the earlier names, and
    // a script without "models" keeps them.
    for (const auto& m : *models)
      if (m.is_string()) names.push_back(m.get<std::string>());
    SetModels(std::move(names));
  }
  return {};
}

void ModelServer::SetModels(std::vector<std::string> names) {
  std::lock_guard lk(impl_->mu);
  impl_->models = std::move(names);
}

// Counts conditional replies that nothing has matched as well, so a nonzero value at the end of a
// test can mean a "when" that didn't fit.
size_t ModelServer::Pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->replies.size();
}

// Returns a copy, because a handler may append to the list, and move its elements, once the lock
// is released.
std::vector<RecordedRequest> ModelServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t ModelServer::RequestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

// n counts from 0. Asking for a request that hasn't arrived aborts the whole process, so wait for
// it first.
RecordedRequest ModelServer::Request(size_t n) const {
  std::lock_guard lk(impl_->mu);
  if (n >= impl_->requests.size()) {
    std::fprintf(stderr, "model server: request %zu asked for, %zu received\n", n, impl_->requests.size());
    std::abort();
  }
  return impl_->requests[n];
}

// n is a count, not an index: after WaitForRequests(3) returns true, Request(2) is valid. Requests
// are never removed, so that stays so. Returns false when the timeout passes first.
bool ModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

// The flag is set first so that delayed and stalled handlers let go; otherwise the join could wait
// for as long as max_stall. A second call does no harm, since the thread is no longer joinable, so
// a test may stop the server before the destructor does.
void ModelServer::Stop() {
  if (!impl_ || !impl_->server) return;
  impl_->stopping = true;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The build can supply the program's location through the macro. Without it the bare name is
// returned, and whoever starts the program has to be able to find it by that name.
std::string ModelServerBinary() {
#ifdef PELKARIS_MODEL_SERVER
  return PELKARIS_MODEL_SERVER;
#else
  return "pelkaris_model_server";
#endif
}

}  // namespace pelkaris::testing
