/*
 * Decodes raw terminal bytes into key, paste and focus messages. Feed appends to a buffer and has
 * DecodeOne take one unit at a time from its front; a return of 0 means that the unit is
 * incomplete and stays buffered for the next read. Flush decodes what is held as if nothing more
 * will come, which is how a lone ESC becomes the escape key. A paste start marker switches Feed to
 * collecting text until the end marker. MergeTypedRuns works afterwards, on the finished messages.
 */
#include "tui/keys.h"

#include "base/utf8.h"

namespace pelkaris::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyMsg Make(Key k) {
  KeyMsg m;
  m.key = k;
  return m;
}

// The final letter shared by the SS3 and CSI forms of the arrows, Home/End
// and F1-F4.
bool CursorOrFunctionKey(char f, KeyMsg* m) {
  // The four function letters are consecutive, so 'P' gives 1 and 'S' gives 4. For other letters
  // *m is left untouched.
  switch (f) {
    case 'A': *m = Make(Key::kUp); return true;
    case 'B': *m = Make(Key::kDown); return true;
    case 'C': *m = Make(Key::kRight); return true;
    case 'D': *m = Make(Key::kLeft); return true;
    case 'H': *m = Make(Key::kHome); return true;
    case 'F': *m = Make(Key::kEnd); return true;
    case 'P': case 'Q': case 'R': case 'S':
      *m = Make(Key::kFunction);
      m->fn = f - 'P' + 1;
      return true;
    default:
      return false;
  }
}

KeyMsg Rune(std::string text, bool ctrl = false) {
  KeyMsg m;
  m.key = Key::kRune;
  m.text = std::move(text);
  m.ctrl = ctrl;
  return m;
}

// The key of one control byte (0x00-0x1f, 0x7f); ESC is handled apart.
KeyMsg ControlKey(unsigned char c) {
  switch (c) {
    case 0x00: {
      KeyMsg m = Make(Key::kSpace);
      m.ctrl = true;
      return m;
    }
    case 0x09:
      return Make(Key::kTab);
    case 0x0d:
      return Make(Key::kEnter);
    case 0x7f:
      return Make(Key::kBackspace);
    case 0x1c:
      return Rune("\\", true);
    case 0x1d:
      return Rune("]", true);
    case 0x1e:
      return Rune("^", true);
    case 0x1f:
      return Rune("_", true);
    default:
      // Control bytes count from ctrl+a at 0x01, so 0x03 is ctrl+c. A line feed, 0x0a, becomes
      // ctrl+j and so stays distinct from enter, which is 0x0d.
      return Rune(std::string(1, static_cast<char>('a' + c - 1)), true);
  }
}

// The parameter is one more than a bit set: 6 means bits 5, so shift and ctrl. A missing parameter
// arrives as 1 or -1 and changes nothing. Flags are only ever added, so a shift set earlier
// survives.
void ApplyModifiers(KeyMsg& m, int param) {
  if (param <= 1) return;
  int bits = param - 1;
  if (bits & 1) m.shift = true;
  if (bits & 2) m.alt = true;
  if (bits & 4) m.ctrl = true;
  if (bits & 8) m.alt = true;  // meta reads as alt
}

// Numeric parameters split at ';' (sub-parameters after ':' ignored).
std::vector<int> Params(std::string_view p) {
  std::vector<int> out;
  int cur = -1;
  bool skip = false;
  for (char c : p) {
    if (c == ';') {
      out.push_back(cur);
      cur = -1;
      skip = false;
    } else if (c == ':') {
      skip = true;
    } else if (c >= '0' && c <= '9' && !skip) {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      // Capped at each digit, so a long run of digits cannot overflow the int.
      if (cur > 1000000) cur = 1000000;
    }
  }
  out.push_back(cur);
  return out;
}

