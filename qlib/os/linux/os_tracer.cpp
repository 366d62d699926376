// The kernel names the tracer's process id on the "TracerPid:" line of the status file.
#include "qlib/os/posix/os_system_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool os_tracer_attached() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      attached = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(status);
  return attached;
}
