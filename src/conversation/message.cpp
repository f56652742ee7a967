/*
 * Builds, compares, serialises and inspects conversation messages and the text markers embedded in
 * them. The FromJson functions nest, each reading its own object through jsonread::Members and
 * handing inner objects to the next one down; the ToJson overloads mirror them with the same
 * member names. The text views (display, summary, API parts) each choose differently between
 * Content and Parts. The note functions at the end wrap text in fixed markers and later find those
 * markers again, so writers and scanners must change together.
 */
#include "conversation/message.h"

#include <filesystem>

#include "base/strings.h"
#include "conversation/json_read.h"

namespace pelkaris::conversation {

std::string ToolFailureText(std::string_view reason) { return std::string(kToolFailurePrefix) + std::string(reason); }

// Older files and other writers may leave out the blank after the colon.
bool IsToolFailureText(std::string_view content) { return content.starts_with(kToolFailurePrefix.substr(0, 6)); }

// Strips the same six characters IsToolFailureText matched, then the blanks after them, so both
// spellings of the prefix give the same reason. The result is a view into content and lives only
// as long as it.
std::string_view ToolFailureReason(std::string_view content) {
  if (!IsToolFailureText(content)) return content;
  content.remove_prefix(6);
  while (!content.empty() && content.front() == ' ') content.remove_prefix(1);
  return content;
}

using base::Json;
using base::TrimSpace;

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Compares images by value, so separately loaded messages can be equal although their pointers
// differ. Two nulls are equal; null and an empty image are not.
bool SameImage(const std::shared_ptr<ImageURL>& a, const std::shared_ptr<ImageURL>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Last element of a path written with either separator (a source path may
// come from another system's session file).
std::string BaseName(std::string_view path) {
  path = TrimSpace(path);
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // In "C:\pics\a.png" the last separator is at index 7, giving "a.png"; trailing separators are
  // gone by now, so "/tmp/dir/" gives "dir".
  auto p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace

ContentPart ContentPart::MakeText(std::string text) {
  ContentPart p;
  p.Type = std::string(part_types::kText);
  p.Text = std::move(text);
  return p;
}

ContentPart ContentPart::MakeImage(std::string url, std::string detail, std::string source_path) {
  ContentPart p;
  p.Type = std::string(part_types::kImageURL);
  p.Image = std::make_shared<ImageURL>(ImageURL{std::move(url), std::move(detail), std::move(source_path)});
  return p;
}

bool ContentPart::operator==(const ContentPart& o) const {
  return Type == o.Type && Text == o.Text && SameImage(Image, o.Image);
}

bool Message::operator==(const Message& o) const {
  return Role == o.Role && Content == o.Content && Parts == o.Parts && Name == o.Name &&
         ToolCallID == o.ToolCallID && ToolCalls == o.ToolCalls && Reasoning == o.Reasoning &&
         Thinking == o.Thinking;
}

bool Message::IsMultimodal() const {
  for (const auto& p : Parts) {
    if (p.Type == part_types::kImageURL && p.Image && (!Blank(p.Image->URL) || !Blank(p.Image->SourcePath)))
      return true;
  }
  return false;
}

// Content that isn't blank wins and is returned untrimmed; otherwise the parts are joined with
// single blanks. Text "look" followed by an image from "/tmp/a.png" gives "look [image:a.png]".
std::string Message::DisplayText() const {
  if (!Blank(Content)) return Content;
  std::string line;
  for (const auto& p : Parts) {
    if (p.Type == part_types::kText) {
      auto t = TrimSpace(p.Text);
      if (t.empty()) continue;
      if (!line.empty()) line += ' ';
      line += t;
    } else if (p.Type == part_types::kImageURL) {
      if (!line.empty()) line += ' ';
      if (p.Image && !Blank(p.Image->SourcePath)) {
        line += "[image:" + BaseName(p.Image->SourcePath) + "]";
      } else {
        line += "[image]";
      }
    }
  }
  return std::string(TrimSpace(line));
}

// Opposite order to DisplayText: once there are parts, Content is ignored, since NewUserMessage
// stores the same text in both and using both would repeat it. Pieces go on separate lines.
std::string Message::TextForSummary() const {
  if (Parts.empty()) return std::string(TrimSpace(Content));
  std::string out;
  for (const auto& p : Parts) {
    if (p.Type == part_types::kText) {
      auto t = TrimSpace(p.Text);
      if (t.empty()) continue;
      if (!out.empty()) out += '\n';
      out += t;
    } else if (p.Type == part_types::kImageURL) {
      if (!out.empty()) out += '\n';
      out += markers::kImagePlaceholder;
    }
  }
  return std::string(TrimSpace(out));
}

// Filters out image and text parts with nothing to send, then falls back to Content as a single
// text part when no part is left. The result is empty only if Content is blank too.
std::vector<ContentPart> Message::APIContentParts() const {
  std::vector<ContentPart> out;
  for (const auto& p : Parts) {
    if (p.Type == part_types::kText && Blank(p.Text)) continue;
    if (p.Type == part_types::kImageURL && (!p.Image || (Blank(p.Image->URL) && Blank(p.Image->SourcePath))))
      continue;
    out.push_back(p);
  }
  if (!out.empty()) return out;
  auto c = TrimSpace(Content);
  if (c.empty()) return {};
  out.push_back(ContentPart::MakeText(std::string(c)));
  return out;
}

const Message& Message::StripInlineImagesForStorage() const {
  for (const auto& p : Parts) {
    if (p.Type != part_types::kImageURL || !p.Image) continue;
    // Without a source path the data URL is the only hold on the image here, so it is kept.
    if (Blank(p.Image->SourcePath)) continue;
    if (p.Image->URL.starts_with("data:")) p.Image->URL.clear();
  }
  return *this;
}

// Content gets the trimmed text even when parts are built, and the text part comes before the
// attachments. Without attachments Parts stays empty and Content alone carries the prompt.
Message NewUserMessage(std::string_view text, const std::vector<ContentPart>& attachments) {
  Message m;
  m.Role = std::string(roles::kUser);
  auto t = TrimSpace(text);
  m.Content = std::string(t);
  if (attachments.empty()) return m;
  m.Parts.reserve(attachments.size() + 1);
  if (!t.empty()) m.Parts.push_back(ContentPart::MakeText(std::string(t)));
  for (const auto& a : attachments) m.Parts.push_back(a);
  return m;
}

Message NewTextMessage(std::string_view role, std::string_view content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::string(content);
  return m;
}

// ---- JSON ----

Json ToJson(const ImageURL& v) {
  Json j = Json::object();
  if (!v.URL.empty()) j["url"] = v.URL;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
  if (!v.SourcePath.empty()) j["source_path"] = v.SourcePath;
  return j;
}

Json ToJson(const ContentPart& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  if (!v.Text.empty()) j["text"] = v.Text;
  if (v.Image) j["image_url"] = ToJson(*v.Image);
  return j;
}

// Both members are written even when empty. Arguments goes out as a JSON string, not a nested
// object, and FunctionCallFromJson accepts only a string or null for it.
Json ToJson(const FunctionCall& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["arguments"] = v.Arguments;
  return j;
}

Json ToJson(const ToolCall& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["function"] = ToJson(v.Function);
  if (!v.ExtraContent.is_null()) j["extra_content"] = v.ExtraContent;
  return j;
}

Json ToJson(const ThinkingBlock& v) {
  Json j = Json::object();
  if (!v.Text.empty()) j["text"] = v.Text;
  if (!v.Signature.empty()) j["signature"] = v.Signature;
  if (!v.Redacted.empty()) j["redacted"] = v.Redacted;
  if (!v.ID.empty()) j["id"] = v.ID;
  if (!v.Encrypted.empty()) j["encrypted"] = v.Encrypted;
  return j;
}

// Apart from role, an empty member is left out, and MessageFromJson then leaves that field at its
// default.
Json ToJson(const Message& v) {
  Json j = Json::object();
  j["role"] = v.Role;
  if (!v.Content.empty()) j["content"] = v.Content;
  if (!v.Parts.empty()) {
    Json a = Json::array();
    for (const auto& p : v.Parts) a.push_back(ToJson(p));
    j["parts"] = std::move(a);
  }
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.ToolCallID.empty()) j["tool_call_id"] = v.ToolCallID;
  if (!v.ToolCalls.empty()) {
    Json a = Json::array();
    for (const auto& c : v.ToolCalls) a.push_back(ToJson(c));
    j["tool_calls"] = std::move(a);
  }
  if (!v.Reasoning.empty()) j["reasoning"] = v.Reasoning;
  if (!v.Thinking.empty()) {
    Json a = Json::array();
    for (const auto& t : v.Thinking) a.push_back(ToJson(t));
    j["thinking"] = std::move(a);
  }
  return j;
}

Json ToJson(const std::vector<Message>& v) {
  Json a = Json::array();
  for (const auto& m : v) a.push_back(ToJson(m));
  return a;
}

namespace {
using jsonread::Key;

// Reads an array by calling one on each element. Items gather in a local list that replaces out
// only once all have succeeded, so a failure leaves out untouched and a repeated member replaces
// the earlier list instead of adding to it. Null keeps what out holds.
template <class T, class F>
base::Status ListOf(const Json& v, std::string_view name, std::vector<T>& out, F&& one) {
  if (v.is_null()) return {};
  if (!v.is_array()) return jsonread::TypeError(name, "an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto r = one(v[i]);
    // Adds the position to the error: a bad third message is reported under "messages[2]".
    if (!r) return base::Fail(std::move(r.error()).Wrap(std::string(name) + "[" + std::to_string(i) + "]"));
    items.push_back(std::move(*r));
  }
  out = std::move(items);
  return {};
}
}  // namespace

base::Result<ImageURL> ImageURLFromJson(const Json& j) {
  ImageURL v;
  PK_TRY(jsonread::Members(j, "image_url", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "url")) return jsonread::Str(x, "url", v.URL);
    if (Key(k, "detail")) return jsonread::Str(x, "detail", v.Detail);
    if (Key(k, "source_path")) return jsonread::Str(x, "source_path", v.SourcePath);
    return {};
  }));
  return v;
}

