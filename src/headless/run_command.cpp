#include "headless/run_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "base/secrets.h"
#include "base/duration.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "conversation/attachments.h"
#include "config/home_paths.h"
#include "conversation/paths.h"
#include "permissions/policy.h"
#include "platform/signals.h"
#include "teams/board.h"
#include "teams/subagents.h"

namespace pelkaris::headless {

namespace conv = conversation;

namespace {
// The prompt of a turn started for messages the team left for the lead
// (the turn puts them in front of it).
constexpr std::string_view kLeadMailPrompt =
    "Your team members sent you messages; they are above. Act on them, and answer the user when the work is done.";
// The deny rules for the prompt's mentions, read before the run is set up
// (a prompt that cannot be built leaves no session behind), from the rules
// file the set-up reads.
base::ReadGatePtr PromptReadGate(const RunOptions& opts, const std::string& workspace) {
  std::string home;
  if (!opts.home.empty()) {
    std::error_code ec;
    home = std::filesystem::absolute(opts.home, ec).string();
  } else if (auto h = config::HomeDir()) {
    home = *h;
  }
  if (home.empty()) return nullptr;
  std::string file = config::NewHomePaths(home).PermissionsFile;
  auto text = base::ReadFile(file);
  if (!text) return nullptr;
  auto policy = permissions::LoadPermissionPolicy(file, config::ApprovalMode::kAuto);
  if (!policy) return nullptr;
  (*policy)->SetWorkspaceRoot([workspace] { return workspace; });
  return *policy;
}

}  // namespace

base::Result<conv::Message> BuildRunMessage(const base::Context& ctx, std::string_view workspace,
                                            std::string_view text, const std::vector<std::string>& media,
                                            base::ReadGatePtr gate) {
  std::vector<conv::PromptMedia> images;
  for (const auto& raw : media) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    if (!conv::IsAbsolutePath(p)) p = conv::JoinPath(workspace, p);
    auto img = conv::ReadImageFile(p);
    if (!img) return base::Fail(fmt::format("--media \"{}\": {}", raw, img.error().message()), kCodeUsage);
    auto url = conv::ImageDataURL(img->Bytes, img->MediaType);
    if (!url) return base::Fail(fmt::format("--media \"{}\": {}", raw, url.error().message()), kCodeUsage);
    images.push_back({conv::BaseName(p), *url});
  }
  conv::PromptInput in;
  in.Cwd = std::string(workspace);
  in.Text = std::string(base::TrimSpace(text));
  in.Media = std::move(images);
  in.Resolver = std::make_shared<conv::RootPathPolicy>(std::string(workspace), std::move(gate));
  auto msg = conv::BuildPromptParts(ctx, in);
  if (!msg) return base::Fail(base::Error(msg.error().message(), std::string(kCodeUsage)));
  return msg;
}

