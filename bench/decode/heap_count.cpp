/*
 * Replaces the global operator new and delete with malloc and free wrappers. While `counting` is
 * set, they add each block's usable size to a running total and raise a recorded peak to match.
 * start() zeroes both totals and then turns counting on; stop() turns it off and returns the peak.
 */
#include "bench/decode/heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

void note_alloc(void* p) {
  if (!p || !counting.load(std::memory_order_relaxed)) return;
  // Counts the allocator's real block size, which can exceed the requested size.
  const auto size = static_cast<long long>(malloc_usable_size(p));
  const long long now = heap_now.fetch_add(size) + size;
  long long peak = heap_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `peak`, so the loop ends once any thread's stored
  // peak already covers `now`.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p && counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

namespace zelnar::bench::heap_count_detail {
void start() {
  heap_now.store(0);
  heap_peak.store(0);
  // Enabled last so no allocation lands on totals still being reset.
  counting.store(true);
}
long long stop() {
  counting.store(false);
  return heap_peak.load();
}
}  // namespace zelnar::bench::heap_count_detail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc/free back our operator new/delete
void* operator new(std::size_t n) {
  // A zero-byte request still gets a distinct, non-null block.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// The array and sized forms all go through this one counting pair, so each block is counted
// exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
