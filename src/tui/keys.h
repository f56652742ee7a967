#pragma once
// Key input: the bytes a terminal sends, decoded into key messages with the
// names the views test ("ctrl+c", "esc", "enter", "up", "shift+tab",
// "alt+a", "k"), pasted text as one message, and focus reports.
//
// The decoder is fed whatever each read() returned; sequences and UTF-8
// characters split across reads are kept until complete. A lone ESC cannot
// be told from the start of a sequence by its bytes, so the reader calls
// Flush when no byte followed within a short time (see kEscapeTimeoutMs).
// Text between the bracketed-paste markers is data: no key decoding, CR
// becomes a line break, controls and escapes are dropped.
#include <any>
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::tui {

enum class Key {
  kRune,  // text holds one character (or the pasted text)
  kEnter,
  kTab,
  kBackspace,
  kEscape,
  kSpace,
  kUp,
  kDown,
  kRight,
  kLeft,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kInsert,
  kDelete,
  kFunction,  // fn holds 1..12
};

struct KeyMsg {
  Key key = Key::kRune;
  std::string text;
  int fn = 0;
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool paste = false;  // text is a whole bracketed paste

  // "ctrl+", "alt+" and "shift+" (in that order) before the key's name:
  // the character itself, "enter", "tab", "backspace", "esc", "space",
  // "up", "down", "right", "left", "home", "end", "pgup", "pgdown",
  // "insert", "delete", "f1".."f12". A paste is named by its text.
  std::string Name() const;
};

struct FocusMsg {
  bool focused = true;
};

// Time after a trailing ESC before it counts as the Esc key.
inline constexpr int kEscapeTimeoutMs = 30;
// Pasted bytes kept at most; the rest of a larger paste is dropped.
inline constexpr size_t kMaxPasteBytes = 32u << 20;
// Longest escape sequence held while waiting for its end; terminals send a
// few dozen bytes at most.
inline constexpr size_t kMaxSequenceBytes = 256;

class KeyDecoder {
 public:
  // Appends the complete messages (KeyMsg or FocusMsg) found so far.
  void Feed(std::string_view bytes, std::vector<std::any>& out);
  // Bytes are held that more input could complete (a trailing ESC, part of
  // a sequence or of a character). Not set inside a paste, which waits for
  // its end marker however long it takes.
  bool Pending() const { return !paste_ && !buf_.empty(); }
  bool InPaste() const { return paste_; }
  // The held bytes as they stand: a lone ESC becomes "esc", a cut-off
  // sequence is dropped, a partial character becomes U+FFFD.
  void Flush(std::vector<std::any>& out);

 private:
  // Decodes at buf_[i]; returns bytes used, 0 when more input is needed.
  size_t DecodeOne(size_t i, bool final, std::vector<std::any>& out);
  size_t DecodeCsi(size_t i, bool final, std::vector<std::any>& out);
  void AddPasteBytes(std::string_view bytes);

  std::string buf_;
  // Where the scan of the CSI sequence held for more input stopped, and
  // where its parameters ended (npos while still in them), both counted
  // from its ESC; 0 when none is held. Only that sequence is decoded next.
  size_t csi_scan_ = 0;
  size_t csi_params_end_ = std::string::npos;
  // The rest of an overlong sequence is being dropped.
  bool csi_skip_ = false;
  bool paste_ = false;
  std::string paste_text_;
};

// Keys that came in one read as a run of at least `min_run` plain typed
// characters and blanks (a paste into a terminal or over a link without
// bracketed paste) become one key carrying their text: the input takes
// them in one update and lays out once, not once per character. Shorter
// runs, as a person types, stay key by key.
void MergeTypedRuns(std::vector<std::any>& msgs, size_t min_run);

}  // namespace pelkaris::tui
