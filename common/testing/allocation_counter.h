// Counts heap allocations made by the calling thread. Linking allocation_counter.cc into a
// binary replaces the global operator new for that binary.
#pragma once

#include <cstddef>

namespace tey::testing {

std::size_t allocationsOnThisThread();

// Allocations made by this thread while f runs.
template <class F>
std::size_t countAllocations(F&& f) {
  const std::size_t before = allocationsOnThisThread();
  f();
  return allocationsOnThisThread() - before;
}

}  // namespace tey::testing
