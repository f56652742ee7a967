/*
 * Answers each command either at once or with a waiting notice and an attached job. /service and
 * the reconnect form of /mcp check their arguments on the calling thread, then pass a lambda to
 * Background, which adds the time-out and strips terminal controls from whatever comes back. These
 * lambdas capture copies of what they need, not the CommandContext pointer, because they run after
 * the command has returned. /memory switches the running state first and saves second, while
 * /hooks and plain /mcp just format a report.
 */
#include "commands/service_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "config/load.h"
#include "extensions/mcp/manager.h"
#include "integrations/service.h"
#include "permissions/hooks.h"
#include "tools/memory.h"

namespace pelkaris::commands {
namespace {

using integrations::Service;
using integrations::ServiceRegistry;
using integrations::ServiceStatus;

constexpr std::string_view kNoServices = "No sidecar services are available in this session.";
constexpr std::string_view kServiceUsage =
    "Usage: /service [list | status NAME | up NAME | down NAME | logs NAME] (or /service NAME [ACTION])";
constexpr std::string_view kNoMemoryConfig = "Memory settings are not available in this session.";
constexpr std::string_view kNoHooks = "No lifecycle hooks are configured.";
constexpr std::string_view kNoMcp = "No MCP servers are configured.";
// A handshake and a tool list; a stdio server may start slowly (npx).
constexpr std::chrono::seconds kMcpReconnectTimeout{90};

// Every status the registry can give; a failing one still gets its line.
ServiceStatus StatusOf(Service& svc, const base::Context& ctx) {
  auto st = svc.Status(ctx);
  if (st) return *st;
  // Only the list of all services comes through here: one failing service then costs a line saying
  // why, not the whole list. The form that names a service asks it directly and fails its job
  // instead.
  ServiceStatus s;
  s.Name = svc.Name();
  s.State = std::string(integrations::service_states::kUnknown);
  s.Detail = st.error().message();
  return s;
}

// The work itself goes to the chat's background runner; the notice says so
// at once.
CommandResult Background(std::string waiting, std::string label, std::chrono::milliseconds timeout,
                         std::function<base::Result<std::string>(const base::Context&)> work) {
  CommandResult r = Ok(std::move(waiting));
  CommandJob job;
  job.label = std::move(label);
  // Nothing has run when the result is returned; the chat calls this later with a context of its
  // own. The time-out is put on that context, so it does not count from the moment the command was
  // typed.
  job.run = [timeout, work = std::move(work)](const base::Context& ctx) -> base::Result<std::string> {
    auto done = work(ctx.WithTimeout(timeout));
    // Container output and error texts come from outside.
    if (!done) return base::Fail(base::StripTerminalControls(done.error().message()));
    return base::StripTerminalControls(*done);
  };
  r.Then(std::move(job));
  return r;
}

}  // namespace

CommandResult ServiceSlashCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->services) return Err(std::string(kNoServices));
  // The job for the full list captures this shared pointer, which keeps the registry alive until
  // the job is done.
  std::shared_ptr<ServiceRegistry> registry = ctx->services;
  std::string action = args.empty() ? "list" : base::ToLower(args[0]);
  std::string name = args.size() > 1 ? args[1] : "";
  // Both word orders end up as the same pair of name and action. With a service "db", "/service
  // db" becomes status of db and "/service db logs" becomes logs of db; "/service logs db" was
  // already split that way above. A registered name wins over an action word of the same spelling.
  if (!args.empty() && registry->Get(action)) {
    name = args[0];
    action = args.size() > 1 ? base::ToLower(args[1]) : "status";
  }

  // The three words mean the same; the name decides what is shown. "status" without a name covers
  // all services, "list db" only db.
  const bool listing = action == "ls" || action == "list" || action == "status";
  if (listing && name.empty()) {
    return Background("Checking the sidecar services…", "service status", kServiceCallTimeout,
                      [registry](const base::Context& c) {
                        // The registry is read when the job runs, not when the command is typed.
                        std::vector<ServiceStatus> all;
                        for (const auto& svc : registry->List()) all.push_back(StatusOf(*svc, c));
                        return base::Result<std::string>(integrations::FormatServiceStatus(all));
                      });
  }

  const bool up = action == "up" || action == "start" || action == "ensure";
  const bool down = action == "down" || action == "stop";
  const bool logs = action == "logs";
  // The action is checked before the name, so an unknown word gets the full usage, while "/service
  // up" alone gets the shorter line with "up" filled in.
  if (!listing && !up && !down && !logs) return Err(std::string(kServiceUsage));
  if (name.empty()) return Err(fmt::format("Usage: /service {} NAME", action));
  // As with the registry, the jobs below hold this shared pointer, so the service outlives the
  // command call.
  std::shared_ptr<Service> svc = registry->Get(name);
  if (!svc) return Err("No sidecar service is registered as " + name + ".");
  const std::string shown = svc->Name();

  if (listing) {
    return Background("Checking " + shown + "…", "service status " + shown, kServiceCallTimeout,
                      [svc](const base::Context& c) -> base::Result<std::string> {
                        auto st = svc->Status(c);
                        if (!st) return base::Fail(st.error());
                        return {integrations::FormatServiceStatus({*st})};
                      });
  }
  if (up) {
    return Background("Starting " + shown + "… (the first start downloads its image and can take minutes)",
                      "service up " + shown, kServiceUpTimeout,
                      [svc, shown](const base::Context& c) -> base::Result<std::string> {
                        // The endpoint is read only after Ensure has succeeded; a failure ends the
                        // job with its own error text.
                        if (auto st = svc->Ensure(c); !st) return base::Fail(st.error());
                        return {fmt::format("{} is running at {}.", shown, svc->Endpoint())};
                      });
  }
  if (down) {
    return Background("Stopping " + shown + "…", "service down " + shown, kServiceCallTimeout,
                      [svc, shown](const base::Context& c) -> base::Result<std::string> {
                        if (auto st = svc->Down(c); !st) return base::Fail(st.error());
                        return {"Stopped " + shown + "."};
                      });
  }
  // Only "logs" can arrive here: other words were turned away by the usage check or returned
  // above.
  return Background("Reading the log of " + shown + "…", "service logs " + shown, kServiceCallTimeout,
                    [svc](const base::Context& c) -> base::Result<std::string> {
                      auto text = svc->Logs(c, kServiceLogLines);
                      if (!text) return base::Fail(text.error());
                      return {*text};
                    });
}

