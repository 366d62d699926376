#include "support/file_faults.h"

#include <atomic>
#include <mutex>
#include <set>

#include "qlib/os/os_file.h"

namespace {

std::atomic<int> given{0};
std::mutex new_files_lock;
std::set<os_file*> new_files;

const os_file_calls& system() { return os_system_file_calls(); }

bool fail() {
  ++given;
  os_set_last_error(os_error_code_io());
  return false;
}

os_file* open_noting_new(const char* path, os_open_mode mode) {
  os_file* file = system().open(path, mode);
  if (file && (mode == OS_OPEN_CREATE_NEW || mode == OS_OPEN_CREATE_UNNAMED)) {
    std::lock_guard<std::mutex> hold(new_files_lock);
    new_files.insert(file);
  }
  return file;
}

bool close_failing_new(os_file* file) {
  bool was_new;
  {
    std::lock_guard<std::mutex> hold(new_files_lock);
    was_new = new_files.erase(file) > 0;
  }
  bool closed = system().close(file);
  return was_new ? fail() : closed;
}

bool sync_failing(os_file*) { return fail(); }

os_file_calls faulty_calls(file_fault fault) {
  os_file_calls calls = system();
  if (fault == FAULT_CLOSE_OF_NEW_FILES) {
    calls.open = open_noting_new;
    calls.close = close_failing_new;
  } else {
    calls.sync = sync_failing;
  }
  return calls;
}

os_file_calls table;

}  // namespace

file_fault_scope::file_fault_scope(file_fault fault) {
  given = 0;
  table = faulty_calls(fault);
  os_file_set_calls(&table);
}

file_fault_scope::~file_fault_scope() {
  os_file_set_calls(nullptr);
  std::lock_guard<std::mutex> hold(new_files_lock);
  new_files.clear();
}

int file_fault_scope::faults() const { return given; }
