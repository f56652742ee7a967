/*
 * Walks JSON text with one cursor, i_, that the token methods move forward, and keeps a sticky
 * failure flag that the calls share. Peek skips white space and shows the next byte; the caller
 * picks the matching read from it, and container loops alternate NextMember or NextElement with
 * one value read or Skip. Every string goes through Str and every number through ReadNumber, so
 * reading and skipping apply the same syntax checks. Over a partial text, code that runs out of
 * bytes puts the cursor at the end before calling Fail, which is how a short text is told from a
 * wrong one.
 */
#include "base/json_reader.h"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::base {

bool JsonReader::Fail(std::string_view what) {
  // The first failure is kept: later calls run into it on their way out and must not replace its
  // message. The result is false in either case, so callers can write "return Fail(...)".
  if (failed_) return false;
  failed_ = true;
  // At the end of a prefix the next bytes would decide.
  if (partial_ && i_ >= s_.size()) {
    need_more_ = true;
    error_ = "the text ends early";
  } else {
    error_ = fmt::format("invalid JSON at byte {}: {}", i_, what);
  }
  return false;
}

bool JsonReader::AtEnd() {
  Ws();
  // A plain question: unlike Finish, it leaves the reader usable when the answer is no.
  return !failed_ && !partial_ && i_ == s_.size();
}

bool JsonReader::Finish() {
  Ws();
  if (failed_) return false;
  if (i_ < s_.size()) return Fail("unexpected text after the value");
  // The cursor is at the end here, so Fail records this as needing more, not as invalid JSON.
  if (partial_) return Fail("the text ends early");
  return true;
}

void JsonReader::SkipByteOrderMark() {
  if (i_ == 0 && s_.size() >= 3 && std::memcmp(s_.data(), "\xEF\xBB\xBF", 3) == 0) i_ = 3;
}

bool JsonReader::Expect(char c, std::string_view what) {
  // After a failure Peek gives '\0', which matches no expected character, so the call falls into
  // Fail and the first error stands.
  if (Peek() != c) return Fail(what);
  ++i_;
  return true;
}

bool JsonReader::Enter(char c) {
  if (!Expect(c, c == '{' ? "expected an object" : "expected an array")) return false;
  // Closes takes the level off again. Nothing does so after a failure, since a failed reader never
  // goes on.
  if (++depth_ > kMaxJsonDepth) return Fail("nesting too deep");
  return true;
}

bool JsonReader::BeginObject() { return Enter('{'); }
bool JsonReader::BeginArray() { return Enter('['); }

// At a container's closing bracket: steps over it and leaves the container.
bool JsonReader::Closes(char c, char close, bool& first) {
  if (c != close) return false;
  ++i_;
  first = false;
  --depth_;
  return true;
}

bool JsonReader::NextMember(bool& first, std::string_view* key) {
  char c = Peek();
  if (failed_ || Closes(c, '}', first)) return false;
  if (first) {
    first = false;
  } else {
    if (c != ',') return Fail("expected ',' or '}'");
    ++i_;
  }
  // Checked after a comma too, so a trailing comma as in {"a":1,} is refused here.
  if (Peek() != '"') return Fail("expected a member name");
  // Keys decode into key_ and values into value_, so reading a member's value leaves its key view
  // intact.
  if (!Str(key, &key_)) return false;
  return Expect(':', "expected ':'");
}

bool JsonReader::NextElement(bool& first) {
  char c = Peek();
  if (failed_ || Closes(c, ']', first)) return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return Fail("expected ',' or ']'");
  ++i_;
  // What follows the comma is not looked at: in [1,] the caller's next value read meets the ']'
  // and fails.
  return true;
}

bool JsonReader::StringView(std::string_view* out) {
  if (Peek() != '"') return Fail("expected a string");
  return Str(out, &value_);
}

bool JsonReader::String(std::string* out) {
  if (Peek() != '"') return Fail("expected a string");
  // An escaped string is decoded straight into `out`.
  std::string_view v;
  if (!Str(&v, out)) return false;
  // Without escapes or bad bytes v views the source text and must be copied; otherwise it already
  // views `out`, and there is nothing to do.
  if (v.data() != out->data()) out->assign(v);
  return true;
}

bool JsonReader::Literal(std::string_view word) {
  const size_t have = s_.size() - i_;
  if (have < word.size()) {
    // "tr" at the end of a prefix may still become "true", while "tx" cannot, whatever follows.
    if (partial_ && s_.compare(i_, have, word, 0, have) == 0) {
      i_ = s_.size();
      return Fail("the text ends early");
    }
    return Fail("invalid literal");
  }
  if (s_.compare(i_, word.size(), word) != 0) return Fail("invalid literal");
  i_ += word.size();
  return true;
}

bool JsonReader::Bool(bool* out) {
  char c = Peek();
  if (c == 't') {
    if (!Literal("true")) return false;
    *out = true;
    return true;
  }
  if (c == 'f') {
    if (!Literal("false")) return false;
    *out = false;
    return true;
  }
  return Fail("expected true or false");
}

