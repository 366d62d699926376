// The file services as callers see them: each passes through the table in place, the
// system's unless a test put its own there.
#include "qlib/os/os_file.h"

#include <atomic>

namespace {

std::atomic<const os_file_calls*> replaced{nullptr};

const os_file_calls& calls() {
  const os_file_calls* table = replaced.load(std::memory_order_acquire);
  return table ? *table : os_system_file_calls();
}

// Whatever a call may have changed in a folder, the search's kept listings hear of here, for
// every platform and whatever table is in place: a write before it runs, so that no listing
// read while it runs outlives it; a name made, moved or removed once it is done.
template <typename Result>
Result changed_if(Result result) {
  if (result) os_folder_changed();
  return result;
}

}  // namespace

void os_file_set_calls(const os_file_calls* table) { replaced.store(table, std::memory_order_release); }

os_file* os_file_open(const char* path, os_open_mode mode) {
  os_file* file = calls().open(path, mode);
  return mode == OS_OPEN_READ ? file : changed_if(file);
}

bool os_file_close(os_file* file) { return file == nullptr || calls().close(file); }

int64_t os_file_read(os_file* file, void* buffer, size_t bytes) { return calls().read(file, buffer, bytes); }

int64_t os_file_write(os_file* file, const void* buffer, size_t bytes) {
  os_folder_changed();
  return calls().write(file, buffer, bytes);
}

int64_t os_file_read_at(os_file* file, void* buffer, size_t bytes, uint64_t offset) {
  return calls().read_at(file, buffer, bytes, offset);
}

int64_t os_file_write_at(os_file* file, const void* buffer, size_t bytes, uint64_t offset) {
  os_folder_changed();
  return calls().write_at(file, buffer, bytes, offset);
}

bool os_file_truncate(os_file* file, uint64_t size) {
  os_folder_changed();
  return calls().truncate(file, size);
}

bool os_file_sync(os_file* file) { return calls().sync(file); }

bool os_file_check_close(os_file* file) { return calls().check_close(file); }

bool os_file_link_new(os_file* file, const char* path) { return file != nullptr && changed_if(calls().link_new(file, path)); }

bool os_rename_replace(const char* from, const char* to) { return changed_if(calls().rename_replace(from, to)); }

bool os_delete_file(const char* path) { return changed_if(calls().delete_file(path)); }
