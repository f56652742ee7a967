/*
 * Implements cancellable contexts as a tree of shared states. A child owns its parent, while the
 * parent holds its children weakly, so there is no ownership cycle. Cancel calls, expired
 * deadlines and parents that are already done all end in ContextState::Finish, which passes the
 * reason down the tree. Deadline, key and value are set before the new Context is returned and do
 * not change afterwards, which is why they are read without the lock.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pelkaris::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  std::optional<Clock::time_point> deadline;  // effective (min with parent)
  std::string key;
  std::any value;
  bool has_value = false;

  std::mutex mu;
  bool done = false;
  Error err;
  std::stop_source source;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<ContextState>> children;
  std::condition_variable cv;  // for SleepFor

  // Ends this state once: the first reason stays and later calls return at once. The callbacks and
  // children are swapped out under the lock but run after it is released, so a callback may use
  // this context without deadlocking.
  void Finish(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
      kids.swap(children);
      cv.notify_all();
    }
    source.request_stop();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->Finish(why);
  }
};

namespace {

// One timer thread serves every deadline in the process; started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives statics
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> st) {
    std::lock_guard lk(mu_);
    // The weak pointer means a waiting deadline does not keep its context alive; an entry whose
    // context is gone is dropped when its time comes.
    q_.push(Item{when, std::move(st)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The new deadline may be earlier than the one the thread is sleeping for, so it must look
    // again.
    cv_.notify_all();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<ContextState> st;
    // std::greater turns the priority queue around, putting the earliest deadline on top.
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = q_.top().st;
      q_.pop();
      // Finish runs callbacks, and one that creates a new deadline needs mu_ in Add.
      lk.unlock();
      if (auto s = st.lock()) s->Finish(Error("context deadline exceeded", std::string(codes::kTimeout)));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  bool started_ = false;
};

std::shared_ptr<ContextState> MakeChild(const std::shared_ptr<ContextState>& parent) {
  auto st = std::make_shared<ContextState>();
  st->parent = parent;
  if (parent) {
    st->deadline = parent->deadline;
    // Testing done and joining the children happen under one lock, so a child is either finished
    // here or found by the parent's Finish, never missed in between.
    std::unique_lock lk(parent->mu);
    if (parent->done) {
      Error why = parent->err;
      lk.unlock();
      st->Finish(why);
    } else {
      // Drop children that are gone so long-lived parents do not grow.
      auto& kids = parent->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }), kids.end());
      kids.push_back(st);
    }
  }
  return st;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  // Once the state has finished, its callback map is empty and the erase does nothing.
  if (st_ && id_) {
    std::lock_guard lk(st_->mu);
    st_->callbacks.erase(id_);
  }
  st_.reset();
  id_ = 0;
}

Context::Context() : st_(std::make_shared<ContextState>()) {}

Context Context::WithCancel() const { return Context(detail::MakeChild(st_)); }

Context Context::WithDeadline(Clock::time_point t) const {
  auto st = detail::MakeChild(st_);
  // A deadline no earlier than the inherited one needs no timer, as the parent's end reaches the
  // child. Under a parent with 5 seconds left, a timeout of 10 keeps the 5, while one of 2 arms
  // its own timer.
  if (!st->deadline || t < *st->deadline) {
    st->deadline = t;
    detail::DeadlineTimer::Get().Add(t, st);
  }
  return Context(st);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithValue(std::string key, std::any value) const {
  auto st = detail::MakeChild(st_);
  st->key = std::move(key);
  st->value = std::move(value);
  st->has_value = true;
  return Context(st);
}

void Context::Cancel() const { st_->Finish(Error("context canceled", std::string(codes::kCancelled))); }
void Context::CancelWith(Error why) const { st_->Finish(why); }

bool Context::Done() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

Error Context::Err() const {
  std::lock_guard lk(st_->mu);
  return st_->done ? st_->err : Error();
}

std::optional<Clock::time_point> Context::Deadline() const { return st_->deadline; }

std::stop_token Context::StopToken() const { return st_->source.get_token(); }

const std::any* Context::Value(std::string_view key) const {
  // The search goes from this context up to the root, so the nearest value for a key hides those
  // above it.
  for (auto* s = st_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lk(st_->mu);
  // On a finished context fn runs here, on the caller's thread and with the lock released, and the
  // returned registration is empty.
  if (st_->done) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = st_->next_id++;
  st_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(st_, id);
}

bool Context::SleepFor(Clock::duration d) const {
  std::unique_lock lk(st_->mu);
  // Finish notifies cv, so the sleep ends early on cancellation; false means the context is done.
  st_->cv.wait_for(lk, d, [&] { return st_->done; });
  return !st_->done;
}

std::optional<Clock::duration> Context::Remaining() const {
  if (!st_->deadline) return std::nullopt;
  auto left = *st_->deadline - Clock::now();
  // A deadline already past gives zero, not a negative time; nullopt means there is no deadline.
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

}  // namespace pelkaris::base
