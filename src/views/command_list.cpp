#include "views/command_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/commands.h"
#include "tui/choice_prompt.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::views {
namespace {

CommandEntry Entry(std::string name, std::string description, std::string insert, std::string hint = "") {
  return CommandEntry{std::move(name), std::move(description), "", std::move(insert), std::move(hint)};
}

CommandEntry SkillEntry(const extensions::skills::Skill& s) {
  std::string name = "/" + s.Name;
  return CommandEntry{name, FirstSentence(s.Description), JoinFields(s.Description), name, ""};
}

}  // namespace

const std::vector<CommandEntry>& BuiltinCommands() {
  static const std::vector<CommandEntry> table = {
      Entry("/compact", "Summarise the conversation to free context", "/compact"),                        // 0
      Entry("/help", "Show the commands and keys", "/help"),                                              // 1
      Entry("/plan", "Plan mode: research and plan, no changes", "/plan ", "[task]"),                     // 2
      Entry("/ask", "Ask mode: read-only questions and answers", "/ask ", "[task]"),                      // 3
      Entry("/agent", "Agent mode: carry out work with tools", "/agent ", "[task]"),                      // 4
      Entry("/execute", "Leave plan mode and carry out the plan", "/execute"),                            // 5
      Entry("/loop", "Repeat a prompt on an interval", "/loop ", "[interval] <prompt> | stop"),           // 6
      Entry("/goal", "Keep working until a condition holds", "/goal ", "[condition] | clear"),            // 7
      Entry("/team", "Agent team status", "/team", "[dismiss|help]"),                                     // 8
      Entry("/rewind", "Go back to an earlier message", "/rewind"),                                       // 9
      Entry("/memory", "Auto memory status or switch", "/memory", "[on|off]"),                            // 10
      Entry("/context", "What fills the context window, part by part", "/context"),                       // 11
      Entry("/peers", "Cross-session agents and their requests", "/peers", "[rename|held|accept|deny]"),  // 12
      Entry("/hooks", "List the configured lifecycle hooks", "/hooks"),                                   // 13
      Entry("/mcp", "List the configured MCP servers", "/mcp"),                                           // 14
      Entry("/model", "Show or set the model", "/model ", "[Auto|name|optimize MODE]"),                   // 15
      Entry("/config", "Add, edit or remove models and credentials", "/config", "[models|credentials]"),  // 16
      Entry("/stream", "Stream answers as they arrive", "/stream ", "[on|off]"),                          // 17
      Entry("/approval", "Show or set the approval mode", "/approval ", "[mode]"),                        // 18
      Entry("/run-everything", "Run every tool call without asking", "/run-everything"),                  // 19
      Entry("/skills", "Browse the available skills", "/skills"),                                         // 20
      Entry("/agents", "List the subagent definitions", "/agents"),                                       // 21
      Entry("/session", "Session details, or save it", "/session ", "[list|save]"),                       // 22
      Entry("/skill-creator", "Create a new skill", "/skill-creator ", "<name> [--body text]"),           // 23
      Entry("/ls", "List stored sessions", "/ls"),                                                        // 24
      Entry("/resume", "Resume a stored session", "/resume ", "[session id]"),                            // 25
      Entry("/new", "Start a new session", "/new"),                                                       // 26
      Entry("/permissions", "Saved approval rules", "/permissions"),                                      // 27
      Entry("/stats", "Usage of this chat and across chats", "/stats"),                                   // 28
      Entry("/clear", "Clear the chat and start afresh", "/clear"),                                       // 29
      Entry("/cwd", "Show the working folder", "/cwd"),                                                   // 30
      Entry("/service", "Sidecar services", "/service ", "<name> up|down|logs|status"),                   // 31
      Entry("/tools", "List the available tools", "/tools"),                                              // 32
      Entry("/todos", "Show the to-do list", "/todos"),                                                   // 33
      Entry("/cost", "Cost of this session", "/cost"),                                                    // 34
      Entry("/usage", "Token usage of this chat and across chats", "/usage"),                             // 35
      Entry("/copy", "Copy a reply to the clipboard", "/copy", "[N]"),                                    // 36
      Entry("/recap", "Summarise where the session stands", "/recap"),                                    // 37
      Entry("/btw", "Ask a side question without changing the chat", "/btw ", "<question>"),              // 38
      Entry("/effort", "Show or set the reasoning effort", "/effort", "[level]"),                         // 39
      Entry("/rename", "Rename the session", "/rename ", "<name>"),                                       // 40
      Entry("/fork", "Fork the session", "/fork"),                                                        // 41
      Entry("/export", "Export the chat as Markdown", "/export", "[path]"),                               // 42
      Entry("/feedback", "Send feedback", "/feedback ", "[text]"),                                        // 43
      Entry("/websearch", "Web search back-end settings", "/websearch ", "[backend]"),                    // 44
      Entry("/bug", "Report a bug", "/bug ", "[text]"),                                                   // 45
      Entry("/exit", "Leave the chat", "/exit"),                                                          // 46
      Entry("/subtask", "Run a task in a background copy of the chat", "/subtask ", "<task>"),            // 47
      Entry("/tasks", "Background tasks", "/tasks"),                                                      // 48
      Entry("/import", "Import settings from other tools", "/import ", "[source]"),                       // 49
      Entry("/paste-image", "Attach the image on the clipboard", "/paste-image"),                         // 50
      Entry("/plugin", "Manage plugins", "/plugin", "[list|install|remove]"),                             // 51
      Entry("/webfetch", "Web fetch back-end settings", "/webfetch ", "[backend]"),                       // 52
      Entry("/sandbox", "Switch the command sandbox on or off", "/sandbox ", "[on|off]"),                 // 53
      Entry("/footer", "Footer settings", "/footer", "[hide|command]"),                                   // 54
      Entry("/note", "Add a note to the session", "/note ", "<text>"),                                    // 55
      Entry("/quit", "Leave the chat", "/quit"),                                                          // 56
  };
  return table;
}

