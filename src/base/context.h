#pragma once
// Cancellation context passed to every blocking call. Contexts form a tree:
// cancelling one (explicitly or by its deadline) cancels all descendants.
// Cheap to copy (shared state). A default-constructed Context never cancels.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelkaris::base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Unregisters its callback when destroyed (or on Reset()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context();  // background: never done
  static Context Background() { return Context(); }

  // Child contexts. Cancel() on a child cancels it and its descendants only.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;
  Context WithValue(std::string key, std::any value) const;

  // Cancel this context (reason code: cancelled). No-op if already done.
  void Cancel() const;
  // Cancel with a specific error (e.g. a host's "timeout").
  void CancelWith(Error why) const;

  bool Done() const;
  // Why it is done: "context canceled" (code cancelled) or
  // "context deadline exceeded" (code timeout). Empty-message Error if not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context is done (deadline included).
  std::stop_token StopToken() const;
  // Nearest value with this key, walking up to the root; nullptr if none.
  const std::any* Value(std::string_view key) const;

  // Runs fn once when the context becomes done (immediately, on this thread,
  // if it already is). fn runs on the cancelling thread; keep it short.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Sleep up to d; returns false if the context ended first.
  bool SleepFor(Clock::duration d) const;
  // Time left until the deadline (nullopt without one), clamped at zero.
  std::optional<Clock::duration> Remaining() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

}  // namespace pelkaris::base
