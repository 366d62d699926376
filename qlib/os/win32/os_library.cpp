#include "qlib/os/os_library.h"

#include <windows.h>

#include <cstring>

os_library* os_library_load(const char* file_name) {
  // No error window for a library that is missing or broken: the caller reports it.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(file_name);
  SetErrorMode(previous);
  return reinterpret_cast<os_library*>(module);
}

void* os_library_symbol(os_library* library, const char* name) {
  if (!library) return nullptr;
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
  void* symbol;
  static_assert(sizeof(symbol) == sizeof(address), "function and object addresses differ");
  memcpy(&symbol, &address, sizeof(symbol));
  return symbol;
}
