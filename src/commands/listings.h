#pragma once
// Listings of what the chat has loaded (skills, subagent definitions,
// stored sessions), the session command, and /skill-creator, which writes
// a new skill into the user's skills folder and rediscovers the skills so
// it is listed at once.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/context.h"

namespace pelkaris::commands {

// Byte limits of the listings' cut texts (cuts end on character starts).
inline constexpr size_t kSkillDescriptionLimit = 80;
inline constexpr size_t kAgentDescriptionLimit = 72;
inline constexpr size_t kSessionTitleLimit = 40;
inline constexpr size_t kSessionListRows = 20;

// The text on one line, sanitised for the terminal; longer than limit
// bytes: the longest prefix of at most limit bytes that ends on a character
// boundary, then "…".
std::string CutListText(std::string_view text, size_t limit);

std::string SkillListText(const CommandContext& ctx);
std::string AgentListText(const CommandContext& ctx);
// No argument: id and message count; "save"; "list" (20 newest).
CommandResult SessionCommand(CommandContext* ctx, const std::vector<std::string>& args);

// Whether name can be a skill: one path component that the skill catalogue
// will find (its folder name is the skill's name).
base::Status ValidateSkillName(std::string_view name);
// The SKILL.md text: front matter with double-quoted, escaped scalars,
// then a body headed by the name.
std::string SkillFileText(std::string_view name, std::string_view description, std::string_view body);
// /skill-creator NAME DESCRIPTION... [--body BODY...]
CommandResult CreateSkillCommand(CommandContext* ctx, const std::vector<std::string>& args);

// A hint for the /model failure notice, from the error's text; "" for none.
std::string ModelErrorHint(const base::Error& err);

}  // namespace pelkaris::commands
