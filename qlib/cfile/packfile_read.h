// The packfile reader and mount table: mounts packfiles as temporary packfiles on a stack
// (the last mounted is the first released), loads their directories and names, and makes
// every entry findable by name through one process-wide table.
//
// A packfile is outside input. Mounting checks every count, size and offset against the
// bytes of the file before using it; a packfile that does not fit is refused like one with a
// wrong signature.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_format.h"

class q_allocator;
struct cfile;
struct os_file_identity;
class q_mempool_base;

// Sizes of the reader's tables, given once to packfile_system_init.
struct packfile_settings {
  uint32_t max_infos;           // entries registered in the mount table at one time
  uint32_t max_packfiles;       // permanent packfile records
  uint32_t packfile_pool_size;  // bytes of "packfile_pool"
  uint32_t max_temp_packfiles;  // depth of the temporary packfile stack
  uint32_t temp_pool_size;      // bytes of "temp packfile"
  uint8_t option;               // carried, read by nothing
};

// Searches use at most this many characters of a name's file-name part.
const uint32_t PACKFILE_MAX_SEARCH_NAME = 63;
// A mounted packfile keeps at most this many characters of its file name and of its path.
const uint32_t PACKFILE_MAX_SHORT_NAME = 63;
const uint32_t PACKFILE_MAX_FULL_NAME = 254;

// Builds the tables and the two pools from the core library's main pool; a second call
// succeeds without doing anything. false when the memory cannot be had.
bool packfile_system_init(const packfile_settings& settings);

// True between packfile_system_init and packfile_system_shutdown.
bool packfile_system_is_initialised();

struct cf_find_info;
// The lookup's finder of packfile entries, which cf_init registers: the name's file-name
// part in the packfiles mounted on the device; false until the packfile system is up.
bool cf_find_file_io_packfile(cf_find_info* info, const char* name, int32_t device);

// Clears both packfile pools (everything mounted is forgotten).
void packfile_system_clear_pools();

// Releases every mounted packfile, clears the pools and frees the tables.
void packfile_system_shutdown();

// Mounts a packfile as a temporary packfile. With a preload pool the stored data area is
// loaded too (the packfile is then found through memory sources). A packfile already mounted
// under this bare name is not read again.
bool packfile_mount(const char* path, q_allocator* preload_pool, uint32_t ignored,
                    bool marker_0400, bool marker_8000);

// Mounts a packfile and inflates its whole data image into `data` from the pool; the record
// is handed out through `out` (may be null). The packfile stays mounted until
// packfile_unmount_all. false, with the packfile released, on any failure after the mount.
bool packfile_read_whole(const char* path, q_allocator* pool, q_packfile** out,
                         bool marker_0400);

// Mounts a packfile as a record of its own and hands out the open file it was read through
// (synchronous, with the platform's byte order), so that its data is read from the very file
// its directory came from, whatever has been renamed over its name since. The record, or null
// (nothing mounted, nothing open). The caller closes the file and releases the packfile with
// packfile_unmount_all.
q_packfile* packfile_mount_open(const char* path, int32_t platform, cfile** file);

// The identity of the disk file a handle reads (a loose file, or the packfile holding the
// entry it reads); false for memory handles.
bool packfile_file_identity(cfile* file, os_file_identity* out);

// The lowest temporary packfile whose file name equals the name (case-insensitive), or null.
q_packfile* packfile_lookup(const char* name);

// Releases the most recently mounted temporary packfile.
void packfile_unmount_all();

// The last registered entry with the name's file-name part, when its packfile carries a bit
// of the device mask; null otherwise and for file-name parts over 63 characters.
const q_packfile_entry* packfile_find_entry(const char* name, uint32_t device_mask);

// Case-folding rotate-and-xor hash of a name; 0xFFFFFFFF for null.
uint32_t packfile_name_hash(const char* name);

// The compression type of a mounted packfile (0 unless compressed; version 5 answers 9).
uint32_t packfile_get_compression_type(const q_packfile& packfile);

// sector x 2048: where an entry of a packfile that is not condensed is stored in the file.
uint64_t packfile_entry_file_offset(const q_packfile_entry& entry);

// Where an entry's stored bytes begin in the packfile file (packfile_entry_position of its
// packfile); UINT64_MAX for an entry of a condensed compressed packfile, whose bytes exist
// only inside the one stream, and for an entry of no packfile.
uint64_t packfile_entry_stored_position(const q_packfile_entry& entry);

// Fills, for each entry of a mounted packfile, the nearest earlier entry whose name equals its
// own without regard to case (UINT32_MAX for none, and for entries without a name): of two such
// entries the later one hides the earlier from every lookup. false when memory is short.
bool packfile_earlier_namesakes(const q_packfile& packfile, uint32_t* earlier);

// A case-folded index of a mounted packfile's entry names: the latest entry of each name and,
// per entry, the nearest earlier one of its name. It refers to the packfile's directory and
// lives no longer than the mount.
struct packfile_name_index {
  const q_packfile* packfile;
  uint32_t* slots;    // entry number + 1 of the latest entry of a name; 0 for an empty slot
  uint32_t* earlier;  // per entry, as packfile_earlier_namesakes fills it
  uint32_t bits;      // the table has 2^bits slots
};

// Builds the index of a mounted packfile; false (nothing held) when memory is short.
bool packfile_name_index_build(const q_packfile& packfile, packfile_name_index* index);

// The latest entry whose name equals name without regard to case; UINT32_MAX for none. The
// earlier ones of that name follow through `earlier`.
uint32_t packfile_name_index_latest(const packfile_name_index& index, const char* name);

// Frees what the index holds; a second call is harmless.
void packfile_name_index_free(packfile_name_index* index);

// State of the tables, for reports and tests.
uint32_t packfile_temp_count();
uint32_t packfile_infos_in_use();
uint32_t packfile_max_infos();
// The temporary packfile at a stack position (0 is the first mounted), or null.
q_packfile* packfile_temp_at(uint32_t index);
