#pragma once
// UTF-8 helpers. Text from outside (files, servers, processes) may be invalid;
// everything that reaches JSON or the screen goes through Sanitize first, and
// every byte limit backs off to a character boundary with CutAt.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelkaris::base::utf8 {

bool IsValid(std::string_view s);
// Length of the valid sequence starting at s[i] (i < s.size()), or 0 when
// the bytes there are invalid.
size_t ValidLen(std::string_view s, size_t i);
// Replaces each invalid byte sequence with U+FFFD. Valid input is returned as is.
std::string Sanitize(std::string_view s);
// Longest prefix of at most max_bytes that does not split a character.
std::string_view CutAt(std::string_view s, size_t max_bytes);
// Shortest suffix start >= pos that does not begin inside a character
// (for keeping the tail of a text under a limit).
size_t BoundaryAtOrAfter(std::string_view s, size_t pos);
// Number of code points (invalid bytes count as one each).
size_t RuneCount(std::string_view s);
// First max_runes code points.
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// Decodes one code point at s[i]; returns U+FFFD with len 1 for invalid bytes.
char32_t Decode(std::string_view s, size_t i, size_t* len);
void Append(std::string& out, char32_t cp);

}  // namespace pelkaris::base::utf8
