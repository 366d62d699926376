// POSIX gives threads no number: each takes the next of a count kept by the process, on its
// first asking.
#include "qlib/os/posix/os_system_services.h"

#include <atomic>

uint32_t os_thread_number() {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
