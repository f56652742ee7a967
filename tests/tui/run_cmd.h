#pragma once
// Runs one command the way the program loop does (on its worker, message
// back to Update) and returns the first message of the wanted type.
#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <optional>

#include "tui/program.h"

namespace pelkaris::tui::testing {

template <class M>
std::optional<M> RunCmdFor(Cmd cmd) {
  struct Catch : Model {
    Cmd start;
    std::optional<M> got;
    Cmd Init() override { return std::move(start); }
    Cmd Update(const Msg& msg) override {
      if (auto* m = std::any_cast<M>(&msg)) {
        got = *m;
        return Quit();
      }
      return {};
    }
    std::string View() const override { return ""; }
  } model;
  model.start = std::move(cmd);
  int in[2];
  if (::pipe(in) != 0) return std::nullopt;
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ProgramOptions o;
  o.in_fd = in[0];
  o.out_fd = out;
  (void)Program(model, o).Run();
  ::close(in[0]);
  ::close(in[1]);
  ::close(out);
  return model.got;
}

}  // namespace pelkaris::tui::testing
