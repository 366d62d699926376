/*
 * Reports memory figures for the machine and this process, in bytes, from sysinfo, the kernel's
 * statm file and getrusage. Page counts from read_statm are multiplied by page_bytes, and the
 * resident queries answer 0 when their source cannot be read.
 */
#include "qlib/os/os_memstatus.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

// Virtual and resident pages of this process from the kernel's statm line.
static bool read_statm(uint64_t* virtual_pages, uint64_t* resident_pages) {
  FILE* file = fopen("/proc/self/statm", "r");
  if (!file) return false;
  unsigned long long size = 0, resident = 0;
  bool ok = fscanf(file, "%llu %llu", &size, &resident) == 2;
  fclose(file);
  *virtual_pages = size;
  *resident_pages = resident;
  return ok;
}

static uint64_t page_bytes() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

bool os_memory_status_get(os_memory_status* out) {
  // Set first, so a failed sysinfo still leaves defined values and an unreadable statm leaves
  // available_virtual at the full total.
  out->total_physical = 0;
  out->available_physical = 0;
  out->total_virtual = OS_TOTAL_VIRTUAL;
  out->available_virtual = OS_TOTAL_VIRTUAL;
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  out->total_physical = static_cast<uint64_t>(info.totalram) * unit;
  out->available_physical = (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
  uint64_t virtual_pages = 0, resident_pages = 0;
  if (read_statm(&virtual_pages, &resident_pages)) {
    uint64_t mapped = virtual_pages * page_bytes();
    // The subtraction is unsigned and would wrap if more were mapped than the total.
    out->available_virtual = mapped < OS_TOTAL_VIRTUAL ? OS_TOTAL_VIRTUAL - mapped : 0;
  }
  return true;
}

uint64_t os_resident_bytes() {
  uint64_t virtual_pages = 0, resident_pages = 0;
  if (!read_statm(&virtual_pages, &resident_pages)) return 0;
  return resident_pages * page_bytes();
}

uint64_t os_peak_resident_bytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux gives ru_maxrss in kilobytes, so 2048 becomes 2097152 bytes.
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}
