#include "tui/text.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include "base/env.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::tui {
namespace {

// Length of the escape sequence starting at s[i] (s[i] is ESC). An
// unterminated string sequence runs to the end of the text.
size_t EscapeLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  char n = s[j];
  if (n == '[') {
    ++j;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    return (j < s.size() ? j + 1 : j) - i;
  }
  if (n == ']' || n == 'P' || n == '_' || n == '^' || n == 'X') {
    ++j;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == 0x1b && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  if ((n == '(' || n == ')' || n == '*' || n == '+' || n == '#' || n == '%') && j + 1 < s.size()) return 3;
  return 2;
}

bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

bool IsEmojiModifier(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
bool IsRegionalIndicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// A base that an emoji presentation selector, a joiner or a skin tone can
// turn into a two-cell emoji.
bool IsPictographic(char32_t cp) {
  int bc = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
  return bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || bc == UTF8PROC_BOUNDCLASS_E_ZWG ||
         bc == UTF8PROC_BOUNDCLASS_E_BASE || bc == UTF8PROC_BOUNDCLASS_E_BASE_GAZ ||
         bc == UTF8PROC_BOUNDCLASS_GLUE_AFTER_ZWJ;
}

// Digits, '#' and '*' become keycap emoji with VS16.
bool IsKeycapBase(char32_t cp) { return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*'; }

int CodepointWidth(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Cells of a one-line text, and where its last cluster begins.
struct Measure {
  int width = 0;
  size_t last_begin = 0;
  int last_width = 0;
};

Measure MeasureText(std::string_view s) {
  Measure m;
  ForEachCluster(s, [&](const Cluster& cl) {
    m.width += cl.width;
    m.last_begin = cl.begin;
    m.last_width = cl.width;
    return true;
  });
  return m;
}

}  // namespace

std::string SanitizeForTerminal(std::string_view text) {
  std::string valid = base::utf8::Sanitize(text);
  std::string no_crlf = base::ReplaceAll(valid, "\r\n", "\n");
  std::string stripped = base::StripTerminalControls(no_crlf);
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size();) {
    size_t len = 1;
    char32_t cp = base::utf8::Decode(stripped, i, &len);
    if (cp == '\t') {
      out += "    ";
    } else if (!IsBidiControl(cp)) {
      out.append(stripped, i, len);
    }
    i += len;
  }
  return out;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == 0x1b) {
      i += EscapeLength(text, i);
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

void ForEachCluster(std::string_view s, const std::function<bool(const Cluster&)>& fn) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      size_t n = EscapeLength(s, i);
      if (!fn(Cluster{i, n, 0, true})) return;
      i += n;
      continue;
    }
    // Printable ASCII followed by ASCII (or the end) is a cluster of one.
    if (c >= 0x20 && c < 0x7f && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      if (!fn(Cluster{i, 1, 1, false})) return;
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t first = base::utf8::Decode(s, i, &len);
    size_t end = i + len;
    int width = CodepointWidth(first);
    // Two cells only for a real emoji sequence: a pictographic base made an
    // emoji by VS16, a joiner or a skin tone, or a flag's pair of regional
    // indicators. A blank or a letter with a joiner stays its own width.
    const bool pictographic = IsPictographic(first);
    bool emoji_sequence = false;
    utf8proc_int32_t state = 0;
    char32_t prev = first;
    while (end < s.size() && s[end] != 0x1b) {
      size_t l2 = 1;
      char32_t cp = base::utf8::Decode(s, end, &l2);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                           &state))
        break;
      if (pictographic && (cp == 0xFE0F || cp == 0x200D || IsEmojiModifier(cp))) emoji_sequence = true;
      if (cp == 0xFE0F && IsKeycapBase(first)) emoji_sequence = true;
      if (IsRegionalIndicator(first) && IsRegionalIndicator(cp)) emoji_sequence = true;
      // A skin tone with no emoji before it shows as a swatch of its own.
      if (!pictographic && IsEmojiModifier(cp)) width += 2;
      prev = cp;
      end += l2;
    }
    if (emoji_sequence) width = 2;
    if (!fn(Cluster{i, end - i, width, false})) return;
    i = end;
  }
}

int StringWidth(std::string_view text) {
  int best = 0, cur = 0;
  bool ascii = true;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 0x1b) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) {
      if (c == '\n') {
        best = std::max(best, cur);
        cur = 0;
      } else if (c >= 0x20 && c < 0x7f) {
        ++cur;
      }
    }
    return std::max(best, cur);
  }
  ForEachCluster(text, [&](const Cluster& cl) {
    if (cl.size == 1 && text[cl.begin] == '\n') {
      best = std::max(best, cur);
      cur = 0;
    } else {
      cur += cl.width;
    }
    return true;
  });
  return std::max(best, cur);
}

