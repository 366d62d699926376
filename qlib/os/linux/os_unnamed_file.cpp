// Unnamed files on Linux: O_TMPFILE makes them, and linkat names them through their
// /proc/self/fd link, which needs no privilege (the AT_EMPTY_PATH form would).
#include "qlib/os/posix/os_system_services.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

static bool can_name_unnamed_files() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}

int os_open_unnamed_in(const char* folder) {
  if (!can_name_unnamed_files()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(folder, O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
}

bool os_name_unnamed(int fd, const char* name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}
