/*
 * Turns parsed JSON into typed values and reports a wrong type as an error instead of throwing.
 * DecodeFields walks the members of an object and passes each matched value to that field's
 * setter, for which the Read functions here have the fitting shape: value, key for messages,
 * destination. A setter's failure stops the walk, so fields set before it keep their new values.
 * Null has two meanings: the plain readers leave the destination alone, while the optional, list
 * and map readers empty it.
 */
#include "config/decode_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "config/config.h"

namespace pelkaris::config::detail {

// The key is quoted into the message and the offending value is not, as in "max_turns": expected a
// whole number.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Error("\"" + std::string(key) + "\": expected " + std::string(want), std::string(base::codes::kInvalid));
}

// Cuts the message at the marker that introduces the quoted input and keeps the error code, so
// callers can still test the kind of failure. A message without the marker passes through whole.
base::Error ParseErrorWithoutText(const base::Error& e) {
  std::string msg = e.message();
  if (auto p = msg.find("; last read"); p != std::string::npos) msg.resize(p);
  return base::Error(msg, e.code());
}

base::Status DecodeFields(const base::Json& v, std::string_view what, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return base::Fail(what.empty() ? "expected an object" : std::string(what) + ": expected an object",
                      base::codes::kInvalid);
  // Each field is filled from at most one member: two spellings of a name
  // (letter case aside) would let readers of the raw file and of the record
  // disagree about which one counts.
  std::vector<std::pair<const Field*, const std::string*>> used;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Field* hit = nullptr;
    for (const auto& f : fields) {
      if (f.name == k) {
        hit = &f;
        break;
      }
    }
    // The case-blind search runs after the exact one has failed for all fields, so an exact
    // spelling wins even when an earlier field differs from it by case alone.
    if (!hit) {
      for (const auto& f : fields) {
        if (base::EqualFold(f.name, k)) {
          hit = &f;
          break;
        }
      }
    }
    // Unknown members are skipped before the duplicate check, so repeats among them raise no
    // error.
    if (!hit) continue;
    for (const auto& [field, name] : used) {
      if (field != hit) continue;
      std::string msg = "\"" + *name + "\" and \"" + k + "\" name the same setting; keep one";
      return base::Fail(what.empty() ? msg : std::string(what) + ": " + msg, base::codes::kInvalid);
    }
    // Recorded before the setter runs. The stored pointers refer to keys inside v and to the field
    // list, both of which outlive this loop.
    used.emplace_back(hit, &k);
    if (auto st = hit->set(it.value()); !st) {
      if (what.empty()) return st;
      // The prefix is added here once, so setters need to name just their own key.
      return std::unexpected(std::move(st.error()).Wrap(what));
    }
  }
  return {};
}

base::Status ReadString(const base::Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(TypeError(key, "a string"));
  out = v.get<std::string>();
  return {};
}

// Trimming follows the read, so on null the text already in out is trimmed too.
base::Status ReadSetting(const base::Json& v, std::string_view key, std::string& out) {
  PK_TRY(ReadString(v, key, out));
  out = std::string(base::TrimSpace(out));
  return {};
}

// Null resets to "not set", which stays distinct from an empty string given in the file.
base::Status ReadOptString(const base::Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(TypeError(key, "a string"));
  out = v.get<std::string>();
  return {};
}

base::Status ReadBool(const base::Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(TypeError(key, "true or false"));
  out = v.get<bool>();
  return {};
}

base::Status ReadOptBool(const base::Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return std::unexpected(TypeError(key, "true or false"));
  out = v.get<bool>();
  return {};
}

base::Status ReadSeconds(const base::Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // Past the maximum, a huge value (even one past int64) means "long".
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(kMaxTimeoutSeconds)) {
    out = kMaxTimeoutSeconds;
    return {};
  }
  // Clamping comes before ReadInt because that rejects floats of 9.2e18 and up: 1e300 is read as
  // the maximum here, not refused as a type error. Below the maximum a fraction such as 1.5 still
  // fails in ReadInt, while 90.0 gives 90.
  if (v.is_number_float() && v.get<double>() > static_cast<double>(kMaxTimeoutSeconds)) {
    out = kMaxTimeoutSeconds;
    return {};
  }
  int64_t n = 0;
  PK_TRY(ReadInt(v, key, n));
  if (n <= 0)
    return base::Fail(fmt::format("{}: a time limit must be a positive number of seconds, not {}", key, n),
                      base::codes::kInvalid);
  out = std::min(n, kMaxTimeoutSeconds);
  return {};
}

base::Status ReadInt(const base::Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(TypeError(key, "a whole number in range"));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound sits just under 2^63 (about 9.223e18), which keeps the cast defined, since
    // converting a double outside the int64 range is undefined behaviour. So 3.0 is accepted as 3,
    // while 3.5 is refused.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return std::unexpected(TypeError(key, "a whole number"));
}

base::Status ReadDouble(const base::Json& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(TypeError(key, "a number"));
  out = v.get<double>();
  return {};
}

base::Status ReadOptDouble(const base::Json& v, std::string_view key, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return std::unexpected(TypeError(key, "a number"));
  out = v.get<double>();
  return {};
}

base::Status ReadStringList(const base::Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return std::unexpected(TypeError(key, "a list of strings"));
  // Collected in a local list first, so a bad element leaves the caller's old list untouched.
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) {
      if (e.is_null()) {
        // A null element becomes an empty string rather than being dropped, so later elements keep
        // their positions.
        list.emplace_back();
        continue;
      }
      return std::unexpected(TypeError(key, "a list of strings"));
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Status ReadStringMap(const base::Json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return std::unexpected(TypeError(key, "an object of strings"));
  // Merges in place: a key already in the map is overwritten, other old entries stay, and a null
  // value stores an empty string. The error for a wrong type names the full path, such as
  // "env.PATH".
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return std::unexpected(TypeError(std::string(key) + "." + it.key(), "a string"));
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

}  // namespace pelkaris::config::detail
