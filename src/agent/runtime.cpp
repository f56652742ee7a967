/*
 * Runs an agent's turns against a chat model. RunUserTurn prepares the session, from the mode,
 * repairs and hooks to the prompt and queued messages, then hands over to RunLoop, where one pass
 * is one model call: build the request, call, record usage, record the reply, run its tool calls.
 * A reply without tool calls goes to AfterFinalAnswer, which may send the loop round again; a
 * failed call goes to RecoverFromFailedCall, which retries or ends the turn. State for one turn
 * sits in turn_ and is reset at its start, while token counts, image limit, model and client carry
 * over to later turns. Session is the shared record that these steps append to and save.
 */
#include "agent/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/model_errors.h"
#include "agent/summary.h"
#include "base/json.h"
#include "conversation/goal.h"
#include "conversation/intent.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/registry.h"

namespace pelkaris::agent {

namespace conv = conversation;
using base::Error;
using base::Status;

namespace {

constexpr std::string_view kCallBindingKey = "pelkaris.agent.call_binding";
constexpr std::string_view kImageNote =
    "Some messages of this conversation carry images; look at them where they matter.";
// The router is given text and no message parts, so this suffix on the prompt is how it learns
// that images are involved.
constexpr std::string_view kRouteImageSuffix = " [the conversation includes images]";
constexpr std::string_view kStopHookPrefix = "A Stop hook asked you to keep working: ";
// Limits only the status line; the model gets the Stop hook's reason in full.
constexpr size_t kStopReasonShown = 160;
constexpr std::string_view kTokenWarningText =
    "The request looks much larger than the provider reports; token counts may be off for this model.";

bool HasImages(const std::vector<conv::Message>& list) {
  return std::any_of(list.begin(), list.end(), [](const conv::Message& m) { return m.IsMultimodal(); });
}

// Puts the number in front of the noun: 1 gives the singular form, and 0 or 3 the plural one.
std::string Plural(int n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A small repair of model-written JSON: code fences dropped, and closing
// brackets added after a last value that is whole (a closed string or
// bracket, true, false or null). An open string, a number or a trailing
// comma at the end may be a cut value (`rm -rf out` of `rm -rf out/cache`)
// and is never completed. Returns nullopt when it still does not parse as
// an object.
std::optional<std::string> RepairArguments(std::string_view raw) {
  std::string s(base::TrimSpace(raw));
  // The whole first line goes, so a language word after the opening fence goes with it. A fenced
  // text without a line break becomes empty and fails below. A missing closing fence is accepted,
  // since a cut reply may lack it.
  if (s.starts_with("```")) {
    size_t nl = s.find('\n');
    s = nl == std::string::npos ? std::string() : s.substr(nl + 1);
    if (size_t end = s.rfind("```"); end != std::string::npos) s.resize(end);
    s = std::string(base::TrimSpace(s));
  }
  auto parses = [](const std::string& t) {
    auto j = base::ParseJson(t);
    return j && j->is_object();
  };
  if (parses(s)) return s;
  // A stack of the closers still owed. For `{"a": ["x"` it holds `}` then `]`, and appending it in
  // reverse gives `{"a": ["x"]}`. Brackets inside strings are skipped, and an escaped quote does
  // not end a string.
  std::string closers;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') closers.push_back('}');
    else if (c == '[') closers.push_back(']');
    else if ((c == '}' || c == ']') && !closers.empty()) closers.pop_back();
  }
  // With nothing left open there is nothing to add, so text that failed to parse above cannot be
  // helped here.
  if (in_string || closers.empty()) return std::nullopt;
  std::string_view tail = s;
  bool whole_value = tail.ends_with('"') || tail.ends_with('}') || tail.ends_with(']') || tail.ends_with("true") ||
                     tail.ends_with("false") || tail.ends_with("null");
  if (!whole_value) return std::nullopt;
  std::string fixed = s;
  fixed.append(closers.rbegin(), closers.rend());
  // The tail test sees only the last characters, so the result is parsed once more. `{"a"` ends in
  // a closed string and passes that test, but `{"a"}` is no object and is refused.
  if (parses(fixed)) return fixed;
  return std::nullopt;
}

// Sizes are counted in characters, not bytes, so text outside ASCII is not overcounted in the
// token estimates.
int64_t RuneLen(std::string_view s) { return static_cast<int64_t>(base::utf8::RuneCount(s)); }

}  // namespace

// ---- Errors ----

Error ErrMaxTurnsReached(int limit) {
  // The code, not the wording, is what IsMaxTurnsReached tests, so the message may change freely.
  // The spending error below works the same way.
  return Error(fmt::format("turn limit of {} model calls reached", limit), std::string(kMaxTurnsReachedCode));
}
Error ErrSpendLimitReached(double spent, double limit) {
  return Error(fmt::format("spending limit reached: ${:.4f} spent of ${:.4f}", spent, limit),
               std::string(kSpendLimitReachedCode));
}
void SpendMeter::Add(double cost) {
  // Calls of unknown price arrive here as 0 and leave the total alone; a negative cost cannot
  // lower it.
  if (cost <= 0) return;
  std::lock_guard lk(mu_);
  spent_ += cost;
}

double SpendMeter::Spent() const {
  std::lock_guard lk(mu_);
  return spent_;
}

bool SpendMeter::Reached() const {
  std::lock_guard lk(mu_);
  // A limit of zero or less means no limit. Spending exactly the limit counts as reached, so with
  // a limit of 1.00 a total of 1.00 already stops further calls.
  return limit_ > 0 && spent_ >= limit_;
}

bool IsMaxTurnsReached(const Error& e) { return e.Is(kMaxTurnsReachedCode); }
bool IsSpendLimitReached(const Error& e) { return e.Is(kSpendLimitReachedCode); }

base::Context WithCallBinding(const base::Context& ctx, CallBinding binding) {
  // The binding is stored behind a shared pointer to const, so contexts derived from this one
  // share a single copy that cannot be changed through them.
  return ctx.WithValue(std::string(kCallBindingKey), std::make_shared<const CallBinding>(std::move(binding)));
}

const CallBinding* CallBindingOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCallBindingKey);
  if (!v) return nullptr;
  // The pointer form of any_cast gives null on another type instead of throwing, so the stored
  // type must match WithCallBinding exactly. The result is owned by the context and must not
  // outlive it.
  auto* p = std::any_cast<std::shared_ptr<const CallBinding>>(v);
  return p ? p->get() : nullptr;
}

bool AnswerEndsWithQuestion(std::string_view text) {
  text = base::TrimSpace(text);
  size_t pos = text.rfind("\n\n");
  std::string_view last = pos == std::string_view::npos ? text : text.substr(pos + 2);
  return last.find('?') != std::string_view::npos || last.find("？") != std::string_view::npos;
}