// A key given by its code point (CSI u and CSI 27;m;code~ forms).
bool KeyFromCode(int code, KeyMsg* m) {
  switch (code) {
    case 13: *m = Make(Key::kEnter); return true;
    case 9: *m = Make(Key::kTab); return true;
    case 127: *m = Make(Key::kBackspace); return true;
    case 8: *m = Make(Key::kBackspace); return true;
    case 27: *m = Make(Key::kEscape); return true;
    case 32: *m = Make(Key::kSpace); return true;
    default:
      break;
  }
  // Refuses the remaining control codes, the -1 of a missing field, surrogates and values beyond
  // Unicode. The caller then drops the sequence.
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  std::string t;
  base::utf8::Append(t, static_cast<char32_t>(code));
  *m = Rune(t);
  return true;
}

// The length a lead byte announces. ASCII, stray continuation bytes and bytes from 0xF8 up count
// as one, so the decoder does not wait for more after them.
int Utf8Length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

}  // namespace

// Modifiers come in the fixed order ctrl, alt, shift, so a key map has one spelling to match, such
// as "ctrl+alt+up". A paste is named by its bare text, without modifiers.
std::string KeyMsg::Name() const {
  if (paste) return text;
  std::string base;
  switch (key) {
    case Key::kRune: base = text; break;
    case Key::kEnter: base = "enter"; break;
    case Key::kTab: base = "tab"; break;
    case Key::kBackspace: base = "backspace"; break;
    case Key::kEscape: base = "esc"; break;
    case Key::kSpace: base = "space"; break;
    case Key::kUp: base = "up"; break;
    case Key::kDown: base = "down"; break;
    case Key::kRight: base = "right"; break;
    case Key::kLeft: base = "left"; break;
    case Key::kHome: base = "home"; break;
    case Key::kEnd: base = "end"; break;
    case Key::kPgUp: base = "pgup"; break;
    case Key::kPgDown: base = "pgdown"; break;
    case Key::kInsert: base = "insert"; break;
    case Key::kDelete: base = "delete"; break;
    case Key::kFunction: base = "f" + std::to_string(fn); break;
  }
  std::string name;
  if (ctrl) name += "ctrl+";
  if (alt) name += "alt+";
  if (shift) name += "shift+";
  return name + base;
}

void KeyDecoder::AddPasteBytes(std::string_view bytes) {
  // Pasted text is data: CR is a line break, and escapes or controls in it
  // (a paste can carry anything) never reach the views.
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Past the cap the rest of the paste is dropped here, while Feed goes on looking for the end
    // marker.
    if (paste_text_.size() >= kMaxPasteBytes) return;
    if (c == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
      paste_text_.push_back('\n');
    } else if (c == '\n' || c == '\t' || c >= 0x20) {
      // Bytes from 0x80 up are kept as they are; the UTF-8 is put right once the paste is
      // complete, as a character may be split between two reads.
      if (c != 0x7f) paste_text_.push_back(static_cast<char>(c));
    }
  }
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<std::any>& out) {
  buf_.append(bytes);
  size_t i = 0;
  while (i < buf_.size()) {
    if (paste_) {
      auto end = buf_.find(kPasteEnd, i);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = 0;
        // Tries the longest tail first, up to five of the marker's six bytes. If the buffer ends
        // in ESC, "[", "2", "0", those four bytes stay for the next read; taken as text, they
        // would hide the marker and the paste would not end.
        for (size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - i); k > 0; --k) {
          if (std::string_view(buf_).substr(buf_.size() - k) == kPasteEnd.substr(0, k)) {
            keep = k;
            break;
          }
        }
        AddPasteBytes(std::string_view(buf_).substr(i, buf_.size() - i - keep));
        i = buf_.size() - keep;
        break;
      }
      AddPasteBytes(std::string_view(buf_).substr(i, end - i));
      i = end + kPasteEnd.size();
      paste_ = false;
      KeyMsg m = Rune(base::utf8::Sanitize(paste_text_));
      m.paste = true;
      paste_text_.clear();
      out.emplace_back(std::move(m));
      continue;
    }
    size_t used = DecodeOne(i, false, out);
    if (used == 0) break;
    i += used;
  }
  // Moves the undecoded rest to the front. The scan offsets kept for a held sequence count from
  // its ESC, so they remain valid.
  buf_.erase(0, i);
}

