// File handles over loose files, packfile entries and memory, found through an ordered
// list of lookup sources. Every file access of the library goes through a `cfile`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/base/compiler.h"
#include "qlib/cfile/qlib_compress.h"

struct q_packfile_entry;
struct os_file_identity;
class cs_wrapper;

// Lookup source types.
enum : int32_t {
  CF_SOURCE_STANDARD = 0,  // loose files on the machine's disk
  CF_SOURCE_PACKFILE = 1,  // entries of mounted packfiles
  CF_SOURCE_QDIR = 2,      // the virtual directory
};

// Devices: 0 is the machine's own disk; 6 the packfiles held whole in memory.
enum : int32_t {
  DEVICE_ANY = -1,
  DEVICE_DISK = 0,
  DEVICE_MEMORY = 6,
};

// The default device: where writes go when no device is named, and the device of the
// standard source that cf_init puts into the lookup order.
const int32_t CF_DEFAULT_DEVICE = DEVICE_DISK;

// Kinds of backing.
enum : int32_t {
  CF_KIND_FREE = -1,
  CF_KIND_OS = 0,
  CF_KIND_PACKFILE = 1,
  CF_KIND_MEMORY = 2,
};

// Open modes of a handle.
enum : int32_t { CF_MODE_READ = 1, CF_MODE_WRITE = 2 };

// Sticky handle errors.
enum : int32_t {
  CF_ERROR_NONE = 0,
  CF_ERROR_READ = 1,  // read failed or ran past the end
  CF_ERROR_WRITE = 2,
  CF_ERROR_CANCELLED = 3,
};

// Handle flags.
enum : uint32_t {
  CF_FLAG_ASYNC = 0x1,
  CF_FLAG_SWAP = 0x4,
  CF_FLAG_CANCEL = 0x8,
};

const int CF_MAX_SOURCES = 16;
const int CF_FILE_NAME_SIZE = 65;
const int CF_FULL_PATH_SIZE = 256;
// A file opened for writing ("w") may have a path as long as the platform allows; the handle
// keeps the first CF_FULL_PATH_SIZE - 1 characters of it for reports.
const int CF_MAX_WRITE_PATH = 4096;
// The standard source finds only files smaller than this.
const uint64_t CF_MAX_FILE_SIZE = 0x100000000ull;

// The packfile-source bit of a device: 0 -> 0x8, 1 -> 0x10, 2 -> 0x8, 3 -> 0x4, 6 -> 0x20.
uint32_t device_mask(int32_t device);

// The result of a search.
struct cf_find_info {
  int32_t found_in;  // source type, -1 when nothing was found
  int32_t device;    // -1 when nothing was found
  char full_path[CF_FULL_PATH_SIZE];
  uint64_t time;  // last-write time in 100 ns units since 1601; 0 when unknown
  uint32_t size;
  const q_packfile_entry* entry;  // when found in a packfile
};

// Each backing's record is its own file's: the handle holds it only to pass it to its
// backing's operations.
struct cf_memory_handle;
struct os_file_record;
struct packfile_entry_slot;
struct cf_backing_ops;

// One open file.
struct cfile {
  char file_name[CF_FILE_NAME_SIZE];
  char full_path[CF_FULL_PATH_SIZE];
  int32_t found_in;
  int32_t kind;  // which backing, for reports; the handle's functions go through ops
  const cf_backing_ops* ops;
  union {
    os_file_record* os;
    packfile_entry_slot* entry;
    cf_memory_handle* memory;
    void* any;
  } backing;
  int32_t device;
  int32_t mode;
  int32_t error;
  uint32_t position;
  uint32_t size;
  uint32_t flags;
  int32_t os_error;  // the operating system's reason for the sticky error; 0 when none is known
};

// Adds (type, device) to the lookup order, or moves it to the front; false when full.
bool cf_add_source(int32_t source_type, int32_t device, bool at_front);

bool cf_source_enabled(int32_t source_type, int32_t device);
bool cf_enable_source(int32_t source_type, int32_t device);
bool cf_disable_source(int32_t source_type, int32_t device);

