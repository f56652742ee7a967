#pragma once
// The program's one JSON text writer (session files, settings files, compact
// lines): two-blank indentation or compact, one member per line, "<", ">",
// "&", U+2028 and U+2029 written as \u escapes so the text is safe to embed,
// invalid UTF-8 replaced by U+FFFD, numbers in shortest form. It writes
// straight into one buffer, so a large session is encoded without an
// intermediate document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkaris::base {

class JsonWriter {
 public:
  // indent < 0: compact.
  explicit JsonWriter(int indent = 2) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A document value, written with the same layout and escapes.
  void Value(const Json& j);

  // Writes as if already inside `depth` open containers, the innermost one
  // with (first false) or without members so far: a piece of a larger
  // document comes out exactly as the whole writer would lay it out.
  void Nest(int depth, bool first);

  void Reserve(size_t n) { out_.reserve(n); }
  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }

  // The escaped, quoted form of s (html_safe false: "<", ">" and "&" as
  // they are, for text only a model or a person reads).
  static void AppendQuoted(std::string& out, std::string_view s, bool html_safe = true);

 private:
  void BeforeValue();
  void NewLine();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  int indent_;
  bool after_key_ = false;
};

// The shortest text that reads back to v: plain notation for ordinary
// magnitudes, "1e-7" style for the extremes; "null" when not finite.
std::string FormatNumber(double v);

// JSON text another writer made, with "<", ">", "&", U+2028 and U+2029 as
// \u escapes, so it can sit in HTML or a script.
std::string EscapeForEmbedding(std::string_view json);

}  // namespace pelkaris::base
