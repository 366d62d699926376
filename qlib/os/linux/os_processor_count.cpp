// The processors of the affinity mask, so that a build pinned to a few cores (a container's
// share, taskset) counts only those.
#include "qlib/os/posix/os_system_services.h"

#include <sched.h>

uint32_t os_usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}
