#pragma once
// Peak heap use for benchmarks that report memory. Replaces the global
// operator new and delete with counting ones, so include it in exactly one
// file of a benchmark executable (each *_bench.cpp is an executable of its
// own).
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace pelkaris::bench {

namespace heap_detail {

inline std::atomic<size_t> current{0};
inline std::atomic<size_t> peak{0};

inline void Count(size_t n) {
  size_t now = current.fetch_add(n) + n;
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace heap_detail

// One measurement: the peak restarts from the bytes live at construction.
class HeapPeak {
 public:
  HeapPeak() : base_(heap_detail::current.load()) { heap_detail::peak.store(base_); }
  // Most bytes held at one time above the start, so far.
  size_t Bytes() const { return heap_detail::peak.load() - base_; }

 private:
  size_t base_;
};

}  // namespace pelkaris::bench

// Sized allocations keep their size in a header so the counters can follow
// frees too.
[[gnu::noinline]] void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  pelkaris::bench::heap_detail::Count(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
[[gnu::noinline]] void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  pelkaris::bench::heap_detail::current.fetch_sub(*p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* q, size_t) noexcept { operator delete(q); }
