#pragma once
// The one hand-written JSON reader, for the hot paths: session files of many
// megabytes and streamed replies made of thousands of tiny objects, where
// building a document per value costs more than the rest of the work.
//
// A pull reader over text held in memory. It walks the text in place,
// decodes only the strings asked for (as views into the text when they hold
// no escapes) and skips the rest without recursion. Strict JSON (RFC 8259);
// invalid UTF-8 inside strings and lone surrogate escapes become U+FFFD, as
// everywhere else text from outside is read. Nesting deeper than
// kMaxJsonDepth, a syntax error or a truncation fails the reader; once
// failed every call returns false and Peek() '\0'.
//
// Over a prefix of a longer text (partial), a failure wherever the answer
// depends on bytes past the prefix is reported as NeedsMore() instead, so a
// caller can stop early on a long file and still accept exactly what a
// whole-text read accepts.
//
// JsonEvents (below) drives the reader with the events of nlohmann's SAX
// interface, for decoders that fill records as the text goes by.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pelkaris::base {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, bool partial = false)
      : s_(text), partial_(partial) {}

  // Failed for any cause, running out of a partial text included.
  bool Failed() const { return failed_; }
  bool NeedsMore() const { return need_more_; }
  // What went wrong, with the byte offset; empty while nothing has.
  const std::string& Error() const { return error_; }
  size_t Offset() const { return i_; }

  // The next significant character, or '\0' at the end or after a failure.
  [[gnu::always_inline]] char Peek() {
    if (failed_) return '\0';
    Ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Only white space left. Over a partial text more may follow, so never.
  bool AtEnd();
  // The same as a verdict after the last value: text after it fails the
  // reader, and so does the end of a partial text (more may follow).
  bool Finish();
  // Skips a UTF-8 byte order mark at the very start.
  void SkipByteOrderMark();

  // Objects: BeginObject(), then `bool first = true; while (NextMember(first, &key)) { read or Skip the value }`.
  // The key view stays valid until the next NextMember.
  bool BeginObject();
  bool NextMember(bool& first, std::string_view* key);
  // Arrays: BeginArray(), then `bool first = true; while (NextElement(first)) { read or Skip }`.
  bool BeginArray();
  bool NextElement(bool& first);

  // A string value, decoded.
  bool String(std::string* out);
  // The same as a view: into the text when nothing needed decoding, else
  // into a buffer reused by the next string read.
  bool StringView(std::string_view* out);
  struct Number {
    enum class Kind { kInt, kUint, kDouble } kind = Kind::kInt;
    int64_t i = 0;   // kInt
    uint64_t u = 0;  // kUint: above INT64_MAX
    double d = 0;    // kDouble: a fraction, an exponent, or beyond 64 bits
  };
  bool ReadNumber(Number* out);
  // A number's integer part (a fraction or exponent is dropped; 0 when it
  // does not fit).
  bool Int(int64_t* out);
  bool Bool(bool* out);
  // Consumes a null and says so; anything else is left in place.
  bool Null();
  // Skips one value of any kind.
  bool Skip();
  // Skips one value and returns its text.
  std::string_view Raw();

 private:
  bool Fail(std::string_view what);
  // Inlined: it runs before every token, and usually finds nothing to skip.
  [[gnu::always_inline]] void Ws() {
    while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) <= ' ' &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool Expect(char c, std::string_view what);
  bool Enter(char c);
  bool Closes(char c, char close, bool& first);
  bool Literal(std::string_view word);
  bool Hex4(uint32_t* out);
  size_t Utf8Sequence(size_t at);
  // At the opening quote. `out` null: validate and skip.
  bool Str(std::string_view* out, std::string* scratch);

  std::string_view s_;
  size_t i_ = 0;
  bool partial_ = false;
  bool failed_ = false;
  bool need_more_ = false;
  int depth_ = 0;  // containers opened by BeginObject/BeginArray and not yet closed
  std::string key_;
  std::string value_;
  std::string error_;
};

// Handler: bool Null(); bool Bool(bool); bool Int(int64_t); bool Uint(uint64_t);
// bool Double(double); bool String(std::string_view); bool Key(std::string_view);
// bool StartObject(); bool EndObject(); bool StartArray(); bool EndArray().
// Returning false stops the walk. A text starts with an optional byte order
// mark.
template <class H>
class JsonEvents {
 public:
  enum class Result { kOk, kStopped, kError, kNeedMore };

  JsonEvents(std::string_view text, H& h, bool partial = false)
      : r_(text, partial), h_(h), short_(partial && text.size() < 3) {}

  Result Run() {
    if (short_) return Failed();  // a byte order mark may still be coming
    r_.SkipByteOrderMark();
    Result res = Value();
    if (res != Result::kOk) return res;
    return r_.Finish() ? Result::kOk : Failed();
  }

  const std::string& error() const { return short_ ? kEarly : r_.Error(); }

 private:
  static inline const std::string kEarly = "the text ends early";

  Result Failed() const { return short_ || r_.NeedsMore() ? Result::kNeedMore : Result::kError; }
  Result Done(bool ok) const { return ok ? Result::kOk : Result::kStopped; }

  Result Value() {
    switch (r_.Peek()) {
      case '{': {
        if (!r_.BeginObject()) return Failed();
        if (!h_.StartObject()) return Result::kStopped;
        bool first = true;
        std::string_view key;
        while (r_.NextMember(first, &key)) {
          if (!h_.Key(key)) return Result::kStopped;
          if (Result v = Value(); v != Result::kOk) return v;
        }
        if (r_.Failed()) return Failed();
        return Done(h_.EndObject());
      }
      case '[': {
        if (!r_.BeginArray()) return Failed();
        if (!h_.StartArray()) return Result::kStopped;
        bool first = true;
        while (r_.NextElement(first)) {
          if (Result v = Value(); v != Result::kOk) return v;
        }
        if (r_.Failed()) return Failed();
        return Done(h_.EndArray());
      }
      case '"': {
        std::string_view s;
        if (!r_.StringView(&s)) return Failed();
        return Done(h_.String(s));
      }
      case 't':
      case 'f': {
        bool b = false;
        if (!r_.Bool(&b)) return Failed();
        return Done(h_.Bool(b));
      }
      case 'n':
        if (!r_.Null()) return Failed();
        return Done(h_.Null());
      default: {
        JsonReader::Number n;
        if (!r_.ReadNumber(&n)) return Failed();
        switch (n.kind) {
          case JsonReader::Number::Kind::kInt: return Done(h_.Int(n.i));
          case JsonReader::Number::Kind::kUint: return Done(h_.Uint(n.u));
          case JsonReader::Number::Kind::kDouble: return Done(h_.Double(n.d));
        }
        return Result::kError;
      }
    }
  }

  JsonReader r_;
  H& h_;
  bool short_;
};

}  // namespace pelkaris::base
