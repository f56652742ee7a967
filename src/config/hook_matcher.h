#pragma once
// The matcher of a hook group as text: how it splits into alternatives, and
// whether each can match at all. Decoding refuses a matcher with an
// alternative that is no valid pattern, so a guard never silently fails to
// fire; permissions/hook_match.h matches the alternatives against subjects.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelkaris::config {

// "a|b" splits at "|"; otherwise "a,b" splits at "," unless the matcher
// looks like a regular expression.
std::vector<std::string> SplitHookMatcher(std::string_view matcher);

// Plain names (letters, digits, "_", "-") are compared as names; any other
// alternative is an unanchored regular expression.
bool IsPlainMatcherName(std::string_view alternative);

// An error naming the matcher and why, when an alternative that is neither
// empty, "*" nor a plain name does not compile as a regular expression.
base::Status CheckHookMatcher(std::string_view matcher);

}  // namespace pelkaris::config
