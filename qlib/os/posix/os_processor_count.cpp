// POSIX names no count of processors; the processors online, where the system tells them.
#include "qlib/os/posix/os_system_services.h"

#include <unistd.h>

uint32_t os_usable_processors() {
#ifdef _SC_NPROCESSORS_ONLN
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 0;
#else
  return 0;
#endif
}