void KeyDecoder::Flush(std::vector<std::any>& out) {
  size_t i = 0;
  // An open paste is left alone: its held tail may still turn into the end marker.
  while (!paste_ && i < buf_.size()) {
    size_t used = DecodeOne(i, true, out);
    // Makes sure that the loop moves on even if nothing was decoded.
    if (used == 0) used = buf_.size() - i;
    i += used;
  }
  buf_.erase(0, i);
}

// Returns the number of bytes used, which may be above zero with no message added, as for a
// dropped sequence. With `final` set, incomplete input is settled now and not held.
size_t KeyDecoder::DecodeOne(size_t i, bool final, std::vector<std::any>& out) {
  std::string_view b(buf_);
  unsigned char c = static_cast<unsigned char>(b[i]);
  // Swallows the remains of an overlong sequence: parameter and intermediate bytes, then its final
  // byte. If the buffer ends first, skipping goes on with the next read. A byte that cannot belong
  // to the sequence ends the skipping and is decoded normally.
  if (csi_skip_) {
    size_t j = i;
    while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x3f) ++j;
    if (j < b.size()) {
      csi_skip_ = false;
      unsigned char f = static_cast<unsigned char>(b[j]);
      if (f >= 0x40 && f <= 0x7e) ++j;
    }
    if (j > i) return j - i;
    c = static_cast<unsigned char>(b[i]);
  }
  if (c == 0x1b) {
    if (i + 1 >= b.size()) {
      // A lone ESC may be the start of a sequence still on its way, so it waits for more bytes or
      // for Flush.
      if (!final) return 0;
      out.emplace_back(Make(Key::kEscape));
      return 1;
    }
    unsigned char n = static_cast<unsigned char>(b[i + 1]);
    if (n == '[') return DecodeCsi(i, final, out);
    if (n == 'O') {
      if (i + 2 >= b.size()) {
        if (!final) return 0;
        KeyMsg m = Rune("O");
        m.alt = true;
        out.emplace_back(std::move(m));
        return 2;
      }
      KeyMsg m;
      if (!CursorOrFunctionKey(b[i + 2], &m)) return 3;  // unknown: dropped whole
      out.emplace_back(std::move(m));
      return 3;
    }
    // The first ESC is a key by itself and just one byte is used, so the second can still open a
    // sequence: ESC ESC "[A" gives escape, then up.
    if (n == 0x1b) {
      out.emplace_back(Make(Key::kEscape));
      return 1;
    }
    // ESC before a key is alt+key.
    std::vector<std::any> inner;
    size_t used = 0;
    {
      // Decode the following key alone.
      size_t save = i + 1;
      used = DecodeOne(save, final, inner);
    }
    // The key after ESC is incomplete, so the ESC is held with it. Consuming it here would lose
    // the alt.
    if (used == 0) return 0;
    for (auto& a : inner) {
      if (auto* k = std::any_cast<KeyMsg>(&a)) k->alt = true;
      out.push_back(std::move(a));
    }
    return 1 + used;
  }
  if (c < 0x20 || c == 0x7f) {
    out.emplace_back(ControlKey(c));
    return 1;
  }
  if (c == ' ') {
    out.emplace_back(Make(Key::kSpace));
    return 1;
  }
  int need = Utf8Length(c);
  // With 0xE2 0x82 in the buffer three bytes are needed and the one after the lead is a
  // continuation, so it waits. With 0xE2 followed by "a" it decodes at once.
  if (i + static_cast<size_t>(need) > b.size() && !final) {
    // Wait for the rest of a character split across reads, unless the bytes
    // held already show it is broken.
    bool all_cont = true;
    for (size_t k = i + 1; k < b.size(); ++k)
      if ((static_cast<unsigned char>(b[k]) & 0xC0) != 0x80) all_cont = false;
    if (all_cont) return 0;
  }
  size_t len = 1;
  char32_t cp = base::utf8::Decode(b, i, &len);
  std::string t;
  base::utf8::Append(t, cp);
  out.emplace_back(Rune(t));
  return len;
}