base::Result<ContentPart> ContentPartFromJson(const Json& j) {
  ContentPart v;
  PK_TRY(jsonread::Members(j, "part", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "type")) return jsonread::Str(x, "type", v.Type);
    if (Key(k, "text")) return jsonread::Str(x, "text", v.Text);
    if (Key(k, "image_url")) {
      // Null clears an image set by an earlier repeated member, whereas a null string member
      // leaves the earlier value standing.
      if (x.is_null()) {
        v.Image.reset();
        return {};
      }
      auto img = ImageURLFromJson(x);
      if (!img) return base::Fail(std::move(img.error()));
      v.Image = std::make_shared<ImageURL>(std::move(*img));
    }
    return {};
  }));
  return v;
}

base::Result<FunctionCall> FunctionCallFromJson(const Json& j) {
  FunctionCall v;
  PK_TRY(jsonread::Members(j, "function", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "name")) return jsonread::Str(x, "name", v.Name);
    if (Key(k, "arguments")) return jsonread::Str(x, "arguments", v.Arguments);
    return {};
  }));
  return v;
}

base::Result<ToolCall> ToolCallFromJson(const Json& j) {
  ToolCall v;
  PK_TRY(jsonread::Members(j, "tool_call", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "id")) return jsonread::Str(x, "id", v.ID);
    if (Key(k, "type")) return jsonread::Str(x, "type", v.Type);
    // Parsed into a fresh FunctionCall and then moved in whole, so a repeated member doesn't merge
    // with the earlier one, and null gives an empty call.
    if (Key(k, "function")) {
      auto f = FunctionCallFromJson(x);
      if (!f) return base::Fail(std::move(f.error()).Wrap("function"));
      v.Function = std::move(*f);
      return {};
    }
    if (Key(k, "extra_content")) v.ExtraContent = x;
    return {};
  }));
  return v;
}

