/*
 * Owns one os_event handle: the constructor creates it, set, reset and wait pass it straight on,
 * and the destructor gives it back.
 */
#include "qlib/os/sync_event.h"

#include "qlib/base/qerror.h"

namespace {

const char* const MODULE = "os\\sync_event";

}  // namespace

sync_event::sync_event(bool manual_reset, bool initially_signalled)
    : handle_(os_event_create(manual_reset, initially_signalled)), manual_reset_(manual_reset) {
  if (!handle_) Q_ERROR(MODULE, "CreateEvent failed");
}

sync_event::~sync_event() {
  // The handle is null when creation failed.
  if (handle_) os_event_destroy(handle_);
}

void sync_event::set() { os_event_set(handle_); }

void sync_event::reset() { os_event_reset(handle_); }

bool sync_event::wait(uint32_t milliseconds) { return os_event_wait(handle_, milliseconds); }
