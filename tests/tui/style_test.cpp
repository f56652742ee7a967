/*
 * Checks the exact escape sequences that styles and colours produce, and how the colour depth and
 * the background are detected. The rendering tests pass a fixed RenderEnv, so their results do not
 * depend on the terminal running them. Detection is tested first as plain functions over
 * environment values and reply strings. The last test then runs the whole query against a
 * pseudo-terminal, where a helper thread answers on the master side while the detector reads the
 * slave side. That test also changes COLORFGBG in the process environment, so its steps depend on
 * their order.
 */
#include "tui/style.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "tui/text.h"
#include "tui/theme.h"

namespace pelkaris::tui {
namespace {

// The second field says whether the background is dark; it picks between the two values of an
// adaptive colour.
constexpr RenderEnv kDarkTrue{ColorProfile::kTrueColor, true};
constexpr RenderEnv kLightTrue{ColorProfile::kTrueColor, false};
constexpr RenderEnv kDark256{ColorProfile::kAnsi256, true};
constexpr RenderEnv kDark16{ColorProfile::kAnsi16, true};

TEST(Style, AdaptiveColoursFollowTheBackground) {
  EXPECT_EQ(Styles().accent.Render("x", kDarkTrue), "\x1b[38;2;123;201;120mx\x1b[0m");  // #7bc978
  EXPECT_EQ(Styles().accent.Render("x", kLightTrue), "\x1b[38;2;61;143;59mx\x1b[0m");   // #3d8f3b
}

TEST(Style, CompleteColoursPickTheValueOfEachDepth) {
  // Padding cells are written as runs of their own that carry just the background, so the expected
  // text has three styled runs: blank, "+a", blank.
  EXPECT_EQ(Styles().diff_added.Render("+a", kDark256),
            "\x1b[48;5;22m \x1b[0m\x1b[38;5;157;48;5;22m+a\x1b[0m\x1b[48;5;22m \x1b[0m");
  EXPECT_EQ(Styles().diff_added.Render("+a", kDark16), "\x1b[42m \x1b[0m\x1b[97;42m+a\x1b[0m\x1b[42m \x1b[0m");
  EXPECT_EQ(StripAnsi(Styles().diff_removed.Render("-a", kDark16)), " -a ");
}

TEST(Style, NoColourProfileWritesPlainText) {
  RenderEnv none{ColorProfile::kNone, true};
  EXPECT_EQ(Styles().strong.Render("x", none), "x");
  // The empty first and last lines are the margin. The padding rows are 4 blanks wide: 2 for "hi"
  // and 1 on either side.
  EXPECT_EQ(Styles().user_message.Render("hi", none), "\n    \n hi \n    \n");
}

TEST(Style, UserMessageHasMarginsAndPaddingOnEverySide) {
  std::string out = StripAnsi(Styles().user_message.Render("hello\nyo", kDarkTrue));
  EXPECT_EQ(out, "\n       \n hello \n yo    \n       \n");
}

TEST(Style, WidthWrapsAndFillsAndBorderFrames) {
  RenderEnv none{ColorProfile::kNone, true};
  // Width counts the border and the padding: 10 - 2 - 2 leaves 6 cells for text, so "hello world"
  // has to wrap.
  Style s = Style().WithBorder(RoundedBorder()).Padding(0, 1).Width(10);
  EXPECT_EQ(s.Render("hello world", none),
            "╭────────╮\n"
            "│ hello  │\n"
            "│ world  │\n"
            "╰────────╯");
}

TEST(Style, InnerResetResumesTheOuterStyle) {
  Style inner = Style().Bold();
  Style outer = Style().Fg(Color::Hex("#ff0000"));
  // The reset after "b" clears the outer red as well as the bold, so the outer style must write
  // its colour again before "c".
  std::string out = outer.Render("a" + inner.Render("b", kDarkTrue) + "c", kDarkTrue);
  EXPECT_EQ(out, "\x1b[38;2;255;0;0ma\x1b[1mb\x1b[0m\x1b[38;2;255;0;0mc\x1b[0m");
}

TEST(Color, DownsamplesToThePalettes) {
  // The 6x6x6 cube starts at 16 and has the levels 0, 95, 135, 175, 215 and 255. (255, 100, 0)
  // lands on steps 5, 1, 0: 16 + 36*5 + 6*1 + 0 = 202. Mid grey 128 is matched exactly by the grey
  // ramp: 232 + (128 - 8) / 10 = 244.
  EXPECT_EQ(Rgb256({255, 100, 0}), 202);
  EXPECT_EQ(Rgb256({0, 0, 0}), 16);
  EXPECT_EQ(Rgb256({128, 128, 128}), 244);
  EXPECT_EQ(Rgb256({255, 255, 255}), 231);
  EXPECT_EQ(Rgb16({255, 100, 0}), 9);
  EXPECT_EQ(Rgb16({10, 10, 10}), 0);
  // 123, 201 and 120 are nearest to 135, 215 and 135, which are steps 2, 4, 2: 16 + 72 + 24 + 2 =
  // 114.
  EXPECT_EQ(Color::Hex("#7bc978").Sgr(kDark256, false), "38;5;114");
  EXPECT_FALSE(ParseHex("#12345").has_value());
  EXPECT_FALSE(ParseHex("#12345g").has_value());
}

TEST(DetectColorProfile, FromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool tty;
    Env env;
    ColorProfile want;
  } cases[] = {
      {"not a terminal", false, {{"COLORTERM", "truecolor"}}, ColorProfile::kNone},
      {"dumb", true, {{"TERM", "dumb"}}, ColorProfile::kNone},
      {"no color", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColorProfile::kNone},
      {"empty no color ignored", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, ColorProfile::kAnsi256},
      {"truecolor", true, {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, ColorProfile::kTrueColor},
      {"24bit", true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, ColorProfile::kTrueColor},
      {"tmux 256", true, {{"TERM", "tmux-256color"}}, ColorProfile::kAnsi256},
      {"plain xterm", true, {{"TERM", "xterm"}}, ColorProfile::kAnsi16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment. An unset variable reads as an empty string, so the
    // detector can't tell unset from empty.
    auto get = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DetectColorProfile(c.tty, get), c.want);
  }
}

TEST(DetectBackground, RepliesAndColorFgBg) {
  EXPECT_EQ(DarkFromOsc11Reply("\x1b]11;rgb:0000/0000/0000\x1b\\"), true);
  EXPECT_EQ(DarkFromOsc11Reply("\x1b]11;rgb:ffff/ffff/ffff\x07"), false);
  // A channel may have fewer than four digits and is scaled to its own length: a single f is full
  // brightness, not 15 of 65535.
  EXPECT_EQ(DarkFromOsc11Reply("\x1b]11;rgb:f/f/f\x07"), false);
  EXPECT_EQ(DarkFromOsc11Reply("\x1b]11;rgb:1c1c/2121/1d1d\x07"), true);
  EXPECT_EQ(DarkFromOsc11Reply("\x1b[?62c"), std::nullopt);
  // The last field is the background, even when a middle field is present. Of the 16 colours, 7
  // counts as light and 8 as dark.
  EXPECT_EQ(DarkFromColorFgBg("15;0"), true);
  EXPECT_EQ(DarkFromColorFgBg("0;15"), false);
  EXPECT_EQ(DarkFromColorFgBg("0;7"), false);
  EXPECT_EQ(DarkFromColorFgBg("15;8"), true);
  EXPECT_EQ(DarkFromColorFgBg("0;default;15"), false);
  EXPECT_EQ(DarkFromColorFgBg(""), std::nullopt);
  EXPECT_EQ(DarkFromColorFgBg("x;y"), std::nullopt);
}

// The test plays the terminal on the master side of a pseudo-terminal.
class FakeTerminal {
 public:
  // Raw mode matters here: in line mode the slave would hold back a reply that has no newline, and
  // echo would send the reply back to the master.
  FakeTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~FakeTerminal() {
    // The thread still uses master_, so it must end before the descriptors close. Destroying a
    // joinable std::thread would also terminate the process. A terminal that was never told to
    // answer has no thread to join.
    if (answer_.joinable()) answer_.join();
    ::close(slave_);
    ::close(master_);
  }
  // Once the query arrives, writes `reply`.
  void AnswerWith(std::string reply) {
    answer_ = std::thread([this, reply] {
      std::string got;
      // The query may arrive in pieces, so the bytes are gathered until the device attributes
      // request shows up. If nothing comes for 2 seconds, the thread gives up without replying.
      while (got.find("\x1b[c") == std::string::npos) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        char buf[64];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      [[maybe_unused]] ssize_t w = ::write(master_, reply.data(), reply.size());
    });
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
  std::thread answer_;
};

TEST(DetectBackground, AsksTheTerminalAndKeepsTypedKeys) {
  ::unsetenv("COLORFGBG");
  FakeTerminal light;
  // Three things arrive together: the white background colour, the device attributes reply ending
  // in "c", and a typed "k". The replies are consumed and the key must come back in leftover.
  light.AnswerWith("\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22ck");
  std::string leftover;
  EXPECT_FALSE(DetectDarkBackground(light.slave(), light.slave(), 2000, &leftover));
  EXPECT_EQ(leftover, "k");

  // Only the device attributes come back: COLORFGBG decides, else dark.
  ::setenv("COLORFGBG", "0;15", 1);
  FakeTerminal silent;
  silent.AnswerWith("\x1b[?62c");
  EXPECT_FALSE(DetectDarkBackground(silent.slave(), silent.slave(), 2000));
  ::unsetenv("COLORFGBG");
  FakeTerminal mute;  // answers nothing: the time-out ends the wait
  EXPECT_TRUE(DetectDarkBackground(mute.slave(), mute.slave(), 50));
}

}  // namespace
}  // namespace pelkaris::tui
