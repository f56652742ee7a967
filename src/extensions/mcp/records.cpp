/*
 * Turns the JSON that MCP servers send into the structs the rest of the program uses. A tool list
 * becomes McpToolInfo entries, and a call result becomes one text plus images, where an image that
 * cannot be used is replaced by a bracketed note. The overloads taking raw text parse it and hand
 * over to the Json ones, which hold the logic. A tool list fails when it is not JSON or has no
 * "tools" array; a call result is passed through as text instead of failing. No state is kept
 * between calls.
 */
#include "extensions/mcp/records.h"

#include <fmt/format.h>

#include <cctype>

#include "base/base64.h"
#include "base/env.h"
#include "base/strings.h"

namespace pelkaris::extensions::mcp {
namespace {

using base::Json;

constexpr std::string_view kDefaultImageLabel = "image";
constexpr std::string_view kDefaultResourceName = "resource";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string StringAt(const Json& j, std::string_view key) { return base::GetString(j, key); }

// Content without an audience, or naming the assistant, is for the model.
bool ForModel(const Json* annotations) {
  // Missing or malformed annotations count as no restriction. An audience that lists only other
  // roles, such as ["user"], keeps the item from the model.
  if (!annotations || !annotations->is_object()) return true;
  const Json* audience = base::Find(*annotations, "audience");
  if (!audience || !audience->is_array() || audience->empty()) return true;
  for (const auto& role : *audience)
    if (role.is_string() && base::EqualFold(base::TrimSpace(role.get_ref<const std::string&>()), "assistant"))
      return true;
  return false;
}

// The accepted image types, with the one alias in its canonical form.
std::optional<std::string> ImageType(std::string_view mime) {
  // Case and outer spaces do not matter, so " IMAGE/JPG " gives "image/jpeg". The whole string
  // must match: a type with parameters after it is not accepted.
  std::string t = base::ToLower(base::TrimSpace(mime));
  if (t == "image/jpg") return std::string("image/jpeg");
  if (t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp") return t;
  return std::nullopt;
}

// Either image is set and note is empty, or image is unset and note tells the model why. Callers
// test the two independently.
struct DecodedImage {
  std::optional<McpImage> image;
  std::string note;
};

DecodedImage DecodeImage(std::string_view data, std::string_view mime, std::string_view label) {
  data = base::TrimSpace(data);
  mime = base::TrimSpace(mime);
  if (data.empty()) return {std::nullopt, "[image without data]"};
  auto type = ImageType(mime);
  if (!type) return {std::nullopt, fmt::format("[image of unsupported type {}]", base::StripTerminalControls(mime))};
  // The second decoding is tried only when the first refuses the data, and the note about invalid
  // data needs both to fail.
  auto bytes = base::Base64Decode(data, true);
  if (!bytes) bytes = base::Base64Decode(data, false);
  if (!bytes) return {std::nullopt, "[image with invalid data]"};
  if (bytes->empty()) return {std::nullopt, "[empty image]"};
  // The limit applies to the decoded bytes, 4u << 20 = 4194304. The data URL built below is
  // longer, since base64 writes four characters for three bytes.
  if (bytes->size() > kMaxMcpImageBytes)
    return {std::nullopt, fmt::format("[image of {} bytes left out: the limit is {} bytes]", bytes->size(),
                                      kMaxMcpImageBytes)};
  McpImage img;
  // The URL is built from the decoded bytes and the canonical type, so it has one form whichever
  // decoding took the input and however the server spelled the type.
  img.DataURL = "data:" + *type + ";base64," + base::Base64Encode(*bytes);
  img.Label = base::TrimSpace(label).empty() ? std::string(kDefaultImageLabel) : Trimmed(label);
  return {std::move(img), {}};
}

std::string LastSegment(std::string_view uri) {
  uri = base::TrimSpace(uri);
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  if (uri == "/") return "/";
  if (auto slash = uri.rfind('/'); slash != std::string_view::npos) uri.remove_prefix(slash + 1);
  return uri.empty() ? std::string(".") : std::string(uri);
}

// Adds exactly one entry to texts, and at most one image. Text and blob are handled independently,
// so a resource with both yields both.
void AddEmbedded(const Json& res, std::vector<std::string>& texts, std::vector<McpImage>& images) {
  std::string uri = Trimmed(StringAt(res, "uri"));
  std::string mime = Trimmed(StringAt(res, "mimeType"));
  std::string name = Trimmed(StringAt(res, "name"));
  if (name.empty()) name = LastSegment(uri);
  if (name.empty() || name == "." || name == "/") name = kDefaultResourceName;

  std::string heading = "⟪ resource";
  if (!uri.empty()) heading += ": " + uri;
  if (!mime.empty()) heading += " · " + mime;
  heading += " ⟫";

  std::vector<std::string> parts;
  std::string text = Trimmed(StringAt(res, "text"));
  if (!text.empty()) parts.push_back(heading + "\n" + text);
  std::string blob = Trimmed(StringAt(res, "blob"));
  if (!blob.empty()) {
    if (ImageType(mime)) {
      auto dec = DecodeImage(blob, mime, name);
      if (!dec.note.empty()) parts.push_back(dec.note);
      if (dec.image) {
        // With text present the heading is already in parts. Without it, the image would arrive
        // with nothing that says which resource it belongs to.
        if (text.empty()) parts.insert(parts.begin(), heading + " (image attached)");
        images.push_back(std::move(*dec.image));
      }
    } else if (!mime.empty()) {
      parts.push_back(heading + fmt::format(" [binary content of type {}, {} base64 characters]", mime, blob.size()));
    } else {
      parts.push_back(heading + " [binary content]");
    }
  }
  // Reached with no parts only when the resource had neither text nor blob; the heading, and the
  // description if there is one, still tell the model it exists.
  if (parts.empty()) {
    std::string desc = Trimmed(StringAt(res, "description"));
    parts.push_back(desc.empty() ? heading : heading + "\n" + desc);
  }
  texts.push_back(base::Join(parts, "\n"));
}

}  // namespace

Json McpToolInfo::ToJson() const {
  Json j = Json::object();
  j["server"] = Server;
  j["name"] = Name;
  j["full_name"] = FullName;
  j["description"] = Description;
  // The schema and the read-only flag are written only when set, so a reader must take a missing
  // key as "no schema" or "not read-only".
  if (!InputSchema.is_null()) j["input_schema"] = InputSchema;
  if (ReadOnly) j["read_only"] = true;
  return j;
}

// Names match without regard to case or outer spaces. With Only [a, b] and Except [b], a passes
// while b and c do not; an empty Only admits whatever Except does not name.
bool McpToolFilterAllows(const std::optional<config::McpToolFilter>& filter, std::string_view tool) {
  if (!filter) return true;
  tool = base::TrimSpace(tool);
  if (tool.empty()) return false;
  for (const auto& e : filter->Except)
    if (base::EqualFold(base::TrimSpace(e), tool)) return false;
  if (filter->Only.empty()) return true;
  for (const auto& o : filter->Only)
    if (base::EqualFold(base::TrimSpace(o), tool)) return true;
  return false;
}

base::Result<std::vector<McpToolInfo>> ParseMcpToolList(std::string_view server, std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed) return base::Fail(parsed.error().Wrap("tool list"));
  return ParseMcpToolListJson(server, *parsed);
}

base::Result<std::vector<McpToolInfo>> ParseMcpToolListJson(std::string_view server, const Json& result) {
  const Json* tools = base::Find(result, "tools");
  // An empty array is a valid list of no tools.
  if (!tools || !tools->is_array()) return base::Fail("tool list: no \"tools\" array", base::codes::kInvalid);
  std::vector<McpToolInfo> out;
  out.reserve(tools->size());
  for (auto& t : *tools) {
    // An entry that is no object is dropped and the rest are kept, so the result may be shorter
    // than the array.
    if (!t.is_object()) continue;
    McpToolInfo info;
    info.Server = std::string(server);
    info.Name = StringAt(t, "name");
    info.FullName = QualifyMcpToolName(server, info.Name);
    info.Description = StringAt(t, "description");
    if (const Json* schema = base::Find(t, "inputSchema"); schema && schema->is_object()) info.InputSchema = *schema;
    if (const Json* ann = base::Find(t, "annotations"); ann && ann->is_object())
      info.ReadOnly = base::GetBool(*ann, "readOnlyHint");
    out.push_back(std::move(info));
  }
  return out;
}

ShapedCall ShapeMcpCallResult(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed || !parsed->is_object()) {
    ShapedCall out;
    // Error stays unset here, because there is no object to read isError from.
    out.Result.Text = std::string(raw);
    return out;
  }
  return ShapeMcpCallResultJson(*parsed);
}

