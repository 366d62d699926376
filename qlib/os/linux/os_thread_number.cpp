// Threads numbered by the kernel's own thread id, as tools that list threads show them.
#include "qlib/os/posix/os_system_services.h"

#include <sys/syscall.h>
#include <unistd.h>

uint32_t os_thread_number() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
