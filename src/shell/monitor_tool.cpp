/*
 * Starts or attaches to a background job, waits on its output and reports the outcome as text.
 * Call has three ways through: a monitor id goes to Action, a persistent request stores a record
 * in the table and returns at once, and the rest waits in place. Both waiting paths run
 * WaitForOutput and then FormatMonitorResult, so their reports look alike. A persistent monitor's
 * read offset moves on with each check, and its record goes when it is stopped or when a check
 * finds its job ended or gone. The table and the job manager pointer have separate locks, and
 * neither is held during a wait.
 */
#include "shell/monitor_tool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::shell {

namespace {

using tools::ToolResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An ended job is reported as ended even when the pattern matched too, since exited is tested
// first. An empty monitor_id or pattern leaves its line out.
std::string FormatMonitorResult(std::string_view description, std::string_view job_id, std::string_view monitor_id,
                                std::string_view pattern, const WaitOutcome& o) {
  std::string out = fmt::format("Monitor \"{}\" on job {}\n", description, job_id);
  if (!monitor_id.empty()) out += fmt::format("Monitor id: {}\n", monitor_id);
  if (!pattern.empty()) out += fmt::format("Pattern: {}\n", pattern);
  if (o.exited)
    out += fmt::format("State: the job ended with exit status {}.\n", o.exit_code);
  else if (o.matched)
    out += pattern.empty() ? "State: the output settled; the job is still running.\n"
                           : "State: the pattern matched; the job is still running.\n";
  else
    out += "State: timed out waiting; the job is still running.\n";
  out += "Output:\n";
  if (base::TrimSpace(o.text).empty())
    out += "(no new output)";
  else
    out += o.text;
  if (out.back() != '\n') out += "\n";
  // Secrets are redacted on the whole text before the clip, so the cut can't leave part of one
  // that the redactor would no longer recognise.
  return tools::ClipText(base::utf8::Sanitize(base::RedactSecrets(out)), kMonitorTextLimit);
}

ToolResult Result(std::string text, bool is_error) {
  ToolResult r;
  r.Text = std::move(text);
  r.IsError = is_error;
  return r;
}

}  // namespace

// Overwrites whatever id the record came with. The counter moves under the same lock as the insert
// and isn't reset, so the number of a removed monitor isn't handed out again.
std::string MonitorTable::Add(MonitorRecord rec) {
  std::lock_guard lk(mu_);
  rec.id = fmt::format("mon-{}", ++counter_);
  // Kept apart because rec is moved into the map before the id is returned.
  std::string id = rec.id;
  records_[id] = std::move(rec);
  return id;
}

// Hands out a copy, so a caller can wait for minutes without the lock while another call changes
// or removes the record.
std::optional<MonitorRecord> MonitorTable::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// An unknown id is ignored, not inserted: a monitor stopped while a check was still waiting
// doesn't come back when that check stores its offset.
void MonitorTable::SetOffset(std::string_view id, int64_t offset) {
  std::lock_guard lk(mu_);
  if (auto it = records_.find(id); it != records_.end()) it->second.offset = offset;
}

void MonitorTable::Remove(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = records_.find(id); it != records_.end()) records_.erase(it);
}

