// POSIX cannot tell whether a debugger is attached: breaking into one does nothing, as
// without one, so a run never stops on a signal nobody catches.
#include "qlib/os/posix/os_system_services.h"

bool os_tracer_attached() { return false; }
