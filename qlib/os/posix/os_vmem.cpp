/*
 * Manages address ranges in whole pages: a range is reserved without access, opened by commit,
 * emptied by decommit and unmapped by release. The last three refuse a null or unaligned address.
 */
#include "qlib/os/os_vmem.h"

#include <sys/mman.h>

#include <cstdint>

void* os_vmem_reserve(size_t size) {
  // The upper bound keeps the rounding up to whole pages from wrapping past SIZE_MAX to a tiny
  // length.
  if (size == 0 || size > SIZE_MAX - OS_VMEM_PAGE_SIZE) return nullptr;
  void* range = mmap(nullptr, os_vmem_whole_pages(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  return range == MAP_FAILED ? nullptr : range;
}

void* os_vmem_reserve_committed(size_t size) {
  if (size == 0 || size > SIZE_MAX - OS_VMEM_PAGE_SIZE) return nullptr;
  void* range = mmap(nullptr, os_vmem_whole_pages(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return range == MAP_FAILED ? nullptr : range;
}

bool os_vmem_commit(void* address, size_t size, bool accessible) {
  if (!address || !os_vmem_page_aligned(address)) return false;
  if (size == 0) return true;
  // Charge is taken when pages are first written; an inaccessible commit has nothing to do.
  if (!accessible) return true;
  return mprotect(address, os_vmem_whole_pages(size), PROT_READ | PROT_WRITE) == 0;
}

bool os_vmem_decommit(void* address, size_t size) {
  if (!address || !os_vmem_page_aligned(address)) return false;
  if (size == 0) return true;
  size_t length = os_vmem_whole_pages(size);
  // Drops the contents, so pages committed again read as zeros. The range stays mapped and only
  // loses access, which keeps its addresses reserved.
  if (madvise(address, length, MADV_DONTNEED) != 0) return false;
  return mprotect(address, length, PROT_NONE) == 0;
}

bool os_vmem_release(void* address, size_t size) {
  if (!address || !os_vmem_page_aligned(address) || size == 0) return false;
  return munmap(address, os_vmem_whole_pages(size)) == 0;
}