// The number of entries of the lookup order and one of them (for reports and tests).
int cf_source_count();
bool cf_source_at(int index, int32_t* source_type, int32_t* device, bool* enabled);

// Empties the lookup order (cf_shutdown does it, so that the next cf_init starts afresh).
void cf_clear_sources();

// The lock under which the lookup order is changed and searched; mounting and releasing
// packfiles take it too, so that no search sees a half-registered packfile.
cs_wrapper* cf_lookup_lock();

// Enables or disables a source for a scope when it is not already in that state.
class cf_source_scope {
 public:
  cf_source_scope(int32_t source_type, int32_t device, bool enable);
  ~cf_source_scope();
  cf_source_scope(const cf_source_scope&) = delete;
  cf_source_scope& operator=(const cf_source_scope&) = delete;

 private:
  int32_t source_type_;
  int32_t device_;
  bool changed_;
  bool was_enabled_;
};

// Searches the name through the lookup order (device -1: any); true when a source knows it.
bool cf_find_file(cf_find_info* info, const char* name, int32_t device = DEVICE_ANY);

// The finder of loose files: device 0 only, files below 4 GiB.
bool cf_find_file_io_standard(cf_find_info* info, const char* name, int32_t device);
// True when a lookup on `device` asks the disk before any other source.
bool cf_disk_is_asked_first(int32_t device);

// What a source other than the loose files answers the lookup with, registered by the
// subsystem that knows its names (the packfile reader, the virtual directory) so that the
// lookup needs nothing of the subsystems above it. A source type without a finder finds
// nothing, and the search goes on to the next source.
struct cf_source_finder {
  bool (*find)(cf_find_info* info, const char* name, int32_t device);
  // The size of the found file now, recorded for the name; 0 when it is gone. Null: the
  // size cannot be refreshed (0).
  uint32_t (*refresh)(const char* name, const char* full_path);
};

// Sets the finder of a source type (packfile or virtual directory); false for another type.
bool cf_register_finder(int32_t source_type, const cf_source_finder& finder);

bool cf_exists(const char* name);
bool cf_get_file_size(uint32_t* size, const char* name, int32_t device = DEVICE_ANY);
uint32_t cf_refresh_file_size(const char* name, bool take_time, int32_t device = DEVICE_ANY);

// Opens a file: mode "r"/"w"/"a", then "t"/"b", then optionally "e", and after "w" optionally
// "n" (a symbolic link at the last component is refused instead of followed) or "x" (the name
// must not exist yet: nothing standing there is opened, followed or truncated); platform gives
// the byte order of cf_read_u16 and friends; asynchronous 1 asks for overlapped unbuffered
// access.
cfile* cf_open(const char* name, const char* mode, int32_t platform = 0, int asynchronous = 0,
               int32_t device = DEVICE_ANY);

// Told the name of every loose file that cf_open opens for reading, on the thread that
// opens it, so that a build can list what it read; null tells nobody.
using cf_read_observer = void (*)(const char* name);
void cf_set_read_observer(cf_read_observer observer);

// A handle over a block of memory (null: an owned block of size bytes from the C heap).
cfile* cf_open_memory(void* block, uint32_t size, const char* mode, int32_t platform = 0,
                      const char* name = nullptr);

// Closes the backing and returns the handle; false when the backing's close failed (its reason
// in os_last_error), which for a file that was written means it may not hold what was written.
// Null is harmless.
bool cf_close(cfile* file);

uint32_t cf_read(void* buffer, uint32_t bytes, cfile* file, bool piecewise = false);
uint32_t cf_write(const void* buffer, uint32_t bytes, cfile* file);

// Copies bytes from one handle's position to another's, as cf_read then cf_write would,
// without passing them through the caller: inside the kernel for two synchronous loose
// files, else through a bounded buffer. The bytes copied; a failed write sets the
// destination's error, a failed read the source's, as the reads and writes would.
uint32_t cf_copy(cfile* from, cfile* to, uint32_t bytes);

// Reads bytes of a disk file open for reading at an offset, leaving its position and errors
// as they are, so that several threads may read one open file at once; the count (fewer at
// its end or on failure). 0 for handles of other backings (see cf_can_read_at).
uint32_t cf_read_at(const cfile* file, void* buffer, uint32_t bytes, uint64_t offset);
bool cf_can_read_at(const cfile* file);
bool cf_seek(cfile* file, int64_t offset, int origin);

