// Shared libraries loaded on first use, so that a run that never needs one never pays for
// loading it.
#pragma once

struct os_library;

// Loads a library by file name; null when it cannot be loaded.
os_library* os_library_load(const char* file_name);

// The address of an exported function or object; null when absent.
void* os_library_symbol(os_library* library, const char* name);
