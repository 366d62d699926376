// A linear pool over N bytes of its own, ready from construction. The bytes are never
// touched until handed out, so a static fixed pool costs address space, not memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/mempool.h"

// Cache-line alignment of the storage, above every alignment the tool's pools ask for.
const size_t FIXED_MEMPOOL_STORAGE_ALIGNMENT = 64;

// Construction tag: the pool object has static storage duration, so its bytes start
// zero-filled and zeroed allocations need not write to them.
struct fixed_mempool_static_t {};
const fixed_mempool_static_t fixed_mempool_static = {};

template <size_t N>
class fixed_mempool : public mempool {
  static_assert(N > 0 && N <= 0xFFFFFFFFu, "a pool's size is 32-bit");

 public:
  fixed_mempool(const char* name, size_t alignment, uint32_t flags) : mempool(storage_, N, name, alignment, flags) {}
  fixed_mempool(const char* name, size_t alignment, uint32_t flags, fixed_mempool_static_t)
      : fixed_mempool(name, alignment, flags) {
    set_range_zeroed();
  }

  static constexpr size_t capacity() { return N; }

 private:
  // Deliberately left without an initialiser: zero-filling it would touch every page.
  alignas(FIXED_MEMPOOL_STORAGE_ALIGNMENT) uint8_t storage_[N];
};
