// An unnamed event.
#pragma once

#include <cstdint>

#include "qlib/os/os_sync.h"

class sync_event {
 public:
  // Failure reports "CreateEvent failed" and leaves the handle null.
  sync_event(bool manual_reset, bool initially_signalled);
  ~sync_event();
  sync_event(const sync_event&) = delete;
  sync_event& operator=(const sync_event&) = delete;

  void set();
  void reset();
  // True when signalled within the time (OS_WAIT_INFINITE waits for ever).
  bool wait(uint32_t milliseconds);
  bool is_valid() const { return handle_ != nullptr; }

 private:
  os_event* handle_;
  [[maybe_unused]] bool manual_reset_;
};
