// The memory manager over the C runtime's aligned heap, with byte counters, a peak,
// call statistics and the tracking lines; and default_allocator, its process-wide
// instance "qlib system memmgr".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

class system_memmgr : public q_memmgr_base {
 public:
  system_memmgr(const char* name, uint32_t flags);

  bool private_is_owned() override;
  void* private_get_base() override;
  bool private_contains(const void* address) override;
  bool private_can_realloc() override;
  size_t private_get_free() override;
  size_t private_get_used() override;
  size_t private_get_peak() override;
  size_t private_get_total() override;
  bool private_can_alloc(size_t size, size_t alignment) override;
  void* private_alloc(size_t size, size_t alignment, const char* file, int line) override;
  void* private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                             int line) override;
  bool private_clear(const char* file, int line) override;
  void private_take_ownership() override;
  size_t private_get_size(const void* address) override;
  void* private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                        int line) override;
  void private_free(void* address, const char* file, int line) override;
  bool private_is_ready() override;

  uint32_t get_allocation_count() const { return allocations_.load(std::memory_order_relaxed); }
  uint32_t get_free_count() const { return frees_.load(std::memory_order_relaxed); }
  uint32_t get_realloc_count() const { return reallocations_.load(std::memory_order_relaxed); }
  uint32_t get_in_place_realloc_count() const { return in_place_reallocations_.load(std::memory_order_relaxed); }

 private:
  void raise_peak();

  std::atomic<size_t> peak_;
  std::atomic<size_t> used_;
  // Statistics only; relaxed counting is enough.
  std::atomic<uint32_t> allocations_;
  std::atomic<uint32_t> frees_;
  std::atomic<uint32_t> reallocations_;
  std::atomic<uint32_t> in_place_reallocations_;
};

// The process-wide "qlib system memmgr", made on first use and kept until the process ends.
system_memmgr* default_allocator();

// The low 32 bits of the address space the memory-status call reports, read once.
size_t address_space_size();

// Raises peak to at least value without a lock: the largest value ever offered wins.
void atomic_raise_peak(std::atomic<size_t>& peak, size_t value);
