#include "qlib/os/os_vmem.h"

#include <sys/mman.h>

#include <cstdint>

static size_t whole_pages(size_t size) {
  return (size + OS_VMEM_PAGE_SIZE - 1) / OS_VMEM_PAGE_SIZE * OS_VMEM_PAGE_SIZE;
}

static bool page_aligned(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % OS_VMEM_PAGE_SIZE == 0;
}

void* os_vmem_reserve(size_t size) {
  if (size == 0 || size > SIZE_MAX - OS_VMEM_PAGE_SIZE) return nullptr;
  void* range = mmap(nullptr, whole_pages(size), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  return range == MAP_FAILED ? nullptr : range;
}

bool os_vmem_commit(void* address, size_t size, bool accessible) {
  if (!address || !page_aligned(address)) return false;
  if (size == 0) return true;
  // Charge is taken when pages are first written; an inaccessible commit has nothing to do.
  if (!accessible) return true;
  return mprotect(address, whole_pages(size), PROT_READ | PROT_WRITE) == 0;
}

bool os_vmem_decommit(void* address, size_t size) {
  if (!address || !page_aligned(address)) return false;
  if (size == 0) return true;
  size_t length = whole_pages(size);
  if (madvise(address, length, MADV_DONTNEED) != 0) return false;
  return mprotect(address, length, PROT_NONE) == 0;
}

bool os_vmem_release(void* address, size_t size) {
  if (!address || !page_aligned(address) || size == 0) return false;
  return munmap(address, whole_pages(size)) == 0;
}
