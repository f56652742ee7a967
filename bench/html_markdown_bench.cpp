// Converting a large page to Markdown: a generated 1 MB document shaped like
// a real one (navigation, scripts, deeply nested layout blocks, many data
// tables, lists, code samples, character references). Reports the peak heap
// use during the conversion relative to the page size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "heap_peak.h"
#include "tools/html_markdown.h"

namespace {

// Builds one synthetic page before the timed loop, then converts that same string in each
// iteration. Chapters are appended until the target size is reached, their shape varied by a small
// generator with a fixed seed, so successive runs convert identical bytes and their figures can be
// compared. The loop measures the heap anew for each conversion and keeps the largest peak, which
// is finally reported as a ratio to the page size.
std::string MakePage(size_t target) {
  std::string h;
  h.reserve(target + 4096);
  h += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference manual</title>";
  h += "<style>body{font:14px sans-serif}.hidden{display:none}</style>";
  h += "<script>window.dataLayer=[];function t(){return 1<2&&3>2;}</script></head><body>";
  h += "<nav class=\"top\"><ul>";
  for (int i = 0; i < 40; ++i) h += "<li><a href=\"/docs/section-" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
  h += "</ul></nav><main>";
  unsigned seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps, which the generator relies on. The result uses bits 16 to 30,
    // since the low bits repeat after short cycles, and lies in 0 to 32767. The first call returns
    // 21468, and 21468 % 60 is 48, so chapter 1 is 68 wrappers deep.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  int n = 0;
  // The size is tested only between chapters, so the last one is always completed and the page
  // ends somewhat above the target.
  while (h.size() < target) {
    ++n;
    int depth = 20 + static_cast<int>(next() % 60);  // layout wrappers, 20-80 deep
    for (int d = 0; d < depth; ++d) h += (d % 3 == 0) ? "<div class=\"wrap\">" : (d % 3 == 1 ? "<section>" : "<div>");
    h += "<h2 id=\"s" + std::to_string(n) + "\">Chapter " + std::to_string(n) + " &mdash; options &amp; flags</h2>";
    h += "<p>The <code>--flag-" + std::to_string(n) +
         "</code> option sets the <em>mode</em> of the <strong>engine</strong>; see "
         "<a href=\"/docs/ref#opt" + std::to_string(n) + "\">the reference</a> for details&nbsp;and caveats. "
         "Values are &lt;name&gt;=&lt;value&gt; pairs, separated by commas.</p>";
    h += "<table class=\"data\"><thead><tr><th>Name</th><th>Type</th><th>Default</th><th>Description</th></tr></thead><tbody>";
    int rows = 6 + static_cast<int>(next() % 10);
    for (int r = 0; r < rows; ++r) {
      h += "<tr><td><code>opt_" + std::to_string(r) + "</code></td><td>int</td><td>" + std::to_string(next() % 100) +
           "</td><td>Controls <b>part " + std::to_string(r) + "</b> of the pipeline &amp; its cache</td></tr>";
    }
    h += "</tbody></table>";
    h += "<ul><li>First point with <a href=\"/x/" + std::to_string(n) + "\">a link</a><ul><li>nested detail</li>"
         "<li>another detail</li></ul></li><li>Second point</li><li>Third point</li></ul>";
    // The intervals 3, 5 and 4 differ so that chapters mix these extras; chapter 60 is the first
    // to have them all.
    if (n % 3 == 0) {
      h += "<pre><code class=\"language-cpp\">int main() {\n  return run(argc &lt; 2 ? 0 : 1);\n}\n</code></pre>";
    }
    if (n % 5 == 0) h += "<div class=\"ad\" style=\"display:none\"><p>Sponsored</p></div><script>track(" + std::to_string(n) + ")</script>";
    if (n % 4 == 0) h += "<blockquote><p>Note: older releases differ.</p></blockquote>";
    // Closes the wrappers innermost first, repeating the opening rule: d % 3 == 1 was a section,
    // the other two were divs. At depth 20 the innermost is d = 19, so a section closes first.
    // Changing one loop without the other would break the nesting.
    for (int d = depth - 1; d >= 0; --d) h += (d % 3 == 1) ? "</section>" : "</div>";
  }
  h += "</main><footer><p>&copy; 2024 Example</p></footer></body></html>";
  return h;
}

void BM_HtmlToMarkdown1MB(benchmark::State& state) {
  const std::string page = MakePage(1 << 20);
  size_t out_size = 0;
  size_t peak = 0;
  for (auto _ : state) {
    // Must be constructed after the page and before the conversion: its baseline then includes the
    // page, which stays out of the figure. The Markdown string is still alive when the peak is
    // read, so the output does count.
    pelkaris::bench::HeapPeak heap;
    std::string md = pelkaris::tools::HtmlToMarkdown(page);
    peak = std::max(peak, heap.Bytes());
    out_size = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["markdown_bytes"] = static_cast<double>(out_size);
  // A value of 2 means the conversion held, at its peak, twice the page's size on top of the page
  // itself.
  state.counters["peak_heap_per_page_byte"] = static_cast<double>(peak) / static_cast<double>(page.size());
}
BENCHMARK(BM_HtmlToMarkdown1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
