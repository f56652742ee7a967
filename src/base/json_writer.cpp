/*
 * Builds JSON text by appending to one buffer, while a stack with one flag per open container
 * decides commas, line breaks and indentation. Writing a key or value first settles what separates
 * it from the one before, then appends the text. A parsed document is walked recursively through
 * the same calls, so both routes give the same layout. Begin and End calls must pair up, and in an
 * object a key must come before its value; nothing here checks that order.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace pelkaris::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view s, bool html_safe) {
  out += '"';
  size_t run = 0;  // start of the pending unescaped run
  size_t i = 0;
  // Bytes from run up to i need no change and are copied in one append. After a replacement, run
  // must move past the replaced bytes, or the next flush would write them again in raw form.
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html_safe || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendU(out, c);
      }
      ++i;
      run = i;
      continue;
    }
    // Length 0 means no valid sequence starts at i. Only that one byte is replaced and skipped, so
    // valid text right after it survives.
    size_t n = utf8::ValidLen(s, i);
    if (n == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";
      ++i;
      run = i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; testing n == 3 first keeps the reads
    // at i + 1 and i + 2 in range.
    if (html_safe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      flush(i);
      AppendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      run = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void JsonWriter::Nest(int depth, bool first) {
  // Replaces the whole stack, so containers opened earlier are forgotten. With indent 2, Nest(2,
  // true) makes the next value start on a new line after four blanks, without a comma.
  first_.assign(static_cast<size_t>(std::max(depth, 0)), false);
  if (!first_.empty()) first_.back() = first;
}

void JsonWriter::NewLine() {
  if (indent_ < 0) return;
  out_ += '\n';
  out_.append(first_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already written the comma and line break, so its value only clears the flag and
  // stays on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  // In compact [1,2] the flag is still true at 1, so no comma is written; it is false at 2, which
  // gets one.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  NewLine();
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  bool empty = first_.back();
  // Popping must come before NewLine, which indents by stack size: the brace then lines up with
  // the line that opened the object. An empty object stays "{}".
  first_.pop_back();
  if (!empty) NewLine();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ < 0 ? ":" : ": ";
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t text, "-9223372036854775808", takes 20 characters, so the conversion
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      break;
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : j) Value(e);
      EndArray();
      break;
    case Json::value_t::string:
      String(j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      Bool(j.get<bool>());
      break;
    case Json::value_t::number_integer:
      Int(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      // Not passed to Int, whose int64_t parameter would turn values above 9223372036854775807
      // negative.
      BeforeValue();
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>());
      out_.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_float:
      Double(j.get<double>());
      break;
    default:
      Null();
  }
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out of the scientific form although it is below 1e-6. So 0.000001 stays plain,
  // 1e-7 does not, and 1e21 gives "1e+21".
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", the short exponent form.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string EscapeForEmbedding(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '<' || c == '>' || c == '&') {
      AppendU(out, c);
    } else if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) == 0xA8 || static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      AppendU(out, static_cast<unsigned char>(json[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace pelkaris::base
