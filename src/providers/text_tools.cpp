#include "providers/text_tools.h"

#include <re2/re2.h>

#include <map>

#include "base/json.h"
#include "base/strings.h"
#include "providers/exchange.h"

namespace pelkaris::providers {

using base::Json;
using conversation::ChatRequest;
using conversation::ChatResponse;
using conversation::Message;
using conversation::StreamEvent;
using conversation::StreamEventKind;

namespace {

// The five pieces of the preamble; the call format they teach is the one
// FormatPastCall writes and CallPattern finds.
constexpr std::string_view kPreamble1 = "# Tools\n\nYou can call the tools listed below. ";
constexpr std::string_view kPreamble2 =
    "To call a tool, write a block that starts with <tool_call> and ends with </tool_call>, holding one JSON "
    "object with the keys \"name\" (the tool's name) and \"arguments\" (an object of the arguments):\n\n";
constexpr std::string_view kPreamble3 =
    "<tool_call>\n{\"name\": \"tool_name\", \"arguments\": {\"param\": \"value\"}}\n</tool_call>\n\n";
constexpr std::string_view kPreamble4 =
    "Write each call as its own block; several blocks may follow each other. Write nothing after your calls: "
    "the results come back in the next message. ";
constexpr std::string_view kPreamble5 = "Answer without a block when no tool is needed.\n\n## Available tools\n\n";

const RE2& CallPattern() {
  static const RE2* re = new RE2(R"((?s)<tool_call>(.*?)</tool_call>)");
  return *re;
}

const RE2& UnsupportedToolsPattern() {
  static const RE2* re = new RE2(
      R"((?i)(does not support (tools|tool calling|function calling|tool use)|tools? (are|is) not supported|)"
      R"(tool[ _-]?(use|calling|choice) (is )?not (supported|enabled|available)|function calling is not (supported|enabled|available)|)"
      R"(unsupported (parameter|field|argument)s?:? *'?"?tools|unrecognized (request )?argument[^.]*\btools\b|)"
      R"(enable-auto-tool-choice))");
  return *re;
}

std::string FormatToolEntry(const conversation::ToolSpec& t) {
  const Json& params = t.Function.Parameters.is_null() ? Json::object() : t.Function.Parameters;
  return "### " + t.Function.Name + "\n" + std::string(base::TrimSpace(t.Function.Description)) +
         "\nParameters (JSON schema): " + base::DumpJson(params) + "\n\n";
}

std::string FormatPastCall(const conversation::ToolCall& c) {
  Json args = ParseLenient(c.Function.Arguments);
  if (args.is_discarded() || base::TrimSpace(c.Function.Arguments).empty()) args = Json::object();
  Json call = Json::object();
  call["name"] = c.Function.Name;
  call["arguments"] = std::move(args);
  return "\n" + std::string(text_tools::kOpen) + "\n" + base::DumpJson(call) + "\n" + std::string(text_tools::kClose);
}

std::string FormatToolResult(std::string_view name, std::string_view content) {
  return "<tool_result name=\"" + std::string(name) + "\">\n" + std::string(content) + "\n</tool_result>";
}

std::string CallID(int64_t n) { return "call_text_" + std::to_string(n); }

bool HasTools(const ChatRequest& r) { return !r.Tools.empty(); }

}  // namespace

std::string TextToolInstructions(const std::vector<conversation::ToolSpec>& tools) {
  std::string out;
  out.append(kPreamble1).append(kPreamble2).append(kPreamble3).append(kPreamble4).append(kPreamble5);
  for (const auto& t : tools) out += FormatToolEntry(t);
  return out;
}

bool IsUnsupportedToolsError(std::string_view text) { return RE2::PartialMatch(text, UnsupportedToolsPattern()); }

base::Result<std::pair<std::string, std::string>> ParseTextToolCall(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.substr(0, 7) == "```json") t.remove_prefix(7);
  if (t.substr(0, 3) == "```") t.remove_prefix(3);
  t = base::TrimSpace(t);
  if (t.size() >= 3 && t.substr(t.size() - 3) == "```") t.remove_suffix(3);
  t = base::TrimSpace(t);
  Json j = ParseLenient(t);
  if (j.is_discarded() || !j.is_object()) return base::Fail("tool call is not a JSON object", base::codes::kInvalid);
  std::string name = MemberString(j, "name");
  if (name.empty()) return base::Fail("tool call without a name", base::codes::kInvalid);
  const Json* raw = Member(j, "arguments");
  if (!raw || raw->is_null()) raw = Member(j, "parameters");
  std::string args;
  if (raw && !raw->is_null()) args = raw->is_string() ? raw->get<std::string>() : base::DumpJson(*raw);
  Json check = ParseLenient(args);
  if (base::TrimSpace(args).empty() || check.is_discarded()) args = "{}";
  return std::pair{name, args};
}

std::string HoldBack::Push(std::string_view text) {
  if (suppressed_) return {};
  buf_.append(text);
  if (auto at = buf_.find(text_tools::kOpen); at != std::string::npos) {
    std::string visible = buf_.substr(0, at);
    buf_.clear();
    suppressed_ = true;
    return visible;
  }
  size_t max_k = std::min(text_tools::kHoldBack, buf_.size());
  for (size_t k = max_k; k >= 1; --k) {
    if (buf_.compare(buf_.size() - k, k, text_tools::kOpen.substr(0, k)) == 0) {
      std::string visible = buf_.substr(0, buf_.size() - k);
      buf_.erase(0, buf_.size() - k);
      return visible;
    }
  }
  std::string visible = std::move(buf_);
  buf_.clear();
  return visible;
}

