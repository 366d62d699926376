// Finding programs and starting them, and the system settings the log viewers consult.
#pragma once

#include <cstddef>

// Looks for an existing file along the system's search path (PATH); its path, or false.
bool os_search_path(const char* name, char* out, size_t out_size);

// Looks for an existing file name in folder ('\\' or '/' separated); its path, or false.
bool os_search_folder(const char* folder, const char* name, char* out, size_t out_size);

// Starts program with arguments (a null-terminated list that excludes the program itself)
// and returns at once; a program without a separator is searched along PATH. False when
// it cannot be started.
bool os_process_start(const char* program, const char* const* arguments);

// Reads a text value from the system's settings store; false when it is not there.
bool os_registry_read_string(const char* key, const char* value, char* out, size_t out_size);

// The name of the interactive session the process runs in; false when it cannot be read.
bool os_window_station_name(char* out, size_t out_size);