base::Result<ThinkingBlock> ThinkingBlockFromJson(const Json& j) {
  ThinkingBlock v;
  PK_TRY(jsonread::Members(j, "thinking", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "text")) return jsonread::Str(x, "text", v.Text);
    if (Key(k, "signature")) return jsonread::Str(x, "signature", v.Signature);
    if (Key(k, "redacted")) return jsonread::Str(x, "redacted", v.Redacted);
    if (Key(k, "id")) return jsonread::Str(x, "id", v.ID);
    if (Key(k, "encrypted")) return jsonread::Str(x, "encrypted", v.Encrypted);
    return {};
  }));
  return v;
}

// One malformed part, call or thinking block fails the whole message. No member is required: an
// empty object or null gives a default Message.
base::Result<Message> MessageFromJson(const Json& j) {
  Message v;
  PK_TRY(jsonread::Members(j, "message", [&](std::string_view k, const Json& x) -> base::Status {
    if (Key(k, "role")) return jsonread::Str(x, "role", v.Role);
    if (Key(k, "content")) return jsonread::Str(x, "content", v.Content);
    if (Key(k, "parts")) return ListOf(x, "parts", v.Parts, ContentPartFromJson);
    if (Key(k, "name")) return jsonread::Str(x, "name", v.Name);
    if (Key(k, "tool_call_id")) return jsonread::Str(x, "tool_call_id", v.ToolCallID);
    if (Key(k, "tool_calls")) return ListOf(x, "tool_calls", v.ToolCalls, ToolCallFromJson);
    if (Key(k, "reasoning")) return jsonread::Str(x, "reasoning", v.Reasoning);
    if (Key(k, "thinking")) return ListOf(x, "thinking", v.Thinking, ThinkingBlockFromJson);
    return {};
  }));
  return v;
}

