#include "bench/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

namespace nfx::bench {
std::size_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace nfx::bench

// The library's operator delete frees what malloc gave.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
