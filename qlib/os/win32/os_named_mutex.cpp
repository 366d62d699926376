#include "qlib/os/os_named_mutex.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/os/os_sync.h"

// The system's named mutex belongs to the thread that took it and lets that thread take it
// again; a semaphore of one unit per name and process keeps two handles of one process
// apart, as every handle must own the mutex on its own.
struct os_named_mutex {
  HANDLE handle;
  HANDLE gate;  // a semaphore of one unit per name in this process: handles exclude each other
  bool owned;
};

namespace {

const size_t NAME_SIZE = 300;

// Backslashes name a namespace to the system; the rest of the name is kept.
bool object_name(const char* prefix, const char* name, char* out, size_t out_size) {
  int written = snprintf(out, out_size, "%s%s", prefix, name);
  if (written < 0 || static_cast<size_t>(written) >= out_size) return false;
  for (char* c = out + strlen(prefix); *c; ++c) {
    if (*c == '\\') *c = '_';
  }
  return true;
}

}  // namespace

os_named_mutex* os_named_mutex_open(const char* name) {
  if (!name || !name[0]) return nullptr;
  char mutex_name[NAME_SIZE];
  char gate_name[NAME_SIZE];
  if (!object_name("", name, mutex_name, sizeof(mutex_name))) return nullptr;
  char process[32];
  snprintf(process, sizeof(process), "qtool_gate_%lu_", GetCurrentProcessId());
  if (!object_name(process, name, gate_name, sizeof(gate_name))) return nullptr;
  HANDLE handle = CreateMutexA(nullptr, FALSE, mutex_name);
  if (!handle) return nullptr;
  HANDLE gate = CreateSemaphoreA(nullptr, 1, 1, gate_name);
  os_named_mutex* mutex = gate ? new (std::nothrow) os_named_mutex : nullptr;
  if (!mutex) {
    if (gate) CloseHandle(gate);
    CloseHandle(handle);
    return nullptr;
  }
  mutex->handle = handle;
  mutex->gate = gate;
  mutex->owned = false;
  return mutex;
}

namespace {

// Waits for one object; an abandoned mutex (its owner ended) is owned all the same.
bool wait_for(HANDLE object, DWORD milliseconds) {
  DWORD result = WaitForSingleObject(object, milliseconds);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

}  // namespace

bool os_named_mutex_wait(os_named_mutex* mutex, uint32_t milliseconds) {
  if (!mutex) return false;
  if (mutex->owned) return true;  // as a lock taken again by its holder
  DWORD wait = milliseconds == OS_WAIT_INFINITE ? INFINITE : milliseconds;
  ULONGLONG start = GetTickCount64();
  if (!wait_for(mutex->gate, wait)) return false;
  DWORD left = wait;
  if (wait != INFINITE) {
    ULONGLONG spent = GetTickCount64() - start;
    left = spent >= wait ? 0 : static_cast<DWORD>(wait - spent);
  }
  if (!wait_for(mutex->handle, left)) {
    ReleaseSemaphore(mutex->gate, 1, nullptr);
    return false;
  }
  mutex->owned = true;
  return true;
}

void os_named_mutex_release(os_named_mutex* mutex) {
  if (!mutex || !mutex->owned) return;
  mutex->owned = false;
  ReleaseMutex(mutex->handle);
  ReleaseSemaphore(mutex->gate, 1, nullptr);
}

void os_named_mutex_close(os_named_mutex* mutex) {
  if (!mutex) return;
  os_named_mutex_release(mutex);
  CloseHandle(mutex->gate);
  CloseHandle(mutex->handle);
  delete mutex;
}