// Reads stored bytes at the position and inflates them into one destination / a chain of
// destinations filled one after another; the bytes produced. The position moves past the
// stored bytes.
uint32_t cf_read_compressed(void* destination, uint32_t stored, cfile* file, uint32_t size,
                            uint32_t compression_type);
uint32_t cf_read_compressed_chain(void** destinations, uint32_t stored, const uint32_t* sizes,
                                  uint32_t count, cfile* file, uint32_t compression_type);
// The same, handing each destination's bytes to the sink as they are inflated (no buffer of
// the destinations' sizes); a sink that answers false stops the read, which comes up short.
uint32_t cf_read_compressed_chain_to(cf_chain_sink sink, void* context, uint32_t stored, const uint32_t* sizes,
                                     uint32_t count, cfile* file, uint32_t compression_type);

uint32_t cf_tell(const cfile* file);   // 0 for null
uint32_t cf_size(const cfile* file);   // 0 for null
bool cf_eof(const cfile* file);        // true for null
int32_t cf_error(const cfile* file);   // 3 for null
// Lets a handle read again after a failed read, as one reader keeps one open file for many
// reads; null is harmless.
void cf_clear_error(cfile* file);
// The operating system's error code behind the handle's sticky error (0 when unknown or null).
int32_t cf_os_error(const cfile* file);

// Names a disk file opened with "wbu" (no name yet): true when path did not exist and now
// names the file; false when anything stands there or the handle is of another kind.
bool cf_link_new(cfile* file, const char* path);

// Tells now what closing the file would, the file staying open (to_disk: writes it through
// to the disk too, so that it outlives a power loss); false, with the reason in os_last_error,
// when that failed. A handle with no disk file under it has nothing to fail.
bool cf_flush(cfile* file, bool to_disk);

// Which disk file a handle reads: a loose file's own or, for a packfile entry, its
// packfile's; false for memory handles and for a file that is not open.
bool cf_file_identity(const cfile* file, os_file_identity* out);

// Waits for the pending asynchronous transfer of the handle; a transfer that failed or came
// up short sets the handle's error 1, since its bytes cannot be used.
void cf_wait_async(cfile* file);

// Asks that the handle's asynchronous read in progress be abandoned: the read stops between
// pieces, and the handle's error becomes 3.
void cf_cancel_async(cfile* file);

// Handles and memory handles in use, for reports and tests.
uint32_t cf_handles_in_use();
uint32_t cf_memory_handles_in_use();

// The compression type with which memory handles inflate compressed blocks (ZC_ZLIB_BEST).
uint32_t cf_memory_decompression_type();

// While set, synchronous opens are refused.
void cf_set_sync_lock(bool locked);
bool cf_sync_lock();

// Helpers on open handles; all answer true unless the handle's error is set afterwards.
bool cf_read_u8(uint8_t* value, cfile* file);
bool cf_read_u16(uint16_t* value, cfile* file);  // swapped by the handle's swap flag
bool cf_read_u32(uint32_t* value, cfile* file);
// A 16-bit length, then that many bytes; at most capacity - 1 kept, the rest skipped.
bool cf_read_string16(char* buffer, uint32_t capacity, cfile* file);
bool cf_write_u8(uint8_t value, cfile* file);
bool cf_write_u16(uint16_t value, cfile* file);
bool cf_write_u32(uint32_t value, cfile* file);
bool cf_write_string(const char* text, cfile* file);  // with its NUL
bool cf_write_text(const char* text, cfile* file);    // without it
// A 16-bit length swapped by the global swap_bytes, then the bytes without NUL.
bool cf_write_string16(const char* text, cfile* file);
// Formats into 16 000 bytes (cut at 15 999 characters) and writes without NUL.
bool cf_printf(cfile* file, const char* format, ...) Q_PRINTF_FORMAT(2, 3);
// Writes zero bytes until the position is a multiple; the number written.
uint32_t cf_pad(uint32_t multiple, cfile* file);
