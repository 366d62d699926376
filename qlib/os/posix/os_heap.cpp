#include "qlib/os/os_heap.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "qlib/os/posix/os_system_services.h"

// Blocks by start address, so a query can find the block that holds any address
// without touching the memory in front of a pointer it was handed.
struct os_heap {
  std::mutex lock;
  // Holds the size the caller asked for, so a zero-size block is recorded as 0 although one byte
  // was allocated.
  std::map<uintptr_t, size_t> blocks;
};

os_heap* os_heap_create() { return new (std::nothrow) os_heap(); }

// Frees the blocks still recorded without taking the lock, so no other thread may be using the
// heap.
void os_heap_destroy(os_heap* heap) {
  if (!heap) return;
  for (auto& block : heap->blocks) free(reinterpret_cast<void*>(block.first));
  delete heap;
}

bool os_heap_set_low_fragmentation(os_heap* heap) { return heap != nullptr; }

// Records a block the heap handed out; false (block freed) when the record cannot be kept.
static bool keep_block(os_heap* heap, void* block, size_t size) {
  std::lock_guard<std::mutex> hold(heap->lock);
  try {
    heap->blocks[reinterpret_cast<uintptr_t>(block)] = size;
  } catch (...) {
    free(block);
    return false;
  }
  return true;
}

void* os_heap_alloc_zeroed(os_heap* heap, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  void* block = calloc(1, size ? size : 1);
  if (!block) return nullptr;
  return keep_block(heap, block, size) ? block : nullptr;
}

void* os_heap_alloc(os_heap* heap, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  void* block = malloc(size ? size : 1);
  if (!block) return nullptr;
  return keep_block(heap, block, size) ? block : nullptr;
}

void* os_heap_realloc(os_heap* heap, void* block, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  // Delegated before the lock is taken, because keep_block locks the same non-recursive mutex.
  if (!block) return os_heap_alloc(heap, size);
  std::lock_guard<std::mutex> hold(heap->lock);
  auto found = heap->blocks.find(reinterpret_cast<uintptr_t>(block));
  if (found == heap->blocks.end()) return nullptr;
  void* moved = malloc(size ? size : 1);
  if (!moved) return nullptr;
  try {
    // The new record goes in before the old one is dropped, so a failure here leaves the old block
    // valid and recorded. Inserting into a std::map does not invalidate found.
    heap->blocks[reinterpret_cast<uintptr_t>(moved)] = size;
  } catch (...) {
    free(moved);
    return nullptr;
  }
  memcpy(moved, block, found->second < size ? found->second : size);
  heap->blocks.erase(found);
  free(block);
  return moved;
}

bool os_heap_free(os_heap* heap, void* block) {
  if (!heap || !block) return false;
  std::lock_guard<std::mutex> hold(heap->lock);
  auto found = heap->blocks.find(reinterpret_cast<uintptr_t>(block));
  if (found == heap->blocks.end()) return false;
  heap->blocks.erase(found);
  free(block);
  return true;
}

size_t os_heap_size(os_heap* heap, const void* block) {
  if (!heap) return static_cast<size_t>(-1);
  std::lock_guard<std::mutex> hold(heap->lock);
  auto found = heap->blocks.find(reinterpret_cast<uintptr_t>(block));
  return found == heap->blocks.end() ? static_cast<size_t>(-1) : found->second;
}

void* os_heap_block_containing(os_heap* heap, const void* address) {
  if (!heap) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> hold(heap->lock);
  // The candidate is the last block starting at or below the address. With a block of 32 bytes at
  // 0x1000, 0x101F lies 31 bytes in and matches, while 0x1020 gives 32 and returns null.
  auto after = heap->blocks.upper_bound(at);
  if (after == heap->blocks.begin()) return nullptr;
  --after;
  size_t length = after->second ? after->second : 1;
  if (at - after->first >= length) return nullptr;
  return reinterpret_cast<void*>(after->first);
}

// posix_memalign needs a power of two that is a multiple of the pointer size, so the request is
// rounded up by doubling: 24 becomes 32 with 8-byte pointers.
static size_t aligned_granule(size_t alignment) {
  size_t granule = sizeof(void*);
  while (granule < alignment && granule < (static_cast<size_t>(1) << 30)) granule <<= 1;
  return granule;
}

void* os_aligned_alloc(size_t size, size_t alignment) {
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  return os_block_alloc(size ? size : 1, aligned_granule(alignment));
}

void* os_aligned_realloc(void* block, size_t size, size_t alignment) {
  if (!block) return os_aligned_alloc(size, alignment);
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  size_t granule = aligned_granule(alignment);
  size_t old_size = os_block_size(block);
  if (size <= old_size && reinterpret_cast<uintptr_t>(block) % granule == 0 && size * 2 > old_size) {
    return block;
  }
  void* resized = os_block_resize(block, size ? size : 1, granule);
  if (resized) return resized;
  void* moved = os_aligned_alloc(size, alignment);
  if (!moved) return nullptr;
  memcpy(moved, block, old_size < size ? old_size : size);
  os_block_free(block);
  return moved;
}

void os_aligned_free(void* block) { os_block_free(block); }

size_t os_aligned_size(const void* block) { return block ? os_block_size(block) : 0; }

// Whole pages straight from the system come zero-filled and untouched; alignments beyond
// a page fall back to the aligned heap, cleared there.
static const size_t ZEROED_PAGE = 4096;

void* os_zeroed_alloc(size_t size, size_t alignment) {
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  if (aligned_granule(alignment) > ZEROED_PAGE) {
    void* block = os_aligned_alloc(size, alignment);
    if (block) memset(block, 0, size);
    return block;
  }
  void* block = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// Size and alignment must be those given to os_zeroed_alloc, since they select the release path
// and the length to unmap.
void os_zeroed_free(void* block, size_t size, size_t alignment) {
  if (!block) return;
  if (aligned_granule(alignment) > ZEROED_PAGE) {
    os_aligned_free(block);
    return;
  }
  munmap(block, size ? size : 1);
}
