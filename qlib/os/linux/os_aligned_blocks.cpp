// Aligned blocks straight from the C library, which tells what each can hold
// (malloc_usable_size), so that a block grows in place into the slack it already has.
#include "qlib/os/posix/os_system_services.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

void* os_block_alloc(size_t size, size_t granule) {
  void* block = nullptr;
  return posix_memalign(&block, granule, size) == 0 ? block : nullptr;
}

size_t os_block_size(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }

// realloc keeps the contents and the fundamental alignment the C library gives every block,
// never a larger one.
void* os_block_resize(void* block, size_t size, size_t granule) {
  return granule <= alignof(max_align_t) ? realloc(block, size) : nullptr;
}

void os_block_free(void* block) { free(block); }
