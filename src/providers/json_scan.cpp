/*
 * Reads JSON text from left to right on the caller's demand, without building a tree. All methods
 * share the position i_, and depth_ counts the containers the caller has entered. BeginObject or
 * BeginArray is followed by NextMember or NextElement until it returns false, and each value in
 * between must be read or skipped before the next call. Once failed_ is set, Peek yields '\0', so
 * the token tests that follow fail too.
 */
#include "providers/json_scan.h"

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/utf8.h"

namespace pelkaris::providers {

namespace {
bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void JsonScanner::Ws() {
  while (i_ < s_.size() && IsWs(s_[i_])) ++i_;
}

// '\0' stands for both failure and end of text; it matches no JSON token, so callers need no
// separate end test.
char JsonScanner::Peek() {
  if (failed_) return '\0';
  Ws();
  return i_ < s_.size() ? s_[i_] : '\0';
}

// Meant for after the outermost value: text left over, as in "{} x", makes it false.
bool JsonScanner::AtEnd() {
  Ws();
  return !failed_ && i_ == s_.size();
}

bool JsonScanner::Expect(char c) {
  if (Peek() != c) return Fail();
  ++i_;
  return true;
}

bool JsonScanner::Enter(char c) {
  if (!Expect(c)) return false;
  // Counted up here and down only when NextMember or NextElement meets the closing bracket, so
  // leaving such a loop early keeps the depth raised.
  if (++depth_ > base::kMaxJsonDepth) return Fail();
  return true;
}

bool JsonScanner::BeginObject() { return Enter('{'); }
bool JsonScanner::BeginArray() { return Enter('['); }

// The caller sets first to true before the loop. False means either the closing brace or a
// failure. A comma must be followed by a key, so {"a":1,} fails at the quote test.
bool JsonScanner::NextMember(bool& first, std::string_view* key) {
  char c = Peek();
  if (failed_) return false;
  if (c == '}') {
    ++i_;
    first = false;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (c != ',') return Fail();
    ++i_;
    Ws();
  }
  if (Peek() != '"') return Fail();
  // Keys without escapes (the usual case) are viewed in place.
  size_t start = i_ + 1;
  // This finds the first quote, even an escaped one. In "a\"b" the piece before it holds a
  // backslash, which sends the key to StringRaw; i_ still stands on the opening quote then.
  const char* end = static_cast<const char*>(std::memchr(s_.data() + start, '"', s_.size() - start));
  if (!end) return Fail();
  std::string_view raw(s_.data() + start, static_cast<size_t>(end - (s_.data() + start)));
  if (raw.find('\\') == std::string_view::npos) {
    // The fast path bypasses StringRaw, so it must refuse raw control characters itself.
    for (char ch : raw)
      if (static_cast<unsigned char>(ch) < 0x20) return Fail();
    i_ = static_cast<size_t>(end - s_.data()) + 1;
    *key = raw;
  } else {
    // key_ is reused, so the view handed out lasts only until the next key with an escape; copy it
    // to keep it longer.
    if (!StringRaw(&key_, true)) return false;
    *key = key_;
  }
  return Expect(':');
}

bool JsonScanner::NextElement(bool& first) {
  char c = Peek();
  if (failed_) return false;
  if (c == ']') {
    ++i_;
    first = false;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  // After a comma the caller is told to read a value, so "[1,]" fails in that read and not here.
  if (c != ',') return Fail();
  ++i_;
  return true;
}

// With keep false the string is only checked and passed over, and out may be null. On failure out
// can hold the part read so far.
bool JsonScanner::StringRaw(std::string* out, bool keep) {
  if (Peek() != '"') return Fail();
  ++i_;
  if (keep) out->clear();
  while (true) {
    // Copy the run up to the next quote or backslash in one go.
    size_t run = i_;
    while (run < s_.size() && s_[run] != '"' && s_[run] != '\\') {
      if (static_cast<unsigned char>(s_[run]) < 0x20) return Fail();
      ++run;
    }
    if (run >= s_.size()) return Fail();
    if (keep) out->append(s_.data() + i_, run - i_);
    i_ = run;
    if (s_[i_] == '"') {
      ++i_;
      return true;
    }
    // An escape.
    if (i_ + 1 >= s_.size()) return Fail();
    char e = s_[i_ + 1];
    i_ += 2;
    char lit = 0;
    switch (e) {
      case '"': lit = '"'; break;
      case '\\': lit = '\\'; break;
      case '/': lit = '/'; break;
      case 'b': lit = '\b'; break;
      case 'f': lit = '\f'; break;
      case 'n': lit = '\n'; break;
      case 'r': lit = '\r'; break;
      case 't': lit = '\t'; break;
      case 'u': {
        auto read4 = [&](uint32_t* v) {
          if (i_ + 4 > s_.size()) return false;
          uint32_t x = 0;
          for (int k = 0; k < 4; ++k) {
            int h = Hex(s_[i_ + k]);
            if (h < 0) return false;
            x = x * 16 + static_cast<uint32_t>(h);
          }
          i_ += 4;
          *v = x;
          return true;
        };
        uint32_t cp = 0;
        if (!read4(&cp)) return Fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            if (read4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (keep) base::utf8::Append(*out, static_cast<char32_t>(cp));
        continue;
      }
      default:
        return Fail();
    }
    if (keep) out->push_back(lit);
  }
}

bool JsonScanner::String(std::string* out) { return StringRaw(out, true); }

bool JsonScanner::Literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return Fail();
  i_ += word.size();
  return true;
}

// out receives the integer part only; fraction and exponent are checked for form and passed over.
// 12.9 gives 12, and digits too large for int64_t give 0 without failing.
bool JsonScanner::Number(int64_t* out) {
  size_t start = i_;
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  size_t digits = i_;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  if (i_ == digits) return Fail();
  if (out) {
    int64_t v = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, v);
    *out = r.ec == std::errc() ? v : 0;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    size_t f = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == f) return Fail();
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    size_t x = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == x) return Fail();
  }
  return true;
}

