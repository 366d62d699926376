#include "qlib/os/os_thread.h"

#include <windows.h>

#include <new>

struct os_thread {
  HANDLE handle;
  os_thread_fn fn;
  void* arg;
  int result;
};

uint32_t os_thread_id() { return static_cast<uint32_t>(GetCurrentThreadId()); }

static DWORD WINAPI thread_entry(void* raw) {
  os_thread* thread = static_cast<os_thread*>(raw);
  thread->result = thread->fn(thread->arg);
  return 0;
}

os_thread* os_thread_start(os_thread_fn fn, void* arg) {
  os_thread* thread = new (std::nothrow) os_thread;
  if (!thread) return nullptr;
  // These fields are filled before CreateThread, as the new thread may read them at once.
  thread->fn = fn;
  thread->arg = arg;
  thread->result = 0;
  thread->handle = CreateThread(nullptr, 0, thread_entry, thread, 0, nullptr);
  if (!thread->handle) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int os_thread_join(os_thread* thread) {
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  // The wait has ended, so the thread's write to result is complete.
  int result = thread->result;
  delete thread;
  return result;
}

void os_sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

// The processors of the process's affinity mask (its processor group), else the machine's.
uint32_t os_processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  uint32_t count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  }
  if (count == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
  }
  return count > 0 ? count : 1;
}
