/*
 * Converts HTML to Markdown in one pass: ReadHtml parses the page and drives a MarkdownWriter
 * through Enter, Text and Exit. Enter pushes one Frame per element, whose Action tells the
 * matching Exit what to finish. Text goes to the topmost sink: the document itself, or a capture
 * that holds one heading, link, cell, emphasis or code element until it ends and can be wrapped in
 * markers. A closing block does not write line ends; it leaves a pending request, which EnsureLine
 * turns into newlines, prefixes and list markers once more content arrives.
 */
#include "tools/html_markdown.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/strings.h"
#include "tools/html_markdown_reader.h"

namespace pelkaris::tools {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view Attr(std::span<const HtmlAttribute> attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return a.value;
  }
  return {};
}

bool HasAttr(std::span<const HtmlAttribute> attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.name == name) return true;
  }
  return false;
}

// Elements whose content is never part of the readable page.
bool IsDropped(HtmlTag t) {
  switch (t) {
    case HtmlTag::kHead:
    case HtmlTag::kTitle:
    case HtmlTag::kScript:
    case HtmlTag::kStyle:
    case HtmlTag::kNoscript:
    case HtmlTag::kTemplate:
    case HtmlTag::kIframe:
    case HtmlTag::kObject:
    case HtmlTag::kApplet:
    case HtmlTag::kEmbed:
    case HtmlTag::kSvg:
    case HtmlTag::kMath:
    case HtmlTag::kCanvas:
    case HtmlTag::kAudio:
    case HtmlTag::kVideo:
    case HtmlTag::kMap:
    case HtmlTag::kSelect:
    case HtmlTag::kDatalist:
    case HtmlTag::kOption:
    case HtmlTag::kOptgroup:
    case HtmlTag::kTextarea:
    case HtmlTag::kInput:
    case HtmlTag::kMeta:
    case HtmlTag::kLink:
    case HtmlTag::kBase:
    case HtmlTag::kParam:
    case HtmlTag::kSource:
    case HtmlTag::kTrack:
    case HtmlTag::kNoembed:
    case HtmlTag::kNoframes:
    case HtmlTag::kFrameset:
      return true;
    default:
      return false;
  }
}

