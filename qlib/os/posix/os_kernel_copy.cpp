// POSIX has no copy inside the kernel: every byte goes through the caller's buffer.
#include "qlib/os/posix/os_system_services.h"

uint64_t os_kernel_copy(int, int, uint64_t) { return 0; }
