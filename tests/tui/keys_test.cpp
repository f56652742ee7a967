/*
 * Feeds raw terminal bytes to KeyDecoder and compares the messages that come out, mostly written
 * as key names. Input comes in one piece or spread over several Feed calls, and an undecided tail
 * stays in the decoder until more bytes or a Flush settle it. Messages collect in a vector of
 * std::any owned by the caller, since keys and focus changes are separate types. MergeTypedRuns
 * works on that same vector once decoding is done.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

namespace pelkaris::tui {
namespace {

// Names of the messages decoded from bytes fed in one piece, then flushed.
std::vector<std::string> Names(std::string_view bytes, bool flush = true) {
  KeyDecoder d;
  std::vector<std::any> out;
  d.Feed(bytes, out);
  // A lone ESC may still be the start of a sequence, so Feed holds it back; the flush is what
  // turns it into "esc".
  if (flush) d.Flush(out);
  std::vector<std::string> names;
  for (auto& m : out) {
    // The pointer form of any_cast gives null for another type instead of throwing, so both kinds
    // can be tried in turn. The "paste:" prefix keeps a paste from passing for typed keys.
    if (auto* k = std::any_cast<KeyMsg>(&m)) names.push_back(k->paste ? "paste:" + k->text : k->Name());
    if (auto* f = std::any_cast<FocusMsg>(&m)) names.push_back(f->focused ? "focus" : "blur");
  }
  return names;
}

// The modifier parameter is 1 plus shift 1, alt 2 and ctrl 4: "1;5A" has 5 = 1 + 4 and is ctrl+up,
// and "65;6u" has 6 = 1 + 1 + 4 and is ctrl+shift+a. Names list ctrl and alt before shift.
TEST(KeyDecoder, DecodesTheBytesTerminalsSend) {
  using V = std::vector<std::string>;
  // Literals such as "\x1b" "a" come in two parts because a hex escape takes in every hex digit
  // after it; "\x1ba" would be a single escape rather than ESC and a letter.
  struct Case {
    const char* name;
    // A std::string can hold the NUL of ctrl+space, built with an explicit length of 1; from the
    // bare literal it would come out empty.
    std::string bytes;
    V want;
  } cases[] = {
      {"letters", "ab", {"a", "b"}},
      {"utf8 rune", "\xc3\xa9", {"\u00e9"}},
      {"cjk rune", "日", {"日"}},
      {"space", " ", {"space"}},
      {"enter", "\r", {"enter"}},
      {"tab", "\t", {"tab"}},
      {"backspace", "\x7f", {"backspace"}},
      {"ctrl+h", "\x08", {"ctrl+h"}},
      {"ctrl+c", "\x03", {"ctrl+c"}},
      {"ctrl+a", "\x01", {"ctrl+a"}},
      {"ctrl+j", "\n", {"ctrl+j"}},
      {"ctrl+space", std::string("\0", 1), {"ctrl+space"}},
      {"ctrl+backslash", "\x1c", {"ctrl+\\"}},
      {"lone esc", "\x1b", {"esc"}},
      {"alt+a", "\x1b" "a", {"alt+a"}},
      {"alt+enter", "\x1b\r", {"alt+enter"}},
      {"esc esc", "\x1b\x1b", {"esc", "esc"}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"ss3 arrows", "\x1bOA\x1bOD", {"up", "left"}},
      {"home end csi", "\x1b[H\x1b[F", {"home", "end"}},
      {"home end tilde", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"home", "end", "home", "end"}},
      {"ss3 home end", "\x1bOH\x1bOF", {"home", "end"}},
      {"pages", "\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"insert delete", "\x1b[2~\x1b[3~", {"insert", "delete"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"ctrl+up", "\x1b[1;5A", {"ctrl+up"}},
      {"shift+alt+right", "\x1b[1;4C", {"alt+shift+right"}},
      {"f1 f5 f12", "\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"shift+f5", "\x1b[15;2~", {"shift+f5"}},
      {"shift+enter extended", "\x1b[13;2u", {"shift+enter"}},
      {"ctrl+shift+a extended", "\x1b[65;6u", {"ctrl+shift+a"}},
      {"kitty esc", "\x1b[27u", {"esc"}},
      {"kitty ctrl+c", "\x1b[99;5u", {"ctrl+c"}},
      {"modify other keys", "\x1b[27;5;13~", {"ctrl+enter"}},
      {"focus", "\x1b[I\x1b[O", {"focus", "blur"}},
      {"unknown csi dropped whole", "\x1b[99;9Xq", {"q"}},
      {"device reply dropped", "\x1b[?62;22cz", {"z"}},
      {"paste", "\x1b[200~hello\rworld\x1b[201~", {"paste:hello\nworld"}},
      {"paste keeps no escapes", "\x1b[200~a\x1b[31mb\x03\x1b[201~", {"paste:a[31mb"}},
      {"paste then keys", "\x1b[200~x\x1b[201~y", {"paste:x", "y"}},
      {"empty paste", "\x1b[200~\x1b[201~", {"paste:"}},
      {"stray paste end", "\x1b[201~a", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unknown sequences vanish up to and including their final byte, so "\x1b[99;9Xq" leaves just
    // "q". Inside a paste a carriage return becomes a newline, and ESC and 0x03 are dropped while
    // the printable "[31m" stays.
    EXPECT_EQ(Names(c.bytes), c.want);
  }
}

// A long run of typed characters read at once is one key with their text;
// keys around it, and short runs, stay as they came.
TEST(MergeTypedRuns, LongRunsBecomeOneKey) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"hi", {"h", "i"}},
      {"abc def ghij", {"abc def ghij"}},
      {"\x1b[Aabcdefgh ij\r", {"up", "abcdefgh ij", "enter"}},
      {"abcd\x03" "efgh", {"a", "b", "c", "d", "ctrl+c", "e", "f", "g", "h"}},
      {"héllo wörld", {"héllo wörld"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    std::vector<std::any> out;
    d.Feed(c.bytes, out);
    d.Flush(out);
    // With a minimum of 8, "abcdefgh ij" is merged, its space included. "abcd" and "efgh" stay
    // single keys: ctrl+c parts them into two runs of 4, not one of 8.
    MergeTypedRuns(out, 8);
    std::vector<std::string> names;
    for (auto& m : out)
      if (auto* k = std::any_cast<KeyMsg>(&m)) names.push_back(k->key == Key::kRune && !k->ctrl ? k->text : k->Name());
    EXPECT_EQ(names, c.names) << c.bytes;
  }
}

TEST(KeyDecoder, HoldsSplitSequencesUntilComplete) {
  KeyDecoder d;
  std::vector<std::any> out;
  d.Feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  // Pending tells the caller that bytes of open meaning are held back: ESC alone would be a key,
  // but "[" and "A" still turn it into an arrow.
  EXPECT_TRUE(d.Pending());
  d.Feed("[", out);
  EXPECT_TRUE(out.empty());
  d.Feed("A", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::any_cast<KeyMsg>(out[0]).Name(), "up");
  EXPECT_FALSE(d.Pending());

  out.clear();
  d.Feed("\xe6\x97", out);  // 日 split across reads
  EXPECT_TRUE(out.empty());
  d.Feed("\xa5", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::any_cast<KeyMsg>(out[0]).text, "日");
}

TEST(KeyDecoder, SequencesArrivingByteByByteDecodeAsWhole) {
  // Each byte in its own read: modifiers, intermediates and a reply the
  // views never see, resumed from where the last read stopped.
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"\x1b[1;5Ax", {"ctrl+up", "x"}},
      {"\x1b[27;5;13~", {"ctrl+enter"}},
      {"\x1b[?62;22cq", {"q"}},
      {"\x1b[1 qz", {"z"}},
      {"\x1b[3;2~", {"shift+delete"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    std::vector<std::any> out;
    // Each view covers a loop variable that is gone by the next step, so the decoder has to keep
    // its own copy of the bytes it holds over.
    for (char ch : c.bytes) d.Feed(std::string_view(&ch, 1), out);
    d.Flush(out);
    std::vector<std::string> names;
    // The value form of any_cast throws on any other type, so a message that is not a key fails
    // the test.
    for (auto& m : out) names.push_back(std::any_cast<KeyMsg>(m).Name());
    EXPECT_EQ(names, c.names) << c.bytes;
  }
}

TEST(KeyDecoder, OverlongSequenceIsDroppedAndDecodingGoesOn) {
  KeyDecoder d;
  std::vector<std::any> out;
  d.Feed("\x1b[", out);
  // ";" separates parameters and cannot end a sequence, so the loop takes it past the limit while
  // it is still open.
  for (size_t n = 0; n < kMaxSequenceBytes + 10; ++n) d.Feed(";", out);
  EXPECT_TRUE(out.empty());
  d.Feed("Ax", out);  // the cut-off sequence's final byte goes with it
  d.Feed("\x1b[B", out);
  std::vector<std::string> names;
  for (auto& m : out) names.push_back(std::any_cast<KeyMsg>(m).Name());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "down"}));
}

TEST(KeyDecoder, PasteSplitAcrossReadsIsOneMessage) {
  KeyDecoder d;
  std::vector<std::any> out;
  d.Feed("\x1b[200~first ", out);
  EXPECT_TRUE(d.InPaste());
  EXPECT_FALSE(d.Pending());  // a paste waits for its end however long
  // The end marker is cut in two here. Its first half must be held back rather than added to the
  // text, or "[20" would show up in the paste.
  d.Feed("second\x1b[20", out);
  EXPECT_TRUE(out.empty());
  d.Feed("1~", out);
  ASSERT_EQ(out.size(), 1u);
  auto k = std::any_cast<KeyMsg>(out[0]);
  EXPECT_TRUE(k.paste);
  EXPECT_EQ(k.text, "first second");
}

TEST(KeyDecoder, BrokenUtf8BecomesReplacement) {
  // These are two of the three bytes of 日, and once flushed each becomes its own replacement
  // character. 0xff cannot occur in UTF-8 at all, and the "a" after it must survive.
  EXPECT_EQ(Names("\xe6\x97"), (std::vector<std::string>{"\uFFFD", "\uFFFD"}));
  EXPECT_EQ(Names("\xff" "a"), (std::vector<std::string>{"\uFFFD", "a"}));
}

}  // namespace
}  // namespace pelkaris::tui
