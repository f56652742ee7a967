/*
 * Plain byte-string helpers that trim, compare, split, join, replace and strip text. Case and
 * blanks are handled as ASCII only, independent of the locale, so bytes of multi-byte UTF-8
 * characters are never changed by case conversion. Trimming returns a view into the caller's text,
 * which must outlive it; the splitting and rewriting functions return copies.
 */
#include "base/strings.h"

#include <cctype>

namespace pelkaris::base {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  // Must precede the scan only as a shortcut: the loop condition adds to i rather than subtracting
  // sizes, so it cannot wrap for a long needle.
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (EqualFold(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without moving start, and the loop would
  // never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty: "a,,b," gives "a", "", "b", "", and an empty input
      // gives one empty element.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    // j equals i only when trailing blanks were skipped to the end, so no empty field is added: "
    // a  b " gives "a" and "b".
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Stopping at the end means a final newline adds no empty line: "a\r\n\nb\n" gives "a", "", "b",
  // and an empty input gives none.
  while (start < s.size()) {
    size_t p = s.find('\n', start);
    std::string_view line = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // Searching goes on in the source after the match, so inserted text is not scanned again and
    // to may contain from. "aaa" with "aa" replaced by "b" gives "ba".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string StripTerminalControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      // A lone ESC at the very end is dropped.
      if (i + 1 >= s.size()) break;
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n == '[') {  // CSI: parameters then one final byte 0x40-0x7E
        // The scan stops on the final byte, and the outer loop's ++i steps past it: ESC [31m
        // before "red" leaves "red". A sequence that never ends takes the rest of the text with
        // it.
        i += 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      } else if (n == ']' || n == 'P' || n == '_' || n == '^' || n == 'X') {
        // OSC/DCS/APC/PM/SOS: up to BEL or ST (ESC \).
        i += 2;
        while (i < s.size()) {
          if (s[i] == '\a') break;
          if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') {
            // Moves onto the backslash, so that the outer loop skips both bytes of the terminator.
            ++i;
            break;
          }
          ++i;
        }
      } else {
        ++i;  // two-byte escape
        // ESC ( B and similar charset selections take one more byte.
        if ((n == '(' || n == ')' || n == '*' || n == '+' || n == '#' || n == '%') && i + 1 < s.size()) ++i;
      }
      continue;
    }
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Carriage return and backspace go too, as they could overwrite text already shown on the
    // line.
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls encoded in UTF-8 as C2 80..C2 9F (CSI is C2 9B).
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      // Both bytes are dropped together, since the first alone would be broken UTF-8. C2 A0, a
      // no-break space, lies outside the range and is kept.
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace pelkaris::base
