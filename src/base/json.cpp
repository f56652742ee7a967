#include "base/json.h"

#include <fmt/format.h>

namespace pelkaris::base {

namespace {
// nlohmann reports a byte offset; turn it into line and column for people.
std::pair<size_t, size_t> LineCol(std::string_view text, size_t byte) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}
}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, col] = LineCol(text, at);
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: " prefix.
    if (auto p = what.find(": "); p != std::string::npos && what.rfind("[json.exception", 0) == 0) {
      auto q = what.find(": ", p + 2);
      what = what.substr(q != std::string::npos ? q + 2 : p + 2);
    }
    return Fail(fmt::format("line {}, column {}: {}", line, col, what), codes::kInvalid);
  } catch (const std::exception& e) {
    return Fail(e.what(), codes::kInvalid);
  }
}

std::string DumpJson(const Json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

const Json* Find(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string GetString(const Json& j, std::string_view key, std::string_view def) {
  const Json* v = Find(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(def);
}

std::optional<int64_t> JsonToInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    auto i = static_cast<int64_t>(d);
    if (static_cast<double>(i) != d) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

int64_t GetInt(const Json& j, std::string_view key, int64_t def) {
  const Json* v = Find(j, key);
  if (!v) return def;
  if (v->is_number_float()) {
    // Lenient readers take the whole part of a float, when it fits.
    double d = v->get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return def;
  }
  return JsonToInt64(*v).value_or(def);
}

double GetDouble(const Json& j, std::string_view key, double def) {
  const Json* v = Find(j, key);
  return v && v->is_number() ? v->get<double>() : def;
}

bool GetBool(const Json& j, std::string_view key, bool def) {
  const Json* v = Find(j, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

}  // namespace pelkaris::base
