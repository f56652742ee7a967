/*
 * Checks, without a server or process, the functions that turn MCP names and JSON into what the
 * program uses. Names are joined and split, filters applied, a listing reply parsed into tool
 * records, a call's raw reply shaped into text, images and an optional error, and the records
 * formatted as a list. Tables pair inputs with exact outputs, so a changed marker, limit or
 * trimming rule shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "extensions/mcp/mcp_tool.h"
#include "extensions/mcp/records.h"

namespace pelkaris::extensions::mcp {
namespace {

using base::Json;

// Both parts are trimmed before they are joined. If either is then empty, as with the tool "  ",
// the result is the bare "mcp" and not a name with a hole in it.
TEST(McpNames, Qualify) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {" files ", "read", "mcp__files__read"},
      {"files", " read ", "mcp__files__read"},
      {"", "read", "mcp"},
      {"files", "  ", "mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifyMcpToolName(c.server, c.tool), c.want) << c.server << "/" << c.tool;
}

// The inverse of qualifying, but lenient: a plain name passes through trimmed, and a "files/"
// prefix is dropped in any case when it names this server. A prefix with nothing after it is kept,
// so "mcp__files__ " gives "mcp__files__" and not an empty tool name.
TEST(McpNames, Split) {
  struct Case {
    std::string server, name, want;
  } cases[] = {
      {"files", "read", "read"},
      {"files", "files/read", "read"},
      {"files", "FILES/read", "read"},
      {"files", "mcp__files__read", "read"},
      // The server part of a qualified name is not compared.
      {"files", "MCP__other__read", "read"},
      // An empty server part is not the qualified form.
      {"files", "mcp____read", "mcp____read"},
      {"files", "mcp__files__ ", "mcp__files__"},
      {"", " read ", "read"},
      {"files", "other/read", "other/read"},
      {"files", "  ", ""},
      // A server whose name holds "__" keeps its tools' names whole.
      {"srv__x", "mcp__srv__x__tool", "tool"},
      {"srv__x", "mcp__srv__x__a__b", "a__b"},
      {"srv", "mcp__srv__x__tool", "x__tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMcpToolName(c.server, c.name), c.want) << c.server << " " << c.name;
}

// The first list admits and the second refuses; an empty first list admits any named tool. Refusal
// wins, and names are compared trimmed and without case, so in both " READ " blocks "read"
// although the first list holds it. A blank name is refused.
TEST(McpToolFilter, Allows) {
  config::McpToolFilter only_read{{"read", "list"}, {}};
  config::McpToolFilter except_write{{}, {"write"}};
  config::McpToolFilter both{{"read"}, {" READ "}};
  struct Case {
    std::optional<config::McpToolFilter> filter;
    std::string tool;
    bool want;
  } cases[] = {
      {std::nullopt, "anything", true},   {only_read, "Read", true},      {only_read, "write", false},
      {except_write, "write", false},     {except_write, "read", true},   {both, "read", false},
      {except_write, "  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(McpToolFilterAllows(c.filter, c.tool), c.want) << c.tool;
}

// Optional fields have to stay distinguishable: a missing schema is null and a missing hint means
// not read-only, and ToJson leaves both keys out. Text that is not JSON, or tools that is not an
// array, is an error and not an empty list.
TEST(McpToolList, ParsesServerOrderAndReadOnlyHint) {
  auto tools = ParseMcpToolList("fs", R"({"tools":[
      {"name":"read","description":"Read a file","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
      {"name":"write","description":"Write"}]})");
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].FullName, "mcp__fs__read");
  EXPECT_TRUE((*tools)[0].ReadOnly);
  EXPECT_FALSE((*tools)[1].ReadOnly);
  EXPECT_TRUE((*tools)[1].InputSchema.is_null());
  Json j = (*tools)[1].ToJson();
  EXPECT_FALSE(j.contains("input_schema"));
  EXPECT_FALSE(j.contains("read_only"));
  EXPECT_FALSE(ParseMcpToolList("fs", "not json"));
  EXPECT_FALSE(ParseMcpToolList("fs", R"({"tools":3})"));
}

// Returns the item as serialized JSON, ready to be pasted between the brackets of a content array.
std::string ImageItem(const std::string& data, const std::string& type = "image/png") {
  return Json{{"type", "image"}, {"data", data}, {"mimeType", type}}.dump();
}

TEST(McpCallResult, Shapes) {
  const std::string png = base::Base64Encode("\x89PNG-bytes!");  // 11 bytes: one "=" of padding
  // The 11 bytes encode to 16 characters, 15 without the padding; both forms must decode to an
  // image.
  std::string unpadded = png;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // text is what the model would read, error is set just for isError replies. With isError and no
  // content the raw reply serves as both, so a failure is not left without words. A raw string
  // that is not a result object passes through whole.
  struct Case {
    std::string name, raw, text;
    size_t images;
    std::optional<std::string> error;
  } cases[] = {
      {"plain text", R"({"content":[{"type":"text","text":" hi "}]})", "hi", 0, std::nullopt},
      {"empty content with isError", R"({"content":[],"isError":true})", R"({"content":[],"isError":true})", 0,
       R"({"content":[],"isError":true})"},
      {"isError with text", R"({"content":[{"type":"text","text":"boom"}],"isError":true})", "boom", 0, "boom"},
      {"user-only text is left out",
       R"({"content":[{"type":"text","text":"secret","annotations":{"audience":["user"]}},{"type":"text","text":"ok"}]})",
       "ok", 0, std::nullopt},
      {"assistant in other case is admitted",
       R"({"content":[{"type":"text","text":"ok","annotations":{"audience":["Assistant "]}}]})", "ok", 0,
       std::nullopt},
      {"padded image", R"({"content":[)" + ImageItem(png) + "]}", "", 1, std::nullopt},
      {"unpadded image", R"({"content":[)" + ImageItem(unpadded) + "]}", "", 1, std::nullopt},
      {"bad image data", R"({"content":[)" + ImageItem("!!!") + "]}", "[image with invalid data]", 0, std::nullopt},
      {"unsupported type", R"({"content":[)" + ImageItem(png, "image/tiff") + "]}",
       "[image of unsupported type image/tiff]", 0, std::nullopt},
      {"resource link with only a uri", R"({"content":[{"type":"resource_link","uri":"file:///a"}]})",
       "⟪ link · file:///a ⟫", 0, std::nullopt},
      {"embedded text resource", R"({"content":[{"type":"resource","resource":{"uri":"file:///a.txt","text":"body"}}]})",
       "⟪ resource: file:///a.txt ⟫\nbody", 0, std::nullopt},
      {"embedded binary resource",
       R"({"content":[{"type":"resource","resource":{"uri":"x:/b","mimeType":"application/zip","blob":"QUJD"}}]})",
       "⟪ resource: x:/b · application/zip ⟫ [binary content of type application/zip, 4 base64 characters]", 0,
       std::nullopt},
      {"not an object", "[1,2]", "[1,2]", 0, std::nullopt},
      {"not json", "plain words", "plain words", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shaped = ShapeMcpCallResult(c.raw);
    EXPECT_EQ(shaped.Result.Text, c.text);
    EXPECT_EQ(shaped.Result.Images.size(), c.images);
    // An ASSERT, because the next step dereferences both optionals; a mismatch ends the whole
    // table.
    ASSERT_EQ(shaped.Error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(shaped.Error->message(), *c.error);
    }
  }
}

// The limit counts decoded bytes, not base64 characters, and is inclusive: 4194304 bytes pass,
// though they encode to 5592408 characters, and 4194305 are refused with their size in the text.
// The type is trimmed, lowercased and mapped from jpg to jpeg.
TEST(McpCallResult, ImageSizeLimitAndDataUrl) {
  std::string at_limit(kMaxMcpImageBytes, 'x');
  auto ok = ShapeMcpCallResult(R"({"content":[)" + ImageItem(base::Base64Encode(at_limit), " IMAGE/JPG ") + "]}");
  ASSERT_EQ(ok.Result.Images.size(), 1u);
  EXPECT_TRUE(ok.Result.Images[0].DataURL.starts_with("data:image/jpeg;base64,"));
  auto big = ShapeMcpCallResult(R"({"content":[)" + ImageItem(base::Base64Encode(at_limit + "x")) + "]}");
  EXPECT_TRUE(big.Result.Images.empty());
  EXPECT_NE(big.Result.Text.find("4194305 bytes"), std::string::npos) << big.Result.Text;
}

// Of 41 tools, t0 to t39 are listed and t40 becomes "1 more". A description of 120 bytes stays
// whole; one of 121 keeps 117, since the ellipsis takes 3 bytes in UTF-8 and the total is again
// 120.
TEST(McpToolListing, CutsAndCounts) {
  std::vector<McpToolInfo> tools;
  for (int i = 0; i < 41; ++i) {
    McpToolInfo t;
    t.FullName = "mcp__s__t" + std::to_string(i);
    t.Description = i == 0 ? std::string(120, 'a') : i == 1 ? std::string(121, 'b') : "d";
    tools.push_back(t);
  }
  std::string text = FormatMcpToolList(tools, "");
  EXPECT_NE(text.find(std::string(120, 'a') + "\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(117, 'b') + "…\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(118, 'b')), std::string::npos);
  EXPECT_NE(text.find("mcp__s__t39"), std::string::npos);
  EXPECT_EQ(text.find("mcp__s__t40"), std::string::npos);
  EXPECT_NE(text.find("1 more"), std::string::npos);
  // The query is quoted with JSON-style escapes, so a quote inside it cannot end the quoted part
  // early.
  EXPECT_EQ(FormatMcpToolList({}, "x\"y"), "No MCP tools match \"x\\\"y\"");
}

// The description has 128 bytes and must be cut. Keeping 117 would leave half of the "é", so the
// cut moves back to 116.
TEST(McpToolListing, CutNeverSplitsACharacter) {
  McpToolInfo t;
  t.FullName = "mcp__s__t";
  t.Description = std::string(116, 'a') + "é" + std::string(10, 'a');  // "é" spans bytes 117 and 118
  std::string text = FormatMcpToolList({t}, "");
  EXPECT_NE(text.find(std::string(116, 'a') + "…"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelkaris::extensions::mcp
