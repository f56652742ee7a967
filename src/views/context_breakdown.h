#pragma once
// What the next request to the model is made of, for /context: one line per
// part (system prompt sections, tool specifications, the conversation) with
// its estimated tokens and a ten-cell bar relative to the largest part,
// under a header with the total against the context limit.
//
// The chat gathers the figures from its agent runtime:
//
//   auto size = runtime->ContextBreakdown();
//   auto sections = tui::ContextSectionsFromChars(size.PromptSections, size.HistoryChars, size.ToolChars);
//   AppendSystemNotice(tui::ContextBreakdownNotice(sections, current_limit, cfg.ContextLimitTokens));
//
// and passes std::nullopt when it has no runtime to ask.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkaris::views {

struct ContextSection {
  std::string label;
  int64_t tokens = 0;
};

inline constexpr int64_t kDefaultContextLimit = 128000;

// The runtime's character counts as sections, in the runtime's order, on
// its estimate (a quarter token per character, at least 1 for any text).
std::vector<ContextSection> ContextSectionsFromChars(
    const std::vector<std::pair<std::string, int64_t>>& prompt_sections, int64_t history_chars, int64_t tool_chars);
// The first positive of the chat's current limit and the configured one,
// else kDefaultContextLimit.
int64_t ResolveContextLimit(int64_t current, int64_t configured);
// 999, 1.0k … 9.9k, 10k … (the footer's token format).
std::string FormatContextTokens(int64_t n);
// The notice text; sections of 0 tokens get no line.
std::string FormatContextBreakdown(const std::vector<ContextSection>& sections, int64_t limit);
// FormatContextBreakdown under the resolved limit, or the fixed notice that
// no breakdown is available.
std::string ContextBreakdownNotice(const std::optional<std::vector<ContextSection>>& sections, int64_t current_limit,
                                   int64_t configured_limit);

inline constexpr std::string_view kContextUnavailable = "The context breakdown is not available in this session.";

}  // namespace pelkaris::views
