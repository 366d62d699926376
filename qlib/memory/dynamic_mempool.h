// The general-purpose memory manager: any size, any alignment, single frees and
// reallocation, over a private heap of its own so that a clear throws away everything it
// ever handed out. A 4-byte header word in front of every block holds the lead pad (-1
// once freed), which finds the heap block and catches double frees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

struct os_heap;
class dynamic_mempool;

// Asked when the heap has no block to give: true to try again (after freeing something).
typedef bool (*dynamic_mempool_oom_hook)(dynamic_mempool* pool, size_t size);

// Installs the process-wide out-of-memory hook (null removes it).
void dynamic_mempool_set_oom_hook(dynamic_mempool_oom_hook hook);

class dynamic_mempool : public q_memmgr_base {
 public:
  dynamic_mempool();  // "unnamed"
  explicit dynamic_mempool(const char* name);
  ~dynamic_mempool() override;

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
  // The same, the block filled with zeros by the heap (cheap for large blocks).
  void* alloc_zeroed(size_t size, size_t alignment, const char* file, int line);
  void* private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                             int line) override;
  bool private_clear(const char* file, int line) override;
  void private_shutdown(const char* file, int line) override;
  void private_take_ownership() override;
  size_t private_get_size(const void* address) override;
  // Grows or keeps the block; the contents are kept. Null when the heap cannot grow it,
  // and then the old block stays valid and unchanged.
  void* private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                        int line) override;
  void private_free(void* address, const char* file, int line) override;
  bool private_is_ready() override;

 private:
  void create_heap();
  // The heap block behind a user pointer, or null (after reporting with message) when
  // its header is not that of a live block of this pool.
  uint8_t* checked_block(const void* address, const char* message);
  // Asks the heap, consulting the out-of-memory hook while it has nothing.
  void* heap_alloc(size_t bytes, size_t size, bool zeroed = false);
  void* alloc_block(size_t size, size_t alignment, bool zeroed, const char* file, int line);
  void* heap_realloc(void* block, size_t bytes, size_t size);

  os_heap* heap_;
  std::atomic<size_t> used_;
  std::atomic<size_t> peak_;
};
