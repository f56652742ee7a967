/*
 * Merges built-in rows, catalogue commands and skills into one list of slash commands, ranks that
 * list against the typed word, and draws rows, argument hints and a completion box. Catalogue and
 * skill names gain their slash here, while aliases are held without one, so matching strips the
 * slash from typed words and entry names first. No state is kept between calls: lists come back as
 * new vectors, and an absent service simply adds no rows.
 */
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

CommandEntry SkillEntry(const extensions::skills::Skill& s) {
  std::string name = "/" + s.Name;
  // The insert text has no trailing blank, so accepting a skill in the completion list submits it
  // at once.
  return CommandEntry{name, FirstSentence(s.Description), JoinFields(s.Description), name, ""};
}

}  // namespace

std::vector<CommandEntry> CommandList(std::vector<CommandEntry> builtins, const CommandServices* services) {
  std::vector<CommandEntry> out = std::move(builtins);
  if (!services) return out;
  // Holds the names already taken, with their slash. The first source wins: built-ins before
  // catalogue commands, and those before skills.
  std::set<std::string, std::less<>> seen;
  for (const auto& e : out) {
    seen.insert(e.name);
    // Aliases are reserved too: a built-in with alias "q" keeps a later command or skill named "q"
    // out of the list.
    for (const auto& a : e.aliases) seen.insert("/" + a);
  }
  if (services->commands) {
    for (const auto& c : services->commands->List()) {
      std::string name = "/" + c.Name;
      // The insert tests and reserves the name in one step, so a name repeated within the
      // catalogue is also listed once.
      if (!seen.insert(name).second) continue;
      // The blank after the name makes the completion list leave the command in the input for
      // arguments, even when there is no hint.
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
  // Nothing is checked against other commands here, so a skill that CommandList drops for a taken
  // name still appears.
  for (const auto& s : services->skills->List()) out.push_back(SkillEntry(s));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

namespace {

// The typed word lower-cased, blanks and one leading "/" removed.
std::string TypedWord(std::string_view typed) {
  std::string q = base::ToLower(base::TrimSpace(typed));
  if (!q.empty() && q[0] == '/') q.erase(0, 1);
  return q;
}

// The entry's name the same way.
std::string BareName(const CommandEntry& entry) { return TypedWord(entry.name); }

}  // namespace

bool NamesCommand(const CommandEntry& entry, std::string_view typed) {
  std::string q = TypedWord(typed);
  if (q.empty()) return false;
  // Aliases are compared as stored, so only one in lower case and without a slash can equal the
  // lowered word.
  return BareName(entry) == q || std::find(entry.aliases.begin(), entry.aliases.end(), q) != entry.aliases.end();
}

// The kinds of match are tried from strongest to weakest and the first that fits sets the score; 0
// means the entry is filtered out.
int CommandScore(const CommandEntry& entry, std::string_view typed) {
  const std::string qn = TypedWord(typed);
  const std::string nn = BareName(entry);
  std::string d = base::ToLower(entry.description);
  auto prefix_of = [&](std::string_view word) { return word.starts_with(qn); };
  int score;
  if (NamesCommand(entry, typed)) {
    score = 100;
  } else if (prefix_of(nn)) {
    // Shorter names come first: typing "he" scores "help" at 80 - 4 = 76. The cap stops the score
    // at 40, and a name over 20 bytes already falls below the 60 of an alias prefix.
    score = 80 - static_cast<int>(std::min<size_t>(nn.size(), 40));
  } else if (std::any_of(entry.aliases.begin(), entry.aliases.end(), prefix_of)) {
    score = 60;
  } else if (nn.find(qn) != std::string::npos) {
    score = 40;
  } else if (d.find(qn) != std::string::npos) {
    score = 20;
  } else {
    return 0;
  }
  // Lifts this entry while its name is being typed: "sk" gives 80 - 6 + 30 = 104, more than the
  // 100 of an exact match elsewhere.
  if (nn == "skills" && std::string_view("skills").starts_with(qn)) score += 30;
  return score;
}

std::vector<CommandEntry> MatchCommands(const std::vector<CommandEntry>& entries, std::string_view typed) {
  std::string q = base::ToLower(base::TrimSpace(typed));
  // With nothing to filter by, the entries keep their given order and are not scored.
  if (q.empty() || q == "/") return entries;
  // The pointers refer into the caller's entries, which must stay unchanged until the copies are
  // made at the end.
  std::vector<std::pair<int, const CommandEntry*>> kept;
  for (const auto& e : entries)
    if (int s = CommandScore(e, typed); s > 0) kept.emplace_back(s, &e);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // Equal scores go by name, and the stable sort leaves entries with equal names in their given
    // order.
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
  // Without a blank the command word is still being typed: "/x" gives no hint, "/x " does.
  if (sp == std::string_view::npos) return "";
  std::string_view word = s.substr(0, sp), rest = s.substr(sp + 1);
  if (word.empty() || word[0] != '/' || rest.find('\n') != std::string_view::npos) return "";
  // Case is ignored, but aliases are not looked at. An entry without a hint is passed over, so a
  // later one of the same name can still supply it.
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
  // The 7 cells are the two-cell cursor mark, a one-digit number with its two blanks, and the
  // smallest gap before the hint. A width of 60 with a 10-cell hint leaves 43 for the name.
  int wrap = std::max(10, width - tui::StringWidth(hint) - 7);
  std::vector<std::string> pieces = tui::WrapToWidth(name, wrap);
  std::vector<std::string> out;
  std::string first = prefix + number + label.Render(pieces.empty() ? "" : pieces[0]);
  if (!hint.empty()) {
    // Pushes the hint to the right edge: width 60, a first part of 15 cells and a hint of 10 give
    // a gap of 35. The first part is already styled, so this relies on StringWidth not counting
    // escape codes.
    int gap = std::max(2, width - tui::StringWidth(first) - tui::StringWidth(hint));
    first += std::string(static_cast<size_t>(gap), ' ') + st.dim.Render(hint);
  }
  out.push_back(std::move(first));
  // Five blanks put further pieces of the name under its start after a one-digit number.
  for (size_t i = 1; i < pieces.size(); ++i) out.push_back("     " + label.Render(pieces[i]));
  std::string desc = StripEscapes(entry.description);
  // Only the selected row shows its description, so moving the cursor changes how many lines rows
  // take.
  if (selected && !desc.empty())
    for (const auto& l : tui::WrapToWidth(base::ReplaceAll(desc, "\n", " "), std::max(10, width - 5)))
      out.push_back("     " + st.dim.Render(l));
  return out;
}

std::string JoinFields(std::string_view text) { return base::Join(base::Fields(text), " "); }

// Here i is the index of the dot. The word runs from the last blank up to that dot, without
// opening brackets or quotes: for "(e.g. this" and i = 4 it is "(e.g.", then "e.g.", a match.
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
  // Joining the fields first turns line breaks into blanks, so a sentence that ends at a line
  // break is found as well.
  std::string t = JoinFields(text);
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    char c = t[i];
    // At least 13 bytes must stand before the mark, so "Note. Reads a file. Then more." is cut
    // after "file." and not after "Note.". Text without such a mark is returned whole.
    if ((c == '.' || c == '!' || c == '?') && t[i + 1] == ' ' && i > 12 && (c != '.' || !EndsWithAbbreviation(t, i)))
      return t.substr(0, i + 1);
  }
  return t;
}

std::string StripEscapes(std::string_view text) { return tui::SanitizeForTerminal(text); }

std::vector<std::string> IndentedAccentLines(std::string_view text, int width) {
  // Trailing line feeds go first, as Split would turn them into empty rows at the end.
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
  // Blank text gives no box at all, not an empty frame.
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