TextToolClient::TextToolClient(std::unique_ptr<conversation::ChatClient> inner, bool text_mode, bool automatic)
    : inner_(std::move(inner)), text_mode_(text_mode), automatic_(automatic) {}

ChatRequest TextToolClient::TextModeRequest(const ChatRequest& req) const {
  ChatRequest out = req;
  std::string instructions = TextToolInstructions(req.Tools);
  std::map<std::string, std::string> names;
  bool system_seen = false;
  out.Messages.clear();
  for (const auto& src : req.Messages) {
    Message m = src;
    if (m.Role == conversation::roles::kSystem && !system_seen) {
      system_seen = true;
      std::string c = m.Content;
      while (!c.empty() && c.back() == '\n') c.pop_back();
      m.Content = c + "\n\n" + instructions;
      m.CachePrefixLen = 0;
    } else if (m.Role == conversation::roles::kAssistant && !m.ToolCalls.empty()) {
      std::string c(base::TrimSpace(m.Content));
      for (const auto& call : m.ToolCalls) {
        names[call.ID] = call.Function.Name;
        c += FormatPastCall(call);
      }
      m.Content = std::string(base::TrimSpace(c));
      m.ToolCalls.clear();
    } else if (m.Role == conversation::roles::kTool) {
      auto it = names.find(m.ToolCallID);
      m.Role = std::string(conversation::roles::kUser);
      m.Content = FormatToolResult(it == names.end() ? "" : it->second, src.Content);
      m.ToolCallID.clear();
    }
    out.Messages.push_back(std::move(m));
  }
  if (!system_seen) {
    Message sys;
    sys.Role = std::string(conversation::roles::kSystem);
    sys.Content = instructions;
    out.Messages.insert(out.Messages.begin(), std::move(sys));
  }
  out.Tools.clear();
  // The flag is only valid beside tools; strict endpoints refuse it alone.
  out.ParallelToolCalls.reset();
  return out;
}

void TextToolClient::ExtractTextToolCalls(Message& m, std::string& finish_reason) {
  size_t first = m.Content.find(text_tools::kOpen);
  if (first == std::string::npos) return;
  re2::StringPiece input(m.Content);
  std::string body;
  std::vector<conversation::ToolCall> calls;
  while (RE2::FindAndConsume(&input, CallPattern(), &body)) {
    auto parsed = ParseTextToolCall(body);
    if (!parsed) continue;
    conversation::ToolCall c;
    c.ID = CallID(counter_.fetch_add(1) + 1);
    c.Type = std::string(kFunctionType);
    c.Function.Name = parsed->first;
    c.Function.Arguments = parsed->second;
    calls.push_back(std::move(c));
  }
  if (calls.empty() && m.ToolCalls.empty()) return;
  for (auto& c : calls) m.ToolCalls.push_back(std::move(c));
  m.Content = std::string(base::TrimSpace(std::string_view(m.Content).substr(0, first)));
  finish_reason = std::string(kToolCallsFinishReason);
}

bool TextToolClient::ShouldSwitchToText(const base::Error& err, const ChatRequest& req) {
  if (!automatic_ || text_mode_.load() || !HasTools(req)) return false;
  if (!IsUnsupportedToolsError(err.message())) return false;
  text_mode_.store(true);
  return true;
}

base::Result<ChatResponse> TextToolClient::Chat(const base::Context& ctx, const ChatRequest& req) {
  if (text_mode_.load() && HasTools(req)) {
    auto r = inner_->Chat(ctx, TextModeRequest(req));
    if (!r) return r;
    ExtractTextToolCalls(r->Message, r->FinishReason);
    return r;
  }
  auto r = inner_->Chat(ctx, req);
  if (!r && ShouldSwitchToText(r.error(), req)) return Chat(ctx, req);
  return r;
}

base::Status TextToolClient::ChatStream(const base::Context& ctx, const ChatRequest& req,
                                        const conversation::StreamSink& sink) {
  if (text_mode_.load() && HasTools(req)) {
    HoldBack hold;
    return inner_->ChatStream(ctx, TextModeRequest(req), [&](const StreamEvent& ev) {
      switch (ev.Kind) {
        case StreamEventKind::kToolCallDelta:
          return;
        case StreamEventKind::kDelta: {
          std::string visible = hold.Push(ev.Text);
          if (!visible.empty()) sink(StreamEvent::Delta(std::move(visible)));
          return;
        }
        case StreamEventKind::kDone: {
          if (!hold.Held().empty()) sink(StreamEvent::Delta(hold.Held()));
          StreamEvent out = ev;
          if (out.Message) ExtractTextToolCalls(*out.Message, out.FinishReason);
          sink(out);
          return;
        }
        default:
          sink(ev);
      }
    });
  }
  auto st = inner_->ChatStream(ctx, req, sink);
  if (!st && ShouldSwitchToText(st.error(), req)) return ChatStream(ctx, req, sink);
  return st;
}

}  // namespace pelkaris::providers