bool JsonReader::Null() {
  // False means either "not a null" or a broken one such as "nul,"; Failed() tells them apart.
  if (Peek() != 'n') return false;
  return Literal("null");
}

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A table: at this size the compiler leaves a call to HexValue in the loop.
constexpr std::array<signed char, 256> kHex = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<signed char>(HexValue(static_cast<char>(c)));
  return t;
}();
// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
int Hex(char c) { return kHex[static_cast<unsigned char>(c)]; }
}  // namespace

bool JsonReader::ReadNumber(Number* out) {
  Ws();
  const size_t start = i_;
  const size_t n = s_.size();
  if (i_ < n && s_[i_] == '-') ++i_;
  if (i_ >= n || !IsDigit(s_[i_])) return Fail(i_ >= n ? "unexpected end of text" : "unexpected character");
  if (s_[i_] == '0') {
    // A leading zero ends the integer part. In 01 the number read is 0, and the 1 is left for the
    // next call to refuse.
    ++i_;
  } else {
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  bool fractional = false;
  if (i_ < n && s_[i_] == '.') {
    fractional = true;
    ++i_;
    if (i_ >= n || !IsDigit(s_[i_])) return Fail("invalid number");
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    fractional = true;
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n || !IsDigit(s_[i_])) return Fail("invalid number");
    while (i_ < n && IsDigit(s_[i_])) ++i_;
  }
  // More digits may follow in the rest of the text.
  if (partial_ && i_ >= n) return Fail("the text ends early");
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  // Integers that fit no 64-bit type fall through to the double below: 9223372036854775807 is
  // kInt, 9223372036854775808 is kUint, and 18446744073709551616 becomes a kDouble.
  if (!fractional) {
    if (*first == '-') {
      int64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        *out = Number{Number::Kind::kInt, v, 0, 0};
        return true;
      }
    } else {
      uint64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        if (v <= static_cast<uint64_t>(INT64_MAX))
          *out = Number{Number::Kind::kInt, static_cast<int64_t>(v), 0, 0};
        else
          *out = Number{Number::Kind::kUint, 0, v, 0};
        return true;
      }
    }
  }
  double d;
  auto r = std::from_chars(first, last, d);
  // A magnitude outside the range of double, such as 1e999, ends here as a failure, not as
  // infinity.
  if (r.ec != std::errc() || r.ptr != last) return Fail("invalid number");
  *out = Number{Number::Kind::kDouble, 0, 0, d};
  return true;
}

bool JsonReader::Int(int64_t* out) {
  // White space goes first so that `start` is on the number itself; from_chars does not skip it.
  Ws();
  const size_t start = i_;
  Number num;
  if (!ReadNumber(&num)) return false;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  int64_t v = 0;
  // ReadNumber has checked the syntax of the same span, so only the range can fail here. 12.9
  // gives 12 and 1e3 gives 1.
  auto r = std::from_chars(first, last, v);  // stops at a fraction or exponent
  *out = r.ec == std::errc() ? v : 0;
  return true;
}

bool JsonReader::Hex4(uint32_t* out) {
  if (s_.size() - i_ < 4) {
    if (partial_) i_ = s_.size();
    return Fail("invalid \\u escape");
  }
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = Hex(s_[i_ + k]);
    if (h < 0) return Fail("invalid \\u escape");
    v = v * 16 + static_cast<uint32_t>(h);
  }
  i_ += 4;
  *out = v;
  return true;
}

// Length of a valid UTF-8 sequence starting at `at` with a byte >= 0x80, or
// 0. At the end of a prefix, a sequence that may go on fails the reader as
// needing more.
size_t JsonReader::Utf8Sequence(size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s_.data()) + at;
  auto b = [p](size_t k) { return p[k]; };
  const unsigned char c = b(0);
  const size_t n = s_.size() - at;
  // Sequences have at most four bytes, so only the last three positions of a prefix can hold a cut
  // one.
  if (partial_ && n < 4 && c >= 0xC2 && c <= 0xF4) {
    const size_t need = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    bool cont = true;
    for (size_t k = 1; k < n; ++k) cont = cont && (b(k) & 0xC0) == 0x80;
    if (n < need && cont) {
      i_ = s_.size();
      Fail("the text ends early");
      // This 0 does not mean an invalid byte: callers must look at failed_ before they replace
      // anything.
      return 0;
    }
  }
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    // Refuses overlong forms after E0 and encoded surrogates after ED: ED A0 80 would be U+D800.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    // Refuses overlong forms after F0 and, after F4, values above U+10FFFF.
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

namespace {
// Bytes a string run stops at: the quote, the backslash, controls and the
// start of a multi-byte sequence (checked on its own).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();
}  // namespace

