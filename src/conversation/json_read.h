#pragma once
// Lenient readers for the records of this folder: member names match
// without regard to ASCII case, the later of repeated members wins, unknown
// members are ignored, null keeps the default, and a value of the wrong
// type is an error naming the member.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelkaris::conversation::jsonread {

inline bool Key(std::string_view key, std::string_view name) { return base::EqualFold(key, name); }

inline base::Status TypeError(std::string_view name, std::string_view want) {
  return base::Fail(std::string(name) + ": expected " + std::string(want), base::codes::kInvalid);
}

inline base::Status Str(const base::Json& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(name, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

inline base::Status Int(const base::Json& v, std::string_view name, int64_t& out) {
  if (v.is_null()) return {};
  if (auto i = base::JsonToInt64(v)) {
    out = *i;
    return {};
  }
  return TypeError(name, "an integer");
}

inline base::Status Bool(const base::Json& v, std::string_view name, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(name, "a boolean");
  out = v.get<bool>();
  return {};
}

// Calls fn(key, value) for every member of an object; null is an empty
// object; anything else is an error.
template <class F>
base::Status Members(const base::Json& j, std::string_view what, F&& fn) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(what, "an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto st = fn(std::string_view(it.key()), it.value());
    if (!st) return st;
  }
  return {};
}

}  // namespace pelkaris::conversation::jsonread
