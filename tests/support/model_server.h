#pragma once
// A local model server for tests: listens on 127.0.0.1 (a free port) and
// answers the three provider API styles the way the public services do,
// replies and server-sent-event streams alike:
//   POST .../chat/completions   chat completions (chunks, then "[DONE]")
//   POST .../responses          Responses ("response.*" events)
//   POST .../messages           Anthropic Messages (message_start ... message_stop, with pings)
//   GET  .../api/tags           a local model list ({"models":[{"name":...}]})
// The style is taken from the path, streaming from the request's "stream".
// Each request takes the next scripted reply from a queue (FIFO, skipping
// replies whose `when` text the request's last message lacks); with no
// reply left it gets a 500 naming the problem. Every request is recorded.
//
// The same server runs as a separate program (pelkaris_model_server, see
// ModelServerBinary) from a JSON script with the same fields as ModelReply:
//   {"replies": [{"text": "hi", "tool_calls": [{"name": "f", "arguments": "{}"}]},
//                {"status": 429, "headers": {"Retry-After": "1"}, "body": "{...}"}],
//    "models": ["llama3"]}
// It prints its base URL ("http://127.0.0.1:PORT") as one line on stdout,
// appends each request as one JSON line to the --log file when given, and
// ends on SIGTERM or SIGINT.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelkaris::testing {

struct ScriptedToolCall {
  std::string id;         // generated when empty
  std::string name;
  std::string arguments;  // JSON text; streamed in `pieces` fragments
};

// Token counts of a reply. `input` is the whole prompt, cached tokens
// included; each style reports it in its own fields.
struct ScriptedUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached = 0;          // read from the prompt cache
  int64_t cache_creation = 0;  // written to the prompt cache (Anthropic)
  int64_t reasoning = 0;
};

// One scripted answer.
struct ModelReply {
  // --- Plain HTTP answer: used as is when `body` or `stream_chunks` is set,
  // or when status is not 200.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;         // whole body
  std::vector<std::string> stream_chunks;  // written one by one as an event stream
  std::string content_type;                // default: JSON, or text/event-stream for chunks

  // --- A model turn, rendered in the style of the request.
  std::string text;
  std::string reasoning;   // reasoning summary / thinking text
  std::string signature;   // Anthropic thinking signature (generated when empty)
  std::string encrypted;   // Responses encrypted reasoning (generated when empty)
  std::string redacted;    // Anthropic redacted_thinking data
  std::vector<ScriptedToolCall> tool_calls;
  ScriptedUsage usage;
  std::string finish_reason;  // "length" for a reply cut by the output limit; default by content
  size_t pieces = 3;          // deltas per text, reasoning and arguments

  // --- Stream behaviour, after the first piece of content (a whole-body
  // answer honours only stall and delay, before it is sent):
  std::optional<std::string> stream_error;  // the style's error event with this message, then the end
  std::string stream_error_type = "overloaded_error";
  bool stream_error_as_failed = false;  // Responses: response.failed instead of an error event
  bool stall = false;                   // send nothing more, keep the connection open
  bool drop = false;                    // cut the connection mid-body
  bool no_terminal = false;             // end the body without the style's final event
  std::chrono::milliseconds delay{0};   // pause between events
  int times = 1;                        // queue this reply so many times
  // Only for a request whose last message holds this text (in its JSON
  // form); the first queued reply that fits is taken. Empty: any request.
  // Lets one script serve agents that ask at the same time.
  std::string when;
  // Only for a request whose body holds this text anywhere (an agent's own
  // system prompt or first message), so replies can be scripted per agent.
  std::string agent;

  // Helpers for common answers.
  static ModelReply Text(std::string text);
  static ModelReply HttpError(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {});
  static ModelReply Raw(std::vector<std::string> chunks);
};

base::Result<ModelReply> ModelReplyFromJson(const base::Json& j);

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when we act as a proxy
  std::string path;    // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Json json;  // the body parsed, or null
  bool tls = false;
  int remote_port = 0;  // the client's port: equal for requests on one connection
  std::string Header(std::string_view name) const;  // first value, "" when absent
  base::Json ToJson() const;
};

struct ModelServerOptions {
  // TLS: certificate and key files; with client_ca set, client certificates
  // signed by it are required.
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  // How long a stalled stream holds its connection at most.
  std::chrono::milliseconds max_stall{30000};
  // How long an idle connection is kept open. Short by default: clients
  // keep pooled connections for good, and the server cannot stop while a
  // connection waits.
  int keep_alive_seconds = 0;
  // Each recorded request is appended here as one JSON line.
  std::string log_file;
};

class ModelServer {
 public:
  ModelServer();
  explicit ModelServer(ModelServerOptions options);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool ok() const;  // false when it could not start (TLS files bad)
  int port() const;
  // "http://127.0.0.1:PORT" (https with TLS), plus the suffix.
  std::string URL(std::string_view suffix = "") const;

  void Push(ModelReply reply);
  base::Status LoadScript(const base::Json& script);
  void SetModels(std::vector<std::string> names);
  size_t Pending() const;  // replies not used yet

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The n-th request (0-based); aborts the test when there is none.
  RecordedRequest Request(size_t n) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Path of the standalone server program.
std::string ModelServerBinary();

}  // namespace pelkaris::testing
