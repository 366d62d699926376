// Files and directories. Paths may separate with '\\' or '/'; lookups that miss retry with a
// case-insensitive match of each path component; writes create the name as given.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_file_info {
  uint64_t size;
  uint64_t write_time;  // 100 ns units since 1601-01-01 UTC
  bool is_directory;
};

// Attributes of an existing file or directory; false when it does not exist.
bool os_file_attributes(const char* path, os_file_info* out);

// Creates one directory; true when it exists afterwards (*existed tells it was there).
bool os_create_directory(const char* path, bool* existed);

// Creates a directory and every missing folder above it; true when it exists afterwards.
bool os_create_directories(const char* path);

// Deletes a file; false when it could not be deleted.
bool os_delete_file(const char* path);

// Copies path in the spelling the platform's own calls take (on POSIX every '\\' turned
// into '/'); false when it does not fit.
bool os_native_path(const char* path, char* out, size_t out_size);

// True when the last component of path is a name the platform keeps for something other
// than a file, or cannot keep as spelled: on Windows the device names ("COM1.bin",
// "aux.tga") and a name ending in a dot or a space. Never on POSIX.
bool os_name_is_reserved(const char* path);

// The name as the platform's file names fold letters, where they fold more than ASCII's
// (Windows upper-cases every letter it has a case for): two names of one folding stand for
// one file there. False where the platform folds no more than ASCII letters (POSIX), or the
// name cannot be converted or does not fit.
bool os_name_folded(const char* name, char* out, size_t out_size);

// Resolves an existing path, matching each component case-insensitively when the exact
// name is missing; false when nothing matches or the result does not fit.
bool os_resolve_existing(const char* path, char* out, size_t out_size);

// Directory search over a pattern whose last component may hold '*' and '?'
// (case-insensitive; "*.*" matches every name). Names come sorted case-insensitively, ties
// by their bytes, whatever order the file system keeps them in, so that every platform
// packs the same matches in the same order.
struct os_find;
struct os_find_data {
  // Bare name, in UTF-8: a name of 255 UTF-16 units (the most a Windows volume keeps) takes
  // up to 765 bytes.
  char name[768];
  bool is_directory;
  uint64_t size;
  uint64_t write_time;
  // Set when the name and its kind were read but not yet the size and write time, which
  // os_file_attributes of the match's path reads: a search of a folder of many files then
  // costs no status call for the names nobody asks more of.
  bool attributes_pending;
};
// Starts a search and fills the first match; null when nothing matches.
os_find* os_find_first(const char* pattern, os_find_data* out);
// Fills the next match; false at the end.
bool os_find_next(os_find* find, os_find_data* out);
void os_find_close(os_find* find);

// A search reads each folder once and answers every later name and pattern in it from what
// it read, until the tool itself creates, writes, renames or removes a file anywhere (the
// file services below tell it so through os_folder_changed, in the portable code that passes
// on to the table, so no platform and no table replaced by a test has to) or os_find_forget drops
// everything read, as each command does at its start, so that it sees the folders afresh.
void os_folder_changed();
void os_find_forget();
// Counts os_folder_changed calls: what was read of a folder at one count is true while the
// count stays.
uint64_t os_folder_generation();

// The pieces of the search, for whatever lists folders on top of them.
// True when a bare name matches a pattern's last component: '*' and '?' without regard to
// case, "*.*" and "*" match every name.
bool os_name_matches(const char* pattern, const char* name);
// The search's order of two bare names: below 0 when a comes first, 0 when they are equal.
int os_name_compare(const char* a, const char* b);
// Calls each for every entry of folder ("" is the current folder; otherwise it ends in a
// separator), "." and ".." included where the file system lists them, in the file system's
// order; names that do not fit os_find_data are left out. False when the folder cannot be
// read. The size and write time may be left pending (see os_find_data).
typedef void (*os_folder_entry_fn)(const os_find_data& entry, void* context);
bool os_list_folder(const char* folder, os_folder_entry_fn each, void* context);

