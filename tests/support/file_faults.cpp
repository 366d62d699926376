/*
 * Replaces chosen entries in the table of operating system file calls, so that a test can see how
 * its code copes with failing closes, syncs, reads or writes. A file_fault_scope installs the
 * changed table and its destructor puts the system's back. Files opened as new are noted in a
 * shared set, and the faults aimed at new files look there. The table, the set and the counter are
 * shared, so scopes must not overlap.
 */
#include "support/file_faults.h"

#include <atomic>
#include <mutex>
#include <set>

#include "qlib/os/os_file.h"

namespace {

std::atomic<int> given{0};
std::mutex new_files_lock;
// Keyed by address, so a file is taken out at its close; a later file could get the same address.
std::set<os_file*> new_files;

const os_file_calls& real() { return os_system_file_calls(); }

// Counted once a file: at its close, or at its write-through.
bool fail(bool count) {
  if (count) ++given;
  os_set_last_error(os_error_code_io());
  return false;
}

os_file* open_noting_new(const char* path, os_open_mode mode) {
  os_file* file = real().open(path, mode);
  if (file && (mode == OS_OPEN_CREATE_NEW || mode == OS_OPEN_CREATE_UNNAMED)) {
    std::lock_guard<std::mutex> hold(new_files_lock);
    new_files.insert(file);
  }
  return file;
}

bool is_new(os_file* file, bool forget) {
  std::lock_guard<std::mutex> hold(new_files_lock);
  return forget ? new_files.erase(file) > 0 : new_files.count(file) > 0;
}

// A file whose close will fail tells so at its check too, as the system's would.
bool check_close_failing_new(os_file* file) { return is_new(file, false) ? fail(false) : real().check_close(file); }

bool close_failing_new(os_file* file) {
  bool was_new = is_new(file, true);
  // The real close still runs, so the handle is released even though failure is reported.
  bool closed = real().close(file);
  return was_new ? fail(true) : closed;
}

bool sync_failing(os_file*) { return fail(true); }

int64_t write_at_failing_new(os_file* file, const void* buffer, size_t bytes, uint64_t offset) {
  return is_new(file, false) ? (fail(true), -1) : real().write_at(file, buffer, bytes, offset);
}

int64_t read_at_failing_new(os_file* file, void* buffer, size_t bytes, uint64_t offset) {
  return is_new(file, false) ? (fail(true), -1) : real().read_at(file, buffer, bytes, offset);
}

bool close_forgetting_new(os_file* file) {
  is_new(file, true);
  return real().close(file);
}

os_file_calls faulty_calls(file_fault fault) {
  os_file_calls calls = real();
  if (fault == FAULT_CLOSE_OF_NEW_FILES || fault == FAULT_LATE_CLOSE_OF_NEW_FILES) {
    calls.open = open_noting_new;
    calls.close = close_failing_new;
    // For the late fault check_close stays real, so the failure first shows at the close itself.
    if (fault == FAULT_CLOSE_OF_NEW_FILES) calls.check_close = check_close_failing_new;
  } else if (fault == FAULT_WRITE_AT_OF_NEW_FILES || fault == FAULT_READ_AT_OF_NEW_FILES) {
    calls.open = open_noting_new;
    calls.close = close_forgetting_new;
    if (fault == FAULT_WRITE_AT_OF_NEW_FILES) calls.write_at = write_at_failing_new;
    if (fault == FAULT_READ_AT_OF_NEW_FILES) calls.read_at = read_at_failing_new;
  } else {
    calls.sync = sync_failing;
  }
  return calls;
}

// Static because os_file_set_calls is given its address, which must stay valid while the calls are
// in use.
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
