// An unnamed counting semaphore.
#pragma once

#include <cstdint>

#include "qlib/os/os_sync.h"

class semaphore {
 public:
  // Failure reports "CreateSemaphore failed" and leaves the handle null.
  semaphore(int32_t initial_count, int32_t maximum_count);
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Adds count units; false when that would pass the maximum.
  bool release(int32_t count = 1);
  // True when a unit was taken within the time.
  bool wait(uint32_t milliseconds);
  bool is_valid() const { return handle_ != nullptr; }

 private:
  os_semaphore* handle_;
};
