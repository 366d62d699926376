/*
 * Reserves, commits, decommits and releases address space in whole pages. Pages from
 * os_vmem_reserve must be committed before they can be used, while os_vmem_reserve_committed gives
 * usable memory at once.
 */
#include "qlib/os/os_vmem.h"

#include <windows.h>

#include <cstdint>

void* os_vmem_reserve(size_t size) {
  // The upper limit keeps the size from wrapping around when it is rounded up to whole pages.
  if (size == 0 || size > SIZE_MAX - OS_VMEM_PAGE_SIZE) return nullptr;
  return VirtualAlloc(nullptr, os_vmem_whole_pages(size), MEM_RESERVE, PAGE_NOACCESS);
}

void* os_vmem_reserve_committed(size_t size) {
  if (size == 0 || size > SIZE_MAX - OS_VMEM_PAGE_SIZE) return nullptr;
  return VirtualAlloc(nullptr, os_vmem_whole_pages(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

bool os_vmem_commit(void* address, size_t size, bool accessible) {
  if (!address || !os_vmem_page_aligned(address)) return false;
  if (size == 0) return true;
  DWORD protection = accessible ? PAGE_READWRITE : PAGE_NOACCESS;
  return VirtualAlloc(address, os_vmem_whole_pages(size), MEM_COMMIT, protection) != nullptr;
}

bool os_vmem_decommit(void* address, size_t size) {
  if (!address || !os_vmem_page_aligned(address)) return false;
  if (size == 0) return true;
  return VirtualFree(address, os_vmem_whole_pages(size), MEM_DECOMMIT) != 0;
}

bool os_vmem_release(void* address, size_t size) {
  if (!address || !os_vmem_page_aligned(address) || size == 0) return false;
  // MEM_RELEASE requires a size of 0 and the base address of the reservation, and frees all of it;
  // the caller's size is only checked for zero.
  return VirtualFree(address, 0, MEM_RELEASE) != 0;
}