// ---- Small pieces of state ----

AgentRuntime::~AgentRuntime() { saver_.reset(); }

// The saver is made on first use and replaced when Store has been exchanged, so it never writes to
// a store the runtime no longer uses. Without a store or a session, saving does nothing.
void AgentRuntime::Save(bool sync) {
  if (!Store || !Session) return;
  if (!saver_ || saver_->store() != Store.get()) saver_ = std::make_unique<SessionSaver>(Store);
  saver_->Save(*Session, sync);
}

// Folds the session into its file, where Save records a step. RunUserTurn calls it once RunLoop
// has returned, whatever the result.
void AgentRuntime::SaveWhole() {
  if (!Store || !Session) return;
  if (!saver_ || saver_->store() != Store.get()) saver_ = std::make_unique<SessionSaver>(Store);
  saver_->Fold(*Session);
}

void AgentRuntime::FlushSaves() {
  if (saver_) saver_->Flush(Session.get());
}

std::optional<std::string> AgentRuntime::TakeSaveFailure() {
  return saver_ ? saver_->TakeFailure() : std::nullopt;
}

void AgentRuntime::SetRetryNotice(conv::RetryHook hook) {
  // The hook is kept as well as installed, so that UseClient can move it to the next client.
  retry_notice_ = std::move(hook);
  if (Client) Client->SetRetryHook(retry_notice_);
}

void AgentRuntime::UseClient(std::shared_ptr<conv::ChatClient> client) {
  if (client == Client) return;
  // The old client may live on elsewhere, so it must stop calling this runtime's hook before it is
  // let go. It is touched only when a hook was set here.
  if (retry_notice_ && Client) Client->SetRetryHook(nullptr);
  Client = std::move(client);
  if (retry_notice_ && Client) Client->SetRetryHook(retry_notice_);
}

// Takes usage_mu_ itself, so callers must have released that mutex first; RecordUsage and
// FoldChildUsage close their locked block before they call it.
double AgentRuntime::SessionCost() {
  std::lock_guard lk(usage_mu_);
  return Session ? Session->Usage.CostUSD : 0;
}

void AgentRuntime::QueueSkill(PendingSkill skill) {
  std::lock_guard lk(skill_mu_);
  pending_skills_.push_back(std::move(skill));
}

bool AgentRuntime::MarkSkillActivated(std::string_view name) {
  std::lock_guard lk(skill_mu_);
  // True only for the first activation of a name; a repeat finds it in the set and gets false.
  // Test and insert happen under one lock, so two callers cannot both be first.
  return activated_skills_.insert(std::string(name)).second;
}

// Looks back over the latest four tool results, skipping other messages, and wants at least three
// failures. With fewer than three results it is false. The router receives the answer as a hint.
// Session must be set.
bool AgentRuntime::Struggling() const {
  int seen = 0, errors = 0;
  for (auto it = Session->Messages.rbegin(); it != Session->Messages.rend() && seen < 4; ++it) {
    if (it->Role != conv::roles::kTool) continue;
    ++seen;
    if (conv::IsToolFailureText(it->Content)) ++errors;
  }
  return errors >= 3;
}

void AgentRuntime::RecordInterruption(std::string_view partial_answer) {
  if (!Session) return;
  // What the user already saw is kept as an assistant message. It is sanitized because a stream
  // can stop in the middle of a character. Blank text adds no message.
  if (!base::TrimSpace(partial_answer).empty()) {
    Session->AppendAssistant(conv::NewTextMessage(conv::roles::kAssistant, base::utf8::Sanitize(partial_answer)));
  }
  // Repair runs after the partial answer is in place and before the note and the save, so the
  // saved session has no tool call without an answer.
  Session->Repair();
  Session->AppendHistoryNote("Turn interrupted.");
  Save();
}

// ---- Request assembly ----

namespace {

// Sums the characters of the messages from index `from` on, including names and arguments of tool
// calls. BuildTurnMessages passes a later start to measure only what was added since the last
// measured call.
int64_t EstimateMessageChars(const std::vector<conv::Message>& list, size_t from) {
  int64_t chars = 0;
  for (size_t i = from; i < list.size(); ++i) {
    const conv::Message& m = list[i];
    if (m.IsMultimodal()) {
      // Images count at a fixed size, not by their stand-in text.
      for (const auto& p : m.Parts) {
        // An image adds 1200 characters, which TokensOf turns into 300 tokens. A message with one
        // image and 400 characters of text therefore counts as 1600 characters, or 400 tokens.
        if (p.Type == conv::part_types::kImageURL) chars += 1200;
        else chars += RuneLen(p.Text);
      }
    } else {
      chars += RuneLen(m.TextForSummary());
    }
    for (const auto& tc : m.ToolCalls) chars += RuneLen(tc.Function.Name) + RuneLen(tc.Function.Arguments);
  }
  return chars;
}

// About four characters a token, with a floor of one: 3 characters give 1 token, 4000 give 1000,
// and nothing gives 0.
int64_t TokensOf(int64_t chars) { return chars > 0 ? std::max<int64_t>(1, chars / 4) : 0; }

}  // namespace

std::vector<conv::ToolSpec> AgentRuntime::ActiveToolSpecs() const {
  std::vector<conv::ToolSpec> out;
  if (!Tools) return out;
  std::vector<std::string> load_args;
  if (Session) {
    // Which loadable tools are active is not stored separately; it is worked out each time from
    // the load calls in the session. History is read here, not Messages, which is the list
    // requests are built from.
    for (const auto& m : Session->History) {
      for (const auto& tc : m.ToolCalls) {
        if (tc.Function.Name == tools::kLoadToolsName) load_args.push_back(tc.Function.Arguments);
      }
    }
  }
  for (auto& s : Tools->ActiveSpecs(tools::DecodeNamesArg(load_args))) {
    conv::ToolSpec spec;
    spec.Type = s.Kind;
    spec.Function.Name = std::move(s.Name);
    spec.Function.Description = std::move(s.Description);
    spec.Function.Parameters = std::move(s.Parameters);
    out.push_back(std::move(spec));
  }
  return out;
}

AgentRuntime::ContextSize AgentRuntime::ContextBreakdown() {
  ContextSize out;
  if (Conv.PromptSections) out.PromptSections = Conv.PromptSections(Prompt);
  if (Session) out.HistoryChars = EstimateMessageChars(Session->Messages, 0);
  // Tools are measured as the JSON text of their specs, the same way BuildTurnMessages does it, so
  // that both estimates agree.
  for (const auto& spec : ActiveToolSpecs()) out.ToolChars += static_cast<int64_t>(base::DumpJson(conv::ToJson(spec)).size());
  int64_t total = out.HistoryChars + out.ToolChars;
  // The division by four happens once, on the sum, so small sections are not each rounded.
  for (const auto& [_, n] : out.PromptSections) total += n;
  out.Tokens = TokensOf(total);
  return out;
}

