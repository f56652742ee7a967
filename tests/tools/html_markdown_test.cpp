/*
 * Checks the HTML to Markdown converter by exact comparison of its output, mainly through one
 * table of named cases that feeds a parameterised test. Separate tests cover what does not fit the
 * table: the list of link targets gathered through the optional second argument, very deep
 * nesting, and the entity decoder called on its own. The tests share no state, so a case can be
 * added or removed without touching the others.
 */
#include "tools/html_markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/html_markdown_reader.h"

namespace pelkaris::tools {
namespace {

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
struct Case {
  const char* name;
  const char* html;
  const char* markdown;
};

// GoogleTest finds this function through the namespace of Case and uses it to show the parameter.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HtmlToMarkdownTest : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToMarkdownTest, Converts) {
  EXPECT_EQ(HtmlToMarkdown(GetParam().html), GetParam().markdown) << GetParam().html;
}

// Output is compared whole, so blank lines count and no newline may end it. Spaces move outside
// emphasis: "a<b> bold </b>b" gives "a **bold** b". A code fence is one backtick longer than the
// longest run inside, so content with three gets four. Continuation lines are indented by the
// width of the marker, three spaces after "7. ". Block characters are escaped only where they
// would start a block: "# hash" gets a backslash, the later "a # b" does not. Link targets are
// trimmed, and spaces and parentheses in them percent-encoded.
const Case kCases[] = {
    {"HeadingsAndParagraphs",
     "<h1>Title &amp; more</h1><p>One\n   two\tthree</p><h3>Sub</h3><p>Four</p>",
     "# Title & more\n\nOne two three\n\n### Sub\n\nFour"},
    {"InlineMarkupKeepsSpacesOutside",
     "<p>a<b> bold </b>b <em>it</em>, <del>gone</del> x<strong></strong>y</p>",
     "a **bold** b *it*, ~~gone~~ xy"},
    {"NestedSameEmphasisNotDoubled", "<p><b>a <strong>b</strong> c</b></p>", "**a b c**"},
    {"Links",
     "<p><a href=\" https://x.org/a b(1) \">the [site]</a> <a href=\"javascript:go()\">js</a> "
     "<a>bare</a> <a href=\"/e\"></a>end</p>",
     "[the \\[site\\]](https://x.org/a%20b%281%29) js bare end"},
    {"ImagesDropInlineData",
     "<p><a href=\"/p\"><img src=\"/i.png\" alt=\"An\n image\"></a> <img src=\"data:image/png;base64,AA\" alt=\"dot\"> "
     "<img src=\"\"></p>",
     "[![An image](/i.png)](/p) dot"},
    {"CodeSpans", "<p>Call <code>f(a)</code> or <code>a`b</code> or <code>`x</code></p>",
     "Call `f(a)` or ``a`b`` or `` `x ``"},
    {"PreKeepsLayoutAndLanguage",
     "<pre><code class=\"hl language-go\">\nfunc f() {\n\n\treturn <b>1</b>\n}\n</code></pre><p>after</p>",
     "```go\nfunc f() {\n\n\treturn 1\n}\n```\n\nafter"},
    {"PreFenceLongerThanContent", "<pre>a ``` b</pre>", "````\na ``` b\n````"},
    {"UnorderedListsNestAndCloseImplicitly",
     "<ul><li>one<li>two<ul><li>deep</li></ul></li><li>three</ul><p>next</p>",
     "- one\n- two\n  - deep\n- three\n\nnext"},
    {"OrderedListStartAndLooseItems",
     "<ol start=\"7\"><li><p>seven</p><p>more</p></li><li>eight</li></ol>",
     "7. seven\n\n   more\n\n8. eight"},
    {"ItemStartingWithList", "<ul><li><ul><li>x</li></ul></li></ul>", "- - x"},
    {"EmptyItemLeavesNoMarker", "<ul><li></li><li>b</li></ul>", "- b"},
    {"BlockQuote",
     "<p>before</p><blockquote><p>one</p><p>two</p><ul><li>i</li></ul></blockquote><p>after</p>",
     "before\n\n> one\n>\n> two\n>\n> - i\n\nafter"},
    {"Tables",
     "<table><caption>Cap</caption><thead><tr><th>A</th><th>B|C</th></tr></thead>"
     "<tr><td>1<td><i>two</i><tr><td colspan=2>wide</td></tr></table>",
     "Cap\n\n| A | B\\|C |\n| --- | --- |\n| 1 | *two* |\n| wide | |"},
    {"TableCellsWithoutRowsAndNestedTables",
     "<table><td>a<br>b</td><td><table><tr><td>x</td><td>y</td></tr></table></td></table>",
     "| a b | x y |\n| --- | --- |"},
    {"TableInsideListItem", "<ul><li>t<table><tr><td>c</td></tr></table></li></ul>",
     "- t\n\n  | c |\n  | --- |"},
    {"LineBreaks", "<p>a<br>b<br><br>c</p>", "a\nb\n\nc"},
    {"RuleAndDefinitions", "<p>a</p><hr><dl><dt>Term</dt><dd>Means</dd></dl>", "a\n\n---\n\nTerm\n: Means"},
    {"DropsScriptsStylesHeadAndHidden",
     "<html><head><title>T</title><style>p{}</style><script>var s=\"<p>x</p>\";</script></head><body>"
     "<noscript>enable js</noscript><template><p>t</p></template><svg><title>icon</title><path d=\"M0\"/></svg>"
     "<div hidden>h1</div><span aria-hidden=\"TRUE\">h2</span><div style=\"Display : None\">h3</div>"
     "<p style=\"visibility:hidden\">h4</p><dialog>d</dialog><input type=\"hidden\" value=\"v\">"
     "<select><option>opt</option></select><p>kept</p></body></html>",
     "kept"},
    {"EscapesOnlyBlockStarts",
     "<p># hash</p><p>1. one</p><p>- dash</p><p>&gt; gt</p><p>---</p><p>snake_case *star* a # b</p>",
     "\\# hash\n\n1\\. one\n\n\\- dash\n\n\\> gt\n\n\\---\n\nsnake_case *star* a # b"},
    {"Entities",
     "<p>&copy; &#169; &#xA9; &notit; &amp;lt; &#x80; &#0; &#x110000; &bogus; &AMP &nbsp;x</p>",
     "\xC2\xA9 \xC2\xA9 \xC2\xA9 \xC2\xACit; &lt; \xE2\x82\xAC \xEF\xBF\xBD \xEF\xBF\xBD &bogus; & x"},
    {"AttributeEntityRule", "<p><a href=\"/q?a=1&copy=2&amp;b=3&lt\">q</a></p>", "[q](/q?a=1&copy=2&b=3%3C)"},
    {"BrokenMarkup",
     "<p>1 < 2 <!-- note --> and </span> 3<p>next<div>unclosed <b>bold",
     "1 < 2 and 3\n\nnext\n\nunclosed **bold**"},
    {"UnclosedEmphasisKeepsStructure",
     "<b>Warning: <ul><li>one</li><li>two</li></ul><table><tr><td>x</td></tr></table><p>after</p>",
     "**Warning:**\n\n- one\n- two\n\n| x |\n| --- |\n\nafter"},
    {"CardLinkKeepsItsHeading", "<a href=\"/story\"><div><h3>Title</h3><p>Summary here</p></div></a>",
     "[Title Summary here](/story)"},
    {"LinkEndsBeforeAList", "<a href=\"/x\">menu<ul><li>item</li></ul></a>", "[menu](/x)\n\n- item"},
    {"EndOfInputInsideTag", "<p>text</p><a href=\"x", "text"},
    {"EmptyPage", "<html><body>  \n </body></html>", ""},
};

// The lambda replaces the default numbering, so a case can be picked by name, such as
// Html/HtmlToMarkdownTest.Converts/Links.
INSTANTIATE_TEST_SUITE_P(Html, HtmlToMarkdownTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Targets are collected apart from the visible text, so the link in a hidden div is listed
// although its text is dropped. Markup inside a script is plain script text and adds nothing, and
// neither does an anchor without href. Targets arrive trimmed and decoded. Attribute names ignore
// case and the first of two wins, so "/b?x=1&y=2" is kept and "/dup" is not.
TEST(HtmlToMarkdown, CollectsEveryHrefInOrder) {
  std::vector<std::string> hrefs;
  HtmlToMarkdown(
      "<a href=\" /a \">A</a><div hidden><a href=\"/hidden\">H</a></div><a name=\"x\">no href</a>"
      "<script><a href=\"/in-script\"></script><a HREF=\"/b?x=1&amp;y=2\" href=\"/dup\">B</a>",
      &hrefs);
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/a", "/hidden", "/b?x=1&y=2"}));
}

TEST(HtmlToMarkdown, DeepNestingStaysLinearAndKeepsText) {
  // Far deeper than any real page: must neither overflow the stack nor
  // slow down quadratically (the test would time out).
  std::string html;
  // Two elements per round leave 400,000 open at once.
  for (int i = 0; i < 200000; ++i) html += "<div><span>";
  html += "core";
  for (int i = 0; i < 200000; ++i) html += "</span></div>";
  html += "<p>tail</p>";
  std::string md = HtmlToMarkdown(html);
  EXPECT_NE(md.find("core"), std::string::npos);
  // The guard keeps the failure message from calling substr with a wrapped start when the output
  // is shorter than 40 characters.
  EXPECT_TRUE(md.ends_with("tail")) << md.substr(md.size() > 40 ? md.size() - 40 : 0);
}

TEST(DecodeHtmlEntities, TextAndAttributeRules) {
  // A name without its semicolon is decoded in text, but in an attribute it stays as written when
  // a letter or "=" follows, so that a query such as "a&amp=b" survives. With the semicolon it is
  // decoded in both. Numeric references may end without one, which turns "&#65&#x42;&#X43" into
  // "ABC". A surrogate number becomes the replacement character, references without digits stay as
  // text, and one name may yield two code points.
  struct {
    const char* in;
    bool attr;
    const char* out;
  } cases[] = {
      {"a&ampb", false, "a&b"},
      {"a&ampb", true, "a&ampb"},
      {"a&amp=b", true, "a&amp=b"},
      {"&amp;=", true, "&="},
      {"&#65&#x42;&#X43", false, "ABC"},
      {"&#xD800;", false, "\xEF\xBF\xBD"},
      {"&#;&#x;&", false, "&#;&#x;&"},
      {"&NotNestedGreaterGreater;", false, "\xE2\xAA\xA2\xCC\xB8"},
  };
  for (const auto& c : cases) {
    // The decoder writes into a string it is given, so each case starts with a fresh one.
    std::string out;
    DecodeHtmlEntities(c.in, out, c.attr);
    EXPECT_EQ(out, c.out) << c.in << " attr=" << c.attr;
  }
}

}  // namespace
}  // namespace pelkaris::tools
