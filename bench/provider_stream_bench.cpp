// Reading a recorded chat-completions stream of small deltas, the way the
// transport hands it over (pieces of 16 KiB), through the line splitter and
// the stream reader. Reports bytes per second, and the peak heap next to
// the size of the assembled reply: the reader keeps the reply (and the done
// event's copy of it) and one line, so the peak follows the reply, not the
// stream.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "heap_peak.h"
#include "providers/network/sse.h"
#include "providers/openai/chat_completions.h"

namespace {

using pelkaris::base::Json;

std::string RecordedStream(size_t target_bytes) {
  std::string out;
  const std::string words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
  size_t i = 0;
  while (out.size() < target_bytes) {
    Json chunk = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", "m"},
                  {"choices", Json::array({Json{{"index", 0},
                                                {"delta", {{"content", words[i++ % 10]}}},
                                                {"logprobs", nullptr},
                                                {"finish_reason", nullptr}}})}};
    out += "data: " + pelkaris::base::DumpJson(chunk) + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

void BM_ChatStreamRead(benchmark::State& state) {
  const std::string stream = RecordedStream(static_cast<size_t>(state.range(0)));
  const size_t piece = 16 * 1024;
  size_t events = 0, peak = 0, reply = 0;
  for (auto _ : state) {
    pelkaris::bench::HeapPeak heap;
    pelkaris::conversation::StreamSink sink = [&](const pelkaris::conversation::StreamEvent& e) {
      ++events;
      benchmark::DoNotOptimize(e.Text.data());
      if (e.Message) reply = e.Message->Content.size();
    };
    pelkaris::providers::openai::ChatStreamReader reader(sink);
    pelkaris::providers::network::LineSplitter lines(64u << 20);
    for (size_t off = 0; off < stream.size(); off += piece) {
      std::string_view p(stream.data() + off, std::min(piece, stream.size() - off));
      if (!lines.Feed(p, [&](std::string_view l) { return reader.Line(l); })) break;
    }
    reader.Finish({});
    peak = std::max(peak, heap.Bytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_ChatStreamRead)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
