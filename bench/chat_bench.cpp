// The chat's hot paths. Budgets: a keystroke repaints (Update, View and the
// frame bytes) in under 2 ms with 10,000 entries already in the scrollback,
// also while a 1 MB answer streams in the live area; the full reprint after
// a resize builds its output for 10,000 entries in under 100 ms; a key typed
// into the @-mention list over a 20,000-file index repaints in under 2 ms;
// a tool's start and end cost the same over 1k, 10k or 100k entries.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/events.h"
#include "chat/model.h"
#include "chat/start.h"
#include "chat/turn.h"
#include "chat/update.h"
#include "commands/context.h"
#include "tui/renderer.h"
#include "tui/style.h"
#include "views/mentions.h"
#include "views/transcript.h"

namespace {

using namespace pelkaris;

std::unique_ptr<chat::ChatModel> ModelWithPrintedEntries(int n) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  auto m = chat::NewChatModel({});
  for (int i = 0; i < n; ++i) {
    views::TranscriptEntry e;
    switch (i % 3) {
      case 0:
        e.kind = "user";
        e.text = "prompt number " + std::to_string(i) + " asking about the build";
        break;
      case 1:
        e.kind = std::string(views::kAssistantKind);
        e.text = "An **answer** with `code` and a list:\n\n- one\n- two\n\nEntry " + std::to_string(i);
        break;
      default:
        e.kind = "system";
        e.text = "a notice " + std::to_string(i);
    }
    m->scroll.entries.push_back(std::move(e));
  }
  m->Update(tui::WindowSizeMsg{120, 40});  // prints them all once
  return m;
}

tui::KeyMsg Letter() {
  tui::KeyMsg k;
  k.key = tui::Key::kRune;
  k.text = "a";
  return k;
}

void BM_KeystrokeWith10kPrinted(benchmark::State& state) {
  auto m = ModelWithPrintedEntries(10000);
  tui::Renderer r(false, 120, 40);
  r.Frame(m->View());
  for (auto _ : state) {
    m->Update(tui::Msg(Letter()));
    benchmark::DoNotOptimize(r.Frame(m->View()));
  }
}
BENCHMARK(BM_KeystrokeWith10kPrinted)->Unit(benchmark::kMicrosecond);

// The answer grows between frames, as it does while it streams: each
// iteration one 400-byte delta arrives, then a key, then a frame.
void BM_KeystrokeWhileAMegabyteAnswerStreams(benchmark::State& state) {
  auto m = ModelWithPrintedEntries(10000);
  views::TranscriptEntry live;
  live.kind = std::string(views::kAssistantKind);
  live.streaming = true;
  std::string para = "Streaming text with **bold** words and `code` spans, line after line.\n";
  while (live.text.size() < (1u << 20)) live.text += para;
  m->scroll.entries.push_back(std::move(live));
  m->busy = true;
  tui::Renderer r(false, 120, 40);
  r.Frame(m->View());
  std::string delta;
  while (delta.size() < 400) delta += para;
  for (auto _ : state) {
    m->scroll.entries.back().text += delta;
    m->Update(tui::Msg(Letter()));
    benchmark::DoNotOptimize(r.Frame(m->View()));
  }
  state.counters["budget_ms"] = 2;
}
BENCHMARK(BM_KeystrokeWhileAMegabyteAnswerStreams)->Unit(benchmark::kMillisecond);

void BM_FullReprintOf10kEntries(benchmark::State& state) {
  auto m = ModelWithPrintedEntries(10000);
  for (auto _ : state) {
    // A new width: every entry is rendered again.
    m->width = m->width == 120 ? 119 : 120;
    for (auto& e : m->scroll.entries) e.render_cache.clear();
    m->scroll.reprint_all = true;
    benchmark::DoNotOptimize(chat::FlushTranscript(*m));
  }
}
BENCHMARK(BM_FullReprintOf10kEntries)->Unit(benchmark::kMillisecond);

void BM_KeystrokeInTheMentionListOf20kFiles(benchmark::State& state) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  commands::CommandContext env;
  env.work_dir = "/bench/ws";
  chat::ChatLaunch launch;
  launch.env = &env;
  auto m = chat::NewChatModel(std::move(launch));
  m->Update(tui::WindowSizeMsg{120, 40});
  auto index = std::make_unique<views::MentionIndex>();
  index->root = env.work_dir;
  std::vector<std::string> files;
  for (int i = 0; i < 20000; ++i)
    files.push_back("src/module" + std::to_string(i % 200) + "/file_" + std::to_string(i) + ".cpp");
  index->candidates = views::AddMentionFolders(files);
  index->Prepare();
  m->mentions.index = std::move(index);
  m->input.SetValue("look at @src/mod");
  tui::Renderer r(false, 120, 40);
  r.Frame(m->View());
  tui::KeyMsg u;
  u.key = tui::Key::kRune;
  u.text = "u";
  tui::KeyMsg back;
  back.key = tui::Key::kBackspace;
  m->Update(tui::Msg(u));
  if (m->focus != chat::FocusState::kMentions) state.SkipWithError("the mention list did not open");
  bool typed = true;
  for (auto _ : state) {
    // One letter in, one out: the query and the list change on every key.
    m->Update(tui::Msg(typed ? back : u));
    typed = !typed;
    benchmark::DoNotOptimize(r.Frame(m->View()));
  }
}
BENCHMARK(BM_KeystrokeInTheMentionListOf20kFiles)->Unit(benchmark::kMicrosecond);

// A tool call starting and ending, as the turn reports it, with the
// session's earlier entries in the scrollback.
void BM_ToolStartAndEndOverLongTranscript(benchmark::State& state) {
  auto m = ModelWithPrintedEntries(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const std::string id = "call_" + std::to_string(i++);
    agent::AgentEvent start;
    start.Kind = std::string(agent::kinds::kToolStart);
    start.ToolCallID = id;
    start.ToolName = "read_file";
    start.Arguments = R"({"path":"src/main.cpp"})";
    (void)chat::ApplyAgentEvent(*m, start);
    agent::AgentEvent end;
    end.Kind = std::string(agent::kinds::kToolEnd);
    end.ToolCallID = id;
    end.ToolName = "read_file";
    end.Summary = "Read 40 lines";
    (void)chat::ApplyAgentEvent(*m, end);
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ToolStartAndEndOverLongTranscript)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
