/*
 * Checks, repairs, cuts and decodes UTF-8 held in plain byte strings. ValidLen holds the rules for
 * a well-formed sequence; IsValid stops at its first 0, while Sanitize, RuneCount, TruncateRunes
 * and Decode take a 0 as one bad byte. CutAt and BoundaryAtOrAfter test only continuation bits
 * near the cut, so their cost does not grow with the text.
 */
#include "base/utf8.h"

namespace pelkaris::base::utf8 {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

size_t ValidLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only spell ASCII in two bytes; they reach the final
  // 0, as stray continuation bytes do.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(1);
    // Below A0 the value would fit in fewer bytes: E0 80 AF would be a second spelling of '/'.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
    if ((c1 & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    // F4 90 80 80 would be 0x110000, just past the last code point.
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = ValidLen(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  if (IsValid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidLen(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      Append(out, kReplacement);
      // One byte only, since a valid character may follow a bad lead: E2 41 gives one replacement
      // and 'A', a cut-off E2 82 gives two.
      ++i;
    }
  }
  return out;
}

std::string_view CutAt(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Back off over continuation bytes; at most three for a valid character.
  size_t back = 0;
  // s[max_bytes] exists, as the text is longer. Bytes 61 E2 82 AC cut at 3 step back from AC over
  // 82 to E2, leaving 61.
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) return s.substr(0, max_bytes);  // not UTF-8 here
  // s[end] starts a character; keep it only if it fits whole.
  return s.substr(0, end);
}

size_t BoundaryAtOrAfter(std::string_view s, size_t pos) {
  size_t limit = pos + 3;
  while (pos < s.size() && pos < limit && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos > s.size() ? s.size() : pos;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = ValidLen(s, i);
    i += n ? n : 1;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t r = 0; i < s.size() && r < max_runes; ++r) {
    size_t n = ValidLen(s, i);
    i += n ? n : 1;
  }
  return s.substr(0, i);
}

char32_t Decode(std::string_view s, size_t i, size_t* len) {
  size_t n = i < s.size() ? ValidLen(s, i) : 0;
  if (!n) {
    // A length of 0 marks the end of the text; a real U+FFFD in it reports 3.
    if (len) *len = i < s.size() ? 1 : 0;
    return kReplacement;
  }
  if (len) *len = n;
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void Append(std::string& out, char32_t cp) {
  // Without this a surrogate would become three bytes that ValidLen rejects.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace pelkaris::base::utf8
