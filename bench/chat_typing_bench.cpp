// A long line reaching the chat as keystrokes (a paste into a terminal or
// over a link without bracketed paste): the bytes go through the terminal
// program's reader, key decoder and the chat's update, from the first byte
// to the line in the input box. Budget: the time grows linearly with the
// line (time per KB stays flat from 50 KB to 200 KB), under 0.5 ms per KB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "chat/model.h"
#include "chat/start.h"
#include "tui/program.h"
#include "tui/style.h"

namespace {

using namespace pelkaris;

// The chat, quitting once its input holds the whole line.
class UntilTyped : public tui::Model {
 public:
  UntilTyped(chat::ChatModel& chat, size_t want) : chat_(chat), want_(want) {}
  tui::Cmd Init() override { return chat_.Init(); }
  tui::Cmd Update(const tui::Msg& msg) override {
    tui::Cmd c = chat_.Update(msg);
    if (chat_.input.Value().size() >= want_) return tui::Quit();
    return c;
  }
  std::string View() const override { return chat_.View(); }

 private:
  chat::ChatModel& chat_;
  size_t want_;
};

void BM_TypingALongLine(benchmark::State& state) {
  tui::SetRenderEnv({tui::ColorProfile::kAnsi256, true});
  const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
  std::string line;
  while (line.size() < bytes) line += "word" + std::to_string(line.size() % 97) + " ";
  line.resize(bytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto chat = chat::NewChatModel({});
    UntilTyped model(*chat, bytes);
    int in[2];
    if (::pipe(in) != 0) state.SkipWithError("pipe");
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    tui::ProgramOptions o;
    o.in_fd = in[0];
    o.out_fd = out;
    o.width = 120;
    o.height = 40;
    tui::Program program(model, o);
    state.ResumeTiming();
    std::thread writer([&] {
      size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::write(in[1], line.data() + off, std::min<size_t>(4096, line.size() - off));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    (void)program.Run();
    writer.join();
    state.PauseTiming();
    ::close(in[0]);
    ::close(in[1]);
    ::close(out);
    state.ResumeTiming();
  }
  state.counters["time_per_KB"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
  state.counters["budget_ms_per_KB"] = 0.5;
}
BENCHMARK(BM_TypingALongLine)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
