#pragma once
// A loop clock the test moves by hand, for the program's timers.
#include <chrono>
#include <mutex>

#include "tui/program.h"

namespace pelkaris::testing {

class FakeLoopClock : public tui::LoopClock {
 public:
  tui::TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  tui::TimePoint now_{};
};

}  // namespace pelkaris::testing
