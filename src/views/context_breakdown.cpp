/*
 * Turns character counts into estimated tokens and prints them as labelled bars against a limit.
 * ContextSectionsFromChars builds the sections, and ContextBreakdownNotice passes them with the
 * resolved limit to FormatContextBreakdown. Nothing is stored between calls, and a count of zero
 * or less travels through as a section that gets no row.
 */
#include "views/context_breakdown.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelkaris::views {
namespace {

// Integer division alone would turn 1 to 3 characters into 0, so a positive count yields at least
// 1: 3 gives 1, 7 gives 1, 8 gives 2.
int64_t TokensOfChars(int64_t chars) { return chars > 0 ? std::max<int64_t>(1, chars / 4) : 0; }

}  // namespace

std::vector<ContextSection> ContextSectionsFromChars(
    const std::vector<std::pair<std::string, int64_t>>& prompt_sections, int64_t history_chars, int64_t tool_chars) {
  std::vector<ContextSection> out;
  for (const auto& [name, chars] : prompt_sections) out.push_back({"System prompt: " + name, TokensOfChars(chars)});
  out.push_back({"Tool specifications", TokensOfChars(tool_chars)});
  out.push_back({"Conversation", TokensOfChars(history_chars)});
  return out;
}

int64_t ResolveContextLimit(int64_t current, int64_t configured) {
  if (current > 0) return current;
  if (configured > 0) return configured;
  return kDefaultContextLimit;
}

std::string FormatContextTokens(int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  // Whole thousands are cut, not rounded: 12999 prints as 12k.
  return fmt::format("{}k", n / 1000);
}

std::string FormatContextBreakdown(const std::vector<ContextSection>& sections, int64_t limit) {
  int64_t total = 0, largest = 1;
  size_t label_width = 0;
  for (const auto& s : sections) {
    total += s.tokens;
    largest = std::max(largest, s.tokens);
    if (s.tokens > 0) label_width = std::max(label_width, s.label.size());
  }
  // The limit is raised to at least 1 for this division only; the header still prints the limit
  // passed in.
  const double share = static_cast<double>(total) * 100.0 / static_cast<double>(std::max<int64_t>(limit, 1));
  std::string out = fmt::format("Context: {} of {} tokens ({:.1f}%)\n", FormatContextTokens(total),
                                FormatContextTokens(limit), share);
  for (const auto& s : sections) {
    if (s.tokens <= 0) continue;
    // With a largest part of 4000 tokens, 2500 fills 6 cells, and 300 works out as 0 and is raised
    // to 1 so that a listed part shows some fill.
    int64_t filled = std::max<int64_t>(1, s.tokens * 10 / largest);
    std::string bar;
    for (int64_t i = 0; i < 10; ++i) bar += i < filled ? "▰" : "▱";
    out += fmt::format("  {:<{}}  {:>6}  {}\n", s.label, label_width, FormatContextTokens(s.tokens), bar);
  }
  out += "Estimates at about four characters per token; bars are relative to the largest part.";
  return out;
}

std::string ContextBreakdownNotice(const std::optional<std::vector<ContextSection>>& sections, int64_t current_limit,
                                   int64_t configured_limit) {
  if (!sections) return std::string(kContextUnavailable);
  return FormatContextBreakdown(*sections, ResolveContextLimit(current_limit, configured_limit));
}

}  // namespace pelkaris::views
