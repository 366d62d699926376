#include "qlib/os/os_heap.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A private heap of the system: destroying it frees every block, and the size and validity
// queries ask the heap itself. The blocks are found again by walking the heap, which only
// the queries for an address inside a block need.
struct os_heap {
  HANDLE handle;
};

os_heap* os_heap_create() {
  HANDLE handle = HeapCreate(0, 0, 0);
  if (!handle) return nullptr;
  os_heap* heap = static_cast<os_heap*>(HeapAlloc(handle, 0, sizeof(os_heap)));
  if (!heap) {
    HeapDestroy(handle);
    return nullptr;
  }
  heap->handle = handle;
  return heap;
}

void os_heap_destroy(os_heap* heap) {
  if (heap) HeapDestroy(heap->handle);
}

bool os_heap_set_low_fragmentation(os_heap* heap) {
  if (!heap) return false;
  ULONG mode = 2;  // the low-fragmentation front end
  return HeapSetInformation(heap->handle, HeapCompatibilityInformation, &mode, sizeof(mode)) != 0;
}

namespace {

// The heap's own record (the os_heap itself) is not one of the caller's blocks.
bool is_caller_block(os_heap* heap, const void* block) {
  return block && block != heap && HeapValidate(heap->handle, 0, block);
}

}  // namespace

void* os_heap_alloc(os_heap* heap, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  return HeapAlloc(heap->handle, 0, size);
}

void* os_heap_alloc_zeroed(os_heap* heap, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  return HeapAlloc(heap->handle, HEAP_ZERO_MEMORY, size);
}

void* os_heap_realloc(os_heap* heap, void* block, size_t size) {
  if (!heap || size > OS_HEAP_MAX_BLOCK) return nullptr;
  if (!block) return os_heap_alloc(heap, size);
  if (!is_caller_block(heap, block)) return nullptr;
  return HeapReAlloc(heap->handle, 0, block, size);
}

bool os_heap_free(os_heap* heap, void* block) {
  if (!heap || !is_caller_block(heap, block)) return false;
  return HeapFree(heap->handle, 0, block) != 0;
}

size_t os_heap_size(os_heap* heap, const void* block) {
  if (!heap || !is_caller_block(heap, block)) return static_cast<size_t>(-1);
  return HeapSize(heap->handle, 0, block);
}

void* os_heap_block_containing(os_heap* heap, const void* address) {
  if (!heap) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  PROCESS_HEAP_ENTRY entry;
  entry.lpData = nullptr;
  void* found = nullptr;
  if (!HeapLock(heap->handle)) return nullptr;
  while (HeapWalk(heap->handle, &entry)) {
    if (!(entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) || entry.lpData == heap) continue;
    uintptr_t start = reinterpret_cast<uintptr_t>(entry.lpData);
    size_t length = entry.cbData ? entry.cbData : 1;
    if (at >= start && at - start < length) {
      found = entry.lpData;
      break;
    }
  }
  HeapUnlock(heap->handle);
  return found;
}

namespace {

size_t aligned_granule(size_t alignment) {
  size_t granule = sizeof(void*);
  while (granule < alignment && granule < (static_cast<size_t>(1) << 30)) granule <<= 1;
  return granule;
}

}  // namespace

// An aligned block sits after a header that names the runtime block it lives in and the
// bytes it offers, so that its size is known without the runtime's help.
struct aligned_header {
  void* base;
  size_t usable;
};

void* os_aligned_alloc(size_t size, size_t alignment) {
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  size_t granule = aligned_granule(alignment);
  if (granule < alignof(aligned_header)) granule = alignof(aligned_header);
  size_t usable = size ? size : 1;
  char* base = static_cast<char*>(malloc(usable + granule - 1 + sizeof(aligned_header)));
  if (!base) return nullptr;
  uintptr_t first = reinterpret_cast<uintptr_t>(base) + sizeof(aligned_header);
  uintptr_t aligned = (first + granule - 1) / granule * granule;
  aligned_header* header = reinterpret_cast<aligned_header*>(aligned) - 1;
  header->base = base;
  header->usable = usable;
  return reinterpret_cast<void*>(aligned);
}

namespace {

aligned_header* header_of(const void* block) {
  return const_cast<aligned_header*>(static_cast<const aligned_header*>(block)) - 1;
}

}  // namespace

void* os_aligned_realloc(void* block, size_t size, size_t alignment) {
  if (!block) return os_aligned_alloc(size, alignment);
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  size_t old_size = header_of(block)->usable;
  bool aligned = reinterpret_cast<uintptr_t>(block) % aligned_granule(alignment) == 0;
  if (size <= old_size && aligned && size * 2 > old_size) return block;
  void* moved = os_aligned_alloc(size, alignment);
  if (!moved) return nullptr;
  memcpy(moved, block, old_size < size ? old_size : size);
  os_aligned_free(block);
  return moved;
}

void os_aligned_free(void* block) {
  if (block) free(header_of(block)->base);
}

size_t os_aligned_size(const void* block) { return block ? header_of(block)->usable : 0; }

void* os_zeroed_alloc(size_t size, size_t alignment) {
  if (size > OS_HEAP_MAX_BLOCK) return nullptr;
  // Fresh pages come zero-filled and untouched, aligned to the allocation granularity.
  if (aligned_granule(alignment) > 65536) {
    void* block = os_aligned_alloc(size, alignment);
    if (block) memset(block, 0, size);
    return block;
  }
  return VirtualAlloc(nullptr, size ? size : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void os_zeroed_free(void* block, size_t, size_t alignment) {
  if (!block) return;
  if (aligned_granule(alignment) > 65536) {
    os_aligned_free(block);
    return;
  }
  VirtualFree(block, 0, MEM_RELEASE);
}