TurnOutcome RunHeadlessTurn(const base::Context& ctx, const RunOptions& opts, EventEmitter* emitter,
                            const RunServices& svc) {
  TurnOutcome out;
  out.result.external_id = opts.external_id;
  // The prompt and its media are read before anything is set up: a bad
  // --media path leaves no new session behind and "last" where it was.
  std::optional<conv::Message> msg;
  if (auto ws = RunWorkspace(opts)) {
    auto built = BuildRunMessage(ctx, *ws, opts.text, opts.media, PromptReadGate(opts, *ws));
    if (!built) {
      out.error = RunError{kExitUsage, built.error(), {}};
      return out;
    }
    msg = std::move(*built);
  }
  // The run's time limit holds for everything in it: set-up, every turn,
  // and the background work the turns leave running (whose context is the
  // set-up's).
  std::chrono::nanoseconds limit = opts.timeout.value_or(std::chrono::nanoseconds(kDefaultRunTimeout));
  base::Context turn_ctx = limit.count() > 0 ? ctx.WithTimeout(limit) : ctx.WithCancel();
  auto set_up = SetUpRun(turn_ctx, opts, svc);
  if (!set_up) {
    out.error = std::move(set_up.error());
    out.result = out.error->partial;
    if (out.result.external_id.empty()) out.result.external_id = opts.external_id;
    return out;
  }
  std::unique_ptr<Runner> runner = std::move(*set_up);
  agent::AgentRuntime& rt = *runner->Agent;
  out.result.session_id = runner->Session->ID;
  if (out.result.external_id.empty()) out.result.external_id = runner->Session->ExternalID;

  if (!msg) {
    out.error = RunError{kExitUsage, base::Error("no workspace for the run", std::string(kCodeUsage)), {}};
    runner->Close();
    return out;
  }

  RunEventHandler handler(emitter, &out.result);
  const conversation::Session& session = *runner->Session;
  agent::EventSink sink = [&handler, &session](agent::AgentEvent ev) {
    WithRecordedResult(session, ev);
    handler.Handle(std::move(ev));
  };
  // A retry is said as it starts, as the chat says it: a status event with
  // --events, else one line on standard error (--json keeps its output).
  const bool events = emitter && emitter->active();
  struct RetryNotice {
    agent::AgentRuntime& rt;
    ~RetryNotice() { rt.SetRetryNotice(nullptr); }
  } retry_notice{rt};
  {
    rt.SetRetryNotice([&sink, events, err_fd = svc.WarnFd](int attempt, int limit, std::chrono::nanoseconds wait,
                                                           const base::Error& why) {
      const std::string text = agent::RetryStatusText(attempt, limit, wait);
      if (events) {
        sink(agent::StatusEvent(text));
      } else if (err_fd >= 0) {
        const std::string line = "pelkaris: " + text + " (" + base::StripTerminalControls(why.message()) + ")\n";
        [[maybe_unused]] ssize_t n = ::write(err_fd, line.data(), line.size());
      }
    });
  }
  base::Status st = rt.RunUserTurn(turn_ctx, std::move(*msg), sink);
  // Reports of background subagents that end after the turn come back as
  // further turns, until none is left running.
  // Messages members left for the lead count the same: the turn that
  // starts reads them from the board first.
  while (st && runner->Subagents) {
    runner->Subagents->WaitBackgroundSubagents(turn_ctx);
    auto reports = runner->Subagents->TakeSubagentReports();
    if (turn_ctx.Done()) break;
    if (rt.Wiring().Spend && rt.Wiring().Spend->Reached()) break;
    const auto& board = runner->Subagents->Shared()->Board;
    const bool lead_mail = board && board->PendingFor(board->ActiveID(), teams::kLeadName) > 0;
    if (reports.empty() && !lead_mail) break;
    std::string prompt = reports.empty() ? std::string(kLeadMailPrompt) : base::Join(reports, "\n\n");
    st = rt.RunUserTurn(turn_ctx, conv::NewUserMessage(base::TrimSpace(prompt)), sink);
  }
  // The wait for background work ends as a turn does: a time limit or a
  // signal there is no success, and neither is a limit the children spent
  // up to while the lead waited.
  if (st && turn_ctx.Done()) st = base::Fail(turn_ctx.Err());
  if (st && rt.Wiring().Spend && rt.Wiring().Spend->Reached()) st = base::Fail(agent::ErrSpendLimitReached(rt.Wiring().Spend->Spent(), rt.Wiring().Spend->Limit()));
  // What is still running ends now, so that what it spent is in the final.
  if (!st && runner->Subagents) runner->Subagents->Shutdown();
  rt.CollectChildUsage(sink);

  // Saved whatever the outcome, so a timed-out or cancelled run can be
  // resumed. The background saver finishes first: a copy it still holds is
  // older than the session and must not land after this save.
  rt.FlushSaves();
  base::Status saved = runner->Store->Save(*runner->Session);
  if (!saved) base::LogError("save session: {}", saved.error().message());
  out.result.session_id = runner->Session->ID;
  // A turn whose session could not be stored is lost for a resume: the run
  // fails, naming the file and the cause (the old file is still whole).
  if (st && !saved) {
    base::Error cause = std::move(saved.error())
                            .Wrap(fmt::format("the session could not be saved to {}", runner->Store->Path(runner->Session->ID)));
    out.result.error = NewResultError(kCodeFailed, cause.message());
    out.error = RunError{kExitFailed, std::move(cause), {}};
  }

  if (!st) {
    const base::Error& e = st.error();
    bool deadline = !ctx.Done() && turn_ctx.Done() && turn_ctx.Err().Is(base::codes::kTimeout);
    if (deadline) {
      std::string text = fmt::format("the turn stopped after its time limit of {}",
                                     base::FormatDuration(limit));
      out.result.error = ResultError{std::string(kCodeTimeout), text};
      out.error = RunError{kExitCancelled, base::Error(text, std::string(base::codes::kTimeout)), {}};
    } else if (ctx.Done() || e.Is(base::codes::kCancelled)) {
      out.error = RunError{kExitCancelled, base::Error(std::string(kCancelledMessage), std::string(base::codes::kCancelled)), {}};
    } else if (agent::IsSpendLimitReached(e)) {
      // The amount is the run's final one, what its usage reports.
      double spent = out.result.usage.cost_usd.value_or(rt.Wiring().Spend ? rt.Wiring().Spend->Spent() : 0);
      std::string text = fmt::format("{} (--max-cost {})",
                                     agent::ErrSpendLimitReached(spent, opts.max_cost).message(), opts.max_cost);
      if (!out.result.error || out.result.error->code != kCodeSpendingLimit)
        out.result.error = NewResultError(kCodeSpendingLimit, text);
      out.error = RunError{kExitFailed, base::Error(text, std::string(agent::kSpendLimitReachedCode)), {}};
    } else {
      base::Error cause = e;
      if (runner->NoModelConfigured)
        cause = std::move(cause).Wrap(fmt::format("no model is configured in {} (add one under \"models\" and name it "
                                                  "in \"default_model\"), and the default model failed",
                                                  runner->ConfigFile));
      if (!out.result.error || runner->NoModelConfigured) out.result.error = NewResultError(kCodeFailed, cause.message());
      out.error = RunError{kExitFailed, std::move(cause), {}};
    }
  }
  runner->Close();
  return out;
}

