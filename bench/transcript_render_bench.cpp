// Drawing the transcript. Budgets: a 1 MB Markdown answer with tables and
// code blocks renders at width 100 in under 30 ms (so the 40 ms re-render of
// a streaming answer never lags); 10,000 lines of C++ are coloured in under
// 20 ms; a diff preview of 500 hunks renders in under 10 ms. The plain
// benchmarks draw a text again (lexed code is kept, as when an answer is
// redrawn while it streams); the "Fresh" ones lex code never seen before.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <string>

#include "tui/diff.h"
#include "tui/highlight.h"
#include "tui/markdown.h"
#include "tui/style.h"

namespace {

using namespace pelkaris::tui;

std::string MarkdownReply(size_t bytes, int salt = 0) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += "## Section " + std::to_string(n) + "\n\n";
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
  const std::string md = MarkdownReply(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(RenderMarkdown(md, 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_MarkdownReply1MB)->Unit(benchmark::kMillisecond);

// The parser's own share: cmark-gfm with the four extensions, no drawing.
void BM_CmarkParse1MB(benchmark::State& state) {
  const std::string md = MarkdownReply(1 << 20);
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

// The same with code never seen before: every block is lexed afresh.
void BM_MarkdownReply1MBFreshCode(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  int salt = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string md = MarkdownReply(1 << 20, salt++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(RenderMarkdown(md, 100));
  }
}
BENCHMARK(BM_MarkdownReply1MBFreshCode)->Unit(benchmark::kMillisecond);

void BM_HighlightCpp10kLines(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string code = CppSource(10000);
  LexerPtr lexer = LexerFor("x.cpp");
  for (auto _ : state) benchmark::DoNotOptimize(HighlightCode(lexer, code, Style()));
}
BENCHMARK(BM_HighlightCpp10kLines)->Unit(benchmark::kMillisecond);

// Lexing itself, with a text the cache has not seen.
void BM_HighlightCpp10kLinesFresh(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string code = CppSource(10000);
  LexerPtr lexer = LexerFor("x.cpp");
  int salt = 0;
  for (auto _ : state) {
    std::string fresh = code + std::to_string(++salt);
    benchmark::DoNotOptimize(HighlightCode(lexer, fresh, Style()));
  }
}
BENCHMARK(BM_HighlightCpp10kLinesFresh)->Unit(benchmark::kMillisecond);

void BM_DiffPreview500Hunks(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  const std::string diff = Diff(500);
  for (auto _ : state) benchmark::DoNotOptimize(RenderDiffPreview(diff, "x.cpp", 100));
}
BENCHMARK(BM_DiffPreview500Hunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