base::Result<std::vector<Message>> MessagesFromJson(const Json& j) {
  std::vector<Message> out;
  PK_TRY(ListOf(j, "messages", out, MessageFromJson));
  return out;
}

// ---- Notes ----

std::string WrapBlock(std::string_view body) {
  std::string out(markers::kBlockOpen);
  out += TrimSpace(body);
  out += '\n';
  out += markers::kBlockClose;
  return out;
}

std::string WrapNote(std::string_view text) {
  std::string out(markers::kNoteOpen);
  out += TrimSpace(text);
  out += markers::kNoteClose;
  return out;
}

// ScanNamedBlocks reads the label back up to the first double quote, so a label must not contain
// one or its name comes back cut short.
std::string FormatLabelledNote(std::string_view label, std::string_view body) {
  std::string out(markers::kLabelledOpen);
  out += label;
  out += markers::kLabelledAfterName;
  out += TrimSpace(body);
  out += markers::kLabelledClose;
  return out;
}

namespace {
// The opening markers without their trailing line break, so a note whose
// first line was re-wrapped or trimmed is still recognised.
std::string_view Head(std::string_view marker) {
  while (!marker.empty() && marker.back() == '\n') marker.remove_suffix(1);
  return marker;
}
}  // namespace

// Goes by the opening marker alone; no closing marker is looked for. White space before the marker
// is ignored, but a marker further inside the text doesn't count.
bool IsInjectedUserText(std::string_view text) {
  auto t = TrimSpace(text);
  return t.starts_with(Head(markers::kNoteOpen)) || t.starts_with(Head(markers::kBlockOpen)) ||
         t.starts_with(markers::kLabelledOpen);
}

bool IsMarkedNote(std::string_view text) { return TrimSpace(text).starts_with(markers::kMarkedNote); }

// Returns the trimmed contents of the notes in order. The text must begin with a note; otherwise
// the result is empty even if one follows later. With O and C for the markers, "O a C mid O b"
// gives "a" and "b": "mid" is skipped, and the unclosed last note runs to the end.
std::vector<std::string> ExtractMarkedSpans(std::string_view text) {
  std::vector<std::string> out;
  const std::string_view open = Head(markers::kNoteOpen);
  const std::string_view close = TrimSpace(markers::kNoteClose);
  if (!TrimSpace(text).starts_with(open)) return out;
  size_t pos = 0;
  while (true) {
    auto o = text.find(open, pos);
    if (o == std::string_view::npos) break;
    size_t start = o + open.size();
    auto c = text.find(close, start);
    if (c == std::string_view::npos) {
      out.emplace_back(TrimSpace(text.substr(start)));
      break;
    }
    out.emplace_back(TrimSpace(text.substr(start, c - start)));
    pos = c + close.size();
  }
  return out;
}

// Unlike ExtractMarkedSpans, this accepts blocks anywhere in the text, and an opening without a
// closing marker ends the scan with no block for it. Blocks don't nest: an opening inside a block
// is just part of its text.
std::vector<NamedBlock> ScanNamedBlocks(std::string_view text) {
  std::vector<NamedBlock> out;
  const std::string_view open = markers::kLabelledOpen;
  const std::string_view close = TrimSpace(markers::kLabelledClose);
  size_t pos = 0;
  while (true) {
    auto o = text.find(open, pos);
    if (o == std::string_view::npos) break;
    auto c = text.find(close, o + open.size());
    if (c == std::string_view::npos) break;
    size_t end = c + close.size();
    NamedBlock b;
    b.Text = std::string(text.substr(o, end - o));
    // Runs from just past the opening marker to the end of the block. If it starts with plan" the
    // name is plan; with no quote at all, the name takes the whole of it, closing marker included.
    auto rest = text.substr(o + open.size(), end - o - open.size());
    auto q = rest.find('"');
    b.Name = std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
    out.push_back(std::move(b));
    pos = end;
  }
  return out;
}

// Scans only the Content of user and tool messages, so blocks held in Parts or under other roles
// are not reported. A name used by several blocks appears once, and the set keeps names sorted.
std::set<std::string> CollectBlockNames(const std::vector<Message>& messages) {
  std::set<std::string> names;
  for (const auto& m : messages) {
    if (m.Role != roles::kUser && m.Role != roles::kTool) continue;
    for (auto& b : ScanNamedBlocks(m.Content)) names.insert(std::move(b.Name));
  }
  return names;
}

}  // namespace pelkaris::conversation
