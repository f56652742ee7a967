#include "permissions/hook_match.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "config/hook_matcher.h"

namespace pelkaris::permissions {

namespace {

}  // namespace

std::string CanonicalToolName(std::string_view name) {
  struct Alias {
    std::string_view from;
    std::string_view to;
  };
  static constexpr Alias kAliases[] = {
      {"Bash", "shell"},          {"Shell", "shell"},      {"Read", "read_file"},      {"Write", "write_file"},
      {"Edit", "apply_patch"},    {"Grep", "grep"},        {"Glob", "glob"},           {"WebFetch", "web_fetch"},
      {"MultiEdit", "apply_patch"}, {"Update", "apply_patch"}, {"Patch", "apply_patch"}, {"Agent", "task"},
      {"Task", "task"},
  };
  std::string_view t = base::TrimSpace(name);
  for (const auto& a : kAliases)
    if (base::EqualFold(t, a.from)) return std::string(a.to);
  return std::string(t);
}

bool MatchHookMatcher(std::string_view matcher, std::string_view subject) {
  std::string_view m = base::TrimSpace(matcher);
  // "*" is the catch-all that hook files written for other agents (and
  // plugins) use; read as a pattern it would match nothing, and a guard
  // copied from such a file would silently never run.
  if (m.empty() || m == "*" || subject.empty()) return true;
  std::string canon_subject = CanonicalToolName(subject);
  for (const auto& raw : config::SplitHookMatcher(m)) {
    std::string_view alt = base::TrimSpace(raw);
    if (alt.empty()) continue;
    if (alt == "*") return true;
    std::string canon = CanonicalToolName(alt);
    if (config::IsPlainMatcherName(alt)) {
      if (base::EqualFold(canon, canon_subject) || base::EqualFold(alt, subject)) return true;
      continue;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re("(?i)" + canon, opts);
    // The settings refuse such a matcher when they are read.
    if (!re.ok()) {
      if (base::EqualFold(canon, canon_subject)) return true;
      continue;
    }
    if (RE2::PartialMatch(canon_subject, re) || RE2::PartialMatch(subject, re)) return true;
  }
  return false;
}

}  // namespace pelkaris::permissions
