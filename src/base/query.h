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
// "%XX" escapes decoded, as in the user name and password of a URL: "+"
// stays, and a "%" that starts no escape is kept as it is.
std::string PercentUnescape(std::string_view s);

}  // namespace pelkaris::base
