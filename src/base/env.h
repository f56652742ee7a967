#pragma once
// Reading the process environment.
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelkaris::base {

// The variable's value; "" when it is unset.
inline std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace pelkaris::base
