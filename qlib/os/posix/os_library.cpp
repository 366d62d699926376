/*
 * Loads shared libraries through dlopen, binding their symbols at once, and looks symbols up by
 * name.
 */
#include "qlib/os/os_library.h"

#include <dlfcn.h>

os_library* os_library_load(const char* file_name) {
  return static_cast<os_library*>(dlopen(file_name, RTLD_NOW | RTLD_LOCAL));
}

void* os_library_symbol(os_library* library, const char* name) {
  return library ? dlsym(library, name) : nullptr;
}
