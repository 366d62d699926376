// The operating-system side of the file layer: file records with synchronous or overlapped
// unbuffered access and the packfile entry readers, and the two backings of a file handle
// built on them (an operating-system file, a packfile entry).
//
// Overlapped transfers follow one contract whatever the platform does underneath: a read is
// issued at a file offset that is a multiple of the disk sector size into a buffer aligned to
// 4 bytes, it stays pending until waited for, and its outcome (a failed or short transfer sets
// OS_TRANSFER_FAILED) is known only after the wait. Every later read of a failed record
// answers 0.
#pragma once

#include <cstdint>

struct os_file;
struct os_file_identity;
struct cf_find_info;
struct q_packfile_entry;
struct cfile;

// Transfer flags of a record.
enum : uint32_t {
  OS_TRANSFER_ASYNC = 0x1,
  OS_TRANSFER_PENDING = 0x2,
  OS_TRANSFER_CANCEL = 0x8,
  OS_TRANSFER_FAILED = 0x20,
};

// Open attributes of a record.
enum : uint32_t {
  OS_ATTRIBUTE_NORMAL = 0x80,
  OS_FLAG_NO_BUFFERING = 0x20000000,
  OS_FLAG_OVERLAPPED = 0x40000000,
};

// The devices of the operating-system side: the records' seeks and chain reads serve devices
// 0 to CF_LAST_RECORD_DEVICE, the packfile entry readers devices 0 to CF_LAST_ENTRY_DEVICE.
const int32_t CF_LAST_RECORD_DEVICE = 2;
const int32_t CF_LAST_ENTRY_DEVICE = 1;
inline bool cf_device_has_records(int32_t device) {
  return device >= 0 && device <= CF_LAST_RECORD_DEVICE;
}
inline bool cf_device_has_entry_reader(int32_t device) {
  return device >= 0 && device <= CF_LAST_ENTRY_DEVICE;
}

const uint32_t CF_MAX_OS_FILES = 348;        // records in the "object pool"
const uint32_t CF_MAX_ENTRY_READERS = 348;   // packfile entry reader slots
const uint32_t CF_READ_PIECE = 131072;       // piecewise reads and double-buffer halves
const uint32_t CF_TRAIL_READ_POOL_SIZE = 131072;

// An open operating-system file and a packfile entry read through its packfile's file: their
// records belong to this module (and, for the file record, the compressed reads).
struct os_file_record;
struct packfile_entry_slot;

// Sets up the record pool and the entry reader slots, and reads the
// disk sector size; a second call succeeds without doing anything. false when a pool fails.
bool pc_cfile_init();

// Frees the record pool and empties the slots (files still open are not closed).
void pc_cfile_shutdown();

// Bytes per disk sector; 512 until pc_cfile_init asks the platform.
uint32_t cf_disk_sector_size();
// Replaces the sector size (a power of two) for callers that know better, such as tests.
void cf_set_disk_sector_size(uint32_t bytes);

// Records and slots in use, for reports and tests.
uint32_t cf_os_files_in_use();
uint32_t cf_entry_readers_in_use();

// ---- Operating-system files (device 0 only) ----

// Opens a file for the mode ("r…" read, "a…" append, anything else create); asynchronous
// records read through overlapped unbuffered transfers. Null when it cannot be opened.
os_file_record* cf_os_open(const char* path, const char* mode, int32_t device, bool asynchronous);

// The open file's size when it was opened, or -1 when it cannot be told.
int64_t cf_os_size(const os_file_record* record);

// Which disk file a handle has open; false for handles of other kinds (packfile entries,
// memory).
bool cf_os_identity(const cfile* file, os_file_identity* out);

// Closes the file and returns the record; false for other devices or when the close failed.
bool cf_os_close(os_file_record* record, int32_t device);

// Reads bytes: a synchronous record at its current position, an asynchronous one at the
// offset (whole sectors straight into the buffer, in 128 KiB pieces when piecewise, the last
// partial sector through a scratch pool). 0 on failure, misalignment or cancel.
uint32_t cf_os_read(os_file_record* record, void* buffer, uint32_t bytes, uint64_t offset,
                    bool piecewise);

// Completes the pending transfer, if any; false when the record's transfers have failed.
bool cf_os_wait(os_file_record* record);

// Writes bytes at the position (asynchronous records) or at the current position; the count.
uint32_t cf_os_write(const void* buffer, uint32_t bytes, os_file_record* record,
                     uint64_t position);

// Moves the file position (origin 1 current, 2 end, anything else start); devices 0 to 2.
bool cf_os_seek(os_file_record* record, int64_t offset, int origin, int32_t device);

// Where a synchronous record reads next, so that a read made again starts where the first
// did; -1 for an asynchronous record (its reads name their offsets) or when it cannot be told.
int64_t cf_os_read_mark(os_file_record* record);
// Puts a synchronous record back at a mark of cf_os_read_mark; nothing for -1.
void cf_os_return_to(os_file_record* record, int64_t mark);

// Copies bytes from one synchronous record to another at their current positions, inside
// the kernel where it can; the bytes copied (0 when either record is asynchronous), and
// whether the copy stopped because the destination could not be written.
uint32_t cf_os_copy(os_file_record* from, os_file_record* to, uint32_t bytes, bool* write_failed);

// Asks that the record's reads in progress be abandoned between pieces; clear to resume.
void cf_os_set_cancel(os_file_record* record, bool cancel);
bool cf_os_cancel_requested(const os_file_record* record);

// ---- Packfile entries (devices 0 and 1) ----

// Opens the packfile's own file for the entry found and places it at the entry's sector.
packfile_entry_slot* cf_entry_open(const cf_find_info* info, const char* mode, bool asynchronous);

// Closes the packfile file and empties the slot.
bool cf_entry_close(packfile_entry_slot* slot, int32_t device);

// Reads bytes at the position inside the entry: plain bytes, or for a compressed packfile the
// whole entry inflated (bytes is then the room of the buffer). The count.
uint32_t cf_entry_read(packfile_entry_slot* slot, void* buffer, int32_t device, uint32_t bytes,
                       uint32_t position);

// Places the packfile file at the position inside the entry; false for compressed packfiles.
bool cf_entry_seek(packfile_entry_slot* slot, uint32_t position);

// The packfile entry that an entry-backed handle reads; null for handles of other backings.
const q_packfile_entry* cf_entry_of(const cfile* file);
