#pragma once
// Bounded multi-producer multi-consumer channel with close, in the spirit of
// a Go channel. Capacity 0 is treated as 1.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace pelkaris::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False if closed or the context ended.
  bool Send(T v, const Context& ctx = Context()) {
    // Registered before locking: the callback runs inline when ctx is done.
    auto reg = ctx.OnCancel([this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Blocks while empty. nullopt once closed and drained, or the context ended.
  std::optional<T> Recv(const Context& ctx = Context()) {
    // Registered before locking: the callback runs inline when ctx is done.
    auto reg = ctx.OnCancel([this] { std::lock_guard g(mu_); cv_.notify_all(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    if (q_.empty() || ctx.Done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // Wakes all waiters; queued items can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace pelkaris::base