// Polls about every 100 ms. Each round reads all output since the fixed offset, not just the
// newest piece, so a pattern split over two writes still matches. The tests run in order: match,
// job end, quiet output, time-out, cancelled context.
WaitOutcome WaitForOutput(const base::Context& ctx, const ShellJob& job, int64_t offset, const std::string& pattern,
                          std::chrono::milliseconds timeout) {
  std::unique_ptr<RE2> re;
  if (!pattern.empty()) {
    RE2::Options quiet;
    quiet.set_log_errors(false);
    re = std::make_unique<RE2>("(?i)" + pattern, quiet);
    // A pattern that doesn't compile is searched as plain text: "foo(" is no valid expression, so
    // the quoted form finds the literal "foo(".
    if (!re->ok()) re = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(pattern), quiet);
  }
  auto matches = [&](const std::string& text) { return re && re->ok() && RE2::PartialMatch(text, *re); };
  auto deadline = Clock::now() + timeout;
  uint64_t last_total = 0;
  std::optional<Clock::time_point> grew_at;
  WaitOutcome o;
  auto sample = [&] {
    // The state is read before the output. In the reverse order, a job that wrote and ended
    // between the two reads would be reported as ended without its last lines.
    JobSnapshot s = job.Snapshot();
    auto [text, total] = job.OutputSince(offset);
    o.text = std::move(text);
    o.total = total;
    o.exit_code = s.exit_code;
    o.exited = !s.running;
  };
  for (;;) {
    sample();
    if (re) {
      if (matches(o.text)) {
        o.matched = true;
        return o;
      }
    }
    if (o.exited) return o;
    // Quiet detection needs some output first, so a silent job runs on to its end or the time-out.
    // With growth last seen at 0 ms and polls at 100 and 200 ms, the second poll reports it as
    // settled.
    if (!re && !o.text.empty()) {
      if (o.total > last_total) {
        last_total = o.total;
        grew_at = Clock::now();
      } else if (grew_at && Clock::now() - *grew_at >= 200ms) {
        o.matched = true;
        return o;
      }
    }
    // Tested after sampling, so even a tiny time-out gets one look at the output.
    if (Clock::now() > deadline) {
      o.timed_out = true;
      return o;
    }
    // Cancellation is reported the same way as a time-out.
    if (ctx.Done()) {
      o.timed_out = true;
      return o;
    }
    if (job.WaitOrDone(ctx, 100ms)) {
      // One more sample picks up what was written since the top of the loop, and the match is
      // tested again on it.
      sample();
      o.matched = matches(o.text);
      return o;
    }
  }
}

MonitorTool::MonitorTool(MonitorToolOptions opts) : opts_(std::move(opts)) {}

// Makes a manager of its own on first use when the options brought none. The lock keeps two first
// calls from making two managers, which would lose track of each other's jobs.
std::shared_ptr<ShellJobManager> MonitorTool::Jobs() {
  std::lock_guard lk(mu_);
  if (!opts_.jobs) opts_.jobs = std::make_shared<ShellJobManager>();
  return opts_.jobs;
}

std::string MonitorTool::Description() const {
  // The limits written here and in Parameters repeat kMonitorDefaultWait and kMonitorMaxWait by
  // hand; changing a constant means changing both texts.
  return "Watch the output of a background command. Give command to start one (or shell_id to watch a job the "
         "shell tool started) and pattern to wait for (a case-insensitive regular expression): the call returns "
         "when the pattern appears in new output, when the output goes quiet (without a pattern), when the job "
         "ends, or after timeout_ms (default 5 minutes, at most 1 hour). With persistent, the monitor is "
         "registered and returns at once; check it later with monitor_id, and each check returns only output "
         "written since the last one. Stop it with monitor_id and action \"stop\", which also stops its job.";
}

base::Json MonitorTool::Parameters() const {
  base::Json props = base::Json::object();
  props["command"] = tools::StringParam("Command line to start as a new background job.");
  props["description"] = tools::StringParam("Short label for this monitor.");
  props["shell_id"] = tools::StringParam("Watch this existing background job instead of starting a command.");
  props["monitor_id"] = tools::StringParam("Check or stop this persistent monitor.");
  props["pattern"] = tools::StringParam("What to wait for: a case-insensitive regular expression.");
  props["timeout_ms"] = tools::IntegerParam("How long to wait, in milliseconds (default 300000, at most 3600000).");
  props["persistent"] = tools::BooleanParam("Register a monitor to check later instead of waiting now.");
  props["action"] = tools::StringParam("With monitor_id: \"stop\" ends the monitor and its job; anything else checks it.");
  return tools::ObjectSchema(std::move(props));
}

