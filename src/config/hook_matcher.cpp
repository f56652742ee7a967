/*
 * Splits hook matcher text into alternatives and test-compiles those that are regular expressions.
 * CheckHookMatcher uses the same split and plain-name test that are offered to other callers, so
 * what is checked is what they see.
 */
#include "config/hook_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace pelkaris::config {

namespace {

// Characters that make a comma part of a regular expression ("a{1,3}").
constexpr std::string_view kRegexChars = "()[]{}^$*+?\\.";

}  // namespace

// A "|" takes precedence, so "a|b,c" gives "a" and "b,c". Without one, "Edit,Write" gives two
// names, while "a{1,3}" stays whole because of its braces.
std::vector<std::string> SplitHookMatcher(std::string_view matcher) {
  if (matcher.find('|') != std::string_view::npos) return base::Split(matcher, "|");
  if (matcher.find(',') != std::string_view::npos && matcher.find_first_of(kRegexChars) == std::string_view::npos)
    return base::Split(matcher, ",");
  return {std::string(matcher)};
}

bool IsPlainMatcherName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status CheckHookMatcher(std::string_view matcher) {
  std::string_view m = base::TrimSpace(matcher);
  if (m.empty() || m == "*") return {};
  for (const auto& raw : SplitHookMatcher(m)) {
    std::string_view alt = base::TrimSpace(raw);
    if (alt.empty() || alt == "*" || IsPlainMatcherName(alt)) continue;
    // RE2's own logging is off because the failure is reported through the returned status.
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re("(?i)" + std::string(alt), opts);
    if (!re.ok())
      return base::Fail(fmt::format("matcher \"{}\" is not a valid pattern ({}), so the hook would never run", matcher,
                                    re.error()),
                        base::codes::kInvalid);
  }
  return {};
}

}  // namespace pelkaris::config
