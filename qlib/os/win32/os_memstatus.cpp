#include "qlib/os/os_memstatus.h"

#include <windows.h>
#include <psapi.h>

bool os_memory_status_get(os_memory_status* out) {
  out->total_physical = 0;
  out->available_physical = 0;
  out->total_virtual = OS_TOTAL_VIRTUAL;
  out->available_virtual = OS_TOTAL_VIRTUAL;
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return false;
  out->total_physical = status.ullTotalPhys;
  out->available_physical = status.ullAvailPhys;
  // The total stays the one of the home platform, which the allocators size themselves by,
  // whatever another Windows (or a compatibility layer) reports.
  out->available_virtual =
      status.ullAvailVirtual < OS_TOTAL_VIRTUAL ? status.ullAvailVirtual : OS_TOTAL_VIRTUAL;
  return true;
}

namespace {

bool process_memory(PROCESS_MEMORY_COUNTERS* counters) {
  return GetProcessMemoryInfo(GetCurrentProcess(), counters, sizeof(*counters)) != 0;
}

}  // namespace

uint64_t os_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters;
  return process_memory(&counters) ? counters.WorkingSetSize : 0;
}

uint64_t os_peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters;
  return process_memory(&counters) ? counters.PeakWorkingSetSize : 0;
}