base::Result<AgentRuntime::TurnMessages> AgentRuntime::BuildTurnMessages(const conv::Message& user,
                                                                          const EventSink& emit) {
  // The goal is read anew for each request, because CheckSessionGoal may have cleared it since the
  // last one.
  Prompt.Goal = Session->ActiveGoal();
  if (Prompt.ImageNote.empty() && (user.IsMultimodal() || HasImages(Session->Messages))) {
    Prompt.ImageNote = std::string(kImageNote);
  }
  TurnMessages out;
  if (Conv.BuildPrompt) {
    auto built = Conv.BuildPrompt(Prompt, Session->Messages);
    if (!built) return base::Fail(std::move(built.error()).Wrap("build prompt"));
    out.Messages = std::move(*built);
  } else {
    // A copy: the image limit and the loading of attachments below work on out.Messages and leave
    // the session's own list as it was.
    out.Messages = Session->Messages;
  }
  int max_images = MaxImages > 0 ? MaxImages : kDefaultMaxImages;
  // The limit is applied before attachments are loaded, so LoadAttachments works on the list that
  // has already been limited. RecoverFromFailedCall may have lowered MaxImages for a retry.
  if (Conv.LimitImages) Conv.LimitImages(out.Messages, max_images);
  if (Conv.LoadAttachments) {
    if (auto st = Conv.LoadAttachments(out.Messages); !st) {
      emit(ErrorEvent("attachments: " + st.error().message()));
      return base::Fail(std::move(st.error()).Wrap("attachments"));
    }
  }
  const auto count = static_cast<int64_t>(out.Messages.size());
  // The provider's own count of the last prompt is the base, and only messages after it are
  // estimated. With 10000 tokens measured for 20 messages and 800 characters in two new ones, this
  // gives 10200 tokens and 40800 characters. Tool specs are not added, as the measured count
  // covers them. A list shorter than last time no longer matches that count, so everything is
  // estimated again.
  if (LastPromptTokens > 0 && LastMessageCount > 0 && count >= LastMessageCount) {
    int64_t added = EstimateMessageChars(out.Messages, static_cast<size_t>(LastMessageCount));
    out.Chars = LastPromptTokens * 4 + added;
    out.Tokens = LastPromptTokens + TokensOf(added);
  } else {
    int64_t chars = EstimateMessageChars(out.Messages, 0);
    for (const auto& spec : ActiveToolSpecs()) chars += static_cast<int64_t>(base::DumpJson(conv::ToJson(spec)).size());
    out.Chars = chars;
    out.Tokens = TokensOf(chars);
  }
  AgentEvent ev;
  ev.Kind = kinds::kUsage;
  ev.ContextTokens = out.Tokens;
  ev.ContextChars = out.Chars;
  ev.ContextLimit = ContextLimit;
  emit(std::move(ev));
  return out;
}

