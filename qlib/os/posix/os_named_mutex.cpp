#include "qlib/os/os_named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qlib/os/os_sync.h"
#include "qlib/os/os_thread.h"

// The mutex is an exclusive lock on a file named after it in the temporary folder; the
// system drops the lock when its holder ends, as it abandons a mutex whose owner died.
struct os_named_mutex {
  int file;
};

namespace {

const size_t LOCK_PATH_SIZE = 1024;
const uint32_t POLL_MS = 1;

// "<temporary folder>/<name>.lock", with every character that could leave the folder or
// trouble a file system replaced by '_'.
bool lock_file_path(const char* name, char* out, size_t out_size) {
  const char* folder = getenv("TMPDIR");
  if (!folder || !folder[0]) folder = "/tmp";
  int written = snprintf(out, out_size, "%s/", folder);
  if (written < 0 || static_cast<size_t>(written) >= out_size) return false;
  size_t length = static_cast<size_t>(written);
  for (const char* c = name; *c; ++c) {
    if (length + 1 >= out_size) return false;
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                 (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
    out[length++] = plain ? *c : '_';
  }
  written = snprintf(out + length, out_size - length, ".lock");
  return written >= 0 && static_cast<size_t>(written) < out_size - length;
}

bool try_lock(int file, bool wait) {
  for (;;) {
    if (flock(file, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

os_named_mutex* os_named_mutex_open(const char* name) {
  if (!name || !name[0]) return nullptr;
  char path[LOCK_PATH_SIZE];
  if (!lock_file_path(name, path, sizeof(path))) return nullptr;
  // Not inherited, so a process started while the lock is held cannot keep it held; a lock
  // file another user made may be readable only, which is enough to lock it.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  int file = open(path, O_RDWR | O_CREAT | flags, 0666);
  if (file < 0) file = open(path, O_RDONLY | flags);
  if (file < 0) return nullptr;
  os_named_mutex* mutex = new (std::nothrow) os_named_mutex;
  if (!mutex) {
    close(file);
    return nullptr;
  }
  mutex->file = file;
  return mutex;
}

bool os_named_mutex_wait(os_named_mutex* mutex, uint32_t milliseconds) {
  if (!mutex) return false;
  if (milliseconds == OS_WAIT_INFINITE) return try_lock(mutex->file, true);
  for (uint32_t waited = 0;; waited += POLL_MS) {
    if (try_lock(mutex->file, false)) return true;
    if (waited >= milliseconds) return false;
    os_sleep_ms(POLL_MS);
  }
}

void os_named_mutex_release(os_named_mutex* mutex) {
  if (mutex) flock(mutex->file, LOCK_UN);
}

void os_named_mutex_close(os_named_mutex* mutex) {
  if (!mutex) return;
  close(mutex->file);
  delete mutex;
}