bool JsonReader::Str(std::string_view* out, std::string* scratch) {
  // Steps over the opening quote without a check; callers have already seen it with Peek.
  ++i_;
  const size_t start = i_;
  const size_t n = s_.size();
  const char* d = s_.data();
  // The usual case: a run without escapes or invalid bytes, viewed in place.
  while (i_ < n) {
    while (i_ < n && !kStringStop[static_cast<unsigned char>(d[i_])]) ++i_;
    if (i_ >= n) break;
    const unsigned char c = static_cast<unsigned char>(d[i_]);
    if (c == '"') {
      if (out) *out = std::string_view(d + start, i_ - start);
      ++i_;
      return true;
    }
    // Control characters also go to the loop below, which reports them.
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      size_t len = Utf8Sequence(i_);
      if (failed_) return false;
      if (len == 0) break;
      i_ += len;
    }
  }
  // Carries over what was scanned so far, all of it valid and free of escapes; decoding goes on
  // from i_. When skipping, `scratch` is null and must not be touched.
  if (out) scratch->assign(d + start, i_ - start);
  auto put = [&](std::string_view piece) {
    if (out) scratch->append(piece);
  };
  auto put1 = [&](char c) {
    if (out) scratch->push_back(c);
  };
  while (i_ < n) {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      if (out) *out = *scratch;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c >= 0x80) {
      size_t len = Utf8Sequence(i_);
      if (failed_) return false;
      // One replacement for each bad byte, then a fresh start at the next one: ED A0 80 yields
      // three U+FFFD.
      if (len == 0) {
        put("\xEF\xBF\xBD");
        ++i_;
      } else {
        put(std::string_view(d + i_, len));
        i_ += len;
      }
      continue;
    }
    if (c != '\\') {
      // The plain run up to the next special byte.
      size_t q = i_;
      while (q < n && !kStringStop[static_cast<unsigned char>(d[q])]) ++q;
      put(std::string_view(d + i_, q - i_));
      i_ = q;
      continue;
    }
    if (i_ + 1 >= n) {
      // A lone backslash at the end: moving past it lets a partial text ask for more.
      i_ = n;
      break;
    }
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/': put1(e); break;
      case 'b': put1('\b'); break;
      case 'f': put1('\f'); break;
      case 'n': put1('\n'); break;
      case 'r': put1('\r'); break;
      case 't': put1('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (partial_ && n - i_ < 6) {
            i_ = n;  // the low half may follow
            return Fail("the text ends early");
          }
          uint32_t lo = 0;
          const size_t save = i_;
          bool paired = false;
          // Looks ahead at a second escape; i_ + 4 is added only once it proves to be a low half.
          if (n - i_ >= 6 && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            paired = true;
            for (size_t k = 0; k < 4 && paired; ++k) {
              int h = Hex(s_[i_ + k]);
              if (h < 0) paired = false;
              lo = lo * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
            }
            paired = paired && lo >= 0xDC00 && lo <= 0xDFFF;
          }
          if (paired) {
            i_ += 4;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (out) utf8::Append(*scratch, static_cast<char32_t>(cp));
        break;
      }
      default:
        // Puts the offset on the letter after the backslash. It also keeps the cursor short of the
        // end, so a bad escape that closes a prefix is an error and not a request for more.
        i_ -= 1;
        return Fail("invalid escape");
    }
  }
  return Fail("unterminated string");
}

bool JsonReader::Skip() {
  // Iterative: open brackets go on a small stack, so deep nesting costs no
  // call stack. The depth limit still holds: what is skipped is often handed
  // on whole (Raw) and parsed again.
  std::string open;
  while (true) {
    char c = Peek();
    if (failed_) return false;
    if (c == '{' || c == '[') {
      // Counts the containers the caller has entered plus those open here. With depth_ at 510, two
      // more levels pass and a third is refused, even if it is empty.
      if (depth_ + static_cast<int>(open.size()) + 1 > kMaxJsonDepth) return Fail("nesting too deep");
      ++i_;
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++i_;  // empty: the value is complete
      } else {
        open.push_back(c);
        if (c == '{') {
          if (Peek() != '"') return Fail("expected a member name");
          if (!Str(nullptr, nullptr) || !Expect(':', "expected ':'")) return false;
        }
        continue;
      }
    } else if (c == '"') {
      if (!Str(nullptr, nullptr)) return false;
    } else if (c == 't' || c == 'f') {
      bool b;
      if (!Bool(&b)) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else {
      // Anything else, the end of the text included, is left to ReadNumber, which fails with the
      // right cause.
      Number num;
      if (!ReadNumber(&num)) return false;
    }
    // A value is complete: close containers, or go on to the next element.
    while (true) {
      // Returns without looking past the value, so Raw gets no trailing white space.
      if (open.empty()) return true;
      char next = Peek();
      if (next == (open.back() == '{' ? '}' : ']')) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (next != ',') return Fail(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      ++i_;
      if (open.back() == '{') {
        if (Peek() != '"') return Fail("expected a member name");
        if (!Str(nullptr, nullptr) || !Expect(':', "expected ':'")) return false;
      }
      // After a comma a value must follow; a ']' or '}' there reaches ReadNumber and fails.
      break;
    }
  }
}

std::string_view JsonReader::Raw() {
  Ws();
  const size_t start = i_;
  // A value has at least one character, so an empty view can only mean failure.
  if (!Skip()) return {};
  return s_.substr(start, i_ - start);
}

}  // namespace pelkaris::base
