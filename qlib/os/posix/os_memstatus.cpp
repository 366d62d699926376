/*
 * Fills in memory figures from the system services and getrusage. Where os_process_memory cannot
 * tell, the resident bytes are 0 and the whole address space counts as available.
 */
#include "qlib/os/os_memstatus.h"

#include <sys/resource.h>

#include "qlib/os/posix/os_system_services.h"

bool os_memory_status_get(os_memory_status* out) {
  out->total_physical = 0;
  out->available_physical = 0;
  out->total_virtual = OS_TOTAL_VIRTUAL;
  out->available_virtual = OS_TOTAL_VIRTUAL;
  if (!os_physical_memory(&out->total_physical, &out->available_physical)) return false;
  uint64_t mapped = 0, resident = 0;
  if (os_process_memory(&mapped, &resident)) {
    // Clamped at 0, since the unsigned subtraction would wrap if more were mapped than
    // OS_TOTAL_VIRTUAL.
    out->available_virtual = mapped < OS_TOTAL_VIRTUAL ? OS_TOTAL_VIRTUAL - mapped : 0;
  }
  return true;
}

uint64_t os_resident_bytes() {
  uint64_t mapped = 0, resident = 0;
  return os_process_memory(&mapped, &resident) ? resident : 0;
}

uint64_t os_peak_resident_bytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Linux counts ru_maxrss in kilobytes.
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}