ShapedCall ShapeMcpCallResultJson(const Json& result) {
  ShapedCall out;
  if (!result.is_object()) {
    // A string is taken as it is; dumping it would add quotes and escapes to what the model reads.
    out.Result.Text = result.is_string() ? result.get<std::string>() : base::DumpJson(result);
    return out;
  }
  std::string raw = base::DumpJson(result);
  bool is_error = base::GetBool(result, "isError");
  const Json* content = base::Find(result, "content");
  std::string raw_text = Trimmed(raw);
  // Without content items the model gets the whole result as JSON, so data the server put in other
  // fields still arrives.
  if (!content || !content->is_array() || content->empty()) {
    out.Result.Text = raw_text;
    if (is_error && !raw_text.empty()) out.Error = base::Error(raw_text, "mcp_tool_error");
    return out;
  }
  std::vector<std::string> texts;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    std::string type = base::ToLower(base::TrimSpace(StringAt(item, "type")));
    if (type == "resource") {
      const Json* res = base::Find(item, "resource");
      if (!res || !res->is_object()) continue;
      if (!ForModel(base::Find(*res, "annotations"))) continue;
      AddEmbedded(*res, texts, out.Result.Images);
      continue;
    }
    if (!ForModel(base::Find(item, "annotations"))) continue;
    if (type == "text") {
      std::string t = Trimmed(StringAt(item, "text"));
      if (!t.empty()) texts.push_back(std::move(t));
    } else if (type == "image") {
      auto dec = DecodeImage(StringAt(item, "data"), StringAt(item, "mimeType"), kDefaultImageLabel);
      if (!dec.note.empty()) texts.push_back(std::move(dec.note));
      if (dec.image) out.Result.Images.push_back(std::move(*dec.image));
    } else if (type == "resource_link") {
      std::string link = "⟪ link";
      if (std::string n = Trimmed(StringAt(item, "name")); !n.empty()) link += ": " + n;
      if (std::string u = Trimmed(StringAt(item, "uri")); !u.empty()) link += " · " + u;
      if (std::string m = Trimmed(StringAt(item, "mimeType")); !m.empty()) link += " · " + m;
      link += " ⟫";
      if (std::string d = Trimmed(StringAt(item, "description")); !d.empty()) link += "\n" + d;
      texts.push_back(std::move(link));
    }
  }
  out.Result.Text = Trimmed(base::Join(texts, "\n"));
  // When no item gave text or an image, for example because all were of a type not handled above,
  // the raw JSON stands in for an empty answer.
  if (out.Result.Text.empty() && out.Result.Images.empty()) out.Result.Text = raw_text;
  if (is_error)
    out.Error = base::Error(out.Result.Text.empty() ? "the tool reported an error" : out.Result.Text, "mcp_tool_error");
  return out;
}

// Works in one pass, so a "$" inside a substituted value is not expanded again. With HOME=/root,
// "${HOME}x" gives "/rootx", while "$HOMEx" looks up HOMEx.
std::string ExpandEnvReferences(std::string_view text) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char holds for
  // non-ASCII bytes on many platforms.
  auto name_char = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // An unclosed "${" ends the expansion: it and everything after it are copied unchanged.
      if (close == std::string_view::npos) {
        out += text.substr(i);
        break;
      }
      out += base::Getenv(text.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    // A "$" with no name after it stays, and the next character gets its own round, so "$$A" gives
    // "$" and then the value of A.
    if (end == i + 1) {
      out += '$';
      continue;
    }
    out += base::Getenv(text.substr(i + 1, end - i - 1));
    // Points at the last character of the name, because the loop's ++i then steps past it.
    i = end - 1;
  }
  return out;
}

}  // namespace pelkaris::extensions::mcp
