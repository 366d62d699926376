// Private heaps and the C runtime's aligned heap. A private heap keeps every block it
// handed out, so destroying it frees them all and size and validity queries never read
// memory the heap does not own.
#pragma once

#include <cstddef>

struct os_heap;

// Requests above this are refused without asking the system: no machine the tool runs on
// could satisfy them, and some runtimes stop the process instead of failing.
const size_t OS_HEAP_MAX_BLOCK = static_cast<size_t>(1) << 40;

// A growable heap with no initial commit and no maximum; null when it cannot be made.
os_heap* os_heap_create();

// Frees every block of the heap and the heap itself; null is ignored.
void os_heap_destroy(os_heap* heap);

// Asks for the low-fragmentation mode; accepted and without effect on this platform.
bool os_heap_set_low_fragmentation(os_heap* heap);

// A block of at least size bytes (8-byte aligned); null when the heap is exhausted.
void* os_heap_alloc(os_heap* heap, size_t size);

// The same with the block filled with zeros; large blocks come as fresh pages, so the
// zeros cost nothing until the pages are used.
void* os_heap_alloc_zeroed(os_heap* heap, size_t size);

// Resizes a live block, moving it when needed (contents kept up to the smaller size);
// null when it cannot, and then the old block stays as it was.
void* os_heap_realloc(os_heap* heap, void* block, size_t size);

// Gives a live block back; false when the block is not a live block of this heap.
bool os_heap_free(os_heap* heap, void* block);

// Size of a live block as it was asked for; (size_t)-1 when it is no live block of the heap.
size_t os_heap_size(os_heap* heap, const void* block);

// Start of the live block that holds address (its first byte up to its last); null when
// no live block of the heap holds it.
void* os_heap_block_containing(os_heap* heap, const void* address);

// The C runtime's aligned heap: alignment is rounded up to a power of two (at least the
// pointer size). Null when exhausted; a zero size still yields a block.
void* os_aligned_alloc(size_t size, size_t alignment);

// Resizes an aligned block keeping its contents; null on failure, the old block kept.
// A null block makes it an allocation.
void* os_aligned_realloc(void* block, size_t size, size_t alignment);

void os_aligned_free(void* block);

// Usable bytes of an aligned block; 0 for null.
size_t os_aligned_size(const void* block);

// A block that reads as zeros and takes no memory until its pages are written, aligned
// to the given power of two; null when it cannot be had. Freed with the same size and
// alignment.
void* os_zeroed_alloc(size_t size, size_t alignment);
void os_zeroed_free(void* block, size_t size, size_t alignment);
