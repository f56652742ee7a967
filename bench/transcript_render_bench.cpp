// Drawing the transcript. Each benchmark prints its budget beside the
// figure ("budget_ms"). A 1 MB Markdown answer never seen before renders at
// width 100 within 150 ms (it is drawn once, when it is printed: a streaming
// answer redraws only its last piece); drawn again, within 10 ms; 10,000
// lines of C++ never seen before are coloured within 200 ms; a code block
// that streams costs each redraw what it grew by, not its length; a diff
// preview of 500 hunks renders within 10 ms. Every text is new to the
// caches unless the name says "Redrawn".
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <string>

#include "tui/highlight.h"
#include "tui/markdown.h"
#include "tui/style.h"
#include "views/diff.h"

namespace {

using namespace pelkaris::tui;
using namespace pelkaris::views;

// Texts no earlier iteration (nor an earlier run of the same benchmark)
// has drawn: the drawn pieces and lexed code are kept by text.
int FreshSalt() {
  static int salt = 0;
  return ++salt;
}

std::string MarkdownReply(size_t bytes, int salt) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += "## Section " + std::to_string(n) + "." + std::to_string(salt) + "\n\n";
    out += "Some **bold** text, `inline code`, a [link](https://example.com/" + std::to_string(n) +
           ") and plain words that wrap across the width of the view several times over.\n\n";
    out += "- first item\n- second item with *emphasis*\n  - nested item\n\n";
    out += "| Name | Kind | Size |\n|---|:---:|---:|\n| alpha.cpp | source | 1204 |\n| beta.h | header | 88 |\n\n";
    out += "```cpp\nint Add" + std::to_string(salt) + "(int a, int b) {\n  // the sum\n  return a + b;\n}\n```\n\n";
  }
  return out;
}

std::string CppSource(int lines) {
  static const char* kLines[] = {
      "#include <vector>",
      "namespace demo {",
      "// Adds the numbers of a list.",
      "int Sum(const std::vector<int>& xs) {",
      "  int total = 0;  /* running */",
      "  for (int x : xs) total += x * 2 + 0x1f;",
      "  return total;",
      "}",
      "const char* kName = \"demo\";",
      "}  // namespace demo",
  };
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += kLines[i % 10];
    out += '\n';
  }
  return out;
}

std::string Diff(int hunks) {
  std::string out = "--- a/x.cpp\n+++ b/x.cpp\n";
  for (int h = 0; h < hunks; ++h) {
    int at = h * 20 + 1;
    out += "@@ -" + std::to_string(at) + ",4 +" + std::to_string(at) + ",4 @@\n";
    out += " int keep = 0;\n-int old_value = 1;\n+int new_value = 2;\n return keep;\n";
  }
  return out;
}

void BM_MarkdownReply1MB(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string md = MarkdownReply(1 << 20, FreshSalt());
    bytes += md.size();
    state.ResumeTiming();
    benchmark::DoNotOptimize(RenderMarkdown(md, 100));
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["budget_ms"] = 150;
}
BENCHMARK(BM_MarkdownReply1MB)->Unit(benchmark::kMillisecond);

// The same answer drawn again (a resize back to a width already drawn).
void BM_MarkdownReply1MBRedrawn(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string md = MarkdownReply(1 << 20, FreshSalt());
  benchmark::DoNotOptimize(RenderMarkdown(md, 100));
  for (auto _ : state) benchmark::DoNotOptimize(RenderMarkdown(md, 100));
  state.counters["budget_ms"] = 10;
}
BENCHMARK(BM_MarkdownReply1MBRedrawn)->Unit(benchmark::kMillisecond);

// The parser's own share: cmark-gfm with the four extensions, no drawing.
void BM_CmarkParse1MB(benchmark::State& state) {
  const std::string md = MarkdownReply(1 << 20, 0);
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* ext : {"table", "strikethrough", "tasklist", "autolink"})
      cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(ext));
    cmark_parser_feed(p, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(p);
    cmark_node_free(doc);
    cmark_parser_free(p);
  }
}
BENCHMARK(BM_CmarkParse1MB)->Unit(benchmark::kMillisecond);

void BM_HighlightCpp10kLinesRedrawn(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string code = CppSource(10000);
  LexerPtr lexer = LexerFor("x.cpp");
  benchmark::DoNotOptimize(HighlightCode(lexer, code, Style()));
  for (auto _ : state) benchmark::DoNotOptimize(HighlightCode(lexer, code, Style()));
  state.counters["budget_ms"] = 20;
}
BENCHMARK(BM_HighlightCpp10kLinesRedrawn)->Unit(benchmark::kMillisecond);

// Lexing itself: every iteration a text the cache has not seen.
void BM_HighlightCpp10kLinesFresh(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string code = CppSource(10000);
  LexerPtr lexer = LexerFor("x.cpp");
  for (auto _ : state) {
    std::string fresh = "// " + std::to_string(FreshSalt()) + "\n" + code;
    benchmark::DoNotOptimize(HighlightCode(lexer, fresh, Style()));
  }
  state.counters["budget_ms"] = 200;
}
BENCHMARK(BM_HighlightCpp10kLinesFresh)->Unit(benchmark::kMillisecond);

// A 6,000-line C++ block streaming in 400-byte deltas, drawn after each as
// the chat draws it: one iteration is one delta and one redraw of the whole
// answer so far. Its cost stays that of the delta, not of the block.
void BM_StreamedCodeBlock6000LinesPerDelta(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string block = "Here it is:\n\n```cpp\n// " + std::to_string(FreshSalt()) + "\n" + CppSource(6000);
  size_t at = 0;
  std::string text;
  for (auto _ : state) {
    if (at >= block.size()) {
      state.PauseTiming();
      at = 0;
      text.clear();
      state.ResumeTiming();
    }
    text.append(block, at, 400);
    at += 400;
    benchmark::DoNotOptimize(RenderMarkdown(text, 100));
  }
  state.counters["budget_ms"] = 3;
}
BENCHMARK(BM_StreamedCodeBlock6000LinesPerDelta)->Unit(benchmark::kMillisecond);

void BM_DiffPreview500Hunks(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string diff = Diff(500);
  for (auto _ : state) benchmark::DoNotOptimize(RenderDiffPreview(diff, "x.cpp", 100));
}
BENCHMARK(BM_DiffPreview500Hunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