std::vector<CommandEntry> CommandList(const CommandServices* services) {
  std::vector<CommandEntry> out = BuiltinCommands();
  if (!services) return out;
  std::set<std::string, std::less<>> seen;
  for (const auto& e : out) seen.insert(e.name);
  if (services->commands) {
    for (const auto& c : services->commands->List()) {
      std::string name = "/" + c.Name;
      if (!seen.insert(name).second) continue;
      out.push_back(CommandEntry{name, c.Description, "", name + " ", c.ArgumentHint});
    }
  }
  if (services->skills) {
    for (const auto& s : services->skills->List()) {
      if (!seen.insert("/" + s.Name).second) continue;
      out.push_back(SkillEntry(s));
    }
  }
  return out;
}

std::vector<CommandEntry> SkillCommandList(const CommandServices* services) {
  std::vector<CommandEntry> out;
  if (!services || !services->skills) return out;
  for (const auto& s : services->skills->List()) out.push_back(SkillEntry(s));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

int CommandScore(const CommandEntry& entry, std::string_view typed) {
  std::string q = base::ToLower(base::TrimSpace(typed));
  std::string_view qn = q;
  if (!qn.empty() && qn[0] == '/') qn.remove_prefix(1);
  std::string n = base::ToLower(entry.name);
  std::string_view nn = n;
  if (!nn.empty() && nn[0] == '/') nn.remove_prefix(1);
  std::string d = base::ToLower(entry.description);
  int score;
  if (n == q || nn == qn) {
    score = 100;
  } else if (n.starts_with(q) || nn.starts_with(qn)) {
    score = 80 - static_cast<int>(std::min<size_t>(nn.size(), 40));
  } else if (n.find(qn) != std::string::npos) {
    score = 40;
  } else if (d.find(qn) != std::string::npos) {
    score = 20;
  } else {
    return 0;
  }
  if (nn == "skills" && std::string_view("skills").starts_with(qn)) score += 30;
  return score;
}

std::vector<CommandEntry> MatchCommands(const std::vector<CommandEntry>& entries, std::string_view typed) {
  std::string q = base::ToLower(base::TrimSpace(typed));
  if (q.empty() || q == "/") return entries;
  std::vector<std::pair<int, const CommandEntry*>> kept;
  for (const auto& e : entries)
    if (int s = CommandScore(e, typed); s > 0) kept.emplace_back(s, &e);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name < b.second->name;
  });
  std::vector<CommandEntry> out;
  out.reserve(kept.size());
  for (const auto& [score, e] : kept) out.push_back(*e);
  return out;
}

