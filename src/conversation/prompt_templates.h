#pragma once
// The embedded prompt files ("prompts/core.md", "prompts/execution.md",
// "prompts/mode-agent.md", "prompts/mode-ask.md", "prompts/mode-plan.md").
#include <optional>
#include <string_view>

namespace pelkaris::conversation {

inline constexpr std::string_view kCoreTemplate = "prompts/core.md";
inline constexpr std::string_view kExecutionTemplate = "prompts/execution.md";
inline constexpr std::string_view kModeAgentTemplate = "prompts/mode-agent.md";
inline constexpr std::string_view kModeAskTemplate = "prompts/mode-ask.md";
inline constexpr std::string_view kModePlanTemplate = "prompts/mode-plan.md";

// The raw text of an embedded file; nullopt for an unknown name.
std::optional<std::string_view> EmbeddedPromptFile(std::string_view name);

}  // namespace pelkaris::conversation
