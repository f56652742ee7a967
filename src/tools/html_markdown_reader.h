#pragma once
// A small, fast HTML reader: a tokenizer plus the part of HTML tree building
// that matters for turning pages into text (implied end tags of paragraphs,
// list items and table parts, raw-text elements, void elements, a capped
// nesting depth). It does not build a tree; it reports balanced Enter/Exit
// events in document order, so a converter needs memory only for the open
// elements. Character references are decoded in text and attribute values.
//
// Written instead of running a full HTML5 tree builder because fetched pages
// are untrusted: run time stays linear in the page size however deeply the
// page nests, and a megabyte page converts in a few milliseconds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelkaris::tools {

// The elements the converter treats specially. Everything else is kOther
// (matched by name).
enum class HtmlTag : uint8_t {
  kOther,
  kA, kAddress, kApplet, kArea, kArticle, kAside, kAudio, kB, kBase, kBig,
  kBlockquote, kBody, kBr, kButton, kCanvas, kCaption, kCenter, kCite, kCode,
  kCol, kColgroup, kDatalist, kDd, kDel, kDetails, kDfn, kDialog, kDir, kDiv,
  kDl, kDt, kEm, kEmbed, kFieldset, kFigcaption, kFigure, kFooter, kForm,
  kFrameset, kH1, kH2, kH3, kH4, kH5, kH6, kHead, kHeader, kHgroup, kHr,
  kHtml, kI, kIframe, kImg, kInput, kIns, kKbd, kLegend, kLi, kLink, kListing,
  kMain, kMap, kMarquee, kMath, kMenu, kMeta, kNav, kNoembed, kNoframes,
  kNoscript, kObject, kOl, kOptgroup, kOption, kP, kParam, kPicture,
  kPlaintext, kPre, kQ, kS, kSamp, kScript, kSearch, kSection, kSelect,
  kSmall, kSource, kStrike, kStrong, kStyle, kSummary, kSvg, kTable, kTbody,
  kTd, kTemplate, kTextarea, kTfoot, kTh, kThead, kTitle, kTr, kTrack, kTt,
  kU, kUl, kVar, kVideo, kWbr, kXmp,
};

// Tag for a lower-case element name; kOther when it is none of the above.
HtmlTag HtmlTagFromName(std::string_view lower_name);

struct HtmlAttribute {
  std::string_view name;   // lower-case
  std::string_view value;  // character references decoded
};

class HtmlVisitor {
 public:
  virtual ~HtmlVisitor() = default;
  // An element opens. name is lower-case; attrs are valid only during the call.
  virtual void Enter(HtmlTag tag, std::string_view name, std::span<const HtmlAttribute> attrs) = 0;
  // The element opened last (and not yet closed) closes. Every Enter gets
  // exactly one Exit, void elements immediately.
  virtual void Exit(HtmlTag tag) = 0;
  // Text inside the innermost open element, character references decoded
  // (raw for script and style). Consecutive calls may split one text run.
  virtual void Text(std::string_view text) = 0;
};

// Elements nested deeper than this are ignored as elements (their text is
// still reported), which keeps every stack search short.
inline constexpr size_t kHtmlMaxDepth = 256;

// Reads a whole page and reports it to the visitor.
void ReadHtml(std::string_view html, HtmlVisitor& visitor);

// Decodes character references (named, decimal and hex) the way a browser
// does in text. in_attribute applies the attribute-value rule for legacy
// references without ";" (not decoded before "=" or an alphanumeric).
void DecodeHtmlEntities(std::string_view in, std::string& out, bool in_attribute = false);

// The value of one named reference, name including its ";" when written with
// one ("amp;" or legacy "amp"); nullopt when unknown.
std::optional<std::string_view> LookupHtmlEntity(std::string_view name);

}  // namespace pelkaris::tools