bool JsonScanner::Int(int64_t* out) {
  char c = Peek();
  if (c != '-' && (c < '0' || c > '9')) return Fail();
  return Number(out);
}

// Any other value returns false without failing or moving past it, so the caller can go on to read
// it as another type.
bool JsonScanner::Null() {
  if (Peek() != 'n') return false;
  return Literal("null");
}

bool JsonScanner::Skip() {
  // Iterative: open brackets go on a small stack, so deep nesting costs no
  // call stack. The depth limit still holds: what is skipped here is often
  // handed on whole (Raw) and parsed again.
  std::string open;
  while (true) {
    char c = Peek();
    if (c == '{' || c == '[') {
      // Adds the containers the caller has entered, those opened here and the new one, so the
      // limit applies to the whole text.
      if (depth_ + static_cast<int>(open.size()) + 1 > base::kMaxJsonDepth) return Fail();
      ++i_;
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++i_;  // empty: the value is complete
      } else {
        open.push_back(c);
        // The first key is consumed at once, so the outer loop always starts at a value; the comma
        // branch below does the same for later keys.
        if (c == '{' && (!StringRaw(nullptr, false) || !Expect(':'))) return false;
        continue;
      }
    } else if (c == '"') {
      if (!StringRaw(nullptr, false)) return false;
    } else if (c == 't') {
      if (!Literal("true")) return false;
    } else if (c == 'f') {
      if (!Literal("false")) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!Number(nullptr)) return false;
    } else {
      return Fail();
    }
    // A value is complete: close containers, or go on to the next element.
    while (true) {
      // With nothing left open the requested value is complete, and i_ stands just behind it. For
      // [1,{}] that is after the last bracket.
      if (open.empty()) return !failed_;
      char n = Peek();
      if (n == (open.back() == '{' ? '}' : ']')) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (n != ',') return Fail();
      ++i_;
      if (open.back() == '{' && (!StringRaw(nullptr, false) || !Expect(':'))) return false;
      break;
    }
  }
}

// Blanks are passed before start is taken, so the view begins at the value. It points into the
// scanned text; an empty view means failure, as every JSON value has at least one character.
std::string_view JsonScanner::Raw() {
  Ws();
  size_t start = i_;
  if (!Skip()) return {};
  return s_.substr(start, i_ - start);
}

}  // namespace pelkaris::providers
