#include "base/json.h"

#include <fmt/format.h>

#include "base/strings.h"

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

// Where the container that is one too deep opens: only asked once the parse
// has already refused the text, so a plain scan is enough.
size_t TooDeepOffset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The reason of a nlohmann error without its "[json.exception.parse_error.101]
// parse error at line 1, column 2: " prefix (the place is told separately)
// and without the text it quotes ("; last read: '...'", "parsing '...'").
// The "; expected ..." tail after the quote is kept when it is one of the
// library's fixed token names, so no byte of the input survives.
std::string Reason(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  std::string_view reason = what;
  bool quoted = false;
  for (std::string_view cut : {std::string_view("; last read"), std::string_view(" parsing '")}) {
    if (auto p = reason.find(cut); p != std::string_view::npos) {
      reason = reason.substr(0, p);
      quoted = true;
    }
  }
  std::string out(reason);
  if (quoted) {
    static constexpr std::string_view kTokens[] = {
        "string literal", "number literal", "true literal", "false literal", "null literal", "'['", "'{'", "']'",
        "'}'", "':'", "','", "end of input", "'[', '{', or a literal"};
    for (std::string_view t : kTokens) {
      std::string tail = "; expected " + std::string(t);
      if (what.ends_with(tail) && what.size() > reason.size() + tail.size()) {
        out += tail;
        break;
      }
    }
  }
  return out;
}

// Builds the document like nlohmann's own parser, and stops at the first
// container that opens deeper than kMaxJsonDepth.
class Builder {
 public:
  explicit Builder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    position_ = position;
    reason_ = Reason(e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  size_t position() const { return position_; }
  const std::string& reason() const { return reason_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  size_t position_ = 0;
  std::string reason_;
};
// JSON text with each "\u" escape of a lone surrogate replaced by
// "\ufffd"; other text unchanged.
std::string ReplaceLoneSurrogates(std::string_view text) {
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      int h = HexValue(text[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    int v = hex4(i + 2);
    if (v >= 0xD800 && v <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  Json out;
  Builder b(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return Fail(Reason(e.what()), codes::kInvalid);
  }
  if (ok) return out;
  // Half a surrogate pair: what text cut by UTF-16 units (JavaScript editors,
  // Python's file names) holds. Read with U+FFFD in its place, whoever wrote it.
  if (!b.too_deep() && text.find("\\u") != std::string_view::npos) {
    std::string repaired = ReplaceLoneSurrogates(text);
    if (repaired != text) {
      Json again;
      Builder rb(again);
      try {
        if (Json::sax_parse(repaired.begin(), repaired.end(), &rb)) return again;
      } catch (const std::exception&) {
      }
    }
  }
  size_t at = 0;
  std::string reason;
  if (b.too_deep()) {
    at = TooDeepOffset(text);
    reason = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
  } else {
    // The library counts the bytes read, the offending one included.
    at = b.position() > 0 ? b.position() - 1 : 0;
    reason = b.reason().empty() ? "invalid JSON" : b.reason();
  }
  auto [line, col] = LineCol(text, at);
  return Fail(fmt::format("line {}, column {}: {}", line, col, reason), codes::kInvalid);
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
