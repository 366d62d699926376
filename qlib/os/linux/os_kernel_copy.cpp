// Copies inside the kernel with copy_file_range, which shares the blocks where the file
// system can and otherwise copies without a pass through the process.
#include "qlib/os/posix/os_system_services.h"

#include <errno.h>
#include <unistd.h>

uint64_t os_kernel_copy(int from, int to, uint64_t bytes) {
  uint64_t done = 0;
  while (done < bytes) {
    ssize_t moved = copy_file_range(from, nullptr, to, nullptr, bytes - done, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;
    done += static_cast<uint64_t>(moved);
  }
  return done;
}
