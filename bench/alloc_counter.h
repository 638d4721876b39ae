#pragma once
// Heap allocations of the process so far: a benchmark linking alloc_counter.cc counts every
// operator new.

#include <cstddef>

namespace nfx::bench {
[[nodiscard]] std::size_t AllocationCount();
}  // namespace nfx::bench
