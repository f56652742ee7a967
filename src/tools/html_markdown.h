#pragma once
// HTML to Markdown for pages the model reads. Headings, paragraphs, lists,
// links, images, emphasis, inline code, fenced pre blocks, GitHub-style
// tables, block quotes and definition lists are kept; scripts, styles, the
// document head, embedded media and hidden elements are dropped. Character
// references are decoded. Markdown syntax in the page's own text is escaped
// only where it would start a block (a heading, list or quote), so code
// identifiers and prose stay readable.
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::tools {

// Converts a page. When hrefs is given it receives the href attribute of
// every <a> element in document order, trimmed and unresolved (hidden ones
// included), so a caller can follow links without reading the page twice.
std::string HtmlToMarkdown(std::string_view html, std::vector<std::string>* hrefs = nullptr);

}  // namespace pelkaris::tools
