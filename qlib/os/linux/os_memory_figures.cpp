// Memory figures from sysinfo and the kernel's statm line of the process.
#include "qlib/os/posix/os_system_services.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

static uint64_t page_bytes() {
  long size = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which must not become a huge unsigned page size.
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

bool os_physical_memory(uint64_t* total, uint64_t* available) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  // The counts are in units of mem_unit bytes; a unit of 0 is taken as single bytes.
  uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  *total = static_cast<uint64_t>(info.totalram) * unit;
  *available = (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
  return true;
}

bool os_process_memory(uint64_t* mapped, uint64_t* resident) {
  FILE* file = fopen("/proc/self/statm", "r");
  if (!file) return false;
  unsigned long long size = 0, resident_pages = 0;
  // Both figures are in pages. The outputs are written even when parsing fails, so they count only
  // when the answer is true.
  bool ok = fscanf(file, "%llu %llu", &size, &resident_pages) == 2;
  fclose(file);
  *mapped = size * page_bytes();
  *resident = resident_pages * page_bytes();
  return ok;
}
