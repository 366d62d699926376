// Address space in three steps: reserve a range, commit pages of it for use, and give
// pages back (decommit) without losing the reservation.
#pragma once

#include <cstddef>
#include <cstdint>

const size_t OS_VMEM_PAGE_SIZE = 4096;

// A size rounded up to whole pages, and whether an address starts a page.
inline size_t os_vmem_whole_pages(size_t size) {
  return (size + OS_VMEM_PAGE_SIZE - 1) / OS_VMEM_PAGE_SIZE * OS_VMEM_PAGE_SIZE;
}
inline bool os_vmem_page_aligned(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % OS_VMEM_PAGE_SIZE == 0;
}

// Reserves size bytes (rounded up to whole pages) with nothing committed; null on failure.
void* os_vmem_reserve(size_t size);

// Reserves size bytes and commits them all, readable and writable, in one step (what a
// reserve and a commit of the whole range give); null on failure.
void* os_vmem_reserve_committed(size_t size);

// Commits whole pages of a reserved range. Accessible pages read and write and start
// zero-filled; inaccessible ones only hold commit charge (a placeholder).
bool os_vmem_commit(void* address, size_t size, bool accessible);

// Gives pages back: their contents are dropped and any access faults until recommitted.
bool os_vmem_decommit(void* address, size_t size);

// Releases a whole reservation made by os_vmem_reserve with the same size.
bool os_vmem_release(void* address, size_t size);
