// The virtual directory (qdir): prebuilt indexes of files, loaded from qdir files into up to
// ten banks that share one hash table of names, so that a bare file name finds its
// directory, size and last-write time without asking the disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/base/platform.h"

struct qdir_settings {
  uint32_t bucket_count;  // hash heads; a power of two (other values round down)
};

const uint32_t QDIR_DEFAULT_BUCKETS = 32768;
const int QDIR_MAX_BANKS = 10;
const size_t QDIR_PATH_SIZE = 256;  // path of a bank's qdir file, with its terminator
const size_t QDIR_ROOT_SIZE = 64;   // text put in front of every path a bank resolves
const size_t QDIR_FULL_NAME_MAX = 64;

// Sets up bank 0 with the block sizes of the library's start-up settings; the hash heads
// are made when the first qdir file is loaded. Always true; a second call keeps what is
// loaded.
bool qdir_init(const qdir_settings* settings);

// Frees every bank and the hash heads; qdir_init may run again afterwards.
void qdir_shutdown();

bool qdir_is_initialised();

// Loads a qdir file made for the platform into the bank of the same path (reloading it), into
// an empty bank 0, or into a new bank; false when the file is missing (reported), refused or
// unreadable, or when ten banks are in use. A refused file leaves its bank empty. `replace` is
// accepted for callers; a bank of the same path is always reloaded.
bool qdir_restore(const char* path, target_platform platform, bool replace, const char* root);

// Whether qdir_restore tells on standard output that the qdir file is absent (default true;
// a quiet build log leaves the line out).
void qdir_set_report_missing(bool report);

// qdir_restore of "qdir_" followed by the platform's name.
bool qdir_platform_restore(target_platform platform, bool replace, const char* root);

// Resolves a name by its file-name part (case-insensitive): size, time (in 100 ns units) and
// the path "root directory\\name" (the root left out with no_root); any output may be null.
// False when unknown or when the path does not fit the capacity.
bool qdir_find(char* out_path, size_t capacity, const char* name, uint32_t* out_size, bool no_root,
               uint64_t* out_time);

// Stores a new size in the record of the name (found as qdir_find finds it); false when unknown.
bool qdir_set_size(const char* name, uint32_t size);

struct cf_find_info;
// The lookup's finder of the virtual directory's names, which cf_init registers; false for a
// name the directory does not know.
bool cf_find_file_io_qdir(cf_find_info* info, const char* name, int32_t device);
// The refresh of a name the virtual directory knows: the size of the loose file at its
// full path now, recorded for the name; 0 when the file is gone.
uint32_t cf_refresh_file_size_qdir(const char* name, const char* full_path);

// Lists the names with an extension (a leading '.' ignored, case-insensitive) over all banks:
// start with *iterator = 0; each true answer gives one full name and advances the iterator;
// at the end the iterator becomes -1 and the answer is false. A name that does not fit the
// capacity answers false and leaves the iterator on it.
bool qdir_next_match(int32_t* iterator, const char* extension, char* out_name, size_t capacity);

// h = ((h + c) * 127) & (buckets - 1) over the bytes of the name.
uint32_t qdir_name_hash(const char* name, uint32_t bucket_count);

// Banks in use (bank 0 counts from qdir_init on) and records loaded over all banks.
int qdir_bank_count();
uint32_t qdir_record_count();
