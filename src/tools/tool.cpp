/*
 * Turns the raw argument text of a tool call into typed values and builds the JSON schemas that
 * describe those arguments. Text goes through ParseArgs to a JSON object, then DecodeFields finds
 * the member for each requested key and hands it to the Put overload matching the target's type.
 * CanonicalArgs works on the raw text as well, but rewrites the member names to their schema
 * spelling and refuses repeats. Failures travel as error values whose text names the problem. The
 * functions share no mutable state.
 */
#include "tools/tool.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::tools {

base::Json TodoItemToJson(const TodoItem& item) {
  base::Json j = base::Json::object();
  j["id"] = item.id;
  j["content"] = item.content;
  j["status"] = item.status;
  return j;
}

size_t DisplayLineCount(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 1;
  for (char c : text) n += (c == '\n');
  return n;
}

bool Expandable(const ToolDisplay& d) {
  // A body of exactly 14 lines is not expandable; with 14 newlines it counts as 15 lines and is. A
  // trailing newline counts as starting one more line.
  return d.HiddenCount > 0 || DisplayLineCount(d.Body) > 14 || DisplayLineCount(d.Preview) > 12;
}

// Works on a copy, so the caller this is invoked on keeps its own name.
Caller Caller::WithName(std::string_view name) const {
  Caller c = *this;
  std::string_view t = base::TrimSpace(name);
  if (!t.empty()) c.agent_name = std::string(t);
  return c;
}

namespace {

std::string_view JsonTypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "boolean";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::binary: return "binary";
    case base::Json::value_t::discarded: return "discarded";
    // Covers the signed, unsigned and floating-point kinds, which the library tells apart but the
    // error texts do not.
    default: return "number";
  }
}

base::Error TypeError(std::string_view key, const base::Json& v, std::string_view want) {
  return base::Error("cannot decode argument \"" + std::string(key) + "\": " + std::string(JsonTypeName(v)) +
                         " given, " + std::string(want) + " expected",
                     std::string(base::codes::kInvalid));
}

// The Put overloads each convert one JSON value to one target type. They assign the target only
// after the checks pass, so a failed conversion leaves it as it was.
base::Status Put(std::string_view key, const base::Json& v, std::string* out) {
  if (!v.is_string()) return std::unexpected(TypeError(key, v, "string"));
  *out = v.get<std::string>();
  return {};
}
base::Status Put(std::string_view key, const base::Json& v, bool* out) {
  if (!v.is_boolean()) return std::unexpected(TypeError(key, v, "boolean"));
  *out = v.get<bool>();
  return {};
}
base::Status Put(std::string_view key, const base::Json& v, int64_t* out) {
  if (v.is_number_integer()) {
    // Integers above the signed range are held as unsigned, and reading one as int64_t would wrap
    // to a negative number: 9223372036854775808 is refused here.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::unexpected(TypeError(key, v, "integer in range"));
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number written with a fraction part (3.0) is still a whole
    // number; anything else is not an integer.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      *out = int64_t(d);
      return {};
    }
    return base::Fail("cannot decode argument \"" + std::string(key) + "\": number " + v.dump() +
                          " is not an integer",
                      base::codes::kInvalid);
  }
  return std::unexpected(TypeError(key, v, "integer"));
}
base::Status Put(std::string_view key, const base::Json& v, int* out) {
  // Going through the 64-bit overload gives the same rules for fractions and types; the range
  // check must precede the narrowing cast, which would otherwise change the value.
  int64_t x = 0;
  PK_TRY(Put(key, v, &x));
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
    return base::Fail("cannot decode argument \"" + std::string(key) + "\": number out of range",
                      base::codes::kInvalid);
  *out = int(x);
  return {};
}
base::Status Put(std::string_view key, const base::Json& v, double* out) {
  if (!v.is_number()) return std::unexpected(TypeError(key, v, "number"));
  *out = v.get<double>();
  return {};
}
base::Status Put(std::string_view key, const base::Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return std::unexpected(TypeError(key, v, "array"));
  // Filled aside and moved over at the end, so a wrong element in the middle leaves the target
  // list whole.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    // A null element becomes an empty string, which keeps the positions of the others: ["a", null,
    // "b"] gives three entries.
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return std::unexpected(TypeError(key, e, "array of strings"));
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return {};
}
base::Status Put(std::string_view, const base::Json& v, base::Json* out) {
  *out = v;
  return {};
}
// Must stay below the plain overloads, since the inner Put call has to find them. DecodeFields
// skips null before calling Put, so an optional that starts empty and is still empty afterwards
// means the member was absent or null.
template <class T>
base::Status Put(std::string_view key, const base::Json& v, std::optional<T>* out) {
  T value{};
  if (out->has_value()) value = **out;
  PK_TRY(Put(key, v, &value));
  *out = std::move(value);
  return {};
}

}  // namespace

