#include "commands/help.h"

#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::commands {

namespace {

struct HelpEntry {
  std::string_view left;
  std::string_view description;
};

// Order and wording are what users learn the chat from; keep the command
// words in step with the dispatcher's table and the completion list.
constexpr HelpEntry kEntries[] = {
    {"/help", "Show this help"},
    {"/plan [task]", "Plan mode (research + plan; no mutating tools)"},
    {"/ask [task]", "Ask mode (read-only Q&A)"},
    {"/agent [task]", "Agent mode (execute with tools)"},
    {"/execute [note]", "Leave Plan mode and run the plan (/go, /build)"},
    {"/loop [interval] …", "Recurring prompt (e.g. /loop 5m check deploy); /loop stop"},
    {"/goal [condition]", "Keep working until condition holds; /goal clear"},
    {"/team", "Agent team status; /team dismiss | help"},
    {"/list-agents /peers", "Cross-session agents; /peers rename|held|accept|deny"},
    {"/rewind", "Go back to an earlier message: restore the chat, the code, or both"},
    {"/memory [on|off]", "Auto memory status / toggle (MEMORY.md)"},
    {"/hooks", "List configured lifecycle hooks"},
    {"/mcp", "List configured MCP servers"},
    {"/model [Auto|name]", "Show/set model; Auto routes per request"},
    {"/config", "Add, edit, or remove models and credentials"},
    {"/model optimize MODE", "Auto optimize_for: cost|balance|intelligence"},
    {"/stream [on|off]", "Toggle streaming (default on)"},
    {"/approval [ask|auto|allowlist|yolo]", ""},
    {"/run-everything", "Skip all approvals (yolo)"},
    {"Shift+Tab", "Cycle work mode Agent → Plan → Ask"},
    {"Ctrl+Shift+Tab", "Cycle approval Ask / Auto / Allowlist / Run Everything"},
    {"Ctrl+Shift+V", "Attach clipboard image to next message"},
    {"/paste-image", "Attach clipboard image (/clipboard alias)"},
    {"/skills", "Open skills menu (↑↓ navigate, enter to inject)"},
    {"/agents", "List subagents (task tool)"},
    {"/skill-creator ...", "Create a skill under ~/.pelkaris/skills"},
    {"/compact", "Summarize older turns (/summarize, /compress)"},
    {"/ls", "Browse saved chats (interactive)"},
    {"/resume [id]", "Resume a session (latest if omitted)"},
    {"/new", "Start a new session (/new-chat)"},
    {"/session [list|save]", "Session info"},
    {"/service […]", "Manage Docker sidecars (searxng, …)"},
    {"/tools", "List available agent tools"},
    {"/todos", "Show current todo list"},
    {"/clear", "Start fresh with an empty context (the old chat stays resumable)"},
    {"/cwd", "Show workspace directory"},
    {"/rename NAME", "Name this chat"},
    {"/fork [NAME]", "Continue in a copy of this chat; the original is kept"},
    {"/export [FILE]", "Save this chat as Markdown"},
    {"/subtask TASK", "A background copy of this chat works on TASK; its report comes back here"},
    {"/tasks", "Subagents: progress, transcripts, stop (ctrl+b backgrounds running ones)"},
    {"/btw QUESTION", "Quick side question; the answer isn't added to the chat"},
    {"/recap", "One-line recap of this chat"},
    {"/copy [N]", "Copy the last reply (or the Nth latest) to the clipboard"},
    {"/effort [level]", "How hard reasoning models think: low|medium|high|auto"},
    {"/permissions", "Saved approval rules; /permissions allow|deny|remove PATTERN"},
    {"/cost", "Spend and tokens for this chat"},
    {"/usage", "This chat plus activity across all chats"},
    {"/feedback /bug", "Send to the Pelkaris team: email, or a Markdown file (--mail, --file, --chat)"},
    {"/exit", "Quit (/quit)"},
};

constexpr std::string_view kCliLines[] = {
    "  pelkaris ls",
    "  pelkaris resume [id]",
    "  pelkaris continue",
    "  pelkaris service list|up|down|logs <name>",
};

constexpr size_t kLeftColumn = 22;

}  // namespace

std::string HelpText() {
  std::string out = "Pelkaris commands:\n";
  for (const auto& e : kEntries) {
    std::string line = "  ";
    line += e.left;
    if (!e.description.empty()) {
      // The column is counted in characters; the two entries whose left
      // text ends in "…" are one blank shorter, as the text has always been.
      size_t width = kLeftColumn - (e.left.ends_with("…") ? 1 : 0);
      size_t runes = base::utf8::RuneCount(e.left);
      if (runes < width) line.append(width - runes, ' ');
      line += e.description;
    }
    out += line + "\n";
  }
  out += "\nCLI (outside TUI):\n";
  for (auto l : kCliLines) out += std::string(l) + "\n";
  return std::string(base::TrimSpace(out));
}

CommandResult HelpCommand() { return Ok("\n" + HelpText()); }

}  // namespace pelkaris::commands
