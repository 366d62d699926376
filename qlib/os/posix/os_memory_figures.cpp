// POSIX tells the machine's physical pages (sysconf) but neither the free ones nor what a
// process has mapped: free memory is told as none, the address space as unmapped and the
// resident bytes as unknown. Only reports and refusal messages show these figures.
#include "qlib/os/posix/os_system_services.h"

#include <unistd.h>

bool os_physical_memory(uint64_t* total, uint64_t* available) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return false;
  *total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
  *available = 0;
  return true;
}

bool os_process_memory(uint64_t*, uint64_t*) { return false; }
