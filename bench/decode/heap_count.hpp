#pragma once
// Counting the heap a piece of code needs. The program's operator new and
// delete are replaced (heap_count.cpp) by ones that add up the usable size
// of every block, but only while a peak is being measured, so that timings
// taken at any other moment stay undisturbed.
namespace zelnar::bench {

namespace heap_count_detail {
void start();
long long stop();  // the peak above the level at start()
}  // namespace heap_count_detail

// Peak heap above the level before `f` ran, with whatever `f` keeps alive
// until it returns. Memory freed while counting must have been allocated
// while counting: `f` frees only what it allocated itself.
template <class F>
long long peak_heap_of(F f) {
  heap_count_detail::start();
  f();
  return heap_count_detail::stop();
}

}  // namespace zelnar::bench
