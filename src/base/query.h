#pragma once
// Escaping of URL query and form components.
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::base {

// Escapes a value for a query or form component: unreserved characters
// stay, a space becomes "+", everything else "%XX".
std::string QueryEscape(std::string_view s);
// The inverse; "+" is a space. Fails on a bad "%" escape.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace pelkaris::base