// monitor_id wins over shell_id, and shell_id over command: a call that gives a monitor id and a
// command checks the monitor and starts nothing.
base::Result<ToolResult> MonitorTool::Call(const base::Context& ctx, const tools::ToolArgs& args,
                                           const tools::Caller&) {
  std::string command, description, shell_id, monitor_id, pattern, action;
  std::optional<int64_t> timeout_ms;
  bool persistent = false;
  PK_TRY(args.Decode({{"command", &command},
                      {"description", &description},
                      {"shell_id", &shell_id},
                      {"monitor_id", &monitor_id},
                      {"pattern", &pattern},
                      {"timeout_ms", &timeout_ms},
                      {"persistent", &persistent},
                      {"action", &action}}));
  auto jobs = Jobs();
  std::chrono::milliseconds timeout = kMonitorDefaultWait;
  // Zero and negative values keep the default; 7200000 is cut to 3600000.
  if (timeout_ms && *timeout_ms > 0) timeout = std::min(std::chrono::milliseconds(*timeout_ms), kMonitorMaxWait);
  std::string pat(base::TrimSpace(pattern));

  std::string mid(base::TrimSpace(monitor_id));
  if (!mid.empty()) return Action(ctx, mid, action, pat, timeout);

  std::string desc(base::TrimSpace(description));
  if (desc.empty()) desc = "monitor";

  std::shared_ptr<ShellJob> job;
  std::string sid(base::TrimSpace(shell_id));
  if (!sid.empty()) {
    job = jobs->Get(sid);
    if (!job) return Result(fmt::format("no background job with id \"{}\"", sid), true);
  } else {
    std::string cmd(base::TrimSpace(command));
    if (cmd.empty()) return Result("command is required (or shell_id to watch an existing job)", true);
    std::string folder = opts_.workspace ? opts_.workspace->Path() : opts_.root;
    if (folder.empty()) folder = ".";
    // Started commands get the same back-end choice as the shell tool's, so
    // the sandbox applies to them too.
    BackendPtr be = HostOnlyPattern(cmd) ? Host() : ResolveBackend(opts_.backend);
    auto started = jobs->StartIn(be, folder, cmd, base::ChildEnvironment());
    if (!started) return Result(base::RedactSecrets(started.error().message()), true);
    job = *started;
  }

  // For an existing job this leaves out earlier output: with 500 bytes already written, the wait
  // sees byte 500 onwards.
  int64_t offset = static_cast<int64_t>(job->OutputSize());
  if (persistent) {
    MonitorRecord rec;
    rec.description = desc;
    rec.job_id = job->id();
    rec.pattern = pat;
    rec.offset = offset;
    rec.created = std::chrono::system_clock::now();
    std::string id = table_.Add(std::move(rec));
    std::string text = fmt::format("Monitor {} is watching job {} ({}).\n", id, job->id(), desc);
    text += fmt::format(
        "Check it with monitor_id \"{}\": each check returns only output written since the last one. "
        "Stop it with action \"stop\".\n",
        id);
    if (!pat.empty()) text += fmt::format("Pattern: {}\n", pat);
    return Result(std::move(text), false);
  }
  WaitOutcome o = WaitForOutput(ctx, *job, offset, pat, timeout);
  // A non-zero exit status makes the result an error; a time-out doesn't.
  return Result(FormatMonitorResult(desc, job->id(), "", pat, o), o.exited && o.exit_code != 0);
}

ToolResult MonitorTool::Action(const base::Context& ctx, const std::string& id, const std::string& action,
                               const std::string& pattern, std::chrono::milliseconds timeout) {
  auto rec = table_.Get(id);
  if (!rec) return Result(fmt::format("no monitor with id \"{}\"", id), true);
  auto job = Jobs()->Get(rec->job_id);
  std::string act = base::ToLower(base::TrimSpace(action));
  if (act == "stop" || act == "kill") {
    if (job) job->Stop();
    table_.Remove(id);
    return Result(fmt::format("Monitor {} stopped, with its job {} ({}).\n", id, rec->job_id, rec->description), false);
  }
  if (!job) {
    table_.Remove(id);
    return Result(fmt::format("the job {} of monitor {} no longer exists; the monitor was removed", rec->job_id, id),
                  true);
  }
  // A pattern given with a check replaces the stored one for that check; the record keeps its own.
  std::string pat = pattern.empty() ? rec->pattern : pattern;
  WaitOutcome o = WaitForOutput(ctx, *job, rec->offset, pat, timeout);
  // The total was read together with the text, so the next check starts exactly where this one
  // stopped, also after a time-out: a check from 120 that returns total 200 is followed by one
  // from 200.
  table_.SetOffset(id, static_cast<int64_t>(o.total));
  if (o.exited) table_.Remove(id);
  return Result(FormatMonitorResult(rec->description, rec->job_id, id, pat, o), o.exited && o.exit_code != 0);
}

}  // namespace pelkaris::shell
