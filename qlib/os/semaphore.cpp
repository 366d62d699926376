/*
 * Wraps an os_semaphore handle, created in the constructor and destroyed with the object.
 */
#include "qlib/os/semaphore.h"

#include "qlib/base/qerror.h"

namespace {

const char* const MODULE = "os\\semaphore";

}  // namespace

semaphore::semaphore(int32_t initial_count, int32_t maximum_count)
    : handle_(os_semaphore_create(initial_count, maximum_count)) {
  if (!handle_) Q_ERROR(MODULE, "CreateSemaphore failed");
}

semaphore::~semaphore() {
  if (handle_) os_semaphore_destroy(handle_);
}

// Needs a valid handle, as does wait: os_semaphore_release locks through it unchecked.
bool semaphore::release(int32_t count) { return os_semaphore_release(handle_, count); }

bool semaphore::wait(uint32_t milliseconds) { return os_semaphore_wait(handle_, milliseconds); }