// Reads ESC [, parameter bytes, intermediate bytes and one final byte. Sequences it recognises but
// has no use for are consumed without a message, so their bytes do not show up as typed text.
size_t KeyDecoder::DecodeCsi(size_t i, bool final, std::vector<std::any>& out) {
  std::string_view b(buf_);
  size_t params_start = i + 2;
  // A sequence held from an earlier read resumes where its scan stopped, so
  // each byte of it is looked at once however small the reads.
  size_t j = params_start;
  size_t params_end = std::string::npos;
  // If ESC "[1;" came first, four bytes were scanned; when "5C" follows, the scan resumes at the
  // "5" and the sequence ends as ctrl+right. Once an intermediate byte has been seen, the end of
  // the parameters is remembered as well.
  if (csi_scan_ > 0) {
    j = i + csi_scan_;
    if (csi_params_end_ != std::string::npos) params_end = i + csi_params_end_;
  }
  if (params_end == std::string::npos) {
    while (j < b.size() && b[j] >= 0x30 && b[j] <= 0x3f) ++j;
    if (j < b.size()) params_end = j;
  }
  if (params_end != std::string::npos)
    while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x2f) ++j;
  if (j >= b.size()) {
    if (j - i > kMaxSequenceBytes) {
      // No terminal sends a sequence this long: drop it as cut off, with
      // the rest of its parameters and its final byte when they come.
      csi_scan_ = 0;
      csi_skip_ = true;
      return j - i;
    }
    if (!final) {
      csi_scan_ = j - i;
      csi_params_end_ = params_end == std::string::npos ? params_end : params_end - i;
      return 0;
    }
    csi_scan_ = 0;
    return b.size() - i;  // cut off: dropped
  }
  // The scan is over, so the offset is cleared; left set, it would make the next sequence start in
  // the wrong place.
  csi_scan_ = 0;
  unsigned char f = static_cast<unsigned char>(b[j]);
  size_t total = j + 1 - i;
  if (f < 0x40 || f > 0x7e) {
    // Not a sequence after all: drop ESC [ and read on from there.
    return 2;
  }
  std::string_view p = b.substr(params_start, params_end - params_start);
  bool has_intermediate = params_end != j;
  if (has_intermediate) return total;
  if (!p.empty() && (p[0] == '?' || p[0] == '<' || p[0] == '>' || p[0] == '=')) return total;  // replies, mouse
  if (f == '~' && p == "200") {
    // Feed checks this flag before each unit, so the bytes right after the marker are already
    // taken as paste text.
    paste_ = true;
    paste_text_.clear();
    return total;
  }
  if (f == '~' && p == "201") return total;  // an end marker with no start
  if (p.empty() && f == 'I') {
    out.emplace_back(FocusMsg{true});
    return total;
  }
  if (p.empty() && f == 'O') {
    out.emplace_back(FocusMsg{false});
    return total;
  }
  std::vector<int> ps = Params(p);
  // Without a second parameter the value is 1, which stands for no modifiers.
  int mods = ps.size() >= 2 ? ps[1] : 1;
  KeyMsg m;
  switch (f) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'F': case 'P': case 'Q': case 'R': case 'S':
      CursorOrFunctionKey(f, &m);
      break;
    case 'Z':
      m = Make(Key::kTab);
      m.shift = true;
      break;
    case 'u':
      if (!KeyFromCode(ps[0], &m)) return total;
      break;
    case '~': {
      int k = ps[0];
      if (k == 27 && ps.size() >= 3) {  // modifyOtherKeys: 27;mods;code~
        if (!KeyFromCode(ps[2], &m)) return total;
        // This form puts the modifiers before the key code, so "27;5;13" is ctrl+enter.
        mods = ps[1];
        break;
      }
      // The function key numbers have gaps at 16 and 22, hence the different offsets: 17 - 11
      // gives F6 and 23 - 12 gives F11.
      switch (k) {
        case 1: case 7: m = Make(Key::kHome); break;
        case 4: case 8: m = Make(Key::kEnd); break;
        case 2: m = Make(Key::kInsert); break;
        case 3: m = Make(Key::kDelete); break;
        case 5: m = Make(Key::kPgUp); break;
        case 6: m = Make(Key::kPgDown); break;
        case 11: case 12: case 13: case 14:
          m = Make(Key::kFunction);
          m.fn = k - 10;
          break;
        case 15: m = Make(Key::kFunction); m.fn = 5; break;
        case 17: case 18: case 19: case 20: case 21:
          m = Make(Key::kFunction);
          m.fn = k - 11;
          break;
        case 23: case 24:
          m = Make(Key::kFunction);
          m.fn = k - 12;
          break;
        default:
          return total;
      }
      break;
    }
    default:
      return total;  // unknown: dropped whole
  }
  ApplyModifiers(m, mods);
  // An upper-case letter with shift reads as shift+ the lower-case one.
  if (m.key == Key::kRune && m.text.size() == 1 && m.text[0] >= 'A' && m.text[0] <= 'Z' && (m.ctrl || m.alt)) {
    m.text[0] = static_cast<char>(m.text[0] - 'A' + 'a');
    m.shift = true;
  }
  // Shift with a plain letter becomes the upper-case letter itself, as ordinary typing sends it:
  // "97;2" with final "u" gives "A" with no shift flag.
  if (m.key == Key::kRune && m.shift && !m.ctrl && !m.alt && m.text.size() == 1 && m.text[0] >= 'a' &&
      m.text[0] <= 'z') {
    m.text[0] = static_cast<char>(m.text[0] - 'a' + 'A');
    m.shift = false;
  }
  out.emplace_back(std::move(m));
  return total;
}