std::string TruncateToWidth(std::string_view text, int width) {
  if (width <= 0) return "";
  if (StringWidth(text) <= width) return std::string(text);
  if (width == 1) return "…";
  std::string out;
  int used = 0;
  ForEachCluster(text, [&](const Cluster& cl) {
    if (cl.escape) {
      out.append(text.substr(cl.begin, cl.size));
      return true;
    }
    if (used + cl.width + 1 > width) return false;
    used += cl.width;
    out.append(text.substr(cl.begin, cl.size));
    return true;
  });
  out += "…";
  return out;
}

std::string FitToWidth(std::string_view text, int width) {
  if (width <= 0 || StringWidth(text) <= width) return std::string(text);
  return TruncateToWidth(text, width);
}

std::string PadToWidth(std::string_view text, int width) {
  if (width <= 0) return "";
  std::string out = StringWidth(text) > width ? TruncateToWidth(text, width) : std::string(text);
  // Measured again after each fill: the cut may land one short of a wide
  // character, and a trailing prepend mark takes the first blank into its
  // own cluster.
  for (int round = 0; round < 4; ++round) {
    int w = StringWidth(out);
    if (w >= width) break;
    out.append(static_cast<size_t>(width - w), ' ');
  }
  return out;
}

std::vector<std::string> HardSplitWord(std::string_view word, int width) {
  if (width <= 0) return {std::string(word)};
  std::vector<std::string> out;
  std::string piece;
  int used = 0;
  ForEachCluster(word, [&](const Cluster& cl) {
    if (cl.width > width) {
      // Wider than a whole line (a wide character at width 1): it cannot be
      // shown, so it stands as the cut mark.
      if (!piece.empty()) out.push_back(std::move(piece));
      out.push_back("…");
      piece.clear();
      used = 0;
      return true;
    }
    if (!piece.empty() && used + cl.width > width) {
      out.push_back(std::move(piece));
      piece.clear();
      used = 0;
    }
    piece.append(word.substr(cl.begin, cl.size));
    used += cl.width;
    return true;
  });
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> WrapToWidth(std::string_view text, int width) {
  std::string_view t = text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  if (width <= 0 || StringWidth(t) <= width) return {std::string(t)};
  std::vector<std::string> lines;
  std::string cur;
  int cur_w = 0;
  // The line's last cluster: a blank and the next word can join it (a
  // prepend mark before the blank, a mark after it), so where either side
  // is not plain ASCII the join is measured as joined.
  size_t tail = 0;
  int tail_w = 0;
  auto start = [&](std::string_view word, const Measure& m) {
    if (m.width <= width) {
      cur = std::string(word);
      cur_w = m.width;
      tail = m.last_begin;
      tail_w = m.last_width;
    } else {
      for (auto& piece : HardSplitWord(word, width)) lines.push_back(std::move(piece));
    }
  };
  auto place = [&](std::string_view word) {
    Measure m = MeasureText(word);
    if (cur.empty()) {
      start(word, m);
      return;
    }
    int joined_w = 0;
    size_t joined_tail = 0;
    int joined_tail_w = 0;
    if (static_cast<unsigned char>(cur.back()) < 0x80 && static_cast<unsigned char>(word[0]) < 0x80) {
      joined_w = cur_w + 1 + m.width;
      joined_tail = cur.size() + 1 + m.last_begin;
      joined_tail_w = m.last_width;
    } else {
      std::string seam = cur.substr(tail) + " " + std::string(word);
      Measure js = MeasureText(seam);
      joined_w = cur_w - tail_w + js.width;
      joined_tail = tail + js.last_begin;
      joined_tail_w = js.last_width;
    }
    if (joined_w <= width) {
      cur += ' ';
      cur += word;
      cur_w = joined_w;
      tail = joined_tail;
      tail_w = joined_tail_w;
      return;
    }
    lines.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
    start(word, m);
  };
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && IsSpace(t[i])) ++i;
    size_t j = i;
    while (j < t.size() && !IsSpace(t[j])) ++j;
    if (j > i) place(t.substr(i, j - i));
    i = j;
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  if (lines.empty()) return {std::string(t)};
  return lines;
}

std::string FlattenNewlines(std::string_view text, int max_bytes) {
  std::string s = base::ReplaceAll(text, "\n", " ");
  if (max_bytes <= 0 || s.size() <= static_cast<size_t>(max_bytes)) return s;
  std::string out(base::utf8::CutAt(s, static_cast<size_t>(max_bytes - 1)));
  out += "…";
  return out;
}

std::string ShortenHomeWith(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home == "/") return std::string(path);
  if (path == home) return "~";
  if (path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::string ShortenHome(std::string_view path) {
  std::string home = base::Getenv("HOME");
  if (home.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return ShortenHomeWith(path, home);
}

}  // namespace pelkaris::tui