// Open files.
enum os_open_mode {
  OS_OPEN_READ = 1,        // existing file, reading
  OS_OPEN_WRITE = 2,       // create or truncate, writing
  OS_OPEN_READ_WRITE = 3,  // existing file, reading and writing
  OS_OPEN_APPEND = 4,      // create if missing, writes go to the end
  OS_OPEN_CREATE_RW = 5,   // create or truncate, reading and writing
  // As OS_OPEN_WRITE, but a symbolic link at the last component is refused, never followed,
  // so that a file made inside a folder cannot land where a planted link points.
  OS_OPEN_WRITE_NO_LINK = 6,
  // A file that does not exist yet, reading and writing; fails when anything (a file, a
  // link, a FIFO) already has the name. Temporary outputs are made this way.
  OS_OPEN_CREATE_NEW = 7,
  // A file with no name yet, in the folder of the given path (whose last component is only a
  // placeholder), reading and writing; it vanishes if the process dies before
  // os_file_link_new names it. Fails where the platform or the volume has no such files:
  // callers then make a named file with OS_OPEN_CREATE_NEW instead.
  OS_OPEN_CREATE_UNNAMED = 8,
};
struct os_file;
os_file* os_file_open(const char* path, os_open_mode mode);
// Closes the file; false when the system reported a failure while closing (late write errors
// of network volumes and quotas come this way), the reason in os_last_error. The file is
// gone either way.
bool os_file_close(os_file* file);
// Writes what the file holds through to the disk; false when that failed.
bool os_file_sync(os_file* file);
// Reports now what closing the file would (the late write errors of network volumes and
// quotas, which their file systems give at every close), leaving it open; false with the
// reason when that failed. A file can so be checked before it is named and closed after.
bool os_file_check_close(os_file* file);
// Bytes read at the current position (0 at the end), or -1 on failure.
int64_t os_file_read(os_file* file, void* buffer, size_t bytes);
// Bytes written at the current position, or -1 on failure.
int64_t os_file_write(os_file* file, const void* buffer, size_t bytes);
// Reads and writes at an offset without moving the position.
int64_t os_file_read_at(os_file* file, void* buffer, size_t bytes, uint64_t offset);
int64_t os_file_write_at(os_file* file, const void* buffer, size_t bytes, uint64_t offset);
// Moves the position (origin 0 start, 1 current, 2 end); the new position or -1.
int64_t os_file_seek(os_file* file, int64_t offset, int origin);
// Size of the open file, or -1.
int64_t os_file_size(os_file* file);
// Size of a file opened for reading as it was when opened (no call to the system where the
// open already told it), or -1.
int64_t os_file_size_at_open(os_file* file);
// Sets the size of the open file; false on failure.
bool os_file_truncate(os_file* file, uint64_t size);
// Copies bytes from one open file to another at their current positions, through the
// kernel where it can; the bytes copied (fewer when the source ended or could not be read),
// or -1 when the destination could not be written.
int64_t os_file_copy_range(os_file* from, os_file* to, uint64_t bytes);

// Gives a file opened with OS_OPEN_CREATE_UNNAMED the name path (in the folder it was made
// in); false when anything already stands there (os_error_is_name_taken) or it failed.
bool os_file_link_new(os_file* file, const char* path);

// Moves from over to in one step: whatever stands at to (a file, a hard or symbolic link, a
// FIFO; never a directory) is replaced, never written through. false and both names as they
// were on failure. Both names must be on one volume (the same folder serves).
bool os_rename_replace(const char* from, const char* to);

// Which file a name or an open file is: two names of one file (hard links, other spellings)
// have the same identity.
struct os_file_identity {
  uint64_t volume;
  uint64_t index;
};
bool os_file_identity_of_path(const char* path, os_file_identity* out);
// What stands at exactly the name a write would create (folders matched without regard to
// case, the last component as given), a link itself rather than what it points to.
struct os_name_status {
  os_file_identity identity;
  bool is_directory;
  bool is_plain_file;  // a file of its own, not a link: size is the file's size
  uint64_t size;
  uint32_t links;  // names the file has (hard links); 1 for most files
};
// false when nothing stands there.
bool os_name_status_of(const char* path, os_name_status* out);
// The identity of what stands at the name and whether it is a directory.
inline bool os_name_identity(const char* path, os_file_identity* out, bool* is_directory) {
  os_name_status status;
  if (!os_name_status_of(path, &status)) return false;
  *out = status.identity;
  *is_directory = status.is_directory;
  return true;
}
bool os_file_identity_of(os_file* file, os_file_identity* out);
inline bool os_same_file(const os_file_identity& a, const os_file_identity& b) {
  return a.volume == b.volume && a.index == b.index;
}

// The calling thread's last operating-system error code (0 when none is known).
int os_last_error();
// The operating system's text for an error code ("No space left on device").
const char* os_error_text(int code);
// True for reasons every later write to the same folder would meet again: no space, quota,
// a read-only volume, a file-size limit.
bool os_error_is_lasting(int code);

// Sets the calling thread's last operating-system error code, as a failing call would.
void os_set_last_error(int code);
// The platform's code of an input/output error (EIO), for whatever stands in for a failing call.
int os_error_code_io();

// True when a create-new open failed only because something already has the name.
bool os_error_is_name_taken(int code);

// True when a path failed only because it, or one of its names, is longer than the volume takes.
bool os_error_is_name_too_long(int code);

// The process id, for names that must differ between concurrent runs.
uint32_t os_process_id();

// The disk sector size that unbuffered reads align to.
const uint32_t OS_DISK_SECTOR_SIZE = 512;

// ---- The table under the file services ----
// Opening, moving bytes, closing, syncing and naming files go through this one table, so that
// a test can put a failing close, a full disk or a refused rename in place of the system's
// own call and see what the layers above make of it, without any trick from outside the
// process. The system's table is in place unless a test replaces it.
struct os_file_calls {
  os_file* (*open)(const char* path, os_open_mode mode);
  bool (*close)(os_file* file);
  int64_t (*read)(os_file* file, void* buffer, size_t bytes);
  int64_t (*write)(os_file* file, const void* buffer, size_t bytes);
  int64_t (*read_at)(os_file* file, void* buffer, size_t bytes, uint64_t offset);
  int64_t (*write_at)(os_file* file, const void* buffer, size_t bytes, uint64_t offset);
  bool (*truncate)(os_file* file, uint64_t size);
  bool (*sync)(os_file* file);
  bool (*check_close)(os_file* file);
  bool (*link_new)(os_file* file, const char* path);
  bool (*rename_replace)(const char* from, const char* to);
  bool (*delete_file)(const char* path);
};
// The system's own calls, for a replacement to pass on to.
const os_file_calls& os_system_file_calls();
// Puts a table in place for every thread (null: the system's again). The table must outlive
// its use; replace it only while no file service is running.
void os_file_set_calls(const os_file_calls* calls);
