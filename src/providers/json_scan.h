#pragma once
// A small pull reader over JSON text, for the hot path of streamed replies:
// a stream of small deltas is thousands of tiny JSON objects, and building
// a document for each one costs more than the rest of the work together.
// The reader walks the text in place, unescapes only the strings asked for,
// and skips the rest without recursion (deep nesting cannot overflow the
// stack). Nesting deeper than base::kMaxJsonDepth, any syntax error or a
// truncation sets Failed(); the caller then drops the whole value.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkaris::providers {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  bool Failed() const { return failed_; }
  // The next significant character, or '\0' at the end (white space skipped).
  char Peek();
  // Only white space left.
  bool AtEnd();

  // Objects: BeginObject(), then `bool first = true; while (NextMember(first, &key)) { read or Skip the value }`.
  // The key view stays valid until the next call.
  bool BeginObject();
  bool NextMember(bool& first, std::string_view* key);
  // Arrays: BeginArray(), then `bool first = true; while (NextElement(first)) { read or Skip }`.
  bool BeginArray();
  bool NextElement(bool& first);

  // A string value, unescaped (lone surrogates become U+FFFD).
  bool String(std::string* out);
  // A number; a fraction or exponent is dropped.
  bool Int(int64_t* out);
  // Consumes a null and says so; anything else is left in place.
  bool Null();
  // Skips one value of any kind.
  bool Skip();
  // Skips one value and returns its text.
  std::string_view Raw();

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  void Ws();
  bool Expect(char c);
  bool Enter(char c);
  bool StringRaw(std::string* out, bool keep);
  bool Literal(std::string_view word);
  bool Number(int64_t* out);

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
  int depth_ = 0;  // containers opened by BeginObject/BeginArray and not yet closed
  std::string key_;
};

}  // namespace pelkaris::providers
