/*
 * Appends finished output to one temporary file and reads it back by offset. The first append
 * opens the file, unnamed if possible, otherwise under a numbered name; later ones continue at
 * spill.end. The offset returned in *at is what a later read needs, and closing deletes the named
 * form.
 */
#include "qlib/cfile/packfile_write_spill.h"

#include <atomic>
#include <cstdio>

#include "qlib/base/path_helpers.h"
#include "qlib/os/os_file.h"

namespace {

// The named form takes the temporary names of the outputs (".qtool-<process>-<number>.tmp"),
// numbered far from theirs, so that a killed run's leftover is known for what it is.
const uint32_t FIRST_NUMBER = 3000000000u;
const int CREATE_ATTEMPTS = 64;
std::atomic<uint32_t> spill_number{0};

bool open_named(pass_spill& spill, const char* beside) {
  static const uint32_t process = os_process_id();
  // Only a taken name leads to another try, with the next number; a different error ends the loop
  // at once.
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    int length = snprintf(spill.named_path, sizeof spill.named_path, "%.*s.qtool-%u-%u.tmp",
                          static_cast<int>(folder_part_length(beside)), beside, process,
                          FIRST_NUMBER + spill_number.fetch_add(1));
    if (length <= 0 || length >= static_cast<int>(sizeof spill.named_path)) break;
    spill.file = os_file_open(spill.named_path, OS_OPEN_CREATE_NEW);
    if (spill.file) return true;
    spill.os_error = os_last_error();
    if (!os_error_is_name_taken(spill.os_error)) break;
  }
  spill.named_path[0] = 0;
  return false;
}

bool open_spill(pass_spill& spill, const char* beside) {
  spill.named_path[0] = 0;
  spill.file = os_file_open(beside, OS_OPEN_CREATE_UNNAMED);
  if (spill.file || open_named(spill, beside)) return true;
  // A path too long for named_path ends open_named without setting a reason, so the system's last
  // error is taken.
  if (spill.os_error == 0) spill.os_error = os_last_error();
  return false;
}

}  // namespace

bool pass_spill_append(pass_spill& spill, const char* beside, const uint8_t* bytes, uint32_t length,
                       uint64_t* at) {
  if (!spill.file && !open_spill(spill, beside)) return false;
  *at = spill.end;
  for (uint32_t done = 0; done < length;) {
    int64_t written = os_file_write_at(spill.file, bytes + done, length - done, spill.end);
    if (written <= 0) {
      // Zero bytes written is no system error, so a general I/O code is stored; stopping here also
      // keeps the loop from spinning.
      spill.os_error = written < 0 ? os_last_error() : os_error_code_io();
      return false;
    }
    done += static_cast<uint32_t>(written);
    // Advances with each partial write, which is why *at was taken before the loop.
    spill.end += static_cast<uint64_t>(written);
  }
  return true;
}

bool pass_spill_read(pass_spill& spill, uint64_t at, uint8_t* bytes, uint32_t length) {
  for (uint32_t done = 0; done < length;) {
    int64_t got = os_file_read_at(spill.file, bytes + done, length - done, at + done);
    if (got <= 0) {
      spill.os_error = got < 0 ? os_last_error() : os_error_code_io();
      return false;
    }
    done += static_cast<uint32_t>(got);
  }
  return true;
}

void pass_spill_close(pass_spill& spill) {
  if (!spill.file) return;
  os_file_close(spill.file);
  spill.file = nullptr;
  if (spill.named_path[0]) os_delete_file(spill.named_path);
  spill.named_path[0] = 0;
}