// hidden, aria-hidden="true", or an inline style that hides the element.
bool IsHidden(HtmlTag tag, std::span<const HtmlAttribute> attrs) {
  if (tag == HtmlTag::kDialog && !HasAttr(attrs, "open")) return true;
  for (const auto& a : attrs) {
    if (a.name == "hidden") return true;
    if (a.name == "aria-hidden" && base::EqualFold(Trim(a.value), "true")) return true;
    if (a.name == "style") {
      // White space and case are removed before the search, so "Display : None" is compared as
      // "display:none".
      std::string compact;
      for (char c : a.value) {
        if (!IsSpace(c)) compact += Lower(c);
      }
      if (compact.find("display:none") != std::string::npos ||
          compact.find("visibility:hidden") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// "language-go" or "lang-go" in a class list.
std::string CodeLanguage(std::string_view cls) {
  size_t i = 0;
  while (i < cls.size()) {
    while (i < cls.size() && IsSpace(cls[i])) ++i;
    size_t s = i;
    while (i < cls.size() && !IsSpace(cls[i])) ++i;
    std::string_view word = cls.substr(s, i - s);
    for (std::string_view p : {std::string_view("language-"), std::string_view("lang-")}) {
      // The word must be longer than the prefix, so a bare "language-" is passed over. For "hljs
      // language-go" the first word matches neither prefix and the second returns "go".
      if (word.size() > p.size() && word.substr(0, p.size()) == p) return std::string(word.substr(p.size()));
    }
  }
  return {};
}

size_t LongestRun(std::string_view s, char c) {
  size_t best = 0, cur = 0;
  for (char x : s) {
    cur = x == c ? cur + 1 : 0;
    best = std::max(best, cur);
  }
  return best;
}

std::string EscapeDestination(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    // A space, parenthesis or angle bracket could end or unbalance the "(...)" part of a Markdown
    // link, so these are percent-encoded. A "%" already in the address stays as it is, so nothing
    // is encoded twice.
    switch (c) {
      case ' ': out += "%20"; break;
      case '(': out += "%28"; break;
      case ')': out += "%29"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case '\n': case '\r': case '\t': break;
      default: out += c;
    }
  }
  return out;
}

bool IsUnsafeScheme(std::string_view href) {
  std::string head;
  // The longest prefix tested has 11 characters, so a lower-cased copy of the first 12 is enough,
  // however long a data URL is.
  for (char c : href.substr(0, 12)) head += Lower(c);
  return head.starts_with("javascript:") || head.starts_with("vbscript:") || head.starts_with("data:");
}

// A word that would start a heading, list, quote, rule or fence when it
// opens a line.
size_t LineStartEscapeAt(std::string_view w) {
  // Returns the index in the word where a backslash goes, or kNone when the word needs no escape.
  // Only Word calls it, for the first word of a fresh line.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  if (w.empty()) return kNone;
  char c = w[0];
  if (c == '>') return 0;
  // One to six "#" alone make a heading, so "##" is escaped while "#tag" and a run of seven are
  // left alone.
  if (c == '#') return w.find_first_not_of('#') == std::string_view::npos && w.size() <= 6 ? 0 : kNone;
  if (w == "-" || w == "+" || w == "*") return 0;
  if (w.size() >= 3 && (c == '-' || c == '=' || c == '*' || c == '_') &&
      w.find_first_not_of(c) == std::string_view::npos) {
    return 0;
  }
  if (w.starts_with("```") || w.starts_with("~~~")) return 0;
  if (c >= '0' && c <= '9') {
    size_t i = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    // The mark after the digits is escaped, not the number: "12." returns 2 and is written as
    // "12\.". A word like "3.5" has more after the dot and stays as it is.
    if (i + 1 == w.size() && (w[i] == '.' || w[i] == ')')) return i;
  }
  return kNone;
}

// Builds the Markdown text from the reader's events. The frames mirror the open elements, while
// sinks, lists, tables and the prefix are stacks of their own that Exit unwinds in step. A
// reference from Cur or Push is valid only until the next PushCapture or Push, since the vectors
// may grow.
class MarkdownWriter final : public HtmlVisitor {
 public:
  explicit MarkdownWriter(std::vector<std::string>* hrefs) : hrefs_(hrefs) {
    sinks_.emplace_back();
    sinks_[0].block = true;
    depth_ = 1;
  }

  // Drops the white space at the end and moves the text out, so it can be called once. ReadHtml
  // has closed every element by then, which leaves no capture open.
  std::string Finish() {
    std::string& out = sinks_[0].out;
    size_t e = out.size();
    while (e > 0 && IsSpace(out[e - 1])) --e;
    out.resize(e);
    return std::move(out);
  }

  // A table, a row, or a cell of a row (a cell outside one is dropped).
  void TablePart(HtmlTag tag) {
    if (tag == HtmlTag::kTable) {
      Block(2);
      // Rows are collected here and written when the table ends, so a caption or other text
      // outside the cells comes out above them. Nested tables stack, and a row or cell belongs to
      // the innermost.
      tables_.emplace_back();
      Push(tag, Action::kTable);
      return;
    }
    if (tag == HtmlTag::kTr) {
      if (!tables_.empty()) tables_.back().rows.emplace_back();
      Push(tag, Action::kNone);
      return;
    }
    if (tables_.empty() || tables_.back().rows.empty()) {
      Push(tag, Action::kNone);
      return;
    }
    PushCapture(false);
    Push(tag, Action::kCell);
  }

  // A link without a target is its text alone.
  void Link(HtmlTag tag, std::span<const HtmlAttribute> attrs) {
    std::string_view href = Trim(Attr(attrs, "href"));
    if (href.empty()) {
      Push(tag, Action::kNone);
      return;
    }
    // The text is captured because the brackets can only be placed once it is complete. link_
    // makes Word escape "[" and "]" meanwhile, and the frame keeps the target for CloseLink.
    PushCapture(false);
    ++link_;
    Push(tag, Action::kLink).data.assign(href);
  }

  // A rule where a block may start; inline, only a blank.
  void Rule(HtmlTag tag) {
    if (Cur().block) {
      Block(2);
      EnsureLine();
      Cur().out += "---";
      Block(2);
    } else {
      Cur().space = true;
    }
    Push(tag, Action::kNone);
  }

  void Quote(HtmlTag tag) {
    Block(2);
    Frame& f = Push(tag, Action::kQuote);
    if (Cur().block) {
      // The old length is kept so Exit can cut the prefix back. Inside a capture there are no
      // lines to prefix, so prefix_len stays kNoPrefix and Exit leaves prefix_ alone.
      f.prefix_len = prefix_.size();
      prefix_ += "> ";
    }
  }

  // An ordered list counts from its "start" when that is a plain number.
  void List(HtmlTag tag, std::span<const HtmlAttribute> attrs) {
    Block(lists_.empty() ? 2 : 1);
    int start = 1;
    if (tag == HtmlTag::kOl) {
      std::string_view s = Trim(Attr(attrs, "start"));
      if (!s.empty()) {
        int v = 0;
        bool ok = s.size() <= 9;
        for (char c : s) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
        // Anything but digits keeps the default: "5" starts the markers at "5. ", while "-3" or
        // "1a" starts them at "1. ".
        if (ok) start = v;
      }
    }
    lists_.push_back({tag == HtmlTag::kOl, start});
    Push(tag, Action::kList);
  }

  // A list item or a definition: its marker, and the indent its lines keep.
  void Item(HtmlTag tag) {
    Block(1);
    Frame& f = Push(tag, Action::kItem);
    if (!Cur().block) return;
    std::string marker;
    if (tag == HtmlTag::kDd) {
      marker = ": ";
    } else if (!lists_.empty() && lists_.back().ordered) {
      marker = std::to_string(lists_.back().next++) + ". ";
    } else {
      marker = "- ";
    }
    f.prefix_len = prefix_.size();
    // The marker is not written yet: its place in the prefix is filled with spaces, and EnsureLine
    // puts the text over them on the item's first line. For "1. " the prefix grows by three
    // spaces, so later lines align under the text. A list that opens an item adds a second marker,
    // giving "1. - text".
    markers_.push_back({prefix_.size(), marker});
    prefix_.append(marker.size(), ' ');
  }

  void Enter(HtmlTag tag, std::string_view, std::span<const HtmlAttribute> attrs) override {
    // Runs before the hidden test so that links in dropped subtrees are reported too. An empty
    // href adds an empty entry.
    if (hrefs_ && tag == HtmlTag::kA) {
      for (const auto& a : attrs) {
        if (a.name == "href") {
          hrefs_->emplace_back(Trim(a.value));
          break;
        }
      }
    }
    // Once inside a hidden subtree every descendant counts as well, so hidden_ returns to zero
    // only when the element that started it exits.
    if (hidden_ > 0 || IsDropped(tag) || IsHidden(tag, attrs)) {
      ++hidden_;
      Push(tag, Action::kHidden);
      return;
    }
    if (plain_ > 0) {
      // Inside code: markup adds nothing but line breaks.
      if (tag == HtmlTag::kBr) LineBreak();
      // The language class often sits on a code element inside the pre, so the open pre frame
      // takes it if it has no language yet. With no pre open, pre_frame_ is the maximum value and
      // the index test fails.
      if (tag == HtmlTag::kCode && pre_frame_ < frames_.size() && frames_[pre_frame_].data.empty()) {
        frames_[pre_frame_].data = CodeLanguage(Attr(attrs, "class"));
      }
      Push(tag, Action::kNone);
      return;
    }
    // Must come before Block: while an emphasis capture is on top, Block would only set its space
    // flag and the new block would be joined to the text before it.
    EndInlineRunsBefore(tag);
    switch (tag) {
      case HtmlTag::kP:
      case HtmlTag::kArticle:
      case HtmlTag::kAside:
      case HtmlTag::kCenter:
      case HtmlTag::kDetails:
      case HtmlTag::kDialog:
      case HtmlTag::kDl:
      case HtmlTag::kFieldset:
      case HtmlTag::kFigure:
      case HtmlTag::kFooter:
      case HtmlTag::kForm:
      case HtmlTag::kHeader:
      case HtmlTag::kHgroup:
      case HtmlTag::kMain:
      case HtmlTag::kNav:
      case HtmlTag::kSearch:
      case HtmlTag::kSection:
      case HtmlTag::kCaption:
        Block(2);
        Push(tag, Action::kBlock2);
        return;
      case HtmlTag::kDiv:
      case HtmlTag::kAddress:
      case HtmlTag::kFigcaption:
      case HtmlTag::kLegend:
      case HtmlTag::kSummary:
      case HtmlTag::kDt:
        Block(1);
        Push(tag, Action::kBlock1);
        return;
      case HtmlTag::kH1:
      case HtmlTag::kH2:
      case HtmlTag::kH3:
      case HtmlTag::kH4:
      case HtmlTag::kH5:
      case HtmlTag::kH6:
        Block(2);
        // Block goes first, while the parent sink is still on top; after PushCapture the request
        // would land in the capture.
        PushCapture(false);
        // The level is the distance from kH1 plus one, so the six enumerators have to stay
        // consecutive: kH3 gives 3.
        Push(tag, Action::kHeading).level = static_cast<uint8_t>(static_cast<int>(tag) - static_cast<int>(HtmlTag::kH1) + 1);
        return;
      case HtmlTag::kB:
      case HtmlTag::kStrong:
        // Tags of one style share a counter, so a strong inside a b adds no second pair of marks.
        Emphasis(tag, strong_, "**");
        return;
      case HtmlTag::kI:
      case HtmlTag::kEm:
      case HtmlTag::kCite:
      case HtmlTag::kDfn:
      case HtmlTag::kVar:
        Emphasis(tag, em_, "*");
        return;
      case HtmlTag::kDel:
      case HtmlTag::kS:
      case HtmlTag::kStrike:
        Emphasis(tag, del_, "~~");
        return;
      case HtmlTag::kQ:
        Emphasis(tag, quote_, "\"");
        return;
      case HtmlTag::kCode:
      case HtmlTag::kKbd:
      case HtmlTag::kSamp:
      case HtmlTag::kTt:
        PushCapture(false);
        ++plain_;
        Push(tag, Action::kCode);
        return;
      case HtmlTag::kPre:
      case HtmlTag::kListing:
      case HtmlTag::kXmp:
      case HtmlTag::kPlaintext: {
        Block(2);
        PushCapture(true);
        ++plain_;
        // The index the frame is about to get, so it has to be taken before Push.
        pre_frame_ = frames_.size();
        Push(tag, Action::kPre).data = CodeLanguage(Attr(attrs, "class"));
        return;
      }
      case HtmlTag::kA:
        Link(tag, attrs);
        return;
      case HtmlTag::kImg:
        Image(attrs);
        Push(tag, Action::kNone);
        return;
      case HtmlTag::kBr:
        LineBreak();
        Push(tag, Action::kNone);
        return;
      case HtmlTag::kHr:
        Rule(tag);
        return;
      case HtmlTag::kBlockquote:
        Quote(tag);
        return;
      case HtmlTag::kUl:
      case HtmlTag::kOl:
      case HtmlTag::kMenu:
      case HtmlTag::kDir:
        List(tag, attrs);
        return;
      case HtmlTag::kLi:
      case HtmlTag::kDd:
        Item(tag);
        return;
      case HtmlTag::kTable:
      case HtmlTag::kTr:
      case HtmlTag::kTd:
      case HtmlTag::kTh:
        TablePart(tag);
        return;
      default:
        Push(tag, Action::kNone);
        return;
    }
  }

  void Exit(HtmlTag) override {
    // The frame is moved out and popped first, so the handlers below see the state around the
    // element. An element that EndInlineRunsBefore already finished has kNone here, and its
    // capture is not popped twice.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.action) {
      case Action::kNone:
        return;
      case Action::kHidden:
        --hidden_;
        return;
      case Action::kBlock1:
        Block(1);
        return;
      case Action::kBlock2:
        Block(2);
        return;
      case Action::kHeading: {
        Captured c = PopCapture();
        if (c.text.empty()) return;
        // Inside a link, cell or other capture a heading cannot have its own line, so only its
        // text is kept. A level 2 heading in the document becomes "## Title".
        if (Cur().block) {
          Block(2);
          EnsureLine();
          Cur().out.append(f.level, '#').append(" ").append(c.text);
          Block(2);
        } else {
          WriteInline(c.text, c.lead, c.trail);
        }
        return;
      }
      case Action::kEmphasis:
        CloseEmphasis(f);
        return;
      case Action::kCode: {
        --plain_;
        Captured c = PopCapture();
        // CodeSpan reads the first and last character, so an empty span must not reach it.
        if (!c.text.empty()) WriteInline(CodeSpan(c.text), c.lead, c.trail);
        return;
      }
      case Action::kPre:
        --plain_;
        pre_frame_ = kNoPrefix;
        Pre(PopCapture().text, f.data);
        return;
      case Action::kLink:
        CloseLink(f);
        return;
      case Action::kQuote:
        if (f.prefix_len != kNoPrefix) prefix_.resize(f.prefix_len);
        Block(2);
        return;
      case Action::kList:
        lists_.pop_back();
        Block(lists_.empty() ? 2 : 1);
        return;
      case Action::kItem:
        if (f.prefix_len != kNoPrefix) {
          // An item that stayed empty leaves no marker behind.
          while (!markers_.empty() && markers_.back().pos >= f.prefix_len) markers_.pop_back();
          prefix_.resize(f.prefix_len);
        }
        Block(1);
        return;
      case Action::kTable:
        Table();
        return;
      case Action::kCell: {
        Captured c = PopCapture();
        std::string cell;
        cell.reserve(c.text.size());
        for (char ch : c.text) {
          // A bare bar would start another column: "a|b" is stored as "a\|b".
          if (ch == '|') cell += '\\';
          cell += ch;
        }
        if (!tables_.empty() && !tables_.back().rows.empty()) tables_.back().rows.back().push_back(std::move(cell));
        return;
      }
    }
  }

  void Text(std::string_view text) override {
    if (hidden_ > 0) return;
    Sink& s = Cur();
    if (s.raw) {
      for (char c : text) {
        if (c != '\r') s.out += c;
      }
      return;
    }
    size_t i = 0, n = text.size();
    while (i < n) {
      char c = text[i];
      if (IsSpace(c)) {
        // A run of white space is only remembered, not written; the next word adds one space,
        // unless it starts a line or the capture.
        s.space = true;
        ++i;
        continue;
      }
      if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
        s.space = true;  // no-break space
        i += 2;
        continue;
      }
      size_t start = i;
      while (i < n && !IsSpace(text[i]) &&
             !(static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < n &&
               static_cast<unsigned char>(text[i + 1]) == 0xA0)) {
        ++i;
      }
      Word(text.substr(start, i - start));
    }
  }

 private:
  static constexpr size_t kNoPrefix = std::numeric_limits<size_t>::max();

  enum class Action : uint8_t {
    kNone, kHidden, kBlock1, kBlock2, kHeading, kEmphasis, kCode, kPre, kLink, kQuote, kList, kItem,
    kTable, kCell,
  };

  struct Frame {
    HtmlTag tag;
    Action action;
    uint8_t level = 0;
    size_t prefix_len = kNoPrefix;
    int* counter = nullptr;
    std::string data;  // link target, emphasis mark, code language
  };

  // Where text goes: the document (block) or a capture of one inline
  // element, written into its parent when the element ends.
  struct Sink {
    std::string out;
    bool block = false;
    bool raw = false;         // keeps white space (pre)
    bool space = false;       // white space seen since the last word
    bool lead_space = false;  // the capture began with white space
  };

  struct Captured {
    std::string text;
    bool lead = false;
    bool trail = false;
  };

  struct ListState {
    bool ordered;
    int next;
  };

  struct Marker {
    size_t pos;
    std::string text;
  };

  struct TableState {
    std::vector<std::vector<std::string>> rows;
  };

  Sink& Cur() { return sinks_[depth_ - 1]; }

  Frame& Push(HtmlTag tag, Action a) {
    frames_.push_back(Frame{tag, a, 0, kNoPrefix, nullptr, {}});
    return frames_.back();
  }

  void PushCapture(bool raw) {
    if (depth_ == sinks_.size()) sinks_.emplace_back();
    Sink& s = sinks_[depth_++];
    s.out.clear();
    s.block = false;
    s.raw = raw;
    s.space = false;
    s.lead_space = false;
  }

  Captured PopCapture() {
    Sink& s = sinks_[--depth_];
    Captured c;
    c.lead = s.lead_space;
    // White space after the last word is still only a flag here, so it becomes trail. With no word
    // at all, lead stays false and trail alone reports the blank.
    c.trail = s.space;
    if (s.raw) {
      c.text = s.out;
    } else {
      c.text.assign(Trim(s.out));
    }
    return c;
  }

  void Emphasis(HtmlTag tag, int& counter, std::string_view mark) {
    if (counter > 0) {
      Push(tag, Action::kNone);
      return;
    }
    ++counter;
    PushCapture(false);
    Frame& f = Push(tag, Action::kEmphasis);
    f.counter = &counter;
    f.data.assign(mark);
  }

  void CloseEmphasis(const Frame& f) {
    --*f.counter;
    Captured c = PopCapture();
    if (c.text.empty()) {
      // An element holding just white space still separates words: "a", a bold blank and "b" give
      // "a b".
      if (c.lead || c.trail) Cur().space = true;
      return;
    }
    // Lead and trail are written outside the marks, since Markdown does not accept a space just
    // inside them: "a", bold " x " and "b" give "a **x** b".
    WriteInline(f.data + c.text + f.data, c.lead, c.trail);
  }

  void CloseLink(const Frame& f) {
    --link_;
    Captured c = PopCapture();
    if (c.text.empty()) {
      if (c.lead || c.trail) Cur().space = true;
      return;
    }
    if (IsUnsafeScheme(f.data)) {
      WriteInline(c.text, c.lead, c.trail);
    } else {
      WriteInline("[" + c.text + "](" + EscapeDestination(f.data) + ")", c.lead, c.trail);
    }
  }

  // Emphasis a page never closed must not pull the rest of the page into
  // one line: a block element ends the open emphasis before it starts. A
  // link ends before a list, table, quote or code block, but keeps a
  // heading or paragraph inside it (the usual "card" link).
  void EndInlineRunsBefore(HtmlTag tag) {
    bool big = false;
    switch (tag) {
      case HtmlTag::kTable: case HtmlTag::kUl: case HtmlTag::kOl: case HtmlTag::kMenu: case HtmlTag::kDir:
      case HtmlTag::kPre: case HtmlTag::kListing: case HtmlTag::kXmp: case HtmlTag::kPlaintext:
      case HtmlTag::kBlockquote: case HtmlTag::kHr: case HtmlTag::kDl:
        big = true;
        break;
      case HtmlTag::kP: case HtmlTag::kDiv: case HtmlTag::kSection: case HtmlTag::kArticle: case HtmlTag::kMain:
      case HtmlTag::kHeader: case HtmlTag::kFooter: case HtmlTag::kNav: case HtmlTag::kAside: case HtmlTag::kLi:
      case HtmlTag::kDt: case HtmlTag::kDd: case HtmlTag::kH1: case HtmlTag::kH2: case HtmlTag::kH3:
      case HtmlTag::kH4: case HtmlTag::kH5: case HtmlTag::kH6:
        break;
      default:
        return;
    }
    // Captures form a stack, so the walk starts at the innermost frame and may pop only what is on
    // top. A finished frame is turned into kNone for its later Exit. For an unclosed bold "one"
    // followed by a paragraph "two", the marks close after "one" and "two" starts a new block.
    for (size_t j = frames_.size(); j-- > 0;) {
      Frame& f = frames_[j];
      if (f.action == Action::kEmphasis) {
        CloseEmphasis(f);
        f.action = Action::kNone;
      } else if (f.action == Action::kLink && big) {
        CloseLink(f);
        f.action = Action::kNone;
      } else if (f.action == Action::kLink || f.action == Action::kCell || f.action == Action::kHeading ||
                 f.action == Action::kCode || f.action == Action::kPre) {
        return;  // a capture that stays open: nothing below it can end
      }
    }
  }

  // Requests n line ends before the next content: 1 ends the line, 2 leaves
  // a blank line. Inside an inline capture it is only white space.
  void Block(int n) {
    Sink& s = Cur();
    if (!s.block) {
      s.space = true;
      return;
    }
    // Nothing separates an empty document or a marker still waiting for its text, so a paragraph
    // that opens a list item stays on the marker's line.
    if (!markers_.empty() || s.out.empty()) return;
    // Requests merge instead of adding up: a closing paragraph and an opening div ask for 2 and 1
    // and get one blank line.
    pending_nl_ = std::max(pending_nl_, n);
    s.space = false;
  }

  void LineBreak() {
    Sink& s = Cur();
    if (s.raw) {
      s.out += '\n';
    } else if (!s.block) {
      s.space = true;
    } else if (markers_.empty() && !s.out.empty()) {
      // Breaks do add up, to a limit of 2: one starts a new line, two or more leave a single blank
      // line.
      pending_nl_ = std::min(pending_nl_ + 1, 2);
      s.space = false;
    }
  }

  // Starts content in the document: pending line ends with their prefixes,
  // or the white space since the last word.
  void EnsureLine() {
    Sink& s = sinks_[0];
    if (pending_nl_ > 0 && !s.out.empty()) {
      for (int k = 0; k < pending_nl_; ++k) {
        s.out += '\n';
        if (k + 1 < pending_nl_) AppendBlankPrefix();
      }
      at_line_start_ = true;
    }
    pending_nl_ = 0;
    // Updated only after the blank lines above, which compare the new prefix with that of the line
    // before.
    last_prefix_ = prefix_;
    if (at_line_start_) {
      size_t base = s.out.size();
      s.out += prefix_;
      // Each marker replaces as many spaces as it has characters, so the offsets of the markers
      // after it still hold.
      for (const Marker& m : markers_) s.out.replace(base + m.pos, m.text.size(), m.text);
      markers_.clear();
      at_line_start_ = false;
      fresh_line_ = true;
    } else {
      if (s.space) s.out += ' ';
      fresh_line_ = false;
    }
    s.space = false;
  }

  // A blank line belongs to the shallower of the blocks it separates, so
  // entering or leaving a quote does not put a ">" line outside it.
  void AppendBlankPrefix() {
    // With "> " before and after, the blank line is ">"; if just one side is quoted, nothing is
    // common and the line stays empty. Trailing spaces of the indent are cut.
    size_t e = 0;
    while (e < prefix_.size() && e < last_prefix_.size() && prefix_[e] == last_prefix_[e]) ++e;
    while (e > 0 && prefix_[e - 1] == ' ') --e;
    sinks_[0].out.append(prefix_, 0, e);
  }

  void Word(std::string_view w) {
    Sink& s = Cur();
    if (!s.block) {
      if (s.out.empty()) {
        s.lead_space = s.lead_space || s.space;
      } else if (s.space) {
        s.out += ' ';
      }
      s.space = false;
      if (link_ > 0) {
        for (char c : w) {
          if (c == '[' || c == ']') s.out += '\\';
          s.out += c;
        }
      } else {
        s.out.append(w);
      }
      return;
    }
    EnsureLine();
    // Only the first word of a line can start a block, and text that follows finished markup is
    // not tested.
    if (fresh_line_) {
      size_t at = LineStartEscapeAt(w);
      if (at != std::numeric_limits<size_t>::max()) {
        s.out.append(w.substr(0, at)).append("\\").append(w.substr(at));
        fresh_line_ = false;
        return;
      }
    }
    fresh_line_ = false;
    s.out.append(w);
  }

  // Writes finished inline markup into the current sink, keeping the white
  // space that surrounded the element outside its markers.
  void WriteInline(std::string_view text, bool lead, bool trail) {
    Sink& s = Cur();
    if (lead) s.space = true;
    if (s.block) {
      EnsureLine();
      fresh_line_ = false;
      s.out.append(text);
    } else {
      if (s.out.empty()) {
        s.lead_space = s.lead_space || s.space;
      } else if (s.space) {
        s.out += ' ';
      }
      s.space = false;
      s.out.append(text);
    }
    if (trail) s.space = true;
  }

  static std::string CodeSpan(std::string_view text) {
    // The fence is one backtick longer than the longest run inside, so the text cannot close it:
    // "a`b" becomes "``a`b``". A backtick at either end needs the padding to stay apart from the
    // fence.
    std::string fence(LongestRun(text, '`') + 1, '`');
    bool pad = text.front() == '`' || text.back() == '`';
    std::string out = fence;
    if (pad) out += ' ';
    out.append(text);
    if (pad) out += ' ';
    out += fence;
    return out;
  }

  void Pre(std::string text, const std::string& lang) {
    // A newline right after <pre> is not content.
    if (text.starts_with("\n")) text.erase(0, 1);
    size_t e = text.size();
    while (e > 0 && IsSpace(text[e - 1])) --e;
    text.resize(e);
    if (Trim(text).empty()) return;
    Sink& s = Cur();
    if (!s.block) {
      std::string flat;
      for (char c : text) flat += (c == '\n' || c == '\t') ? ' ' : c;
      WriteInline(CodeSpan(Trim(flat)), false, false);
      return;
    }
    // Three backticks at least, or one more than the longest run: a text with "````" gets five.
    std::string fence(std::max<size_t>(3, LongestRun(text, '`') + 1), '`');
    Block(2);
    EnsureLine();
    s.out += fence;
    s.out += lang;
    size_t i = 0;
    // The bound includes size() so the last line, which has no newline, is written; for "a\nb" i
    // goes 0, 2, 4 and stops. An empty line gets the prefix without trailing spaces.
    while (i <= text.size()) {
      size_t nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + i, nl - i);
      s.out += '\n';
      if (line.empty()) {
        AppendBlankPrefix();
      } else {
        s.out += prefix_;
        s.out.append(line);
      }
      i = nl + 1;
    }
    s.out += '\n';
    s.out += prefix_;
    s.out += fence;
    last_prefix_ = prefix_;
    Block(2);
  }

  void Image(std::span<const HtmlAttribute> attrs) {
    std::string_view src = Trim(Attr(attrs, "src"));
    std::string alt;
    {
      // Alt text is one line of plain words.
      bool sp = false;
      for (char c : Attr(attrs, "alt")) {
        if (IsSpace(c)) {
          // Leading white space is ignored because alt is still empty, and a trailing run is never
          // written.
          sp = !alt.empty();
          continue;
        }
        if (sp) alt += ' ';
        sp = false;
        if (c == '[' || c == ']') alt += '\\';
        alt += c;
      }
    }
    if (src.empty() || IsUnsafeScheme(src)) {
      if (!alt.empty()) WriteInline(alt, false, false);
      return;
    }
    WriteInline("![" + alt + "](" + EscapeDestination(src) + ")", false, false);
  }

  void Table() {
    // Taken off the stack first, so an enclosing table is the current one again while this one is
    // written.
    TableState t = std::move(tables_.back());
    tables_.pop_back();
    size_t cols = 0;
    // Rows may differ in length; short ones are padded to the widest. With three columns, a row of
    // a and b becomes "| a | b | |".
    for (const auto& r : t.rows) cols = std::max(cols, r.size());
    if (cols == 0) return;
    Sink& s = Cur();
    if (!s.block) {
      // A table inside a cell or a link: its cells as words.
      for (const auto& r : t.rows) {
        for (const auto& c : r) {
          if (!c.empty()) WriteInline(c, true, true);
        }
      }
      return;
    }
    Block(2);
    bool header_done = false;
    std::string line;
    for (const auto& r : t.rows) {
      if (r.empty()) continue;
      line.assign("|");
      for (size_t c = 0; c < cols; ++c) {
        if (c < r.size() && !r[c].empty()) {
          line.append(" ").append(r[c]).append(" |");
        } else {
          line.append(" |");
        }
      }
      EnsureLine();
      s.out += line;
      Block(1);
      // The table syntax needs a header, so the first row with cells takes that role, whether or
      // not it used th.
      if (!header_done) {
        header_done = true;
        line.assign("|");
        for (size_t c = 0; c < cols; ++c) line.append(" --- |");
        EnsureLine();
        s.out += line;
        Block(1);
      }
    }
    Block(2);
  }

  std::vector<std::string>* hrefs_;
  std::vector<Frame> frames_;
  std::vector<Sink> sinks_;
  size_t depth_ = 0;
  int hidden_ = 0;
  int plain_ = 0;
  int link_ = 0;
  int strong_ = 0;
  int em_ = 0;
  int del_ = 0;
  int quote_ = 0;
  size_t pre_frame_ = kNoPrefix;  // frame of the open <pre>
  std::string prefix_;
  std::vector<Marker> markers_;
  std::vector<ListState> lists_;
  std::vector<TableState> tables_;
  int pending_nl_ = 0;
  std::string last_prefix_;  // prefix of the last content line
  bool at_line_start_ = true;
  // True only between the prefix and the first word, while that word may need an escape.
  bool fresh_line_ = false;
};

}  // namespace

std::string HtmlToMarkdown(std::string_view html, std::vector<std::string>* hrefs) {
  // Entries are added after any that hrefs already holds.
  MarkdownWriter w(hrefs);
  ReadHtml(html, w);
  return w.Finish();
}

}  // namespace pelkaris::tools
