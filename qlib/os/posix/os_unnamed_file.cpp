// POSIX has no unnamed files: every output is made as a named temporary beside its name and
// renamed over it when whole, which gives the same bytes and the same complete-or-absent
// names; a run killed midway leaves its temporary behind, as on Windows.
#include "qlib/os/posix/os_system_services.h"

#include <errno.h>

int os_open_unnamed_in(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

bool os_name_unnamed(int, const char*) {
  errno = EOPNOTSUPP;
  return false;
}
