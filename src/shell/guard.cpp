#include "shell/guard.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/strings.h"
#include "shell/output.h"

namespace pelkaris::shell {

base::Result<GuardedResult> RunGuarded(const base::Context& ctx, const BackendPtr& backend, const std::string& folder,
                                       std::string_view command_line, const std::vector<std::string>& env,
                                       std::string_view input) {
  BackendPtr be = backend ? backend : Host();
  auto [spec, guard] = be->Start(command_line);
  spec.cwd = folder;
  if (!env.empty()) spec.env = env;
  if (!input.empty()) spec.stdin_data = std::string(input);
  // A foreground command is over when its shell ends: nothing it put in the
  // background outlives the call (background jobs have their own runner).
  spec.end_group_at_exit = true;
  // Memory stays bounded whatever the command prints: the streams go into
  // head-and-tail stores and the runner itself keeps (almost) nothing.
  // Redacted on the way in, as one stream each: where the stores drop the
  // middle, no piece of a secret is left at the cut.
  OutputBuffer out(kCaptureHead, kCaptureTail), err(kCaptureHead, kCaptureTail);
  base::SecretStream out_redact, err_redact;
  spec.max_output = 1;
  spec.on_stdout = [&](std::string_view d) { out.Write(out_redact.Feed(d)); };
  spec.on_stderr = [&](std::string_view d) { err.Write(err_redact.Feed(d)); };

  auto run = platform::RunProcess(spec, ctx);
  out.Write(out_redact.Finish());
  err.Write(err_redact.Finish());
  GuardedResult res;
  res.undone = guard.Restore();
  if (!run) return base::Fail(run.error());
  if (run->cancelled || run->timed_out) {
    base::Error why = ctx.Err();
    if (why.Is(base::codes::kTimeout) || run->timed_out)
      return base::Fail("command timed out and was stopped", base::codes::kTimeout);
    return base::Fail("command cancelled", base::codes::kCancelled);
  }
  res.out = out.Since(0).first;
  res.err = err.Since(0).first;
  res.exit_code = run->exit_code;
  return res;
}

std::string SandboxBlockHint(std::string_view output, bool network_allowed) {
  std::string text = base::ToLower(output);
  if (text.find("pelkaris sandbox:") != std::string::npos)
    return "The sandbox could not start this command. Run it again with \"unsandboxed\": true "
           "(the user will be asked to approve it).";
  static constexpr std::string_view kWritePhrases[] = {"read-only file system", "operation not permitted",
                                                       "permission denied", "eacces", "eperm"};
  static constexpr std::string_view kNetworkPhrases[] = {
      "could not resolve host", "temporary failure in name resolution", "name or service not known",
      "network is unreachable", "connection refused", "failed to connect", "getaddrinfo",
      "no address associated with hostname", "enotfound", "econnrefused", "eai_again"};
  bool write = false, net = false;
  for (auto p : kWritePhrases) write = write || text.find(p) != std::string::npos;
  if (!network_allowed)
    for (auto p : kNetworkPhrases) net = net || text.find(p) != std::string::npos;
  if (!write && !net) return {};
  std::string hint =
      "Sandbox: this command ran confined; it may write only inside the project and the scratch and cache "
      "folders, and the user's credential folders are hidden.";
  if (!network_allowed) hint += " Network access is blocked.";
  hint += " If the failure comes from these limits, keep the work inside them,";
  hint += " or run the command again with \"unsandboxed\": true (the user will be asked to approve it).";
  return hint;
}

}  // namespace pelkaris::shell