// Fields are handled in the order given and the first error ends the work, so targets of earlier
// fields may already be filled when an error comes back.
base::Status DecodeFields(const base::Json& object, std::initializer_list<ArgField> fields) {
  if (object.is_null()) return {};
  if (!object.is_object())
    return base::Fail("cannot decode arguments: " + std::string(JsonTypeName(object)) + " given, object expected",
                      base::codes::kInvalid);
  for (const ArgField& f : fields) {
    // Two spellings of one key would let different readers of the same
    // arguments see different values; refuse rather than pick one.
    const base::Json* exact = nullptr;
    const base::Json* folded = nullptr;
    const std::string* folded_name = nullptr;
    size_t matches = 0;
    // Scans all members rather than stopping at a match, because the count is what reveals a
    // second spelling. For key "path", {"Path": "x"} fills the target, while {"path": "x", "Path":
    // "y"} is an error, even if one of the two is null.
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!base::EqualFold(it.key(), f.key)) continue;
      ++matches;
      if (it.key() == f.key) {
        exact = &it.value();
      } else {
        folded = &it.value();
        folded_name = &it.key();
      }
    }
    if (matches > 1)
      return base::Fail("cannot decode argument \"" + std::string(f.key) + "\": it is given more than once (" +
                            (folded_name ? "also as \"" + *folded_name + "\"" : std::string("twice")) + ")",
                        base::codes::kInvalid);
    const base::Json* found = exact ? exact : folded;
    if (!found || found->is_null()) continue;
    // The variant's held pointer type selects the Put overload, so a new target type in ArgTarget
    // needs an overload too.
    base::Status st = std::visit([&](auto* target) { return Put(f.key, *found, target); }, f.target);
    if (!st) return st;
  }
  return {};
}

base::Result<base::Json> ParseArgs(std::string_view raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Json::object();
  // Repair comes before parsing because the JSON parser refuses invalid UTF-8; valid text is
  // copied unchanged.
  std::string text = base::utf8::IsValid(trimmed) ? std::string(trimmed) : base::utf8::Sanitize(trimmed);
  PK_ASSIGN(base::Json j, base::ParseJson(text));
  if (j.is_null()) return base::Json::object();
  if (!j.is_object())
    return base::Fail("cannot decode arguments: " + std::string(JsonTypeName(j)) + " given, object expected",
                      base::codes::kInvalid);
  return j;
}

namespace {

// The raw text as JSON, as ParseArgs reads it, and the top-level member
// names in the order they were written, repeats included (the parsed object
// keeps only one of a repeated name).
base::Result<base::Json> ParseArgsWithNames(std::string_view raw, std::vector<std::string>& names) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Json::object();
  std::string text = base::utf8::IsValid(trimmed) ? std::string(trimmed) : base::utf8::Sanitize(trimmed);
  base::Json j;
  try {
    // The callback sees each key as it is read, before a repeat overwrites the earlier value.
    // Depth 1 limits it to the outer object, so {"a": {"b": 1}} records just "a". Returning true
    // keeps everything in the result.
    j = base::Json::parse(text, [&names](int depth, base::Json::parse_event_t event, base::Json& parsed) {
      if (event == base::Json::parse_event_t::key && depth == 1 && parsed.is_string())
        names.push_back(parsed.get<std::string>());
      return true;
    });
  } catch (const std::exception&) {
    // Parse again for the error text the rest of the program gives.
    names.clear();
    return ParseArgs(text);
  }
  if (j.is_null()) {
    names.clear();
    return base::Json::object();
  }
  if (!j.is_object())
    return base::Fail("cannot decode arguments: " + std::string(JsonTypeName(j)) + " given, object expected",
                      base::codes::kInvalid);
  return j;
}

}  // namespace

