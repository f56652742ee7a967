// The terminal UI's hot paths. Budgets: a keystroke repaints a 60-line live
// area in under 0.5 ms of CPU; a 1 MB paste is decoded into the text area
// in under 20 ms; the trust prompt's first frame (model, view and frame
// bytes) is built well inside the 20 ms it may take from process start.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "screens/trust_prompt.h"
#include "tui/keys.h"
#include "tui/renderer.h"
#include "tui/style.h"
#include "tui/text.h"
#include "tui/theme.h"
#include "tui/widgets.h"

namespace {

using namespace pelkaris::tui;
using namespace pelkaris::screens;

// 59 styled transcript rows and an input box under them.
std::string LiveView(const TextArea& input) {
  const NamedStyles& st = Styles();
  std::string out;
  for (int i = 0; i < 59; ++i)
    out += st.muted.Render("  ⎿  line " + std::to_string(i) + " of tool output, 日本語 and some more text") + "\n";
  out += input.View();
  return out;
}

void BM_KeystrokeRepaintsLiveArea(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  Renderer r(false, 120, 80);
  TextArea input;
  input.SetWidth(116);
  KeyDecoder d;
  r.Frame(LiveView(input));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::any> msgs;
    d.Feed("a", msgs);
    for (auto& m : msgs) input.Update(std::any_cast<KeyMsg&>(m));
    std::string frame = r.Frame(LiveView(input));
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KeystrokeRepaintsLiveArea)->Unit(benchmark::kMicrosecond);

void BM_PasteMegabyteIntoTextArea(benchmark::State& state) {
  std::string body;
  while (body.size() < (1u << 20)) body += "a pasted line of text with 日本語 and tabs\there\r\n";
  const std::string bytes = "\x1b[200~" + body + "\x1b[201~";
  for (auto _ : state) {
    KeyDecoder d;
    TextArea input;
    std::vector<std::any> msgs;
    // As the terminal delivers it: reads of at most 64 KiB.
    for (size_t at = 0; at < bytes.size(); at += 65536) d.Feed(std::string_view(bytes).substr(at, 65536), msgs);
    for (auto& m : msgs) input.Update(std::any_cast<KeyMsg&>(m));
    benchmark::DoNotOptimize(input.LineCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PasteMegabyteIntoTextArea)->Unit(benchmark::kMillisecond);

// An escape sequence whose parameter bytes come a few at a time (a hostile
// or broken sender): the decoder's work must grow with the bytes, not with
// their square. Each iteration decodes fresh input of range(0) bytes.
void BM_SlowSequenceDecode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string bytes = "\x1b[";
  while (bytes.size() < n) bytes += "1;2;3;4;";
  for (auto _ : state) {
    KeyDecoder d;
    std::vector<std::any> msgs;
    for (size_t at = 0; at < bytes.size(); at += 4) d.Feed(std::string_view(bytes).substr(at, 4), msgs);
    d.Flush(msgs);
    benchmark::DoNotOptimize(msgs.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_SlowSequenceDecode)->RangeMultiplier(8)->Range(1 << 14, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);

void BM_TrustPromptFirstFrame(benchmark::State& state) {
  SetRenderEnv({ColorProfile::kAnsi256, true});
  pelkaris::permissions::FolderTrustReport report;
  report.dir = "/srv/project";
  for (int i = 0; i < 8; ++i)
    report.findings.push_back({pelkaris::permissions::TrustSourceKind::kHook, ".pelkaris/config.json",
                               "PreToolUse runs ./scripts/check-" + std::to_string(i) + ".sh before every tool call"});
  for (auto _ : state) {
    TrustPrompt p(report, "/srv/project");
    Renderer r(false, 80, 24);
    benchmark::DoNotOptimize(r.Frame(p.View()));
  }
}
BENCHMARK(BM_TrustPromptFirstFrame)->Unit(benchmark::kMicrosecond);

void BM_StringWidth(benchmark::State& state) {
  const std::string ascii(80, 'x');
  const std::string mixed = "日本語のテキスト e\u0301 👍🏽 and ascii text to fill the line out";
  const std::string& s = state.range(0) ? mixed : ascii;
  for (auto _ : state) benchmark::DoNotOptimize(StringWidth(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_StringWidth)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
