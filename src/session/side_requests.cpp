/*
 * Sends single chat requests, each a system and a user message, and reads the reply's text.
 * AskOnce does the sending for the other three functions, which differ in their system text and in
 * what they make of the reply: trimmed text, one line, or a verdict parsed from JSON. A client
 * error passes straight up to the caller. No request is repeated here and no state is kept between
 * calls.
 */
#include "session/side_requests.h"

#include <fmt/format.h>

#include "agent/summary.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelkaris::session {

base::Result<std::string> AskOnce(const base::Context& ctx, conversation::ChatClient& client, const std::string& model,
                                  std::string_view system, std::string user, std::string effort) {
  conversation::ChatRequest req;
  req.Model = model;
  conversation::Message sys;
  sys.Role = "system";
  sys.Content = std::string(system);
  conversation::Message usr;
  usr.Role = "user";
  usr.Content = std::move(user);
  req.Messages = {std::move(sys), std::move(usr)};
  // An empty effort leaves the request's option untouched, as AskOneLine and JudgeToolCall do by
  // passing none.
  if (!effort.empty()) req.Options.ReasoningEffort = effort;
  PK_ASSIGN(conversation::ChatResponse resp, client.Chat(ctx, req));
  return resp.Message.Content;
}


namespace {

constexpr std::string_view kTwoPartSystem =
    "You answer a short question about an ongoing coding session between a user and an AI coding agent. Be "
    "brief and concrete; answer from the conversation given.";
constexpr std::string_view kTwoPartA = "Conversation so far:\n\n";
constexpr std::string_view kTwoPartB = "\n\nRequest:\n\n";
constexpr std::string_view kOneLineSystem =
    "Reply with one short line of plain text, no Markdown, no quotes.";
constexpr std::string_view kJudgeSystem =
    "You review one tool call an AI coding agent wants to run for its user. Allow it when it plainly serves "
    "what the user asked for and cannot harm the machine, the user's data or anything outside the project; "
    "otherwise refuse. Reply with exactly one JSON object and nothing else: {\"allow\": true or false, "
    "\"reason\": \"one short sentence\"}.";

// The outermost brace-delimited JSON object in a reply; an error when there is none.
base::Result<base::Json> FirstJsonObject(std::string_view text) {
  // Spanning from the first opening to the last closing brace lets prose or a code fence surround
  // the object: Sure: {"allow": true}. yields {"allow": true}. Two objects side by side make one
  // span, which does not parse and is an error.
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return base::Fail("the reply holds no JSON object");
  auto parsed = base::ParseJson(text.substr(open, close - open + 1));
  if (!parsed) return base::Fail(parsed.error().Wrap("the reply's JSON object"));
  if (!parsed->is_object()) return base::Fail("the reply holds no JSON object");
  return *parsed;
}

// A run of white space is only remembered, and written as one space when another character
// follows. Runs at either end therefore vanish: "  one \n two " becomes "one two".
std::string CollapseSpaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

base::Result<std::string> AskAboutSession(const base::Context& ctx, conversation::ChatClient& client,
                                          const std::string& model, const std::string& effort,
                                          const std::string& conversation_text, const std::string& request) {
  std::string user = std::string(kTwoPartA) + conversation_text + std::string(kTwoPartB) + request;
  PK_ASSIGN(std::string text, AskOnce(ctx, client, model, kTwoPartSystem, std::move(user), effort));
  return std::string(base::TrimSpace(text));
}

base::Result<std::string> AskOneLine(const base::Context& ctx, conversation::ChatClient& client,
                                     const std::string& model, const std::string& text) {
  PK_ASSIGN(std::string reply, AskOnce(ctx, client, model, kOneLineSystem, text));
  return CollapseSpaces(reply);
}

base::Result<agent::ReviewerAnswer> JudgeToolCall(const base::Context& ctx, conversation::ChatClient& client,
                                                  const std::string& model, const std::string& work_dir,
                                                  const agent::ReviewerRequest& req) {
  // The arguments are trimmed and then shortened to kJudgeArgumentBytes, which bounds what a call
  // with a large text adds to the request.
  std::string user = fmt::format(
      "Working folder: {}\n\nRecent requests of the user:\n{}\n\nTool: {}\n\nArguments:\n{}", work_dir,
      req.RecentRequests, req.Tool, agent::ShortenSummary(base::TrimSpace(req.Arguments), kJudgeArgumentBytes));
  PK_ASSIGN(std::string reply, AskOnce(ctx, client, model, kJudgeSystem, std::move(user)));
  PK_ASSIGN(base::Json verdict, FirstJsonObject(reply));
  auto allow = verdict.find("allow");
  // Only a JSON boolean counts as a verdict. "allow": "true" or "allow": 1 is an error, so an
  // unclear reply does not turn into an approval.
  if (allow == verdict.end() || !allow->is_boolean()) return base::Fail("the verdict has no \"allow\" answer");
  agent::ReviewerAnswer a;
  a.Allow = allow->get<bool>();
  // The reason is optional: when it is missing or not a string, Reason keeps its default and the
  // verdict still stands.
  if (auto reason = verdict.find("reason"); reason != verdict.end() && reason->is_string())
    a.Reason = reason->get<std::string>();
  return a;
}

}  // namespace pelkaris::session