// Joins runs of plain typed keys into one message with their whole text; with `min_run` 3, the
// keys h, i, space and x become "hi x". Message order is kept. Pastes, keys with ctrl or alt,
// named keys such as enter, and focus messages end a run and pass through unchanged.
void MergeTypedRuns(std::vector<std::any>& msgs, size_t min_run) {
  auto typed = [](const std::any& m) -> const KeyMsg* {
    const KeyMsg* k = std::any_cast<KeyMsg>(&m);
    if (!k || k->ctrl || k->alt || k->paste) return nullptr;
    return k->key == Key::kRune || k->key == Key::kSpace ? k : nullptr;
  };
  std::vector<std::any> out;
  for (size_t i = 0; i < msgs.size();) {
    size_t j = i;
    while (j < msgs.size() && typed(msgs[j])) ++j;
    // A run of one is never merged, even when `min_run` is 0 or 1, so a single space stays a
    // kSpace key.
    if (j - i >= std::max<size_t>(min_run, 2)) {
      KeyMsg merged;
      merged.key = Key::kRune;
      for (size_t k = i; k < j; ++k) {
        const KeyMsg* key = typed(msgs[k]);
        merged.text += key->key == Key::kSpace ? std::string(" ") : key->text;
      }
      out.emplace_back(std::move(merged));
      i = j;
      continue;
    }
    // The message at i is no typed key; stepping over it lets the loop advance. A run that is too
    // short is moved over key by key.
    if (j == i) ++j;
    for (; i < j; ++i) out.push_back(std::move(msgs[i]));
  }
  msgs = std::move(out);
}

}  // namespace pelkaris::tui