std::string CommandArgumentHint(const std::vector<CommandEntry>& entries, std::string_view input) {
  std::string_view s = input;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view word = s.substr(0, sp), rest = s.substr(sp + 1);
  if (word.empty() || word[0] != '/' || rest.find('\n') != std::string_view::npos) return "";
  for (const auto& e : entries)
    if (base::EqualFold(e.name, word) && !e.argument_hint.empty()) return e.name + " " + e.argument_hint;
  return "";
}

std::vector<std::string> RenderCommandRows(int index, bool selected, int width, const CommandEntry& entry) {
  const tui::NamedStyles& st = tui::Styles();
  tui::Style label = selected ? tui::Style(st.accent).Bold() : st.text;
  std::string prefix = selected ? st.accent.Render("❯ ") : "  ";
  std::string number = st.dim.Render(fmt::format("{}  ", index + 1));
  std::string name = StripEscapes(entry.name);
  std::string hint = StripEscapes(entry.argument_hint);
  int wrap = std::max(10, width - tui::StringWidth(hint) - 7);
  std::vector<std::string> pieces = tui::WrapToWidth(name, wrap);
  std::vector<std::string> out;
  std::string first = prefix + number + label.Render(pieces.empty() ? "" : pieces[0]);
  if (!hint.empty()) {
    int gap = std::max(2, width - tui::StringWidth(first) - tui::StringWidth(hint));
    first += std::string(static_cast<size_t>(gap), ' ') + st.dim.Render(hint);
  }
  out.push_back(std::move(first));
  for (size_t i = 1; i < pieces.size(); ++i) out.push_back("     " + label.Render(pieces[i]));
  std::string desc = StripEscapes(entry.description);
  if (selected && !desc.empty())
    for (const auto& l : tui::WrapToWidth(base::ReplaceAll(desc, "\n", " "), std::max(10, width - 5)))
      out.push_back("     " + st.dim.Render(l));
  return out;
}

std::string JoinFields(std::string_view text) { return base::Join(base::Fields(text), " "); }

bool EndsWithAbbreviation(std::string_view t, size_t i) {
  if (i >= t.size() || t[i] != '.') return false;
  size_t start = t.rfind(' ', i);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view word = t.substr(start, i + 1 - start);
  while (!word.empty() && (word[0] == '(' || word[0] == '"' || word[0] == '\'')) word.remove_prefix(1);
  std::string w = base::ToLower(word);
  for (std::string_view a : {"cf.", "vs.", "e.g.", "etc.", "i.e.", "incl.", "approx."})
    if (w == a) return true;
  return false;
}

std::string FirstSentence(std::string_view text) {
  std::string t = JoinFields(text);
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    char c = t[i];
    if ((c == '.' || c == '!' || c == '?') && t[i + 1] == ' ' && i > 12 && (c != '.' || !EndsWithAbbreviation(t, i)))
      return t.substr(0, i + 1);
  }
  return t;
}

std::string StripEscapes(std::string_view text) { return tui::SanitizeForTerminal(text); }

std::vector<std::string> IndentedAccentLines(std::string_view text, int width) {
  std::string t = tui::SanitizeForTerminal(text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::vector<std::string> out;
  for (const auto& line : base::Split(t, "\n"))
    for (const auto& piece : tui::WrapToWidth(line, std::max(10, width - 2)))
      out.push_back(tui::Styles().accent.Render("  " + piece));
  return out;
}

std::string RenderCompletionPopup(std::string_view text, int width) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  tui::ChoicePrompt p;
  p.title = "Suggested completion";
  // The frame leaves width - 6 cells inside; lines wrap to that, not cut.
  p.lines = IndentedAccentLines(t, std::max(20, width - 6));
  p.hint = "Tab to accept · Esc to dismiss";
  p.width = width;
  return p.View();
}

}  // namespace pelkaris::views
