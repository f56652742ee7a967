/*
 * Builds the chat's text listings of skills, subagents and sessions, and creates new skills on
 * disk. The listings pass names and descriptions through CutListText, which keeps each entry on
 * one line and free of terminal controls. CreateSkillCommand works in a fixed order: split the
 * words, validate, write the file, parse it back, then rediscover through the skill catalogue that
 * SkillListText reads. Refusals come back as error results, so a rejected name or an empty
 * description leaves the disk untouched.
 */
#include "commands/listings.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "commands/settings_save.h"
#include "conversation/store.h"
#include "extensions/agents/registry.h"
#include "extensions/skills/catalog.h"
#include "extensions/skills/skill.h"
#include "tui/text.h"

namespace pelkaris::commands {

namespace fs = std::filesystem;

namespace {

// Matched exactly and in this case only.
constexpr std::string_view kBodyWord = "--body";
constexpr std::string_view kDefaultSkillBody =
    "Describe here, step by step, what the agent should do when this skill applies.";
constexpr std::string_view kSkillCreatorUsage =
    "usage: /skill-creator NAME DESCRIPTION... [--body BODY...]  (e.g. /skill-creator deploy Ship a release --body "
    "Run the checks, then tag)";
// Longest folder name most file systems take.
constexpr size_t kMaxSkillNameBytes = 255;

// A zero timestamp shows as "-" rather than as a made-up date. The format needs 16 characters for
// a four-digit year, so buf has room to spare.
std::string SessionTime(const conversation::Timestamp& t) {
  if (t.IsZero()) return "-";
  std::tm tm = conversation::LocalTime(t);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// One double-quoted YAML scalar: every character that could end the scalar
// or break the line is escaped, so any description reads back as written.
std::string YamlQuoted(std::string_view raw) {
  // Sanitised first, so that the loop decodes valid UTF-8. CreateSkillCommand relies on this when
  // it compares the description read back with the sanitised one.
  std::string text = base::utf8::Sanitize(raw);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t cp = base::utf8::Decode(text, i, &len);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // YAML has its own short escapes for these three Unicode line breaks. U+0085 must be matched
      // here, since it also lies in the control range handled by the default case.
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        // The code points taken here all lie below 0xA0, so two hex digits are enough: the bell
        // character becomes \x07. Anything else is copied as its original bytes.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        else
          out.append(text, i, len);
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace

// The limit is applied after sanitising, to the bytes that will be shown. The "…" is added on top
// and takes three bytes in UTF-8: 41 ASCII characters with a limit of 40 give 40 characters and
// the mark, 43 bytes in all.
std::string CutListText(std::string_view text, size_t limit) {
  std::string one = tui::SanitizeForTerminal(text);
  for (char& c : one)
    if (c == '\n') c = ' ';
  if (one.size() <= limit) return one;
  return std::string(base::utf8::CutAt(one, limit)) + "…";
}

// A missing catalogue and an empty one get different answers, so the user can tell that the
// feature is absent from there being nothing to list.
std::string SkillListText(const CommandContext& ctx) {
  if (!ctx.skills) return "Skills are not available in this chat.";
  auto skills = ctx.skills->List();
  if (skills.empty()) return "No skills found.";
  std::string out = fmt::format("Skills ({}):\n", skills.size());
  for (const auto& s : skills) {
    // The bracket starts with the skill's Scope; the later "scope=" holds PackageDir, which is a
    // different field. A skill with both might show "[user manual-only scope=tools]".
    std::string details = tui::SanitizeForTerminal(s.Scope);
    if (s.DisableModelInvocation) details += " manual-only";
    if (!s.Paths.empty()) details += " paths=" + CutListText(base::Join(s.Paths, ","), kSkillDescriptionLimit);
    if (!s.PackageDir.empty()) details += " scope=" + tui::SanitizeForTerminal(s.PackageDir);
    out += fmt::format("  {} — {}  [{}]\n", CutListText(s.Name, kMaxSkillNameBytes),
                       CutListText(s.Description, kSkillDescriptionLimit), details);
  }
  // Drops the last row's line break; out is not empty here, as it holds at least the heading.
  out.pop_back();
  return out;
}

std::string AgentListText(const CommandContext& ctx) {
  if (!ctx.agents) return "No subagent definitions are loaded.";
  auto defs = ctx.agents->List();
  if (defs.empty()) return "No subagent definitions found.";
  std::string out = fmt::format("Subagents ({}):\n", defs.size());
  for (const auto& d : defs) {
    std::string details = tui::SanitizeForTerminal(d.Source);
    if (d.ReadOnly) details += " read-only";
    // "inherit" in any case means the same as no model of its own, so neither is marked.
    if (!d.Model.empty() && !base::EqualFold(d.Model, "inherit")) details += " own-model";
    out += fmt::format("  {} — {}  [{}]\n", CutListText(d.Name, kMaxSkillNameBytes),
                       CutListText(d.Description, kAgentDescriptionLimit), details);
  }
  out.pop_back();
  return out;
}

// Only the first argument is looked at, and its case matters. The bare form and "save" need a
// current session, while "list" needs only the store and works without one.
CommandResult SessionCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx) return Err("/session is not available in this chat.");
  const std::string word = args.empty() ? "" : args[0];
  if (word.empty() || word == "save") {
    if (!ctx->session) return Err("There is no current session.");
    auto& s = *ctx->session;
    if (word.empty()) return Ok(fmt::format("Session {} · {} messages", s.ID, s.History.size()));
    // A store that keeps nothing would "succeed" without writing a byte.
    if (ctx->store.Disabled) return Err("Sessions are not stored in this chat, so there is nothing to save to.");
    auto saved = SaveSessionNow(*ctx);
    if (!saved) return Err(saved.error().message());
    return Ok("saved " + s.ID);
  }
  if (word == "list") {
    auto list = ctx->store.List();
    if (!list) return Err(list.error().message());
    if (list->empty()) return Ok("No stored sessions.");
    std::string out;
    // Takes rows from the front in the order the store returns them; nothing is sorted here. At
    // least one row is written, because the empty list has already returned, so the pop_back below
    // has a character to remove.
    for (size_t i = 0; i < list->size() && i < kSessionListRows; ++i) {
      const auto& s = (*list)[i];
      out += fmt::format("  {}  {}  {}\n", s.ID, SessionTime(s.UpdatedAt),
                         CutListText(conversation::SessionTitle(s), kSessionTitleLimit));
    }
    out.pop_back();
    return Ok(out);
  }
  return Err("usage: /session [list|save]");
}

// Looks at the text alone and touches no file. The order matters: the empty check comes first
// because front() below needs a character, and the refusal itself sanitises the name, since a
// rejected one may hold terminal controls.
base::Status ValidateSkillName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("invalid skill name \"{}\": {}", tui::SanitizeForTerminal(name), why),
                      base::codes::kInvalid);
  };
  if (name.empty()) return refuse("it is empty");
  if (name.size() > kMaxSkillNameBytes) return refuse("it is longer than 255 bytes");
  if (!base::utf8::IsValid(name)) return refuse("it is not valid UTF-8");
  // unsigned char is needed: as a signed char, the bytes of a non-ASCII letter would be negative
  // and count as control characters. Going byte by byte is enough, because in valid UTF-8 no byte
  // of a multi-byte character is below 0x80.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return refuse("it must be one folder name, without \"/\" or \"\\\"");
    if (c < 0x20 || c == 0x7F) return refuse("it holds a control character");
  }
  // Joined to the skills folder, these two would mean that folder itself or its parent.
  if (name == "." || name == "..") return refuse("it must name a folder");
  if (name.front() == '.') return refuse("it must not start with \".\"");
  return {};
}

