#pragma once
// Styles: colours, emphasis, padding, margins, width and rounded borders,
// rendered to text with SGR sequences for the terminal's colour depth.
//
// Colours are given once in true colour and resolved when a style renders:
// an adaptive colour holds a value for light and one for dark backgrounds,
// a complete colour one value per depth. The depth and the background come
// from the render environment, detected once before a program takes the
// terminal (DetectColorProfile, DetectDarkBackground) and set with
// SetRenderEnv; tests set it directly. Styles are plain values: copy a named
// style and change the copy for one render.
//
//   Style s = Style().Fg(kAccent).Bold().Padding(0, 1);
//   std::string line = s.Render("hello");
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelkaris::tui {

enum class ColorProfile { kNone, kAnsi16, kAnsi256, kTrueColor };

struct RenderEnv {
  ColorProfile profile = ColorProfile::kTrueColor;
  bool dark_background = true;
};
// The environment styles render with when none is passed. Set it before
// the UI starts; reading is thread-safe.
void SetRenderEnv(RenderEnv env);
RenderEnv CurrentRenderEnv();

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// "#rrggbb" (or "rrggbb"); nullopt for anything else.
std::optional<Rgb> ParseHex(std::string_view hex);
// Nearest entry of the 256-colour palette (cube or grey ramp).
int Rgb256(Rgb c);
// Nearest of the 16 ANSI colours (0-15).
int Rgb16(Rgb c);

class Color {
 public:
  Color() = default;  // no colour: the terminal's default
  static Color Hex(std::string_view hex);
  static Color Adaptive(std::string_view light, std::string_view dark);
  // Values for true colour ("#rrggbb"), 256 colours ("0".."255") and 16
  // colours ("0".."15"); no light or dark variant.
  static Color Complete(std::string_view true_color, std::string_view c256, std::string_view c16);

  bool IsSet() const { return kind_ != Kind::kNone; }
  // SGR parameters ("38;2;r;g;b", "38;5;n", "31") for a foreground (or
  // background) in env; "" when nothing is to be set.
  std::string Sgr(const RenderEnv& env, bool background) const;

 private:
  enum class Kind { kNone, kAdaptive, kComplete };
  Kind kind_ = Kind::kNone;
  std::string a_, b_, c_;  // adaptive: light, dark; complete: true, 256, 16
};

struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};
// Corners "╭╮╰╯", edges "─" and "│".
const Border& RoundedBorder();

class Style {
 public:
  Style& Fg(Color c) { fg_ = std::move(c); return *this; }
  Style& Bg(Color c) { bg_ = std::move(c); return *this; }
  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Italic(bool on = true) { italic_ = on; return *this; }
  Style& Faint(bool on = true) { faint_ = on; return *this; }
  Style& Underline(bool on = true) { underline_ = on; return *this; }
  Style& Reverse(bool on = true) { reverse_ = on; return *this; }
  Style& Strikethrough(bool on = true) { strike_ = on; return *this; }
  // Vertical then horizontal cells, on both sides.
  Style& Padding(int v, int h) { pt_ = pb_ = v; pl_ = pr_ = h; return *this; }
  Style& PaddingLeft(int n) { pl_ = n; return *this; }
  Style& PaddingRight(int n) { pr_ = n; return *this; }
  Style& PaddingTop(int n) { pt_ = n; return *this; }
  Style& PaddingBottom(int n) { pb_ = n; return *this; }
  Style& MarginTop(int n) { mt_ = n; return *this; }
  Style& MarginBottom(int n) { mb_ = n; return *this; }
  Style& MarginLeft(int n) { ml_ = n; return *this; }
  // Total width of each line including padding and border; text is word
  // wrapped to fit and short lines are filled. 0 means as wide as the text.
  Style& Width(int n) { width_ = n; return *this; }
  Style& WithBorder(const Border& b) { border_ = b; has_border_ = true; return *this; }
  Style& BorderFg(Color c) { border_fg_ = std::move(c); return *this; }

  int width() const { return width_; }
  // The SGR sequence that switches this style's colours and emphasis on
  // ("" when it sets nothing); for painting many short runs cheaply.
  std::string Open(const RenderEnv& env) const { return Sgr(env, true); }

  // The text styled for the current environment (or env). The lines of a
  // block are filled to one width; a reset inside the text (from an inner
  // style) resumes this style.
  std::string Render(std::string_view text) const;
  std::string Render(std::string_view text, const RenderEnv& env) const;

 private:
  std::string Sgr(const RenderEnv& env, bool with_text_attrs) const;

  Color fg_, bg_, border_fg_;
  bool bold_ = false, italic_ = false, faint_ = false, underline_ = false, reverse_ = false, strike_ = false;
  int pt_ = 0, pb_ = 0, pl_ = 0, pr_ = 0;
  int mt_ = 0, mb_ = 0, ml_ = 0;
  int width_ = 0;
  bool has_border_ = false;
  Border border_;
};

// Colour depth from the environment: nothing for a non-terminal, TERM=dumb
// or a non-empty NO_COLOR; true colour for COLORTERM truecolor/24bit; 256
// for a TERM naming 256 colours; else 16. getenv defaults to the process's.
ColorProfile DetectColorProfile(bool is_terminal,
                                const std::function<std::string(std::string_view)>& getenv = nullptr);
// "fg;bg" of COLORFGBG: true for a dark background, nullopt when unset or
// unreadable.
std::optional<bool> DarkFromColorFgBg(std::string_view value);
// The reply to a background-colour query ("\x1b]11;rgb:RRRR/GGGG/BBBB"
// ended by BEL or ST): true when its luminance is below one half.
std::optional<bool> DarkFromOsc11Reply(std::string_view reply);
// Asks the terminal (which must be in raw mode) for its background and
// waits at most timeout_ms for the answer, then falls back on COLORFGBG,
// else dark. Bytes read that belong to no reply go to *leftover (keys typed
// meanwhile).
bool DetectDarkBackground(int in_fd, int out_fd, int timeout_ms, std::string* leftover = nullptr);

}  // namespace pelkaris::tui
