#include "qlib/os/os_process.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/os/os_file.h"

namespace {

const size_t PATH_TEXT_SIZE = 4096;
const int MAX_ARGUMENTS = 32;

bool has_separator(const char* text) { return strchr(text, '/') || strchr(text, '\\'); }

// Copies an existing file's path, its case resolved, when it is not a directory.
bool resolved_file(const char* path, char* out, size_t out_size) {
  char resolved[PATH_TEXT_SIZE];
  if (!os_resolve_existing(path, resolved, sizeof(resolved))) return false;
  os_file_info info;
  if (!os_file_attributes(resolved, &info) || info.is_directory) return false;
  size_t length = strlen(resolved);
  if (length >= out_size) return false;
  memcpy(out, resolved, length + 1);
  return true;
}

// Looks for name in the first folder_length characters of folder ("" is the current folder).
bool file_in_folder(const char* folder, size_t folder_length, const char* name, char* out,
                    size_t out_size) {
  if (folder_length == 0) {
    folder = ".";
    folder_length = 1;
  }
  char last = folder[folder_length - 1];
  const char* separator = last == '/' || last == '\\' ? "" : "/";
  char joined[PATH_TEXT_SIZE];
  int written = snprintf(joined, sizeof(joined), "%.*s%s%s", static_cast<int>(folder_length),
                         folder, separator, name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(joined)) return false;
  return resolved_file(joined, out, out_size);
}

}  // namespace

bool os_search_path(const char* name, char* out, size_t out_size) {
  if (!name || !name[0] || !out || out_size == 0) return false;
  if (has_separator(name)) return resolved_file(name, out, out_size);
  const char* path = getenv("PATH");
  if (!path) return false;
  // An empty entry of PATH stands for the current folder.
  for (const char* entry = path;; ++entry) {
    const char* end = strchr(entry, ':');
    size_t length = end ? static_cast<size_t>(end - entry) : strlen(entry);
    if (file_in_folder(entry, length, name, out, out_size)) return true;
    if (!end) return false;
    entry = end;
  }
}

bool os_search_folder(const char* folder, const char* name, char* out, size_t out_size) {
  if (!folder || !name || !name[0] || !out || out_size == 0) return false;
  return file_in_folder(folder, strlen(folder), name, out, out_size);
}

bool os_process_start(const char* program, const char* const* arguments) {
  if (!program || !program[0]) return false;
  // A path is matched without regard to case like every other lookup; a bare name is left
  // to the PATH search.
  char native[PATH_TEXT_SIZE];
  if (!has_separator(program) || !os_resolve_existing(program, native, sizeof(native))) {
    if (!os_native_path(program, native, sizeof(native))) return false;
  }
  // posix_spawnp takes the list without const; it does not write to it.
  char* argv[MAX_ARGUMENTS + 2];
  int count = 0;
  argv[count++] = native;
  for (int i = 0; arguments && arguments[i]; ++i) {
    if (count > MAX_ARGUMENTS) return false;
    argv[count++] = const_cast<char*>(arguments[i]);
  }
  argv[count] = nullptr;

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // A viewer is a program of its own: it keeps running when the tool's terminal goes.
#ifdef POSIX_SPAWN_SETSID
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
  pid_t child;
  int failed = posix_spawnp(&child, native, nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return failed == 0;
}

// This platform keeps no settings store.
bool os_registry_read_string(const char*, const char*, char*, size_t) { return false; }

// This platform has no window stations.
bool os_window_station_name(char*, size_t) { return false; }