// Only the front matter is quoted. The heading and the body take their text as it is, so name must
// already have passed ValidateSkillName, which rules out line breaks.
std::string SkillFileText(std::string_view name, std::string_view description, std::string_view body) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n# {}\n\n{}\n", YamlQuoted(name),
                     YamlQuoted(description), name, body);
}

CommandResult CreateSkillCommand(CommandContext* ctx, const std::vector<std::string>& args) {
  if (!ctx) return Err("/skill-creator is not available in this chat.");
  if (args.size() < 2) return Err(std::string(kSkillCreatorUsage));
  const std::string& name = args[0];
  // The first "--body" that has words after it splits description from
  // body; a trailing "--body" is part of the description.
  std::vector<std::string> desc_words, body_words;
  bool in_body = false;
  for (size_t i = 1; i < args.size(); ++i) {
    // "deploy Ship it --body Run checks" gives the description "Ship it" and the body "Run
    // checks". With "deploy Ship it --body" there is no following word, so the description is
    // "Ship it --body" and the default body is used. Once in the body, a further "--body" is an
    // ordinary word.
    if (!in_body && args[i] == kBodyWord && i + 1 < args.size()) {
      in_body = true;
      continue;
    }
    (in_body ? body_words : desc_words).push_back(args[i]);
  }
  std::string description = base::Join(desc_words, " ");
  std::string body = in_body ? base::Join(body_words, " ") : std::string(kDefaultSkillBody);
  if (auto ok = ValidateSkillName(name); !ok) return Err(ok.error().message());
  // Reached with an empty description when "--body" directly follows the name, as in "deploy
  // --body Run checks".
  if (base::TrimSpace(description).empty()) return Err(std::string(kSkillCreatorUsage));
  if (ctx->paths.SkillsDir.empty()) return Err("There is no user skills folder in this chat.");

  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(ctx->paths.SkillsDir) / name, ec);
  if (ec) return Err(fmt::format("{}: {}", ctx->paths.SkillsDir, ec.message()));
  if (auto made = base::EnsureDir(dir, 0755); !made) return Err(made.error().message());
  fs::path file = dir / "SKILL.md";
  // Has to be asked before the write; afterwards the file would exist in either case and the
  // notice would say "Replaced" for a new skill.
  const bool replaced = base::PathExists(file);
  // Written without following links: a link planted at the skill's folder
  // or file must not carry the write elsewhere.
  if (auto w = base::ReplaceFileNoFollow(file, SkillFileText(name, description, body), 0644); !w)
    return Err(w.error().message());

  // The catalogue must read back exactly what was asked for; anything else
  // would be a skill that silently never shows up.
  auto parsed = extensions::skills::ParseSkillFile(file.string());
  if (!parsed) return Err("The skill file was written but does not read back: " + parsed.error().message());
  // The name is compared as typed because validation already required valid UTF-8. The description
  // had no such check and was sanitised on writing, so it is compared in that form.
  if (parsed->Meta.Name != name || parsed->Meta.Description != base::utf8::Sanitize(description))
    return Err(fmt::format("The skill file {} was written but reads back differently", file.string()));

  std::string note;
  // The skill is on disk by now, so a failed rediscovery only adds a warning to the success
  // notice. Without a catalogue this step is skipped.
  if (ctx->skills) {
    auto found = ctx->skills->DiscoverAll(ctx->work_dir, ctx->paths.SkillsDir, ctx->paths.BuiltinSkillsDir,
                                          base::HomeDir(), ctx->trust);
    if (!found) note = "\nWarning: the skills could not be rediscovered: " + found.error().message();
  }
  return Ok(fmt::format("{} skill {}: {}{}", replaced ? "Replaced" : "Created", name, file.string(), note));
}

// Goes by the wording of the message, case included, so rewording those errors silently loses the
// hint. A text matching both tests gets the credential hint. Each hint starts with a blank so that
// it can be appended directly to the message.
std::string ModelErrorHint(const base::Error& err) {
  const std::string& text = err.message();
  if (text.find("credential") != std::string::npos)
    return " (add or fix the credential with /config)";
  if (text.find("is not configured") != std::string::npos || text.find("no model is configured") != std::string::npos)
    return " (run /model to list the configured models, or /config to add one)";
  return {};
}

}  // namespace pelkaris::commands
