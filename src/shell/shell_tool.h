#pragma once
// The shell tool: runs one command line for the model, in the foreground
// under a time-out or as a background job, through the sandbox back-end, with
// secret-bearing variables kept out of its environment and secrets redacted
// from what it prints. The card fields it fills in ToolDisplay: Kind
// "shell", Subject = title, CountA = exit status, Elapsed, Preview and
// HiddenCount = preview lines left out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/jobs.h"
#include "shell/sandbox.h"
#include "tools/tool.h"
#include "tools/workspace.h"

namespace pelkaris::shell {

inline constexpr std::string_view kShellToolName = "shell";
inline constexpr size_t kShellTextLimit = 40000;
inline constexpr int64_t kShellPreviewLines = 200;
inline constexpr std::chrono::seconds kShellDefaultTimeout{300};
inline constexpr std::chrono::milliseconds kAutoBackgroundWait{3000};

// Asks the user for a secret when the call's own prompt is missing.
using ShellSecretPrompt = std::function<std::optional<std::string>(const base::Context&, std::string_view text)>;

struct ShellToolOptions {
  BackendPtr backend;  // a SandboxSelector or a fixed back-end; null: host
  std::shared_ptr<tools::WorkspaceContext> workspace;
  std::string root;  // used without a workspace context
  std::chrono::milliseconds timeout{0};  // foreground limit; 0: 300 s
  std::shared_ptr<ShellJobManager> jobs;  // shared with the monitor tool
  ShellSecretPrompt secret_prompt;
};

class ShellTool : public tools::Tool {
 public:
  explicit ShellTool(ShellToolOptions opts);
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const tools::ToolArgs& args,
                                       const tools::Caller& caller) override;
  std::string Description() const override;
  std::string Name() const override { return std::string(kShellToolName); }
  base::Json Parameters() const override;

  // The job manager, created on first use when none was given.
  std::shared_ptr<ShellJobManager> Jobs();

 private:
  tools::ToolResult RunJobAction(const std::string& id, const std::string& action);
  tools::ToolResult StartBackground(const base::Context& ctx, const BackendPtr& be, const std::string& folder,
                                    const std::string& command, std::chrono::milliseconds wait);
  tools::ToolResult RunForeground(const base::Context& ctx, const BackendPtr& be, const std::string& folder,
                                  const std::string& command, const tools::Caller& caller);
  bool SudoNeedsNoPassword(const base::Context& ctx, const std::string& folder) const;

  ShellToolOptions opts_;
  std::mutex jobs_mu_;
};

// Whether a blank-separated word of the command is exactly "sudo".
bool HasSudoWord(std::string_view command);
// The command line and standard input that feed the password to sudo.
std::pair<std::string, std::string> SudoWithPassword(std::string_view command, std::string_view password);
// Single-quoted for a POSIX shell.
std::string ShellQuote(std::string_view s);

}  // namespace pelkaris::shell
