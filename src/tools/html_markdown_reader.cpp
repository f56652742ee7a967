/*
 * Reads HTML in one forward pass and reports it to an HtmlVisitor as balanced Enter and Exit calls
 * with text between. Run finds the next "<", sends the text before it and lets Markup read the
 * tag. A stack of open elements replaces a document tree: a start tag first closes what it implies
 * and is then pushed, an end tag pops back to the element it names, and the end of input closes
 * the rest. Name, attributes and decoded text live in members that later markup overwrites, so a
 * visitor copies what it keeps.
 */
#include "tools/html_markdown_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/utf8.h"

namespace pelkaris::tools {
namespace {

// Names are lower-case, the form TagNameAt produces. An entry out of order could make lower_bound
// miss it or its neighbours, and the element would be read as kOther.
struct TagName {
  std::string_view name;
  HtmlTag tag;
};

// Sorted by name for binary search.
constexpr TagName kTagNames[] = {
    {"a", HtmlTag::kA},
    {"address", HtmlTag::kAddress},
    {"applet", HtmlTag::kApplet},
    {"area", HtmlTag::kArea},
    {"article", HtmlTag::kArticle},
    {"aside", HtmlTag::kAside},
    {"audio", HtmlTag::kAudio},
    {"b", HtmlTag::kB},
    {"base", HtmlTag::kBase},
    {"big", HtmlTag::kBig},
    {"blockquote", HtmlTag::kBlockquote},
    {"body", HtmlTag::kBody},
    {"br", HtmlTag::kBr},
    {"button", HtmlTag::kButton},
    {"canvas", HtmlTag::kCanvas},
    {"caption", HtmlTag::kCaption},
    {"center", HtmlTag::kCenter},
    {"cite", HtmlTag::kCite},
    {"code", HtmlTag::kCode},
    {"col", HtmlTag::kCol},
    {"colgroup", HtmlTag::kColgroup},
    {"datalist", HtmlTag::kDatalist},
    {"dd", HtmlTag::kDd},
    {"del", HtmlTag::kDel},
    {"details", HtmlTag::kDetails},
    {"dfn", HtmlTag::kDfn},
    {"dialog", HtmlTag::kDialog},
    {"dir", HtmlTag::kDir},
    {"div", HtmlTag::kDiv},
    {"dl", HtmlTag::kDl},
    {"dt", HtmlTag::kDt},
    {"em", HtmlTag::kEm},
    {"embed", HtmlTag::kEmbed},
    {"fieldset", HtmlTag::kFieldset},
    {"figcaption", HtmlTag::kFigcaption},
    {"figure", HtmlTag::kFigure},
    {"footer", HtmlTag::kFooter},
    {"form", HtmlTag::kForm},
    {"frameset", HtmlTag::kFrameset},
    {"h1", HtmlTag::kH1},
    {"h2", HtmlTag::kH2},
    {"h3", HtmlTag::kH3},
    {"h4", HtmlTag::kH4},
    {"h5", HtmlTag::kH5},
    {"h6", HtmlTag::kH6},
    {"head", HtmlTag::kHead},
    {"header", HtmlTag::kHeader},
    {"hgroup", HtmlTag::kHgroup},
    {"hr", HtmlTag::kHr},
    {"html", HtmlTag::kHtml},
    {"i", HtmlTag::kI},
    {"iframe", HtmlTag::kIframe},
    {"img", HtmlTag::kImg},
    {"input", HtmlTag::kInput},
    {"ins", HtmlTag::kIns},
    {"kbd", HtmlTag::kKbd},
    {"legend", HtmlTag::kLegend},
    {"li", HtmlTag::kLi},
    {"link", HtmlTag::kLink},
    {"listing", HtmlTag::kListing},
    {"main", HtmlTag::kMain},
    {"map", HtmlTag::kMap},
    {"marquee", HtmlTag::kMarquee},
    {"math", HtmlTag::kMath},
    {"menu", HtmlTag::kMenu},
    {"meta", HtmlTag::kMeta},
    {"nav", HtmlTag::kNav},
    {"noembed", HtmlTag::kNoembed},
    {"noframes", HtmlTag::kNoframes},
    {"noscript", HtmlTag::kNoscript},
    {"object", HtmlTag::kObject},
    {"ol", HtmlTag::kOl},
    {"optgroup", HtmlTag::kOptgroup},
    {"option", HtmlTag::kOption},
    {"p", HtmlTag::kP},
    {"param", HtmlTag::kParam},
    {"picture", HtmlTag::kPicture},
    {"plaintext", HtmlTag::kPlaintext},
    {"pre", HtmlTag::kPre},
    {"q", HtmlTag::kQ},
    {"s", HtmlTag::kS},
    {"samp", HtmlTag::kSamp},
    {"script", HtmlTag::kScript},
    {"search", HtmlTag::kSearch},
    {"section", HtmlTag::kSection},
    {"select", HtmlTag::kSelect},
    {"small", HtmlTag::kSmall},
    {"source", HtmlTag::kSource},
    {"strike", HtmlTag::kStrike},
    {"strong", HtmlTag::kStrong},
    {"style", HtmlTag::kStyle},
    {"summary", HtmlTag::kSummary},
    {"svg", HtmlTag::kSvg},
    {"table", HtmlTag::kTable},
    {"tbody", HtmlTag::kTbody},
    {"td", HtmlTag::kTd},
    {"template", HtmlTag::kTemplate},
    {"textarea", HtmlTag::kTextarea},
    {"tfoot", HtmlTag::kTfoot},
    {"th", HtmlTag::kTh},
    {"thead", HtmlTag::kThead},
    {"title", HtmlTag::kTitle},
    {"tr", HtmlTag::kTr},
    {"track", HtmlTag::kTrack},
    {"tt", HtmlTag::kTt},
    {"u", HtmlTag::kU},
    {"ul", HtmlTag::kUl},
    {"var", HtmlTag::kVar},
    {"video", HtmlTag::kVideo},
    {"wbr", HtmlTag::kWbr},
    {"xmp", HtmlTag::kXmp},
};

// Per-tag properties used by the tree-building rules.
enum : uint16_t {
  kVoid = 1 << 0,         // never has content
  kClosesP = 1 << 1,      // its start tag closes an open paragraph
  kSpecial = 1 << 2,      // stops the implied closing of list items
  kScope = 1 << 3,        // boundary of "element in scope" searches
  kHeadContent = 1 << 4,  // may appear in <head> without ending it
  kRawText = 1 << 5,      // content is text up to the matching end tag
  kRcdata = 1 << 6,       // like raw text, but references are decoded
  kTablePart = 1 << 7,    // table structure below <table>
};

// Takes kXmp as the last enumerator. It sizes kFlags and open_, so a tag added after kXmp would
// index past the end of both.
constexpr size_t kTagCount = static_cast<size_t>(HtmlTag::kXmp) + 1;

// Evaluated at compile time. The lists may overlap, since set adds bits to what is there: hr ends
// up with kVoid, kClosesP and kSpecial, and a tag in no list, such as b, keeps 0.
constexpr std::array<uint16_t, kTagCount> MakeFlags() {
  std::array<uint16_t, kTagCount> f{};
  auto set = [&f](HtmlTag t, uint16_t bits) { f[static_cast<size_t>(t)] |= bits; };
  for (HtmlTag t : {HtmlTag::kArea, HtmlTag::kBase, HtmlTag::kBr, HtmlTag::kCol, HtmlTag::kEmbed,
                    HtmlTag::kHr, HtmlTag::kImg, HtmlTag::kInput, HtmlTag::kLink, HtmlTag::kMeta,
                    HtmlTag::kParam, HtmlTag::kSource, HtmlTag::kTrack, HtmlTag::kWbr}) {
    set(t, kVoid | kSpecial);
  }
  for (HtmlTag t :
       {HtmlTag::kAddress, HtmlTag::kArticle, HtmlTag::kAside, HtmlTag::kBlockquote, HtmlTag::kCenter,
        HtmlTag::kDetails, HtmlTag::kDialog, HtmlTag::kDir, HtmlTag::kDiv, HtmlTag::kDl,
        HtmlTag::kFieldset, HtmlTag::kFigcaption, HtmlTag::kFigure, HtmlTag::kFooter, HtmlTag::kForm,
        HtmlTag::kH1, HtmlTag::kH2, HtmlTag::kH3, HtmlTag::kH4, HtmlTag::kH5, HtmlTag::kH6,
        HtmlTag::kHeader, HtmlTag::kHgroup, HtmlTag::kHr, HtmlTag::kMain, HtmlTag::kMenu, HtmlTag::kNav,
        HtmlTag::kOl, HtmlTag::kP, HtmlTag::kSearch, HtmlTag::kSection, HtmlTag::kSummary, HtmlTag::kUl,
        HtmlTag::kPre, HtmlTag::kListing, HtmlTag::kTable, HtmlTag::kLi, HtmlTag::kDd, HtmlTag::kDt,
        HtmlTag::kPlaintext, HtmlTag::kXmp}) {
    set(t, kClosesP | kSpecial);
  }
  for (HtmlTag t : {HtmlTag::kApplet, HtmlTag::kBody, HtmlTag::kButton, HtmlTag::kCaption,
                    HtmlTag::kColgroup, HtmlTag::kFrameset, HtmlTag::kHead, HtmlTag::kHtml,
                    HtmlTag::kIframe, HtmlTag::kMarquee, HtmlTag::kNoembed, HtmlTag::kNoframes,
                    HtmlTag::kNoscript, HtmlTag::kObject, HtmlTag::kScript, HtmlTag::kSelect,
                    HtmlTag::kStyle, HtmlTag::kTbody, HtmlTag::kTd, HtmlTag::kTemplate,
                    HtmlTag::kTextarea, HtmlTag::kTfoot, HtmlTag::kTh, HtmlTag::kThead, HtmlTag::kTitle,
                    HtmlTag::kTr}) {
    set(t, kSpecial);
  }
  for (HtmlTag t : {HtmlTag::kApplet, HtmlTag::kCaption, HtmlTag::kHtml, HtmlTag::kTable, HtmlTag::kTd,
                    HtmlTag::kTh, HtmlTag::kMarquee, HtmlTag::kObject, HtmlTag::kTemplate}) {
    set(t, kScope);
  }
  for (HtmlTag t : {HtmlTag::kBase, HtmlTag::kLink, HtmlTag::kMeta, HtmlTag::kNoframes,
                    HtmlTag::kScript, HtmlTag::kStyle, HtmlTag::kTemplate, HtmlTag::kTitle,
                    HtmlTag::kNoscript}) {
    set(t, kHeadContent);
  }
  for (HtmlTag t : {HtmlTag::kScript, HtmlTag::kStyle, HtmlTag::kXmp, HtmlTag::kIframe,
                    HtmlTag::kNoembed, HtmlTag::kNoframes, HtmlTag::kNoscript}) {
    set(t, kRawText);
  }
  for (HtmlTag t : {HtmlTag::kTextarea, HtmlTag::kTitle}) set(t, kRcdata);
  for (HtmlTag t : {HtmlTag::kTbody, HtmlTag::kThead, HtmlTag::kTfoot, HtmlTag::kTr, HtmlTag::kTd,
                    HtmlTag::kTh, HtmlTag::kCaption, HtmlTag::kColgroup}) {
    set(t, kTablePart);
  }
  return f;
}

constexpr std::array<uint16_t, kTagCount> kFlags = MakeFlags();

bool Has(HtmlTag t, uint16_t bit) { return (kFlags[static_cast<size_t>(t)] & bit) != 0; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// Numeric references in 0x80..0x9F name Windows-1252 characters.
uint32_t FixNumericReference(uint32_t cp) {
  // Indexed by the code minus 0x80: reference 146 is 0x92, entry 18, which gives 0x2019. Codes
  // without a character there map to themselves.
  static constexpr uint16_t kC1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  // Zero, surrogates and values past the last code point have no usable character and become the
  // replacement character. The cap of 0x110000 set while parsing digits ends here too.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  if (cp >= 0x80 && cp <= 0x9F) return kC1[cp - 0x80];
  return cp;
}

// Longest name without ";" among the legacy references.
constexpr size_t kMaxLegacyName = 6;
constexpr size_t kMaxEntityName = 32;

// Tokenizer and tree rules in one object, used for a single Run. It keeps a view of the input,
// which therefore has to outlive it. stack_, open_ and foreign_ describe the same open elements,
// so elements are opened and closed only through Push and Exit.
class Reader {
 public:
  Reader(std::string_view html, HtmlVisitor& v) : in_(html), v_(v) {}

  void Run() {
    size_t n = in_.size();
    while (pos_ < n) {
      const char* lt = static_cast<const char*>(std::memchr(in_.data() + pos_, '<', n - pos_));
      size_t at = lt ? static_cast<size_t>(lt - in_.data()) : n;
      // References are decoded in ordinary text; a "<" that comes from one is never taken for
      // markup, because the split is done on the raw input first.
      if (at > pos_) EmitText(in_.substr(pos_, at - pos_), true);
      pos_ = at;
      if (pos_ >= n) break;
      // Markup moves pos_ past at least the "<", which is what keeps this loop from repeating.
      Markup();
    }
    // Elements the page left open still get their Exit here, so the visitor's state is balanced at
    // the end.
    CloseTo(0);
  }

 private:
  struct Open {
    HtmlTag tag;
    std::string name;  // kept for kOther, to match its end tag
  };

  // At a '<': a tag, a comment, a declaration, or a literal '<'.
  void Markup() {
    size_t n = in_.size();
    if (pos_ + 1 >= n) {
      EmitText("<", false);
      pos_ = n;
      return;
    }
    char c = in_[pos_ + 1];
    if (c == '!') {
      Declaration();
    } else if (c == '?') {
      SkipPast(">", pos_ + 2);
    } else if (c == '/') {
      // Only a letter after "</" starts an end tag. "</>" vanishes, and anything else, such as
      // "</3>", is skipped up to its ">" like a comment.
      if (pos_ + 2 < n && IsAlpha(in_[pos_ + 2])) {
        EndTag();
      } else if (pos_ + 2 < n && in_[pos_ + 2] == '>') {
        pos_ += 3;
      } else {
        SkipPast(">", pos_ + 2);
      }
    } else if (IsAlpha(c)) {
      StartTag();
    } else {
      // A "<" that starts no tag is text: "a < b" reaches the visitor as "a ", "<" and " b".
      EmitText("<", false);
      pos_ += 1;
    }
  }

  // Without the terminator the rest of the page is consumed, so an unclosed comment hides
  // everything after it.
  void SkipPast(std::string_view end, size_t from) {
    size_t e = in_.find(end, from);
    pos_ = e == std::string_view::npos ? in_.size() : e + end.size();
  }

  void Declaration() {
    std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" are complete empty comments of 5 and 6 characters. Searching for
      // "-->" after the opening would miss their end and swallow the text that follows.
      if (rest.substr(4).starts_with(">")) {
        pos_ += 5;
      } else if (rest.substr(4).starts_with("->")) {
        pos_ += 6;
      } else {
        SkipPast("-->", pos_ + 4);
      }
    } else if (foreign_ > 0 && rest.starts_with("<![CDATA[")) {
      // CDATA is text only inside SVG or MathML; elsewhere the last branch skips it to the first
      // ">". Its content is passed on undecoded.
      size_t e = in_.find("]]>", pos_ + 9);
      size_t end = e == std::string_view::npos ? in_.size() : e;
      EmitText(in_.substr(pos_ + 9, end - pos_ - 9), false);
      pos_ = e == std::string_view::npos ? in_.size() : e + 3;
    } else {
      SkipPast(">", pos_ + 2);
    }
  }

  // Reads a tag name at pos_ into name_ (lower-case).
  void TagNameAt() {
    name_.clear();
    size_t n = in_.size();
    while (pos_ < n) {
      char c = in_[pos_];
      if (IsSpace(c) || c == '/' || c == '>') break;
      name_ += Lower(c);
      ++pos_;
    }
  }

  // Reads attributes up to and including '>'. False when the page ends
  // inside the tag (the tag is then dropped, as browsers do).
  bool Attributes(bool keep, bool* self_closing) {
    *self_closing = false;
    attr_count_ = 0;
    size_t n = in_.size();
    while (true) {
      while (pos_ < n && IsSpace(in_[pos_])) ++pos_;
      if (pos_ >= n) return false;
      char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        return true;
      }
      if (c == '/') {
        ++pos_;
        if (pos_ < n && in_[pos_] == '>') {
          *self_closing = true;
          ++pos_;
          return true;
        }
        continue;
      }
      // The first character is taken unchecked, so a stray "=" becomes part of a name and the loop
      // always moves on.
      size_t name_start = pos_++;
      while (pos_ < n && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' && in_[pos_] != '=') {
        ++pos_;
      }
      std::string_view name = in_.substr(name_start, pos_ - name_start);
      while (pos_ < n && IsSpace(in_[pos_])) ++pos_;
      std::string_view value;
      if (pos_ < n && in_[pos_] == '=') {
        ++pos_;
        while (pos_ < n && IsSpace(in_[pos_])) ++pos_;
        if (pos_ >= n) return false;
        char q = in_[pos_];
        if (q == '"' || q == '\'') {
          size_t e = in_.find(q, pos_ + 1);
          if (e == std::string_view::npos) return false;
          value = in_.substr(pos_ + 1, e - pos_ - 1);
          pos_ = e + 1;
        } else {
          // A slash belongs to an unquoted value: href=/x/ followed by ">" gives "/x/" and is not
          // self-closing.
          size_t s = pos_;
          while (pos_ < n && !IsSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
          value = in_.substr(s, pos_ - s);
        }
      }
      if (keep) AddAttribute(name, value);
    }
  }

  void AddAttribute(std::string_view raw_name, std::string_view raw_value) {
    // The name and value strings are reused from tag to tag and grow in pairs. A duplicate returns
    // before attr_count_ is raised, so its slot is simply overwritten by the next attribute.
    if (attr_count_ == attr_names_.size()) {
      attr_names_.emplace_back();
      attr_values_.emplace_back();
    }
    std::string& name = attr_names_[attr_count_];
    name.clear();
    for (char c : raw_name) name += Lower(c);
    for (size_t i = 0; i < attr_count_; ++i) {
      if (attr_names_[i] == name) return;  // the first of duplicates wins
    }
    std::string& value = attr_values_[attr_count_];
    value.clear();
    if (raw_value.find('&') == std::string_view::npos) {
      value.assign(raw_value);
    } else {
      DecodeHtmlEntities(raw_value, value, true);
    }
    ++attr_count_;
  }

  std::span<const HtmlAttribute> AttributeSpan() {
    // Built only when an element is reported, after the string vectors have stopped growing for
    // this tag. The span is rebuilt on every call and lasts until then.
    attrs_.clear();
    for (size_t i = 0; i < attr_count_; ++i) attrs_.push_back({attr_names_[i], attr_values_[i]});
    return attrs_;
  }

  void StartTag() {
    ++pos_;
    TagNameAt();
    bool self_closing = false;
    if (!Attributes(true, &self_closing)) {
      pos_ = in_.size();
      return;
    }
    HtmlTag tag = HtmlTagFromName(name_);
    if (foreign_ > 0) {
      // Inside SVG or MathML every tag is an element and "/>" closes it.
      if (self_closing) {
        Void(tag);
      } else {
        Push(tag, name_);
      }
      return;
    }
    // Raw content is consumed below even when the element was refused, because script text read as
    // markup would yield false tags.
    bool pushed = HandleStart(tag, self_closing);
    if (Has(tag, kRawText) || Has(tag, kRcdata)) {
      RawContent(tag, pushed);
    } else if (tag == HtmlTag::kPlaintext) {
      if (pushed) EmitText(in_.substr(pos_), false);
      pos_ = in_.size();
    }
  }

  // Applies the implied closes of a start tag and opens it. Returns whether
  // the element was opened (it may be ignored, as a stray <td> outside a
  // table is).
  bool HandleStart(HtmlTag tag, bool self_closing) {
    // They open no element and only end the head, so a late or repeated body tag cannot disturb
    // the stack.
    if (tag == HtmlTag::kHtml || tag == HtmlTag::kBody || tag == HtmlTag::kFrameset) {
      CloseHead();
      return false;
    }
    if (tag == HtmlTag::kHead) {
      // Only one head is opened, and only while no other element is open, so its index on the
      // stack is 0.
      if (seen_head_ || !stack_.empty()) return false;
      seen_head_ = true;
      Push(tag, name_);
      head_open_ = true;
      return true;
    }
    // A page may leave out the end tag of the head. The first element that does not belong there
    // ends it; otherwise the body would count as head content, which the Markdown writer drops.
    if (head_open_ && !Has(tag, kHeadContent)) CloseHead();

    // An unclosed paragraph ends here: a div that follows the text of an open p closes the p
    // first. The search stops at a button, so a block inside one leaves a paragraph around it
    // open.
    if (Has(tag, kClosesP)) CloseIfInScope(HtmlTag::kP, HtmlTag::kButton);
    switch (tag) {
      case HtmlTag::kLi:
        CloseListItem({HtmlTag::kLi});
        break;
      case HtmlTag::kDt:
      case HtmlTag::kDd:
        CloseListItem({HtmlTag::kDt, HtmlTag::kDd});
        break;
      case HtmlTag::kH1:
      case HtmlTag::kH2:
      case HtmlTag::kH3:
      case HtmlTag::kH4:
      case HtmlTag::kH5:
      case HtmlTag::kH6:
        if (!stack_.empty() && IsHeading(stack_.back().tag)) Exit();
        break;
      case HtmlTag::kA:
      case HtmlTag::kButton:
        // A second link closes the first one, with everything open inside it, since links do not
        // nest. kOther stands for no extra boundary.
        CloseIfInScope(tag, HtmlTag::kOther);
        break;
      case HtmlTag::kOption:
        if (!stack_.empty() && stack_.back().tag == HtmlTag::kOption) Exit();
        break;
      case HtmlTag::kOptgroup:
        if (!stack_.empty() && stack_.back().tag == HtmlTag::kOption) Exit();
        if (!stack_.empty() && stack_.back().tag == HtmlTag::kOptgroup) Exit();
        break;
      case HtmlTag::kTbody:
      case HtmlTag::kThead:
      case HtmlTag::kTfoot:
      case HtmlTag::kCaption:
      case HtmlTag::kColgroup:
        if (!TableOpen()) return false;
        // TableOpen has found a table on the stack, so PopUntil stops there at the latest and
        // never empties it. Cells and rows left open are closed on the way.
        PopUntil({HtmlTag::kTable});
        break;
      case HtmlTag::kTr:
        if (!TableOpen()) return false;
        PopUntil({HtmlTag::kTable, HtmlTag::kTbody, HtmlTag::kThead, HtmlTag::kTfoot});
        break;
      case HtmlTag::kTd:
      case HtmlTag::kTh:
        if (!TableOpen()) return false;
        PopUntil({HtmlTag::kTable, HtmlTag::kTbody, HtmlTag::kThead, HtmlTag::kTfoot, HtmlTag::kTr});
        // A cell directly in a table or section gets an implied row, so the visitor sees a tr
        // around it. If the depth limit refuses the row, the cell is ignored as well.
        if (stack_.back().tag != HtmlTag::kTr) {
          if (!Push(HtmlTag::kTr, "tr")) return false;
        }
        break;
      default:
        break;
    }
    if (Has(tag, kVoid)) {
      Void(tag);
      return false;
    }
    (void)self_closing;  // "/>" means nothing on HTML elements
    return Push(tag, name_);
  }

  static bool IsHeading(HtmlTag t) { return t >= HtmlTag::kH1 && t <= HtmlTag::kH6; }

  // Content of script, style, textarea and their kind: text up to the
  // matching end tag, which is then read as a normal end tag.
  void RawContent(HtmlTag tag, bool pushed) {
    size_t n = in_.size();
    size_t start = pos_;
    size_t p = pos_;
    size_t end = n;
    while (true) {
      size_t lt = in_.find("</", p);
      if (lt == std::string_view::npos) break;
      size_t k = lt + 2;
      size_t m = 0;
      while (m < name_.size() && k + m < n && Lower(in_[k + m]) == name_[m]) ++m;
      // The name has to end here: "</scripts>" does not close a script, while "</SCRIPT >" does. A
      // page that ends right after the name counts as a match.
      if (m == name_.size() && (k + m >= n || IsSpace(in_[k + m]) || in_[k + m] == '/' || in_[k + m] == '>')) {
        end = lt;
        break;
      }
      p = lt + 2;
    }
    if (pushed && end > start) EmitText(in_.substr(start, end - start), Has(tag, kRcdata));
    // Left on the "</", so Run reads the end tag next; without one, the rest of the page was
    // content.
    pos_ = end;
  }

  void EndTag() {
    pos_ += 2;
    TagNameAt();
    bool self_closing = false;
    if (!Attributes(false, &self_closing)) {
      pos_ = in_.size();
      return;
    }
    HtmlTag tag = HtmlTagFromName(name_);
    if (foreign_ == 0) {
      if (tag == HtmlTag::kBody || tag == HtmlTag::kHtml || tag == HtmlTag::kHead) {
        CloseHead();
        return;
      }
      if (tag == HtmlTag::kBr) {
        CloseHead();
        Void(tag);
        return;
      }
      if (tag == HtmlTag::kP && FindInScope(HtmlTag::kP, HtmlTag::kButton) < 0) {
        // A lone </p> still ends a paragraph.
        CloseHead();
        Void(tag);
        return;
      }
    }
    long idx = FindForEnd(tag);
    if (idx >= 0) CloseTo(static_cast<size_t>(idx));
  }

  // The open element an end tag closes, or -1 to ignore it.
  long FindForEnd(HtmlTag tag) const {
    // The per-tag count answers the case of an end tag with no open element without walking the
    // stack.
    if (open_[static_cast<size_t>(tag)] == 0) return -1;
    bool table_part = Has(tag, kTablePart) || tag == HtmlTag::kTable;
    for (size_t j = stack_.size(); j-- > 0;) {
      const Open& o = stack_[j];
      // The match is tested before the boundaries, so "</table>" finds the table that would
      // otherwise stop it. Unknown elements share kOther and are told apart by name.
      if (o.tag == tag && (tag != HtmlTag::kOther || o.name == name_)) return static_cast<long>(j);
      if (foreign_ > 0) continue;  // unmatched names inside SVG are rare; search on
      if (table_part) {
        // Table tags look through open cells, so "</tr>" also closes an open td, but not beyond
        // the nearest table. Other end tags stop at the cell: "</b>" inside a td leaves a b around
        // the table open.
        if (o.tag == HtmlTag::kTable || o.tag == HtmlTag::kTemplate) return -1;
      } else if (Has(o.tag, kScope)) {
        return -1;
      } else if (tag == HtmlTag::kLi && (o.tag == HtmlTag::kUl || o.tag == HtmlTag::kOl)) {
        // Inside a nested list, an "</li>" without an open item must not close the item that holds
        // the list.
        return -1;
      }
    }
    return -1;
  }

  long FindInScope(HtmlTag tag, HtmlTag extra_boundary) const {
    if (open_[static_cast<size_t>(tag)] == 0) return -1;
    for (size_t j = stack_.size(); j-- > 0;) {
      HtmlTag t = stack_[j].tag;
      if (t == tag) return static_cast<long>(j);
      if (Has(t, kScope) || (extra_boundary != HtmlTag::kOther && t == extra_boundary)) return -1;
    }
    return -1;
  }

  void CloseIfInScope(HtmlTag tag, HtmlTag extra_boundary) {
    long idx = FindInScope(tag, extra_boundary);
    if (idx >= 0) CloseTo(static_cast<size_t>(idx));
  }

  void CloseListItem(std::initializer_list<HtmlTag> items) {
    for (size_t j = stack_.size(); j-- > 0;) {
      HtmlTag t = stack_[j].tag;
      if (std::find(items.begin(), items.end(), t) != items.end()) {
        CloseTo(j);
        return;
      }
      // Address, div and p do not hold an item open: a new li after an unclosed div still closes
      // the previous li. A ul in between stops the search, so a nested list stays in its item.
      if (Has(t, kSpecial) && t != HtmlTag::kAddress && t != HtmlTag::kDiv && t != HtmlTag::kP) return;
    }
  }

  bool TableOpen() const { return FindInScopeTable() >= 0; }

  long FindInScopeTable() const {
    for (size_t j = stack_.size(); j-- > 0;) {
      HtmlTag t = stack_[j].tag;
      if (t == HtmlTag::kTable) return static_cast<long>(j);
      if (t == HtmlTag::kTemplate || t == HtmlTag::kHtml) return -1;
    }
    return -1;
  }

  // Closes elements until the current one is one of stops.
  void PopUntil(std::initializer_list<HtmlTag> stops) {
    while (!stack_.empty() && std::find(stops.begin(), stops.end(), stack_.back().tag) == stops.end()) Exit();
  }

  void CloseHead() {
    if (!head_open_) return;
    for (size_t j = 0; j < stack_.size(); ++j) {
      if (stack_[j].tag == HtmlTag::kHead) {
        CloseTo(j);
        break;
      }
    }
    head_open_ = false;
  }

  bool Push(HtmlTag tag, std::string_view name) {
    // Past the limit no Enter is sent and nothing is counted, so the calls stay balanced; ordinary
    // content then belongs to the deepest element that was opened.
    if (stack_.size() >= kHtmlMaxDepth) return false;
    stack_.push_back({tag, tag == HtmlTag::kOther ? std::string(name) : std::string()});
    ++open_[static_cast<size_t>(tag)];
    if (tag == HtmlTag::kSvg || tag == HtmlTag::kMath) ++foreign_;
    v_.Enter(tag, name, AttributeSpan());
    return true;
  }

  // An element without content: reported as entered and left at once.
  void Void(HtmlTag tag) {
    v_.Enter(tag, name_, AttributeSpan());
    v_.Exit(tag);
  }

  void Exit() {
    // Mirrors Push: the counters raised there are lowered here before the visitor is told. The
    // stack must not be empty.
    HtmlTag tag = stack_.back().tag;
    stack_.pop_back();
    --open_[static_cast<size_t>(tag)];
    if (tag == HtmlTag::kSvg || tag == HtmlTag::kMath) --foreign_;
    if (tag == HtmlTag::kHead) head_open_ = false;
    v_.Exit(tag);
  }

  void CloseTo(size_t idx) {
    while (stack_.size() > idx) Exit();
  }

  void EmitText(std::string_view text, bool decode) {
    if (text.empty()) return;
    // Text directly in the head belongs to the body and ends the head; white space does not. Text
    // in a title is not affected, as the title is then on top of the stack.
    if (head_open_ && !stack_.empty() && stack_.back().tag == HtmlTag::kHead && !AllSpace(text)) CloseHead();
    if (decode && text.find('&') != std::string_view::npos) {
      // Text without a "&" is passed as a view of the input; decoded text goes through text_,
      // which the next decoding overwrites.
      text_.clear();
      DecodeHtmlEntities(text, text_, false);
      v_.Text(text_);
    } else {
      v_.Text(text);
    }
  }

  std::string_view in_;
  HtmlVisitor& v_;
  size_t pos_ = 0;
  std::vector<Open> stack_;
  std::array<uint32_t, kTagCount> open_{};  // open elements per tag
  int foreign_ = 0;
  bool head_open_ = false;
  bool seen_head_ = false;
  std::string name_;
  std::string text_;
  std::vector<std::string> attr_names_;
  std::vector<std::string> attr_values_;
  size_t attr_count_ = 0;
  std::vector<HtmlAttribute> attrs_;
};

}  // namespace

HtmlTag HtmlTagFromName(std::string_view lower_name) {
  // lower_bound gives the first name not below the key, which may be another one: "bl" lands on
  // "blockquote", so equality is checked. An unknown name gives kOther.
  auto it = std::lower_bound(std::begin(kTagNames), std::end(kTagNames), lower_name,
                             [](const TagName& t, std::string_view n) { return t.name < n; });
  if (it == std::end(kTagNames) || it->name != lower_name) return HtmlTag::kOther;
  return it->tag;
}

// Appends to out without clearing it. A "&" that starts no known reference is copied as it is and
// scanning goes on right after it, so no input is lost.
void DecodeHtmlEntities(std::string_view in, std::string& out, bool in_attribute) {
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    size_t amp = in.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(in.substr(i));
      return;
    }
    out.append(in.substr(i, amp - i));
    size_t j = amp + 1;
    if (j < n && in[j] == '#') {
      size_t k = j + 1;
      bool hex = k < n && (in[k] == 'x' || in[k] == 'X');
      if (hex) ++k;
      size_t digits_start = k;
      uint32_t value = 0;
      while (k < n) {
        char c = in[k];
        uint32_t d;
        if (IsDigit(c)) {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && Lower(c) >= 'a' && Lower(c) <= 'f') {
          d = static_cast<uint32_t>(Lower(c) - 'a' + 10);
        } else {
          break;
        }
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never overflows
        ++k;
      }
      if (k == digits_start) {
        out += '&';
        i = amp + 1;
        continue;
      }
      if (k < n && in[k] == ';') ++k;
      base::utf8::Append(out, FixNumericReference(value));
      i = k;
      continue;
    }
    size_t k = j;
    while (k < n && k - j < kMaxEntityName && IsAlnum(in[k])) ++k;
    std::string_view run = in.substr(j, k - j);
    if (run.empty()) {
      out += '&';
      i = amp + 1;
      continue;
    }
    if (k < n && in[k] == ';') {
      char buf[kMaxEntityName + 1];
      std::memcpy(buf, run.data(), run.size());
      buf[run.size()] = ';';
      if (auto v = LookupHtmlEntity(std::string_view(buf, run.size() + 1))) {
        out.append(*v);
        i = k + 1;
        continue;
      }
    }
    bool done = false;
    // Tries the longest prefix first: "&notit" fails as "notit" and "noti" and matches "not",
    // leaving "it" as text.
    for (size_t len = std::min(run.size(), kMaxLegacyName); len >= 2; --len) {
      auto v = LookupHtmlEntity(run.substr(0, len));
      if (!v) continue;
      size_t after = j + len;
      // In an attribute, a name followed directly by "=", a letter or a digit is taken as part of
      // a query string: "?a=1&copy=2" keeps its "&copy".
      if (in_attribute && after < n && (in[after] == '=' || IsAlnum(in[after]))) break;
      out.append(*v);
      i = after;
      done = true;
      break;
    }
    if (!done) {
      out += '&';
      i = amp + 1;
    }
  }
}

void ReadHtml(std::string_view html, HtmlVisitor& visitor) {
  // The reader lives for this call, so what it hands to the visitor must not be kept beyond it.
  Reader r(html, visitor);
  r.Run();
}

}  // namespace pelkaris::tools