// Works in two passes: the recorded names are checked for clashes first, then the object is
// rebuilt under canonical names. With a schema property "path", {"PATH": "x"} becomes {"path":
// "x"}, and an unknown "Foo" becomes "foo". Nested objects keep their names as written.
base::Result<std::string> CanonicalArgs(std::string_view raw, const base::Json& parameters) {
  std::vector<std::string> names;
  PK_ASSIGN(base::Json parsed, ParseArgsWithNames(raw, names));
  const base::Json* props = base::Find(parameters, "properties");
  auto canonical = [props](const std::string& name) {
    if (props && props->is_object()) {
      // An exact match is tried before the case-blind search, so a schema with two properties
      // differing only in case still maps each to itself.
      if (props->contains(name)) return name;
      for (auto it = props->begin(); it != props->end(); ++it)
        if (base::EqualFold(it.key(), name)) return it.key();
    }
    return base::ToLower(name);
  };
  std::unordered_map<std::string, const std::string*> seen;  // canonical name -> as written
  for (const auto& name : names) {
    // emplace does not overwrite, so on a clash the entry still points to the first spelling,
    // which the message quotes. The pointers stay valid because names no longer changes.
    auto [it, fresh] = seen.emplace(canonical(name), &name);
    if (fresh) continue;
    const std::string& other = *it->second;
    std::string how = other == name ? "\"" + name + "\" is given twice"
                                    : "\"" + other + "\" and \"" + name + "\" name the same argument";
    return base::Fail("the arguments are ambiguous: " + how +
                          ". Send the call again with each argument once, spelled as in the tool's schema.",
                      base::codes::kInvalid);
  }
  base::Json out = base::Json::object();
  // The check above has ruled out two members with one canonical name, so no assignment here
  // overwrites another.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) out[canonical(it.key())] = std::move(it.value());
  return base::DumpJson(out);
}

base::Status DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields) {
  PK_ASSIGN(base::Json j, ParseArgs(raw));
  return DecodeFields(j, fields);
}

base::Result<ToolArgs> ToolArgs::Parse(std::string_view raw) {
  ToolArgs a;
  // Keeps the text exactly as received, untrimmed and unrepaired; blank text gives an empty object
  // in json_ but stays blank here.
  a.raw_ = std::string(raw);
  PK_ASSIGN(a.json_, ParseArgs(raw));
  return a;
}

base::Result<ToolResult> CallTool(Tool& tool, const base::Context& ctx, std::string_view raw_args,
                                  const Caller& caller) {
  PK_ASSIGN(ToolArgs args, ToolArgs::Parse(raw_args));
  return tool.Call(ctx, args, caller);
}

base::Json ObjectSchema(base::Json properties, std::vector<std::string> required) {
  base::Json j = base::Json::object();
  j["type"] = "object";
  // Anything but an object, such as null for a tool without parameters, becomes an empty object,
  // so "properties" is present in every schema built here.
  j["properties"] = properties.is_object() ? std::move(properties) : base::Json::object();
  if (!required.empty()) j["required"] = std::move(required);
  return j;
}

namespace {
base::Json Param(std::string_view type, std::string_view description) {
  base::Json j = base::Json::object();
  j["type"] = std::string(type);
  j["description"] = std::string(description);
  return j;
}
}  // namespace

base::Json StringParam(std::string_view description) { return Param("string", description); }
base::Json IntegerParam(std::string_view description) { return Param("integer", description); }
base::Json NumberParam(std::string_view description) { return Param("number", description); }
base::Json BooleanParam(std::string_view description) { return Param("boolean", description); }

base::Json EnumParam(std::string_view description, const std::vector<std::string>& values) {
  base::Json j = base::Json::object();
  j["type"] = "string";
  j["enum"] = values;
  j["description"] = std::string(description);
  return j;
}

base::Json StringArrayParam(std::string_view description) {
  base::Json items = base::Json::object();
  items["type"] = "string";
  return ArrayParam(description, std::move(items));
}

base::Json ArrayParam(std::string_view description, base::Json items) {
  base::Json j = base::Json::object();
  j["type"] = "array";
  j["items"] = std::move(items);
  j["description"] = std::string(description);
  return j;
}

std::string ClipText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out; while it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back. For "abcéd" and limit 4, byte 4 is the second half of
  // "é", so the cut falls to 3 and "abc" remains. The marker is added on top, so the result can
  // exceed limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kClipMarker;
  return out;
}

}  // namespace pelkaris::tools
