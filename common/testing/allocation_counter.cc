/*
 * Replaces global new and delete with malloc and free, counting requests as they come in; freeing
 * memory does not lower the count.
 */
#include "common/testing/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
// One counter per thread, so allocations elsewhere do not disturb a measurement.
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace tey::testing {
std::size_t allocationsOnThisThread() { return allocations; }
}  // namespace tey::testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
