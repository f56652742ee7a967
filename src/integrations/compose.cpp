#include "integrations/compose.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process.h"

namespace pelkaris::integrations {

namespace {

// What went wrong with a run that produced no useful text of its own.
std::string RunFailure(const platform::ProcessResult& r, const base::Context& ctx,
                       std::chrono::milliseconds timeout) {
  if (r.timed_out) return fmt::format("no answer within {} ms", timeout.count());
  if (r.cancelled) return ctx.Err().message().empty() ? "cancelled" : ctx.Err().message();
  if (r.term_signal != 0) return fmt::format("killed by signal {}", r.term_signal);
  return fmt::format("exit status {}", r.exit_code);
}

bool Succeeded(const platform::ProcessResult& r) {
  return !r.timed_out && !r.cancelled && r.term_signal == 0 && r.exit_code == 0;
}

// Output of docker is bounded: a runaway command must not fill memory.
constexpr size_t kMaxOutput = 4 << 20;

}  // namespace

std::string ShortenOutput(std::string_view text, size_t max_bytes) {
  std::string one = base::ReplaceAll(text, "\n", " ");
  if (one.size() <= max_bytes) return one;
  std::string cut(base::utf8::CutAt(one, max_bytes));
  cut += "…";
  return cut;
}

ComposeRunner::ComposeRunner(std::string program, std::chrono::milliseconds info_timeout)
    : program_(std::move(program)), info_timeout_(info_timeout) {}

DockerCheck ComposeRunner::Check() const {
  DockerCheck out;
  auto path = platform::LookPath(program_);
  if (!path) {
    out.reason = "Docker not found on PATH (install Docker to use local sidecars)";
    return out;
  }
  out.docker_path = *path;
  platform::ProcessSpec spec;
  spec.argv = {*path, "info", "--format", "{{.ServerVersion}}"};
  spec.env = base::ChildEnvironment();
  spec.timeout = info_timeout_;
  spec.merge_stderr = true;
  spec.max_output = kMaxOutput;
  spec.end_group_at_exit = true;
  spec.kill_grace = std::chrono::milliseconds(500);
  base::Context ctx;  // fresh: only the check's own bound applies
  auto r = platform::RunProcess(spec, ctx);
  if (r && Succeeded(*r)) {
    out.available = true;
    return out;
  }
  std::string text;
  if (r) {
    text = std::string(base::TrimSpace(base::utf8::Sanitize(r->out)));
    if (text.empty()) text = RunFailure(*r, ctx, info_timeout_);
  } else {
    text = r.error().message();
  }
  out.reason = "Docker is not usable: " + ShortenOutput(base::StripTerminalControls(text), 200);
  return out;
}

DockerCheck ComposeRunner::Detect() {
  std::call_once(once_, [this] { detected_ = Check(); });
  return detected_;
}

base::Result<std::string> ComposeRunner::Compose(const base::Context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& args) {
  DockerCheck d = Detect();
  if (!d.available) return base::Fail(d.reason, "docker_unavailable");
  platform::ProcessSpec spec;
  spec.argv = {d.docker_path, "compose"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::ChildEnvironment();
  spec.cwd = folder;
  spec.max_output = kMaxOutput;
  spec.kill_grace = std::chrono::milliseconds(1000);
  auto r = platform::RunProcess(spec, ctx);
  std::string joined = base::Join(args, " ");
  if (!r) return base::Fail(r.error().Wrap(fmt::format("docker compose {}", joined)));
  std::string out(base::TrimSpace(base::utf8::Sanitize(r->out)));
  std::string err(base::TrimSpace(base::utf8::Sanitize(r->err)));
  out = base::StripTerminalControls(out);
  err = base::StripTerminalControls(err);
  if (!Succeeded(*r)) {
    std::string msg = !err.empty() ? err : !out.empty() ? out : RunFailure(*r, ctx, {});
    std::string code = r->cancelled && ctx.Err().code().size() ? ctx.Err().code() : std::string("compose_failed");
    return base::Fail(fmt::format("docker compose {}: {}", joined, msg), code);
  }
  if (!out.empty() && !err.empty()) return out + "\n" + err;
  return out.empty() ? err : out;
}

namespace {
std::mutex default_mu;
std::shared_ptr<ComposeRunner>& DefaultSlot() {
  static std::shared_ptr<ComposeRunner> runner = std::make_shared<ComposeRunner>();
  return runner;
}
}  // namespace

std::shared_ptr<ComposeRunner> DefaultComposeRunner() {
  std::lock_guard lk(default_mu);
  return DefaultSlot();
}

void SetDefaultComposeRunner(std::shared_ptr<ComposeRunner> runner) {
  std::lock_guard lk(default_mu);
  DefaultSlot() = runner ? std::move(runner) : std::make_shared<ComposeRunner>();
}

}  // namespace pelkaris::integrations