CommandResult MemoryCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->config) return Err(std::string(kNoMemoryConfig));
  const std::string word = args.empty() ? "" : base::ToLower(args[0]);
  const bool on = word == "on" || word == "enable";
  const bool off = word == "off" || word == "disable";
  if (on || off) {
    // The running configuration and the memory tool change before the save, so the error text
    // below is true when it says the setting holds for this session. Without a memory tool the
    // setting is still changed and saved.
    ctx->config->AutoMemoryEnabled = on;
    if (ctx->memory) {
      ctx->memory->SetEnabled(on);
      // A folder that cannot be made shows up when the tool first writes.
      if (on) (void)ctx->memory->Ensure();
    }
    std::string done = on ? "Auto memory is on: the agent keeps notes about this project in MEMORY.md."
                          : "Auto memory is off; the notes already written stay on disk.";
    if (auto st = config::SaveSettings(ctx->paths.ConfigFile, *ctx->config, {"auto_memory_enabled"}); !st)
      return Err(done + " The setting holds for this session only: it could not be saved: " + st.error().message());
    return Ok(std::move(done));
  }

  // Reached without an argument and with any word other than the four switches; nothing is changed
  // from here on.
  const bool enabled = ctx->config->AutoMemoryOn();
  std::string out = fmt::format("Auto memory: {}\n", enabled ? "true" : "false");
  if (ctx->memory) {
    out += "Memory folder: " + ctx->memory->Dir() + "\n";
    out += "Index file: " + ctx->memory->IndexPath() + "\n";
    if (enabled) {
      // The file as it is, not the capped text the agent loads: the report
      // is there to show how far over the limits it has grown.
      auto text = base::ReadRegularFileLimited(ctx->memory->IndexPath(), kMemoryReportReadMax);
      // A read that fails counts as an empty index and reports 0 lines and 0 bytes, not an error.
      std::string body = text ? *text : "";
      // Counts newlines, plus one for a last line that lacks its own: "a\nb" and "a\nb\n" both
      // give 2. The empty check must come first, since back() on an empty string is undefined.
      size_t lines = body.empty() ? 0 : static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) +
                                            (body.back() == '\n' ? 0 : 1);
      out += fmt::format("Index size: {} lines, {} bytes (loaded up to {} lines, {} bytes)\n", lines, body.size(),
                         tools::kMemoryIndexMaxLines, tools::kMemoryIndexMaxBytes);
      if (ctx->memory->OverLimit())
        out += "Warning: the index is over its limits; the agent sees only its start. Ask it to tidy MEMORY.md.\n";
    }
  }
  out += "Use /memory on or /memory off to switch automatic memory.";
  return Ok(std::move(out));
}

CommandResult HooksCommand(CommandContext* ctx, const std::vector<std::string>&) {
  // Having no hooks is a valid answer, so it is Ok and not Err. An empty summary gets the same
  // sentence below.
  if (!ctx || !ctx->hooks) return Ok(std::string(kNoHooks));
  // Hook commands may come from a project's file.
  std::string text = base::StripTerminalControls(ctx->hooks->Summarize());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Ok(text.empty() ? std::string(kNoHooks) : text);
}

CommandResult McpCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx || !ctx->mcp) return Ok(std::string(kNoMcp));
  if (!args.empty() && base::ToLower(args[0]) == "reconnect") {
    if (args.size() < 2) return Err("Usage: /mcp reconnect SERVER");
    // Two forms of the name: the manager looks up the one typed, while the notice, the job label
    // and the final text use the stripped one.
    std::string name = args[1];
    std::string shown = base::StripTerminalControls(name);
    return Background("Reconnecting to MCP server " + shown + "…", "mcp reconnect " + shown, kMcpReconnectTimeout,
                      [mcp = ctx->mcp, name, shown](const base::Context& c) -> base::Result<std::string> {
                        auto tools = mcp->Reconnect(c, name);
                        if (!tools) return base::Fail(tools.error());
                        // The result is the number of tools: 1 gives "1 tool", 0 and 3 give "0
                        // tools" and "3 tools".
                        return {fmt::format("Reconnected to MCP server {}: {} tool{}.", shown, *tools,
                                                  *tools == 1 ? "" : "s")};
                      });
  }
  // Any argument other than "reconnect" is ignored and shows the status.
  std::string text = base::StripTerminalControls(ctx->mcp->Status());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) text = std::string(kNoMcp);
  // Appended after the trailing newlines are gone and the fallback is set, so it starts on the
  // very next line, also below "No MCP servers are configured."
  if (ctx->workspace && !ctx->workspace->WorktreePath().empty())
    text += "\nWorkspace (worktree): " + ctx->workspace->Path();
  return Ok(std::move(text));
}

}  // namespace pelkaris::commands