base::Result<AgentRuntime::ModelReply> AgentRuntime::CallModelOnce(const base::Context& ctx,
                                                                    const conv::ChatRequest& req,
                                                                    const EventSink& emit) {
  auto resp = Client->Chat(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  ModelReply r{std::move(resp->Message), resp->Usage, std::move(resp->FinishReason)};
  // The whole answer goes out as one delta, so consumers of events need no separate path for calls
  // that are not streamed.
  if (!r.Message.Content.empty()) {
    AgentEvent ev;
    ev.Kind = kinds::kAssistantDelta;
    ev.Text = r.Message.Content;
    emit(std::move(ev));
  }
  return r;
}

// Feeds the stream through `sink`, which emits deltas as they come and collects them for the final
// message. `partial` receives the text so far on failure too, and RecoverFromFailedCall uses it to
// record an interruption or void what was shown.
base::Result<AgentRuntime::ModelReply> AgentRuntime::StreamModelCall(const base::Context& ctx,
                                                                      const conv::ChatRequest& req,
                                                                      const EventSink& emit, std::string* partial) {
  ToolDraftTracker drafts;
  std::map<int64_t, conv::ToolCall> assembled;  // used when the final event brings no message
  std::string text, reasoning;
  bool done = false, stopped = false;
  std::optional<Error> stream_error;
  ModelReply reply;
  auto sink = [&](const conv::StreamEvent& ev) {
    // After cancellation, an error or the final event, the rest of the
    // stream is read and dropped so the client never waits on us.
    if (stopped || done || stream_error) return;
    if (ctx.Done()) {
      stopped = true;
      return;
    }
    switch (ev.Kind) {
      case conv::StreamEventKind::kDelta: {
        // The raw text is collected and only the emitted copy is sanitized. A character split over
        // two deltas is whole again once joined, and RunLoop sanitizes the complete answer later.
        text += ev.Text;
        AgentEvent out;
        out.Kind = kinds::kAssistantDelta;
        out.Text = base::utf8::Sanitize(ev.Text);
        emit(std::move(out));
        break;
      }
      case conv::StreamEventKind::kReasoningDelta: {
        reasoning += ev.Text;
        AgentEvent out;
        out.Kind = kinds::kReasoningDelta;
        out.Text = base::utf8::Sanitize(ev.Text);
        emit(std::move(out));
        break;
      }
      case conv::StreamEventKind::kToolCallDelta:
        if (ev.ToolCall) {
          // Pieces of one call share an index. ID and name replace what was there when present,
          // while arguments are joined: `{"pa` and `th":"a"}` become `{"path":"a"}`. The map also
          // keeps the calls in index order.
          auto& tc = assembled[ev.ToolCall->Index];
          if (!ev.ToolCall->ID.empty()) tc.ID = ev.ToolCall->ID;
          if (!ev.ToolCall->Name.empty()) tc.Function.Name = ev.ToolCall->Name;
          tc.Function.Arguments += ev.ToolCall->Arguments;
          if (auto draft = drafts.Update(*ev.ToolCall, std::chrono::steady_clock::now())) emit(std::move(*draft));
        }
        break;
      case conv::StreamEventKind::kDone:
        done = true;
        reply.FinishReason = ev.FinishReason;
        reply.Usage = ev.Usage;
        // A message brought by the final event wins over the assembled pieces; otherwise the reply
        // is built from the collected text, reasoning and calls.
        if (ev.Message) {
          reply.Message = *ev.Message;
        } else {
          reply.Message = conv::NewTextMessage(conv::roles::kAssistant, text);
          reply.Message.Reasoning = reasoning;
          for (auto& [_, tc] : assembled) {
            tc.Type = "function";
            reply.Message.ToolCalls.push_back(tc);
          }
        }
        break;
      case conv::StreamEventKind::kError:
        stream_error = ev.Err;
        break;
    }
  };
  auto st = Client->ChatStream(ctx, req, sink);
  if (partial) *partial = text;
  // Cancellation is tested first, so a stream that broke because of it is reported as cancelled
  // and not as a model failure.
  if (stopped || ctx.Done()) return base::Fail(ctx.Err());
  if (!st) return base::Fail(std::move(st.error()));
  if (stream_error) return base::Fail(std::move(*stream_error));
  // A stream that closes without an error and without its final event is still a failure; its text
  // may be cut, and its usage and finish reason are unknown.
  if (!done) return base::Fail("the model's stream ended before it was complete", kStreamEndedEarlyCode);
  reply.Message.Role = std::string(conv::roles::kAssistant);
  return reply;
}

// ---- Usage ----

void AgentRuntime::RecordUsage(const std::string& model, const conv::Usage& u, const EventSink& emit,
                               int64_t estimate_chars, int64_t reply_chars) {
  double cost = 0;
  bool known = false;
  // `price` reads through Pricing, so it may be called only when this is true.
  const bool priced = Pricing && !Pricing->IsZero();
  auto price = [&](int64_t prompt, int64_t cached, int64_t completion) {
    // Cached tokens are part of the prompt count, so they are held within it and charged apart
    // from the rest. At prices of 3 for input, 0.3 for cached and 15 for output per million, 10000
    // prompt tokens with 8000 cached and 500 completion tokens cost (6000 + 2400 + 7500) / 1e6 =
    // 0.0159.
    cached = std::clamp<int64_t>(cached, 0, prompt);
    // A cached price of zero is read as not set, and cached tokens then cost the full input price.
    double cached_price = Pricing->CachedInput == 0 ? Pricing->Input : Pricing->CachedInput;
    return (Pricing->Input * static_cast<double>(prompt - cached) + cached_price * static_cast<double>(cached) +
            Pricing->Output * static_cast<double>(completion)) /
           1e6;
  };
  const bool measured = u.TotalTokens > 0 || u.PromptTokens > 0 || u.CompletionTokens > 0;
  if (measured) {
    if (priced) {
      cost = price(u.PromptTokens, u.CachedTokens, u.CompletionTokens);
      known = true;
    }
  } else {
    // The endpoint sent no usage (one that ignores include_usage, say).
    // Counting the call as free would let a spending limit never trip, so
    // it is priced from the sizes the program knows, about four characters
    // a token, and the run says so.
    if (priced) {
      // A request of 8000 characters and a reply of 400 are charged as 2000 prompt and 100
      // completion tokens. Nothing is taken as cached, so the estimate has no discount.
      cost = price(std::max<int64_t>(estimate_chars, 0) / 4, 0, std::max<int64_t>(reply_chars, 0) / 4);
      known = true;
    }
    if (!UnmeasuredNoticeShown) {
      UnmeasuredNoticeShown = true;
      emit(StatusEvent(known ? "The endpoint reported no token usage for this call; its cost is estimated from the "
                               "request's size."
                             : "The endpoint reported no token usage for this call; it is counted as unmeasured."));
    }
  }
  // The meter is fed whether or not a sink is set, since agents made with InheritedWiring share
  // one meter and its limit covers them together.
  if (Spend) Spend->Add(cost);
  // With a sink the usage goes there instead of into this session's totals.
  if (UsageSink) {
    UsageSink(model, u, cost, known);
  } else {
    std::lock_guard lk(usage_mu_);
    Session->Usage.Add(model, u, cost, known);
  }
  // Without reported usage this becomes 0, which makes the next BuildTurnMessages estimate the
  // whole request instead of building on a count it does not have.
  LastPromptTokens = u.PromptTokens;
  // Warns once, and only for sizeable requests estimated at more than twice the reported count.
  // 24000 characters are about 6000 tokens; against 2500 reported the limit is 5000, so the
  // warning shows. A reported count of 0 means no measure and is left out.
  if (!TokenWarningShown && estimate_chars / 4 > 2000 && estimate_chars / 4 > 2 * u.PromptTokens &&
      u.PromptTokens > 0) {
    TokenWarningShown = true;
    emit(StatusEvent(std::string(kTokenWarningText)));
  }
  AgentEvent ev;
  ev.Kind = kinds::kUsage;
  ev.PromptTokens = u.PromptTokens;
  ev.CompletionTokens = u.CompletionTokens;
  ev.TotalTokens = u.TotalTokens;
  ev.CachedTokens = u.CachedTokens;
  ev.ContextTokens = u.PromptTokens;
  ev.ContextLimit = ContextLimit;
  ev.CallCost = cost;
  ev.CostKnown = known;
  ev.Unmeasured = !measured;
  ev.TotalCost = SessionCost();
  emit(std::move(ev));
}

// ---- Tool-call arguments ----

std::map<std::string, std::string> AgentRuntime::NormalizeToolCalls(conv::Message& reply, bool cut_off,
                                                                    const EventSink& emit) {
  // The notes map a call's ID to the reason its arguments cannot be used. RunLoop hands them to
  // ExecuteToolCalls together with the calls.
  std::map<std::string, std::string> notes;
  bool truncated = false;
  for (auto& tc : reply.ToolCalls) {
    if (tc.Type.empty()) tc.Type = "function";
    tc.Function.Name = base::utf8::Sanitize(tc.Function.Name);
    tc.Function.Arguments = base::utf8::Sanitize(tc.Function.Arguments);
    auto parsed = base::ParseJson(tc.Function.Arguments);
    // Blank arguments count as valid, since a tool without parameters may get none; they are
    // written as `{}` below so that later readers always find an object there.
    bool ok = base::TrimSpace(tc.Function.Arguments).empty() || (parsed && parsed->is_object());
    // This comes before the repair on purpose. A reply cut at the output limit may have lost whole
    // members, and closing its brackets could yield arguments that parse but say something else.
    // Calls that were already complete are kept.
    if (cut_off && !ok) {
      notes[tc.ID] = std::string(kTruncatedCallNote);
      truncated = true;
      continue;
    }
    if (base::TrimSpace(tc.Function.Arguments).empty()) {
      tc.Function.Arguments = "{}";
      continue;
    }
    if (ok) continue;
    if (auto fixed = RepairArguments(tc.Function.Arguments)) {
      base::LogInfo("agent: repaired the arguments of {} call {}", tc.Function.Name, tc.ID);
      tc.Function.Arguments = *fixed;
    } else {
      notes[tc.ID] = "The arguments are not a valid JSON object: " + (parsed ? std::string("not an object")
                                                                              : parsed.error().message());
    }
  }
  if (truncated) emit(StatusEvent("The reply hit the output limit; cut-off tool calls were not run."));
  return notes;
}

// ---- The turn ----

Status CheckWiring(const AgentWiring& w) {
  // RunUserTurn checks this first, which is why the methods below it use Session and Client
  // without testing them.
  if (!w.Session) return base::Fail("agent: no session", base::codes::kInvalid);
  if (!w.Client) return base::Fail("agent: no model client", base::codes::kInvalid);
  return {};
}

// Builds the wiring of a child agent. Session is not taken over, so CheckWiring refuses the result
// until the child gets its own.
AgentWiring InheritedWiring(const AgentWiring& parent) {
  AgentWiring w;
  w.Client = parent.Client;
  w.Model = parent.Model;
  w.Pricing = parent.Pricing;
  w.ContextLimit = parent.ContextLimit;
  w.RouteModel = parent.RouteModel;
  w.Policy = parent.Policy;
  w.Conv = parent.Conv;
  w.Reads = parent.Reads;
  w.Workspace = parent.Workspace;
  w.Skills = parent.Skills;
  w.AutoReviewer = parent.AutoReviewer;
  w.Stream = parent.Stream;
  w.Effort = parent.Effort;
  w.AutoCompact = parent.AutoCompact;
  w.AutoCompactAt = parent.AutoCompactAt;
  // The same meter, not a fresh one: what a child spends counts against the limit of the whole
  // run.
  w.Spend = parent.Spend;
  w.NobodyToAsk = parent.NobodyToAsk;
  w.ReviewEnabled = false;
  // One deeper than the parent: a parent at depth 0 gives its child depth 1.
  w.SpawnDepth = parent.SpawnDepth + 1;
  return w;
}

void AgentRuntime::FollowSettings(FollowedSettings s) {
  Stream = s.Stream;
  Effort = std::move(s.Effort);
  Mode = s.Mode;
  ReviewEnabled = s.ReviewEnabled;
  // The other settings are overwritten as given, but a missing tool registry keeps the current
  // one.
  if (s.Tools) Tools = std::move(s.Tools);
}

Status AgentRuntime::RunUserTurn(const base::Context& ctx, conv::Message message, const EventSink& on_event) {
  PK_TRY(CheckWiring(*this));
  std::unique_lock<std::mutex> turn_lock;
  // Held until the turn returns, and taken before any turn state is touched, so turns sharing this
  // lock run one after the other.
  if (TurnLock) turn_lock = std::unique_lock(*TurnLock);
  // Lets the rest of the code emit without testing for an empty sink. It refers to on_event and so
  // must not be kept beyond the turn.
  EventSink emit = [&on_event](AgentEvent ev) {
    if (on_event) on_event(std::move(ev));
  };

  // Busy for peer sessions for the whole turn.
  struct BusyMark {
    PeerInbox* peers;
    explicit BusyMark(PeerInbox* p) : peers(p) {
      if (peers) peers->SetBusy(true);
    }
    ~BusyMark() {
      if (peers) peers->SetBusy(false);
    }
  } busy(Peers.get());

  // The turn starts with its own state and the turn limit in force.
  if (MaxTurns <= 0) MaxTurns = kDefaultMaxTurns;
  turn_ = TurnState{};

  // A change asked for in ask or plan mode gets a hint.
  std::string prompt = message.DisplayText();
  if (Mode != config::WorkMode::kAgent && Conv.IsChangeRequest && Conv.IsChangeRequest(prompt)) {
    emit(StatusEvent(std::string(Mode == config::WorkMode::kAsk ? conv::kAskModeActionHint : conv::kPlanModeActionHint)));
  }
  // The session goal, when there is one.
  if (std::string goal = Session->ActiveGoal(); !goal.empty()) {
    emit(StatusEvent("Working toward the session goal: " + goal));
  }
  // An approved plan: back to agent mode, carrying out the plan.
  if (Mode == config::WorkMode::kPlan && Conv.IsApprovalReply && Conv.IsApprovalReply(prompt)) {
    Mode = config::WorkMode::kAgent;
    if (OnModeChange) OnModeChange(Mode);
    message = conv::NewUserMessage(std::string(conv::kPlanApprovedInstruction) + "\n\n" +
                                   std::string(base::TrimSpace(prompt)));
    prompt = message.DisplayText();
    emit(StatusEvent(std::string(conv::kPlanApprovedStatus)));
  }
  // Tool calls a crash left unanswered get their answers.
  if (int repaired = Session->Repair(); repaired > 0) {
    emit(StatusEvent("Repaired " + Plural(repaired, "unanswered tool call", "unanswered tool calls") +
                     " in the session."));
    Save();
  }
  // UserPromptSubmit hooks add their context, or refuse the prompt.
  std::string hook_context;
  if (Hooks) {
    auto extra = Hooks->UserPromptSubmit(ctx, prompt);
    if (!extra) {
      emit(ErrorEvent(extra.error().message()));
      // A refused prompt ends the turn before it is marked or appended, so it leaves no message in
      // the session.
      return base::Fail(std::move(extra.error()));
    }
    hook_context = base::utf8::Sanitize(*extra);
  }
  {
    std::vector<std::string> pieces;
    for (const std::string* p : {&ExtraContext, &hook_context}) {
      if (!base::TrimSpace(*p).empty()) pieces.push_back(*p);
    }
    // Built anew each turn, so what a hook added to an earlier prompt does not linger. Blank
    // pieces are left out to avoid stray separators.
    Prompt.ExtraContext = base::Join(pieces, "\n\n");
  }
  // The rewind mark, which the checkpoints of this turn belong to.
  std::string turn_id = Session->MarkPrompt(prompt);
  if (Conv.SetCheckpointTurn) Conv.SetCheckpointTurn(turn_id);
  // The prompt itself, and the title when the session has none.
  turn_.StartIndex = Session->Messages.size();
  message.Role = std::string(conv::roles::kUser);
  message.Content = base::utf8::Sanitize(message.Content);
  for (auto& part : message.Parts) part.Text = base::utf8::Sanitize(part.Text);
  Session->AppendUserMessage(message);
  if (Session->Title.empty()) {
    Session->Title = Conv.TitleFromPrompt ? Conv.TitleFromPrompt(prompt) : conv::ClipOneLine(prompt, 60);
  }
  // The clock of the turn.
  turn_.Prompt = prompt;
  turn_.Start = turn_.LastProgress = std::chrono::steady_clock::now();
  turn_.StartWall = std::chrono::system_clock::now();
  StopHookRounds = 0;
  // Team messages waiting for this agent.
  if (Team) {
    auto [count, text] = Team->Drain(TeamMember.empty() ? "lead" : TeamMember);
    if (count > 0) {
      Session->AppendHistoryNote("⟪ " + text + " ⟫");
      // The model must see them too: the board no longer holds them.
      Session->AppendUser(conv::WrapNote(text));
      emit(StatusEvent(Plural(count, "team message", "team messages") + " received."));
    }
    if (TeamMember.empty()) Prompt.LeadOverlay = Team->OverlayForLead();
  }
  // What the attachments hold.
  if (Conv.AttachmentSummary) {
    if (std::string note = Conv.AttachmentSummary(message); !note.empty()) emit(StatusEvent(note));
  }
  // Skills queued for this turn, and those the prompt calls for.
  DrainPendingSkills(emit);
  turn_.MarkedPrompt = conv::IsInjectedUserText(prompt);
  // A text this program injected is not taken as a user's wish for a skill. When SkillTask is set,
  // it is matched in place of the prompt.
  if (!turn_.MarkedPrompt) AutoActivateSkills(SkillTask.empty() ? prompt : SkillTask, emit);
  // What the router measures from.
  turn_.Tier = Session->RouteTier;

  auto st = RunLoop(ctx, message, emit);
  // Whatever ended the turn, what it recorded is kept, and the steps the
  // journal took are folded into the file.
  SaveWhole();
  return st;
}

Status AgentRuntime::RunLoop(const base::Context& ctx, const conv::Message& user, const EventSink& emit) {
  // Each pass counts toward the limit, including one that ended in a retry or was started by a
  // hook, a goal or a new message.
  for (int iteration = 0; iteration < MaxTurns; ++iteration) {
    // A stop ends the loop where it is.
    if (ctx.Done()) {
      RecordInterruption({});
      return base::Fail(ctx.Err());
    }
    // The run's spending limit, over every agent in it: once it is
    // reached, no agent calls the model again.
    FoldChildUsage(emit);
    if (Spend && Spend->Reached()) {
      Save();
      return base::Fail(ErrSpendLimitReached(Spend->Spent(), Spend->Limit()));
    }
    // Follow-ups, peer messages and the notes of finished subagents.
    int arrived = 0;
    // New input is appended before the request is built, so the coming call already sees it. A
    // failing inbox ends the turn.
    PK_TRY(DrainFollowUps(ctx, emit, &arrived));
    DrainPeerMessages(emit);
    AppendSubagentNotes(emit);
    PK_ASSIGN(ModelStep step, PrepareModelCall(ctx, user, emit));
    conv::ChatRequest& req = step.Request;
    // The model call, streamed or whole.
    emit(StatusEvent("Waiting for the model…"));
    std::string partial;
    auto reply = Stream ? StreamModelCall(ctx, req, emit, &partial) : CallModelOnce(ctx, req, emit);
    if (!reply) {
      // Success here means try again. The next pass prepares a new request, which picks up an
      // excluded model, a lower image limit or a compacted session.
      PK_TRY(RecoverFromFailedCall(ctx, std::move(reply.error()), partial, step, emit));
      continue;
    }
    turn_.LastProgress = std::chrono::steady_clock::now();
    // Usage and cost.
    int64_t reply_chars = static_cast<int64_t>(reply->Message.Content.size() + reply->Message.Reasoning.size());
    for (const auto& tc : reply->Message.ToolCalls)
      reply_chars += static_cast<int64_t>(tc.Function.Name.size() + tc.Function.Arguments.size());
    RecordUsage(req.Model, reply->Usage, emit, step.Chars, reply_chars);
    // Belongs with LastPromptTokens, which RecordUsage has just set: together they say how many
    // messages that count covered. The reply itself is not among them and is estimated next time.
    LastMessageCount = static_cast<int64_t>(req.Messages.size());
    // The reply, cleaned.
    conv::Message answer = std::move(reply->Message);
    answer.Content = base::utf8::Sanitize(answer.Content);
    answer.Reasoning = base::utf8::Sanitize(answer.Reasoning);
    auto notes = NormalizeToolCalls(answer, reply->FinishReason == "length", emit);
    // The reply is recorded before its calls run. It is synced with their
    // results when the step ends, or with the whole file when it ends the
    // turn: one sync per step.
    Session->AppendAssistant(answer);
    Save(/*sync=*/false);
    AgentEvent done;
    done.Kind = kinds::kAssistantDone;
    done.Text = answer.Content;
    emit(std::move(done));
    // Tool calls run; the loop goes on with their results.
    if (!answer.ToolCalls.empty()) {
      turn_.ToolCalls += static_cast<int>(answer.ToolCalls.size());
      NoteTodoToolCalls(answer.ToolCalls);
      if (auto st = ExecuteToolCalls(ctx, answer.ToolCalls, notes, emit); !st) {
        // Calls that did not get to run still need an answer, or the saved session could not be
        // sent to a model again.
        if (int n = Session->Repair(); n > 0) emit(StatusEvent(fmt::format("Repaired {} tool results.", n)));
        Save();
        return st;
      }
      TodoNudge(emit);
      ReviewAfterTodoCompletion(ctx, answer.ToolCalls, emit);
      Save();
      continue;
    }
    // A final answer ends the turn, unless something asks for more.
    PK_ASSIGN(bool more, AfterFinalAnswer(ctx, answer, emit));
    if (more) continue;
    return {};
  }
  // The turn limit was reached.
  Save();
  return base::Fail(ErrMaxTurnsReached(MaxTurns));
}

// The request as the mode, the model and the context stand now: compacted
// when it would not fit, then routed to the model the router picks.
base::Result<AgentRuntime::ModelStep> AgentRuntime::PrepareModelCall(const base::Context& ctx, const conv::Message& user,
                                                                     const EventSink& emit) {
  Prompt.WorkMode = std::string(config::WordOf(Mode));
  Prompt.Model = Model;
  PK_ASSIGN(TurnMessages built, BuildTurnMessages(user, emit));
  // A failed compaction is reported but does not stop the call; should the request prove too
  // large, RecoverFromFailedCall forces a compaction. After a successful one the old messages are
  // stale and are built again.
  auto compacted = CheckCompaction(ctx, built.Tokens, emit);
  if (!compacted) {
    emit(ErrorEvent("compaction: " + compacted.error().message()));
  } else if (*compacted) {
    PK_ASSIGN(built, BuildTurnMessages(user, emit));
  }
  ModelStep step;
  step.Chars = built.Chars;
  conv::ChatRequest& req = step.Request;
  req.Model = Model;
  req.Messages = std::move(built.Messages);
  req.Tools = ActiveToolSpecs();
  req.Stream = Stream;
  req.Options.ReasoningEffort = Effort;
  if (RouteModel) {
    RouteRequest rr;
    rr.Prompt = turn_.Prompt;
    if (user.IsMultimodal() || HasImages(Session->Messages)) rr.Prompt += kRouteImageSuffix;
    rr.Mode = Mode;
    rr.Tier = Session->RouteTier;
    rr.Struggling = Struggling();
    // Models that failed in this turn. The list is part of turn_, so a new turn may try them
    // again.
    rr.Excluded = turn_.Excluded;
    auto decision = RouteModel(rr);
    if (!decision) {
      emit(ErrorEvent("model routing: " + decision.error().message()));
      return base::Fail(std::move(decision.error()).Wrap("model routing"));
    }
    if (!decision->Status.empty()) emit(StatusEvent(decision->Status));
    if (decision->Client) UseClient(decision->Client);
    // The choice is also kept in the runtime, so it stays in force when a later decision names no
    // model.
    if (!decision->Model.empty()) req.Model = Model = decision->Model;
    if (!decision->Tier.empty()) Session->RouteTier = decision->Tier;
    if (decision->ContextLimit > 0) ContextLimit = decision->ContextLimit;
    // Taken over even when empty, so a call is never charged at the prices of the model used
    // before.
    Pricing = decision->Pricing;
    step.ExcludeOnFailure = decision->ExcludeOnFailure;
  }
  // Set only when the request offers tools.
  if (!req.Tools.empty()) req.ParallelToolCalls = true;
  return step;
}

// A failed call is retried on another model, after a stall, with fewer
// images or after a compaction; anything else ends the turn.
base::Result<bool> AgentRuntime::RecoverFromFailedCall(const base::Context& ctx, Error err, const std::string& partial,
                                                       const ModelStep& step, const EventSink& emit) {
  // Returns true to have the call made again, or an error that ends the turn. Cancellation comes
  // first: it is recorded as an interruption, with the text that had streamed, and not as a model
  // failure.
  if (ctx.Done()) {
    RecordInterruption(partial);
    return base::Fail(ctx.Err());
  }
  const std::string& exclude = step.ExcludeOnFailure;
  // Needs a name from the router, since excluding a model helps only when the router can pick
  // another. The cap keeps a row of unavailable models from using up the turn.
  if (IsRetriesExhausted(err) && !exclude.empty() && static_cast<int>(turn_.Excluded.size()) < kMaxExcludedModels) {
    turn_.Excluded.push_back(exclude);
    emit(StatusEvent("Model " + exclude + " is unavailable; trying another model."));
    return true;
  }
  // Allowed once a turn; a second stall falls through to the checks below.
  if (IsStreamStall(err) && !turn_.StallRetried) {
    base::LogInfo("agent: model stream stalled ({}); retrying", err.message());
    AgentEvent done;
    done.Kind = kinds::kAssistantDone;
    emit(std::move(done));
    AgentEvent status = StatusEvent(StreamRetryText(err, !partial.empty()));
    // What streamed so far is void: a consumer showing text must drop it.
    status.DropsText = !partial.empty();
    emit(std::move(status));
    turn_.StallRetried = true;
    return true;
  }
  int current_limit = MaxImages > 0 ? MaxImages : kDefaultMaxImages;
  if (Conv.ParseAttachmentNumber) {
    // Only a number below the limit just used would change the request. The lower limit is stored
    // in MaxImages, so later requests keep to it.
    if (auto named = Conv.ParseAttachmentNumber(err, current_limit); named && *named < current_limit) {
      MaxImages = *named;
      emit(StatusEvent(fmt::format("The model takes at most {} images; retrying with fewer.", *named)));
      return true;
    }
  }
  if (IsContextOverflow(err) && !turn_.OverflowRetried) {
    emit(StatusEvent("The request is over the model's context window; compacting and retrying."));
    auto forced = ForceCompaction(ctx, emit);
    if (forced && *forced) {
      // Set only after something was compacted. A further overflow in the same turn is then
      // reported as it came, without compacting again.
      turn_.OverflowRetried = true;
      return true;
    }
    // The text gains the reason the compaction did not help, while the code stays, so callers can
    // still recognise the kind of error.
    err = Error("context window exceeded and compaction failed: " +
                    (forced ? std::string("nothing to compact") : forced.error().message()),
                err.code());
  }
  base::LogInfo("agent: model {} failed: {}", step.Request.Model, err.message());
  emit(ErrorEvent(err.message()));
  if (Hooks) Hooks->StopFailure(ctx, "unknown", err.message());
  Save();
  return base::Fail(std::move(err));
}

// After a final answer: the session goal, the Stop hooks, the completion
// review, and messages that came in meanwhile may each ask for more.
base::Result<bool> AgentRuntime::AfterFinalAnswer(const base::Context& ctx, const conv::Message& answer,
                                                  const EventSink& emit) {
  // The checks run in a fixed order, and the first that wants more work ends the search; the
  // others get their say after the next final answer. True means that RunLoop goes on.
  auto goal = CheckSessionGoal(ctx, emit);
  if (!goal) {
    emit(ErrorEvent("goal: " + goal.error().message()));
    return base::Fail(std::move(goal.error()).Wrap("goal"));
  }
  if (*goal) {
    // The goal has started a new stretch of work, so the count of blocks in a row by Stop hooks
    // begins again.
    StopHookRounds = 0;
    return true;
  }
  auto stop = RunStopHooks(ctx, answer.Content, emit);
  if (!stop) {
    emit(ErrorEvent("Stop hook: " + stop.error().message()));
    return base::Fail(std::move(stop.error()).Wrap("Stop hook"));
  }
  if (*stop) return true;
  if (ReviewAfterFinalAnswer(ctx, answer.Content, emit)) return true;
  int arrived = 0;
  PK_TRY(DrainFollowUps(ctx, emit, &arrived));
  // When follow-ups have arrived, peer messages are not drained here; the start of the next pass
  // collects them.
  if (arrived > 0 || DrainPeerMessages(emit) > 0) {
    StopHookRounds = 0;
    return true;
  }
  return AppendSubagentNotes(emit);
}

Status AgentRuntime::DrainFollowUps(const base::Context& ctx, const EventSink& emit, int* arrived) {
  *arrived = 0;
  if (!InboxDrain) return {};
  auto got = InboxDrain(ctx);
  if (!got) {
    emit(ErrorEvent("inbox: " + got.error().message()));
    return base::Fail(std::move(got.error()).Wrap("inbox"));
  }
  if (got->empty()) return {};
  for (auto& m : *got) {
    if (Conv.AttachmentSummary) {
      // The summary is made before the message is moved into the session. Moving the elements out
      // leaves the size of the list unchanged, so it still gives the count below.
      if (std::string note = Conv.AttachmentSummary(m); !note.empty()) emit(StatusEvent(note));
    }
    Session->AppendUserMessage(std::move(m));
  }
  Save();
  *arrived = static_cast<int>(got->size());
  emit(StatusEvent(Plural(*arrived, "follow-up message", "follow-up messages") + " received."));
  return {};
}

int AgentRuntime::DrainPeerMessages(const EventSink& emit) {
  if (!Peers) return 0;
  auto msgs = Peers->Drain();
  int n = 0;
  for (const auto& pm : msgs) {
    std::string text(base::TrimSpace(pm.Text));
    // Blank messages are dropped and not counted, so on their own they do not keep a turn going.
    if (text.empty()) continue;
    Session->AppendUser(base::utf8::Sanitize(text));
    emit(StatusEvent("Message from " + pm.From + (pm.Subject.empty() ? "" : ": " + pm.Subject)));
    ++n;
  }
  if (n > 0) {
    Save();
    emit(StatusEvent(Plural(n, "message", "messages") + " from other sessions received."));
  }
  return n;
}

// Adds what subagents used to this run's totals. The spending meter is not touched: a child made
// with InheritedWiring shares it, and its own RecordUsage has already added the cost.
void AgentRuntime::FoldChildUsage(const EventSink& emit) {
  if (!Subagents) return;
  for (auto& c : Subagents->TakeChildUsage()) {
    // A child's parent that is itself a child passes it on up.
    if (UsageSink) {
      UsageSink(c.Model, c.Usage, c.Cost, c.Known);
    } else {
      std::lock_guard lk(usage_mu_);
      Session->Usage.Add(c.Model, c.Usage, c.Cost, c.Known);
    }
    AgentEvent ev;
    ev.Kind = kinds::kUsage;
    ev.PromptTokens = c.Usage.PromptTokens;
    ev.CompletionTokens = c.Usage.CompletionTokens;
    ev.TotalTokens = c.Usage.TotalTokens;
    ev.CachedTokens = c.Usage.CachedTokens;
    ev.CallCost = c.Cost;
    ev.CostKnown = c.Known;
    // Worked out from the counts, as only RecordUsage knows it directly: a call with no positive
    // count is one the endpoint did not measure.
    ev.Unmeasured = c.Usage.PromptTokens <= 0 && c.Usage.CompletionTokens <= 0 && c.Usage.TotalTokens <= 0;
    ev.TotalCost = SessionCost();
    ev.Source = "subagent";  // no context figures: those are this run's own
    emit(std::move(ev));
  }
}

// Returns whether any report was appended. AfterFinalAnswer uses that to let the model read a
// report that came in during its final answer.
bool AgentRuntime::AppendSubagentNotes(const EventSink& emit) {
  const size_t n = Subagents ? Subagents->AppendNotes(*Session) : 0;
  if (n == 0) return false;
  emit(StatusEvent(Plural(static_cast<int>(n), "subagent report", "subagent reports") + " received."));
  return true;
}

base::Result<bool> AgentRuntime::CheckSessionGoal(const base::Context& ctx, const EventSink& emit) {
  // A copy of the text, still needed for the note after ClearGoal. An empty one means that no goal
  // is active, and only past this test is Session->Goal used.
  std::string goal = Session->ActiveGoal();
  if (goal.empty() || !Conv.JudgeGoal) return false;
  if (Mode == config::WorkMode::kAsk) {
    emit(StatusEvent(std::string(conv::kGoalAskModeStatus)));
    return false;
  }
  // Counted before the verdict, so a check that fails with an error counts too.
  Session->Goal->Turns += 1;
  emit(StatusEvent(std::string(conv::kGoalCheckingStatus)));
  std::string transcript = Conv.SummaryTranscript ? Conv.SummaryTranscript(Session->Messages, 20) : std::string();
  auto verdict = Conv.JudgeGoal(ctx, *Client, Model, transcript, goal);
  if (!verdict) return base::Fail(std::move(verdict.error()));
  Session->Goal->LastReason = verdict->Reason;
  if (verdict->Passed) {
    Session->Goal->AchievedAt = conv::Timestamp::Now();
    Session->ClearGoal();
    Save();
    emit(StatusEvent(std::string(conv::kGoalMetStatus) + verdict->Reason));
    Session->AppendHistoryNote(Conv.GoalMetNote ? Conv.GoalMetNote(goal, verdict->Reason)
                                                : "⟪ " + goal + " · " + verdict->Reason + " ⟫");
    Save();
    // Met, so the turn may end. False here means only that the goal asks for no more work; the
    // Stop hooks and the review still follow.
    return false;
  }
  emit(StatusEvent(std::string(conv::kGoalNotMetStatus) + verdict->Reason));
  // The verdict's reason goes to the model as a user message, so its next reply can deal with what
  // is missing.
  Session->AppendUser(Conv.GoalNote ? Conv.GoalNote(goal, verdict->Reason)
                                    : conv::WrapNote("The session goal is not met yet (" + goal +
                                                     "): " + verdict->Reason + "\nKeep working on it."));
  Save();
  return true;
}

base::Result<bool> AgentRuntime::RunStopHooks(const base::Context& ctx, std::string_view final_text,
                                              const EventSink& emit) {
  if (!Hooks || !Hooks->HasStopHooks()) return false;
  // The last argument tells the hook whether it is being asked again after an earlier block, so it
  // can avoid blocking without end.
  auto out = Hooks->Stop(ctx, final_text, StopHookRounds > 0);
  if (!out) return base::Fail(std::move(out.error()));
  if (out->Ran > 0) emit(StatusEvent(Plural(out->Ran, "Stop hook", "Stop hooks") + " ran."));
  if (!out->Block) return false;
  ++StopHookRounds;
  // Blocks up to the cap send the model back to work; the one after it is ignored and the turn may
  // end. The count starts again with a new turn, an unmet goal or arriving messages.
  if (StopHookRounds > kMaxStopHookRounds) {
    emit(StatusEvent("A Stop hook keeps blocking; ending the turn after 8 rounds."));
    return false;
  }
  std::string reason(base::TrimSpace(out->Reason));
  // The model must be given something to act on, so a block without a reason gets a general one.
  if (reason.empty()) reason = "a Stop hook asked to continue";
  reason = base::utf8::Sanitize(reason);
  emit(StatusEvent("Stop hook: " + ShortenSummary(reason, kStopReasonShown)));
  Session->AppendUser(std::string(kStopHookPrefix) + reason);
  Save();
  return true;
}

}  // namespace pelkaris::agent
