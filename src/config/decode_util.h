#pragma once
// Lenient decoding of JSON objects onto records: each member is applied, in
// input order, to the field whose name matches (exactly, else without regard
// to case); two members for one field are an error; unknown members are
// ignored; null leaves a field as it is. Type errors name the member, never its value (values may be secret).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelkaris::config::detail {

using FieldFn = std::function<base::Status(const base::Json&)>;
struct Field {
  std::string_view name;
  FieldFn set;
};

// A non-object (other than null) is an error naming what.
base::Status DecodeFields(const base::Json& v, std::string_view what, std::initializer_list<Field> fields);

base::Status ReadString(const base::Json& v, std::string_view key, std::string& out);
// ReadString for a setting: settings are words, names, addresses and
// commands, whose surrounding spaces are never meant, so they go once here
// rather than at every use. Credential values keep theirs.
base::Status ReadSetting(const base::Json& v, std::string_view key, std::string& out);
base::Status ReadBool(const base::Json& v, std::string_view key, bool& out);
base::Status ReadOptBool(const base::Json& v, std::string_view key, std::optional<bool>& out);
base::Status ReadInt(const base::Json& v, std::string_view key, int64_t& out);
// A time limit in whole seconds: positive, and at most kMaxTimeoutSeconds
// (more is read as the maximum). Null leaves out untouched.
base::Status ReadSeconds(const base::Json& v, std::string_view key, int64_t& out);
base::Status ReadDouble(const base::Json& v, std::string_view key, double& out);
base::Status ReadOptDouble(const base::Json& v, std::string_view key, std::optional<double>& out);
base::Status ReadOptString(const base::Json& v, std::string_view key, std::optional<std::string>& out);
// A list replaces the old one; null clears it.
base::Status ReadStringList(const base::Json& v, std::string_view key, std::vector<std::string>& out);
// Entries are added to the map (null clears it).
base::Status ReadStringMap(const base::Json& v, std::string_view key, std::map<std::string, std::string>& out);

base::Error TypeError(std::string_view key, std::string_view want);
// A parse error without the text it quotes (which may hold a secret).
base::Error ParseErrorWithoutText(const base::Error& e);

}  // namespace pelkaris::config::detail
