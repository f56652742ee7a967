/*
 * Resolves colours and emphasis to SGR parameters, lays text out as styled blocks, and works out
 * what the terminal can show. Colours stay as unparsed strings until a render, when Color::Sgr
 * picks the one for the environment and yields parameters or an empty string for no colour.
 * Style::Render wraps first, then adds padding, border and margins from the inside out, using the
 * width helpers of tui/text.h. Two atomics hold the shared environment, which Render reads only
 * when no environment is passed. The detection functions only return their findings, so a caller
 * has to hand them to SetRenderEnv.
 */
#include "tui/style.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"
#include "tui/text.h"

namespace pelkaris::tui {
namespace {

// Each value is atomic but the pair is not: a reader running during SetRenderEnv can get the new
// profile with the old background.
std::atomic<int> g_profile{static_cast<int>(ColorProfile::kTrueColor)};
std::atomic<bool> g_dark{true};

// The position is the colour's SGR index, 0-7 normal and 8-15 bright. Sgr16 relies on this order.
constexpr Rgb kAnsi16[16] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
                             {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
                             {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
                             {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};

// Squared distance is enough because results are only compared with each other. For channels 0-255
// it stays at or below 195075, well inside int.
int Dist2(Rgb a, Rgb b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

std::string Sgr16(int idx, bool background) {
  int base = background ? 40 : 30;
  // Bright colours have their own code range: index 9 becomes 30 + 60 + 1 = 91 as a foreground and
  // 101 as a background.
  if (idx >= 8) base += 60, idx -= 8;
  return std::to_string(base + idx);
}

std::string SgrFromHex(std::string_view hex, ColorProfile profile, bool background) {
  auto rgb = ParseHex(hex);
  // A malformed colour counts as no colour, so a typo in a hex string drops the colour and never
  // emits a broken sequence.
  if (!rgb) return "";
  switch (profile) {
    case ColorProfile::kTrueColor:
      return std::string(background ? "48;2;" : "38;2;") + std::to_string(rgb->r) + ";" + std::to_string(rgb->g) +
             ";" + std::to_string(rgb->b);
    case ColorProfile::kAnsi256:
      return std::string(background ? "48;5;" : "38;5;") + std::to_string(Rgb256(*rgb));
    case ColorProfile::kAnsi16:
      return Sgr16(Rgb16(*rgb), background);
    case ColorProfile::kNone:
      return "";
  }
  return "";
}

int ParseIndex(std::string_view s, int max) {
  // Three digits at most keeps v at 999 or less, so it cannot overflow. With max 255, "007" gives
  // 7 while "256" and "" give -1.
  if (s.empty() || s.size() > 3) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

// A reset inside the text would end this style early; resume it after each.
std::string ResumeAfterResets(std::string_view text, std::string_view open) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Both bare spellings of a reset are matched. Render ends its own runs with the first, so
    // nested styles are caught here.
    if (text.compare(i, 4, "\x1b[0m") == 0) {
      out += "\x1b[0m";
      out += open;
      i += 4;
    } else if (text.compare(i, 3, "\x1b[m") == 0) {
      out += "\x1b[m";
      out += open;
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

void SetRenderEnv(RenderEnv env) {
  g_profile = static_cast<int>(env.profile);
  g_dark = env.dark_background;
}

RenderEnv CurrentRenderEnv() { return RenderEnv{static_cast<ColorProfile>(g_profile.load()), g_dark.load()}; }

std::optional<Rgb> ParseHex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  // The short form is not accepted: "#fff" leaves three digits and yields nullopt.
  if (hex.size() != 6) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = base::HexValue(hex[i]);
    if (v[i] < 0) return std::nullopt;
  }
  return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// Finds the nearest cube colour and the nearest grey, then keeps the closer; a tie goes to the
// cube. For (100, 100, 100) the cube offers 95 per channel at distance 75 and the ramp offers 98
// at distance 12, so the result is 232 + 9 = 241.
int Rgb256(Rgb c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  int r = nearest_level(c.r), g = nearest_level(c.g), b = nearest_level(c.b);
  Rgb cube{kLevels[r], kLevels[g], kLevels[b]};
  int cube_index = 16 + 36 * r + 6 * g + b;
  int avg = (c.r + c.g + c.b) / 3;
  // The ramp runs from 8 to 238 in steps of 10; adding 5 rounds to the nearest step instead of
  // down.
  int gi = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 8 + 5) / 10);
  if (gi > 23) gi = 23;
  int gv = 8 + 10 * gi;
  Rgb grey{gv, gv, gv};
  return Dist2(c, grey) < Dist2(c, cube) ? 232 + gi : cube_index;
}

int Rgb16(Rgb c) {
  int best = 0;
  // The strict comparison keeps the lower index when two entries are equally near.
  for (int i = 1; i < 16; ++i)
    if (Dist2(c, kAnsi16[i]) < Dist2(c, kAnsi16[best])) best = i;
  return best;
}

Color Color::Hex(std::string_view hex) { return Adaptive(hex, hex); }

Color Color::Adaptive(std::string_view light, std::string_view dark) {
  Color c;
  c.kind_ = Kind::kAdaptive;
  c.a_ = light;
  c.b_ = dark;
  return c;
}

Color Color::Complete(std::string_view true_color, std::string_view c256, std::string_view c16) {
  Color c;
  c.kind_ = Kind::kComplete;
  c.a_ = true_color;
  c.b_ = c256;
  c.c_ = c16;
  return c;
}

// An adaptive colour is reduced to the nearest palette entry at lower depths. A complete colour
// uses exactly the value given for the depth, and if that one is empty or invalid there is no
// fallback to the others.
std::string Color::Sgr(const RenderEnv& env, bool background) const {
  switch (kind_) {
    case Kind::kNone:
      return "";
    case Kind::kAdaptive:
      return SgrFromHex(env.dark_background ? b_ : a_, env.profile, background);
    case Kind::kComplete:
      switch (env.profile) {
        case ColorProfile::kTrueColor:
          return SgrFromHex(a_, env.profile, background);
        case ColorProfile::kAnsi256: {
          int i = ParseIndex(b_, 255);
          return i < 0 ? "" : std::string(background ? "48;5;" : "38;5;") + std::to_string(i);
        }
        case ColorProfile::kAnsi16: {
          int i = ParseIndex(c_, 15);
          return i < 0 ? "" : Sgr16(i, background);
        }
        case ColorProfile::kNone:
          return "";
      }
  }
  return "";
}

const Border& RoundedBorder() {
  static const Border b{"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
  return b;
}

std::string Style::Sgr(const RenderEnv& env, bool with_text_attrs) const {
  // Emphasis goes too, not just colour, so this profile yields no SGR sequences of its own.
  if (env.profile == ColorProfile::kNone) return "";
  std::string p;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!p.empty()) p += ';';
    p += part;
  };
  if (with_text_attrs) {
    if (bold_) add("1");
    if (faint_) add("2");
    if (italic_) add("3");
    if (underline_) add("4");
    if (reverse_) add("7");
    if (strike_) add("9");
    add(fg_.Sgr(env, false));
  }
  add(bg_.Sgr(env, true));
  return p.empty() ? "" : "\x1b[" + p + "m";
}

std::string Style::Render(std::string_view text) const { return Render(text, CurrentRenderEnv()); }

std::string Style::Render(std::string_view text, const RenderEnv& env) const {
  std::vector<std::string> lines = base::Split(text, "\n");
  // Guarantees one row, so empty text still gets its padding and border.
  if (lines.empty()) lines.emplace_back();
  int frame = has_border_ ? 2 : 0;
  int inner;
  if (width_ > 0) {
    // The width left for text: width 20 with padding 1 on each side and a border gives 20 - 1 - 1
    // - 2 = 16.
    inner = std::max(0, width_ - pl_ - pr_ - frame);
    std::vector<std::string> wrapped;
    for (auto& l : lines) {
      if (StringWidth(l) <= inner) {
        wrapped.push_back(std::move(l));
      } else {
        for (auto& piece : WrapToWidth(l, inner)) wrapped.push_back(std::move(piece));
      }
    }
    lines = std::move(wrapped);
  } else {
    inner = 0;
    for (const auto& l : lines) inner = std::max(inner, StringWidth(l));
  }

  const std::string open = Sgr(env, true);
  // Padding takes the background alone, so underline, strikethrough and reverse do not run through
  // it.
  const std::string open_bg = Sgr(env, false);
  auto blanks = [&](int n) -> std::string {
    if (n <= 0) return "";
    std::string s(static_cast<size_t>(n), ' ');
    return open_bg.empty() ? s : open_bg + s + "\x1b[0m";
  };
  std::string border_open;
  if (has_border_ && env.profile != ColorProfile::kNone) {
    // The border has only its own foreground; the style's background and emphasis do not reach it.
    std::string p = border_fg_.Sgr(env, false);
    if (!p.empty()) border_open = "\x1b[" + p + "m";
  }
  auto edge = [&](const std::string& glyphs) {
    return border_open.empty() ? glyphs : border_open + glyphs + "\x1b[0m";
  };
  auto repeat = [](const std::string& g, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += g;
    return s;
  };

  const int full = inner + pl_ + pr_;
  std::vector<std::string> out;
  for (int i = 0; i < pt_; ++i) out.push_back(blanks(full));
  for (const auto& l : lines) {
    std::string body = l;
    int w = StringWidth(l);
    // This fill becomes part of the body, so unlike padding it is painted with the full style,
    // underline included.
    if (w < inner) body.append(static_cast<size_t>(inner - w), ' ');
    std::string row = blanks(pl_);
    if (open.empty()) {
      row += body;
    } else {
      // Each row opens and resets by itself, so no colour leaks into the padding, the border or
      // the next line.
      row += open + ResumeAfterResets(body, open) + "\x1b[0m";
    }
    row += blanks(pr_);
    out.push_back(std::move(row));
  }
  for (int i = 0; i < pb_; ++i) out.push_back(blanks(full));

  if (has_border_) {
    // The sides go on before the top and bottom rows are added, otherwise those rows would get
    // side glyphs as well.
    for (auto& row : out) row = edge(border_.left) + row + edge(border_.right);
    out.insert(out.begin(), edge(border_.top_left + repeat(border_.top, full) + border_.top_right));
    out.push_back(edge(border_.bottom_left + repeat(border_.bottom, full) + border_.bottom_right));
  }
  // Margins lie outside the border: plain blanks without background, not counted in width_.
  if (ml_ > 0) {
    std::string margin(static_cast<size_t>(ml_), ' ');
    for (auto& row : out) row = margin + row;
  }
  std::string result;
  for (int i = 0; i < mt_; ++i) result += "\n";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += "\n";
    result += out[i];
  }
  for (int i = 0; i < mb_; ++i) result += "\n";
  return result;
}

ColorProfile DetectColorProfile(bool is_terminal, const std::function<std::string(std::string_view)>& getenv) {
  auto get = [&](std::string_view name) { return getenv ? getenv(name) : base::Getenv(name); };
  if (!is_terminal) return ColorProfile::kNone;
  std::string term = get("TERM");
  // Checked before COLORTERM, so a request for no colour wins over a terminal that announces true
  // colour.
  if (term == "dumb" || !get("NO_COLOR").empty()) return ColorProfile::kNone;
  std::string colorterm = base::ToLower(get("COLORTERM"));
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string::npos) return ColorProfile::kAnsi256;
  return ColorProfile::kAnsi16;
}

std::optional<bool> DarkFromColorFgBg(std::string_view value) {
  // The last field is the background, which also handles values with three fields: "15;default;0"
  // reads 0 and is dark.
  auto semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view bg = value.substr(semi + 1);
  int v = ParseIndex(bg, 15);
  if (v < 0) return std::nullopt;
  // Index 7 and 9-15 count as light. Index 8, the bright black, counts as dark.
  return !(v == 7 || v >= 9);
}

std::optional<bool> DarkFromOsc11Reply(std::string_view reply) {
  // Searched for anywhere, since typed keys may come before the reply.
  auto at = reply.find("\x1b]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 9);
  double comps[3];
  for (int k = 0; k < 3; ++k) {
    size_t n = 0;
    unsigned v = 0;
    while (n < rest.size() && n < 4 && base::HexValue(rest[n]) >= 0) v = v * 16 + base::HexValue(rest[n++]);
    if (n == 0) return std::nullopt;
    // Scaled by the number of digits sent, so "ff" and "ffff" both become 1.0.
    comps[k] = static_cast<double>(v) / (std::pow(16.0, static_cast<double>(n)) - 1);
    rest.remove_prefix(n);
    if (k < 2) {
      if (rest.empty() || rest[0] != '/') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  // Green weighs most and blue least. For 1e1e/1e1e/2e2e the sum is about 0.12, which is dark.
  double luma = 0.2126 * comps[0] + 0.7152 * comps[1] + 0.0722 * comps[2];
  return luma < 0.5;
}

bool DetectDarkBackground(int in_fd, int out_fd, int timeout_ms, std::string* leftover) {
  static constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
  std::string got;
  // If the query is not written in full, nothing is read and the result comes from the fallbacks.
  if (::write(out_fd, kQuery.data(), kQuery.size()) == static_cast<ssize_t>(kQuery.size())) {
    // The deadline is fixed once and each poll waits only for what is left, so a steady trickle of
    // keys cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The device-attributes reply comes after the colour reply (or alone,
    // from a terminal that does not answer colour queries): it ends the wait.
    while (got.find("\x1b[?") == std::string::npos || got.find('c', got.find("\x1b[?")) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{in_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Bounds the buffer when input keeps coming without the closing reply.
      if (got.size() > 4096) break;
    }
  }
  std::optional<bool> dark = DarkFromOsc11Reply(got);
  // The caller's string is replaced, not appended to. A key typed before, between or after the
  // replies survives: x, colour reply, y, attributes reply leaves "xy".
  if (leftover) {
    std::string rest = got;
    auto cut = [&](std::string_view start, char end_char) {
      auto a = rest.find(start);
      if (a == std::string::npos) return;
      auto b = rest.find(end_char, a + start.size());
      // A reply cut off by the timeout has no end character, so everything from its start is
      // dropped.
      if (b == std::string::npos) b = rest.size() - 1;
      rest.erase(a, b - a + 1);
    };
    auto osc = rest.find("\x1b]11;");
    if (osc != std::string::npos) {
      // ST is ESC and a backslash, so stopping at the backslash removes both bytes; BEL is a
      // single byte.
      auto end = rest.find_first_of("\a\\", osc);
      rest.erase(osc, end == std::string::npos ? std::string::npos : end - osc + 1);
    }
    cut("\x1b[?", 'c');
    *leftover = rest;
  }
  if (dark) return *dark;
  if (auto fgbg = DarkFromColorFgBg(base::Getenv("COLORFGBG"))) return *fgbg;
  return true;
}

}  // namespace pelkaris::tui
