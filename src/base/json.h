#pragma once
// JSON over nlohmann. Json keeps insertion order, so records are written with
// their keys in the order the code sets them (insert sorted where a sorted map
// is wanted). Dump never throws: invalid UTF-8 in strings becomes U+FFFD.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::base {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused when text is parsed:
// copying and dumping a document recurse, so outside text must not choose
// how deep that goes.
inline constexpr int kMaxJsonDepth = 512;

// Parse one value (white space around it allowed, a leading UTF-8 byte-order
// mark skipped). A "\u" escape of half a surrogate pair is read as U+FFFD,
// as every reader of outside text must: editors and tools that cut text by
// UTF-16 units write them. The error names line and column and the reason ("line 3,
// column 7: syntax error while parsing value - invalid literal"), never the
// text it stopped at: that text may hold a secret.
Result<Json> ParseJson(std::string_view text);
// Compact (indent < 0) or indented output. Never throws.
std::string DumpJson(const Json& j, int indent = -1);

// Typed lookups that never throw: missing key or wrong type gives the default.
std::string GetString(const Json& j, std::string_view key, std::string_view def = {});
int64_t GetInt(const Json& j, std::string_view key, int64_t def = 0);
double GetDouble(const Json& j, std::string_view key, double def = 0);
bool GetBool(const Json& j, std::string_view key, bool def = false);
// The value as a 64-bit integer when it is one exactly: an integer in range,
// or a float with no fraction inside the int64 range. Otherwise nullopt
// (a huge value must not wrap or be cast out of range).
std::optional<int64_t> JsonToInt64(const Json& v);
// Pointer to the member or nullptr (also when j is not an object).
const Json* Find(const Json& j, std::string_view key);

}  // namespace pelkaris::base
