#pragma once
// Whether a matcher group of the hook configuration applies to an event's
// subject (a tool name, agent type, session source, compaction trigger,
// error kind or notification type). Tool names of other agents' hook files
// ("Bash", "Read", "Grep" ...) are mapped to this program's names first.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::permissions {

// An empty matcher, "*" (the catch-all of other agents' hook files), or an
// empty subject always matches; so does an alternative "*". Alternatives
// (config::SplitHookMatcher) are plain names (compared without regard to
// case) or unanchored regular expressions; one that does not compile (the
// settings refuse it when they are read) is compared as a name.
bool MatchHookMatcher(std::string_view matcher, std::string_view subject);
std::string CanonicalToolName(std::string_view name);

}  // namespace pelkaris::permissions