int RunCommand(std::string_view name, const std::vector<std::string>& args, int out_fd, int err_fd,
               const RunServices& svc) {
  auto usage_error = [&](const base::Error& e) {
    (void)base::WriteDiagnostic(err_fd, fmt::format("pelkaris {}: {}\n\n{}", name, e.message(), RunHelpText()));
    return kExitUsage;
  };
  if (args.empty()) {
    (void)base::WriteAll(out_fd, RunHelpText());
    return kExitOK;
  }
  auto opts = ParseRunFlags(args);
  if (!opts) {
    if (IsHelpRequest(opts.error())) {
      (void)base::WriteAll(out_fd, RunHelpText());
      return kExitOK;
    }
    return usage_error(opts.error());
  }
  if (base::EqualFold(name, "turn"))
    (void)base::WriteDiagnostic(err_fd, "pelkaris turn: \"turn\" is another name of \"run\"; use \"pelkaris run\"\n");
  if (auto st = NormalizeRunOptions(*opts); !st) return usage_error(st.error());

  base::Context ctx = base::Context().WithCancel();
  platform::SignalCancel signals(ctx);
  RunServices services = svc;
  services.WarnFd = err_fd;
  services.RequireConfiguredModel = true;
  return ExecuteRun(ctx, name, *opts, out_fd, err_fd, [&](const base::Context& c, EventEmitter* emitter) {
    return RunHeadlessTurn(c, *opts, emitter, services);
  });
}

}  // namespace pelkaris::headless
