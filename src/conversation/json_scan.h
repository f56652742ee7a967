#pragma once
// A fast event parser for JSON text held in memory, for the large session
// files. It calls a handler with the same events as nlohmann's SAX
// interface, except that strings arrive as views (into the input when they
// hold no escapes), so a value is copied once, straight into its record.
// Strict JSON (RFC 8259) after an optional UTF-8 byte order mark; invalid
// UTF-8 inside strings becomes U+FFFD.
//
// A parser over a prefix of the text (partial) reports kNeedMore wherever
// the answer depends on bytes past the prefix, so a reader can stop early
// on a long file and still accept exactly what a whole-text parse accepts.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::conversation::jsonscan {

// Handler: bool Null(); bool Bool(bool); bool Int(int64_t); bool Uint(uint64_t);
// bool Double(double); bool String(std::string_view); bool Key(std::string_view);
// bool StartObject(); bool EndObject(); bool StartArray(); bool EndArray().
// Returning false stops the parse.
template <class H>
class Parser {
 public:
  Parser(std::string_view text, H& h, bool partial = false)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), h_(h), partial_(partial) {}

  enum class Result { kOk, kStopped, kError, kNeedMore };

  Result Run() {
    if (partial_ && end_ - p_ < 3) return NeedMore();
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    Ws();
    Result r = Value(0);
    if (r != Result::kOk) return r;
    Ws();
    if (p_ != end_) return Error("unexpected text after the value");
    if (partial_) return NeedMore();  // text may follow the value
    return Result::kOk;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxDepth = 512;

  Result Error(std::string_view what) {
    // At the end of a prefix the next bytes would decide.
    if (partial_ && p_ >= end_) return NeedMore();
    error_ = fmt::format("invalid JSON at byte {}: {}", p_ - begin_, what);
    return Result::kError;
  }
  Result NeedMore() {
    need_more_ = true;
    error_ = "the text ends early";
    return Result::kNeedMore;
  }
  Result Stop() { return Result::kStopped; }
  // For the bool-returning helpers: true when they failed for want of input.
  Result Failed() const { return need_more_ ? Result::kNeedMore : Result::kError; }

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Result::kOk when the literal is there.
  Result Literal(std::string_view word) {
    size_t have = static_cast<size_t>(end_ - p_);
    if (have < word.size()) {
      if (partial_ && std::memcmp(p_, word.data(), have) == 0) return NeedMore();
      return Error("invalid literal");
    }
    if (std::memcmp(p_, word.data(), word.size()) != 0) return Error("invalid literal");
    p_ += word.size();
    return Result::kOk;
  }

  Result Value(int depth) {
    if (p_ >= end_) return Error("unexpected end of text");
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        std::string_view s;
        if (!Str(s)) return Failed();
        return h_.String(s) ? Result::kOk : Stop();
      }
      case 't':
        if (Result r = Literal("true"); r != Result::kOk) return r;
        return h_.Bool(true) ? Result::kOk : Stop();
      case 'f':
        if (Result r = Literal("false"); r != Result::kOk) return r;
        return h_.Bool(false) ? Result::kOk : Stop();
      case 'n':
        if (Result r = Literal("null"); r != Result::kOk) return r;
        return h_.Null() ? Result::kOk : Stop();
      default:
        return Number();
    }
  }

  Result Object(int depth) {
    if (depth > kMaxDepth) return Error("nesting too deep");
    ++p_;
    if (!h_.StartObject()) return Stop();
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return h_.EndObject() ? Result::kOk : Stop();
    }
    for (;;) {
      Ws();
      if (p_ >= end_ || *p_ != '"') return Error("expected a member name");
      std::string_view k;
      if (!Str(k)) return Failed();
      if (!h_.Key(k)) return Stop();
      Ws();
      if (p_ >= end_ || *p_ != ':') return Error("expected ':'");
      ++p_;
      Ws();
      Result r = Value(depth);
      if (r != Result::kOk) return r;
      Ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return h_.EndObject() ? Result::kOk : Stop();
      }
      return Error("expected ',' or '}'");
    }
  }

  Result Array(int depth) {
    if (depth > kMaxDepth) return Error("nesting too deep");
    ++p_;
    if (!h_.StartArray()) return Stop();
    Ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return h_.EndArray() ? Result::kOk : Stop();
    }
    for (;;) {
      Ws();
      Result r = Value(depth);
      if (r != Result::kOk) return r;
      Ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return h_.EndArray() ? Result::kOk : Stop();
      }
      return Error("expected ',' or ']'");
    }
  }

  Result Number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Error("unexpected character");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool fractional = false;
    if (p_ < end_ && *p_ == '.') {
      fractional = true;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fractional = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // More digits may follow in the rest of the text.
    if (partial_ && p_ >= end_) return NeedMore();
    if (!fractional) {
      if (*start == '-') {
        int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) return h_.Int(v) ? Result::kOk : Stop();
      } else {
        uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          bool ok = v <= static_cast<uint64_t>(INT64_MAX) ? h_.Int(static_cast<int64_t>(v)) : h_.Uint(v);
          return ok ? Result::kOk : Stop();
        }
      }
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) return Error("invalid number");
    return h_.Double(d) ? Result::kOk : Stop();
  }

  bool Hex4(unsigned& out) {
    if (end_ - p_ < 4) {
      if (partial_) NeedMore();
      return false;
    }
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = base::HexValue(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    out = v;
    return true;
  }

  // Length of a valid UTF-8 sequence starting with a byte >= 0x80, or 0.
  // At the end of a prefix, a sequence that may go on sets need_more_.
  size_t Seq(const char* q) {
    auto b = [&](int k) { return static_cast<unsigned char>(q[k]); };
    unsigned char c = b(0);
    size_t n = static_cast<size_t>(end_ - q);
    if (partial_ && n < 4 && c >= 0xC2 && c <= 0xF4) {
      size_t need = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
      bool cont = true;
      for (size_t k = 1; k < n; ++k) cont = cont && (b(static_cast<int>(k)) & 0xC0) == 0x80;
      if (n < need && cont) {
        need_more_ = true;
        return 0;
      }
    }
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (n < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (n < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
      return 4;
    }
    return 0;
  }

  // At the opening quote. A string without escapes or invalid bytes is a
  // view into the input; otherwise it is decoded into scratch_.
  bool Str(std::string_view& out) {
    ++p_;
    const char* start = p_;
    // Fast path: plain run.
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        size_t n = Seq(p_);
        if (need_more_) return false;
        if (n == 0) break;
        p_ += n;
        continue;
      }
      ++p_;
    }
    scratch_.assign(start, static_cast<size_t>(p_ - start));
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = scratch_;
        return true;
      }
      if (c < 0x20) {
        Error("control character in string");
        return false;
      }
      if (c >= 0x80) {
        size_t n = Seq(p_);
        if (need_more_) return false;
        if (n == 0) {
          scratch_ += "\xEF\xBF\xBD";
          ++p_;
        } else {
          scratch_.append(p_, n);
          p_ += n;
        }
        continue;
      }
      if (c != '\\') {
        // Copy the plain run up to the next special byte.
        const char* q = p_;
        while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
               static_cast<unsigned char>(*q) < 0x80)
          ++q;
        scratch_.append(p_, static_cast<size_t>(q - p_));
        p_ = q;
        continue;
      }
      ++p_;
      if (p_ >= end_) break;
      char e = *p_++;
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) {
            if (!need_more_) Error("invalid \\u escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (partial_ && end_ - p_ < 6) {
              NeedMore();  // the low half may follow
              return false;
            }
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              if (Hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          base::utf8::Append(scratch_, static_cast<char32_t>(cp));
          break;
        }
        default:
          --p_;
          Error("invalid escape");
          return false;
      }
    }
    Error("unterminated string");
    return false;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  H& h_;
  bool partial_ = false;
  bool need_more_ = false;
  std::string scratch_;
  std::string error_;
};

}  // namespace pelkaris::conversation::jsonscan
