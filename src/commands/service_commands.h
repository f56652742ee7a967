#pragma once
// The commands that show or switch the chat's helpers outside the
// conversation: /service (sidecar containers), /memory (automatic memory),
// /hooks and /mcp (listings).
//
// Every /service action that talks to the container engine can take long
// (an "up" may pull an image first), so it never runs on the loop thread:
// the result carries a waiting notice and one CommandJob whose runner does
// the work under its own time-out and returns the final notice. Only the
// name checks run at once.
#include <chrono>
#include <string>
#include <vector>

#include "commands/context.h"

namespace pelkaris::commands {

// /service [NAME] [ACTION] or /service ACTION [NAME]; ACTION is list, ls,
// status, up, start, ensure, down, stop or logs.
CommandResult ServiceSlashCommand(CommandContext* ctx, const std::vector<std::string>& args);
// /memory [on|enable|off|disable]; anything else shows the status.
CommandResult MemoryCommand(CommandContext* ctx, const std::vector<std::string>& args);
CommandResult HooksCommand(CommandContext* ctx, const std::vector<std::string>& args = {});
CommandResult McpCommand(CommandContext* ctx, const std::vector<std::string>& args = {});

// Time-outs of the background work of /service.
inline constexpr std::chrono::minutes kServiceUpTimeout{10};
inline constexpr std::chrono::seconds kServiceCallTimeout{90};
inline constexpr int kServiceLogLines = 80;
// The largest index file /memory reads to report its size.
inline constexpr size_t kMemoryReportReadMax = 1 << 20;

}  // namespace pelkaris::commands
