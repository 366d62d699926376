// The packfile reader: the temporary packfile stack, reading a packfile's header, directory
// and names into a stack record, and the accessors on mounted packfiles. The name table of
// the entries lives in packfile_mount_table.cpp.
#include "qlib/cfile/packfile_read.h"

#include <cstdlib>
#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_mount_table_internal.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/memory/mempool.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/util/qlib_system.h"

namespace {

const char* const MODULE = "cfile\\packfile";
const uint32_t POOL_ALIGNMENT = 16;

// One temporary packfile: its record, where its entries start in the mount table, and how
// full the "temp packfile" pool was before it was mounted.
struct temp_packfile {
  q_packfile packfile;
  uint32_t first_info;
  uint32_t pool_mark;
};

struct packfile_system {
  bool initialised = false;
  packfile_settings settings = {};
  q_packfile* permanent = nullptr;          // set up, never mounted into
  uint32_t (*permanent_marks)[2] = nullptr;
  temp_packfile* temp_stack = nullptr;
  uint32_t temp_count = 0;
  // Where the tables begin and end in the main pool, to give them back at shutdown.
  uint32_t main_offset_before = 0;
  uint32_t main_offset_after = 0;
};

packfile_system& state() {
  static packfile_system system;
  return system;
}

mempool& packfile_pool() {
  static mempool pool("packfile_pool");
  return pool;
}

mempool& temp_pool() {
  static mempool pool("temp packfile");
  return pool;
}

// Zero-filled bytes from the main pool; null when it cannot give them. Pages the pool never
// handed out are already zero, so large tables cost nothing until entries are registered.
void* table_alloc(q_mempool_base* main, uint64_t bytes) {
  if (bytes > UINT32_MAX) return nullptr;
  void* block = main->alloc_zeroed(static_cast<size_t>(bytes), POOL_ALIGNMENT, QLIB_SRC);
  if (block == nullptr || block == zero_size_allocation()) return bytes == 0 ? block : nullptr;
  return block;
}

// Reports a packfile whose layout does not fit its file; it is then refused.
bool refuse_damaged(const char* path, const char* what) {
  Q_ERROR(MODULE, "Packfile %s is damaged (%s); not mounted.\n", path, what);
  return false;
}

uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Reads `bytes` at the file's position as whole sectors: straight into the buffer, and the
// part of the last sector past the block through a scratch sector that is dropped.
bool read_sectors(void* buffer, uint32_t bytes, cfile* file) {
  const uint32_t whole = bytes / PACKFILE_SECTOR * PACKFILE_SECTOR;
  const uint32_t rest = bytes - whole;
  if (whole > 0 && cf_read(buffer, whole, file, true) != whole) return false;
  if (rest > 0) {
    alignas(16) uint8_t sector[PACKFILE_SECTOR];
    if (cf_read(sector, PACKFILE_SECTOR, file) != PACKFILE_SECTOR) return false;
    cf_wait_async(file);
    memcpy(static_cast<uint8_t*>(buffer) + whole, sector, rest);
  }
  cf_wait_async(file);
  return cf_error(file) == CF_ERROR_NONE;
}

// Takes the header read from the file into the record, keeping the record's run-time values;
// false when it is not a packfile or its parts do not fit the file.
bool adopt_header(q_packfile* record, const uint8_t* block, uint64_t file_length,
                  const char* path) {
  q_packfile header;
  if (!packfile_header_decode(block, PACKFILE_SECTOR, swap_bytes, &header)) return false;
  if (!packfile_header_is_packfile(header)) return false;
  if (!packfile_header_check(header, file_length)) {
    return refuse_damaged(path, "its parts do not fit the file");
  }
  const uint32_t kept_flags = record->flags;
  const uint32_t kept_base_sector = record->base_sector;
  char short_name[PACKFILE_SHORT_NAME_SIZE];
  char full_name[PACKFILE_FULL_NAME_SIZE];
  memcpy(short_name, record->short_name, sizeof(short_name));
  memcpy(full_name, record->full_name, sizeof(full_name));
  *record = header;
  // The reader's own bits mean something only in memory; a file cannot claim them.
  record->flags &= ~(PF_DEVICE_BITS | PF_MEMORY_RESIDENT | PF_MARKER_0400 | PF_MARKER_8000);
  record->flags |= kept_flags;
  memcpy(record->short_name, short_name, sizeof(short_name));
  memcpy(record->full_name, full_name, sizeof(full_name));
  record->base_sector = (kept_flags & 0x10) ? kept_base_sector : 0;
  record->dir = nullptr;
  record->filenames = nullptr;
  record->data = nullptr;
  return true;
}

// Checks every entry against the data image and the file, and gives the entries of packfiles
// that are not condensed their sectors.
bool place_entries(q_packfile* record, uint64_t file_length, const char* path) {
  const bool condensed = packfile_record_layout(*record).condensed;
  for (uint32_t i = 0; i < record->num_files; ++i) {
    if (!packfile_entry_check(*record, record->dir[i])) {
      return refuse_damaged(path, "an entry lies outside the data");
    }
  }
  if (condensed) return true;
  if (!packfile_assign_sectors(record->dir, record->num_files, record->flags,
                               packfile_get_data_start(*record))) {
    return refuse_damaged(path, "an entry lies outside the data");
  }
  for (uint32_t i = 0; i < record->num_files; ++i) {
    const q_packfile_entry& entry = record->dir[i];
    const uint64_t end =
        packfile_entry_position(*record, entry) + packfile_entry_stored_length(entry, record->flags);
    if (end > file_length) return refuse_damaged(path, "an entry's data lies past the end");
  }
  return true;
}

// Reads a packfile's header, directory and names into a record, registers its entries and
// optionally loads its stored data area.
bool read_into_record(temp_packfile* temp, cfile* file, q_mempool_base* pool, bool register_entries,
                      q_allocator* preload_pool, bool marker_0400, bool marker_8000) {
  q_packfile* record = &temp->packfile;
  const char* path = file->full_path;
  file_name_part(file->file_name, record->short_name, PACKFILE_MAX_SHORT_NAME + 1);
  copy_string(record->full_name, PACKFILE_MAX_FULL_NAME + 1, file->full_path);
  const uint64_t file_length = cf_size(file);

  alignas(16) uint8_t header_block[PACKFILE_SECTOR];
  if (file_length < PACKFILE_SECTOR) return false;
  if (cf_read(header_block, PACKFILE_SECTOR, file) != PACKFILE_SECTOR) return false;
  cf_wait_async(file);
  if (cf_error(file) != CF_ERROR_NONE) return false;
  if (!adopt_header(record, header_block, file_length, path)) return false;

  // The entries as the file layer uses them, the names, and on top the directory as stored,
  // which is given back once decoded.
  const uint32_t count = record->num_files;
  const uint64_t entries_bytes = static_cast<uint64_t>(count) * sizeof(q_packfile_entry);
  const uint64_t raw_bytes = packfile_round_to_sector(record->dir_size);
  const uint64_t needed = round_up(entries_bytes, POOL_ALIGNMENT) +
                          round_up(record->filename_size, POOL_ALIGNMENT) + raw_bytes +
                          POOL_ALIGNMENT;
  if (needed > pool->private_get_free() || needed > UINT32_MAX) {
    Q_ERROR(MODULE, "Out of space in %s. size: %d\n", pool->get_name(),
            static_cast<int>(pool->private_get_total()));
    return false;
  }
  record->dir = static_cast<q_packfile_entry*>(
      pool->private_alloc(static_cast<size_t>(entries_bytes), POOL_ALIGNMENT, QLIB_SRC));
  record->filenames = static_cast<char*>(
      pool->private_alloc(record->filename_size, POOL_ALIGNMENT, QLIB_SRC));
  const uint32_t raw_mark = pool->get_offset();
  uint8_t* raw = static_cast<uint8_t*>(
      pool->private_alloc(static_cast<size_t>(raw_bytes), POOL_ALIGNMENT, QLIB_SRC));
  if (count == 0) record->dir = nullptr;
  if (record->filename_size == 0) record->filenames = nullptr;
  if ((count > 0 && (record->dir == nullptr || raw == nullptr)) ||
      (record->filename_size > 0 && record->filenames == nullptr)) {
    return false;
  }

  if (raw_bytes > 0 && !read_sectors(raw, static_cast<uint32_t>(raw_bytes), file)) return false;
  if (record->filename_size > 0 && !read_sectors(record->filenames, record->filename_size, file)) {
    return false;
  }
  if (count > 0 && !packfile_entries_decode(raw, static_cast<size_t>(raw_bytes), count, swap_bytes,
                                            record->filenames, record->filename_size,
                                            record->dir)) {
    return refuse_damaged(path, "a name lies outside the name block");
  }
  pool->private_restore_to_mark(raw_mark, QLIB_SRC);

  if (register_entries && !packfile_mount_table_has_room(count)) {
    Q_ERROR(MODULE, "Out of packfile infos! Need to increase maximum from %d!!\n",
            static_cast<int>(packfile_max_infos()));
    return false;
  }
  if (!place_entries(record, file_length, path)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    record->dir[i].parent = record;
    if (register_entries) packfile_mount_table_register(&record->dir[i]);
  }

  if (preload_pool != nullptr) {
    const uint32_t stored = static_cast<uint32_t>(packfile_stored_data_size(*record));
    record->data = static_cast<uint8_t*>(preload_pool->private_alloc(stored, POOL_ALIGNMENT, QLIB_SRC));
    if (stored > 0) {
      if (record->data == nullptr || record->data == zero_size_allocation()) return false;
      if (cf_read(record->data, stored, file, true) != stored) return false;
      cf_wait_async(file);
      if (cf_error(file) != CF_ERROR_NONE) return false;
    }
    record->flags |= PF_MEMORY_RESIDENT;
  } else {
    record->flags |= device_mask(file->device);
  }
  if (marker_0400) record->flags |= PF_MARKER_0400;
  if (marker_8000) record->flags |= PF_MARKER_8000;

  record->base_sector = 0;
  const q_packfile_entry* outer = cf_entry_of(file);
  if (file->found_in == CF_SOURCE_PACKFILE && file->device == 1 && outer != nullptr) {
    record->base_sector = outer->parent->base_sector + outer->sector;
  }
  return true;
}

// Releases the top of the stack: its entries leave the mount table, last registered first,
// and the "temp packfile" pool falls back to where it was before the mount.
void release_top() {
  packfile_system& s = state();
  if (s.temp_count == 0) return;
  temp_packfile* top = &s.temp_stack[s.temp_count - 1];
  packfile_mount_table_release_to(top->first_info);
  temp_pool().private_take_ownership();
  temp_pool().private_restore_to_mark(top->pool_mark, QLIB_SRC);
  top->packfile.flags = 0;
  --s.temp_count;
}

enum mount_result { MOUNT_FAILED, MOUNT_DONE, MOUNT_ALREADY };

// Mounts a packfile as the new top of the stack; the open file is handed back through
// `opened` (closed otherwise). `reuse_mounted` lets a packfile already mounted under this
// bare name stand.
mount_result mount(const char* path, q_allocator* preload_pool, bool marker_0400,
                   bool marker_8000, bool reuse_mounted, cfile** opened,
                   int32_t platform = 0, int asynchronous = 1) {
  packfile_system& s = state();
  if (!s.initialised || path == nullptr) return MOUNT_FAILED;
  if (reuse_mounted) {
    for (uint32_t i = 0; i < s.temp_count; ++i) {
      if (compare_no_case(s.temp_stack[i].packfile.short_name, path) == 0) return MOUNT_ALREADY;
    }
  }
  if (s.temp_count >= s.settings.max_temp_packfiles) {
    Q_ERROR(MODULE, "out of temp packfiles, can't read %s while %s is still open", path,
            s.temp_count > 0 ? s.temp_stack[s.temp_count - 1].packfile.full_name : "");
    return MOUNT_FAILED;
  }
  // A cut path would name another file when the entries are read through it later.
  if (strlen(path) > PACKFILE_MAX_FULL_NAME) return MOUNT_FAILED;
  cfile* file = cf_open(path, "rb", platform, asynchronous, DEVICE_ANY);
  if (file == nullptr) return MOUNT_FAILED;

  cs_scope hold(cf_lookup_lock());
  temp_packfile* temp = &s.temp_stack[s.temp_count];
  memset(temp, 0, sizeof(*temp));
  temp->first_info = packfile_infos_in_use();
  temp->pool_mark = temp_pool().get_offset();
  ++s.temp_count;
  if (!read_into_record(temp, file, &temp_pool(), true, preload_pool, marker_0400, marker_8000)) {
    release_top();
    cf_close(file);
    return MOUNT_FAILED;
  }
  if (opened != nullptr) {
    *opened = file;
  } else {
    cf_close(file);
  }
  return MOUNT_DONE;
}

// Inflates the data area of a packfile compressed entry by entry: each entry is a stream of
// its own at its sector, placed at its offset in the image.
bool inflate_entries(q_packfile* record, cfile* file, uint32_t type) {
  for (uint32_t i = 0; i < record->num_files; ++i) {
    const q_packfile_entry& entry = record->dir[i];
    if (entry.size == 0) continue;
    if (!cf_seek(file, static_cast<int64_t>(packfile_entry_stored_position(entry)), 0)) return false;
    if (cf_read_compressed(record->data + entry.offset, entry.compressed_size, file, entry.size,
                           type) != entry.size) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Start and end ----

bool packfile_system_init(const packfile_settings& settings) {
  packfile_system& s = state();
  if (s.initialised) return true;
  q_mempool_base* main = qlib_main_pool();
  if (main == nullptr || settings.max_infos == 0) return false;
  s.main_offset_before = main->get_offset();
  const uint64_t slots = packfile_mount_table_slots_for(settings.max_infos);
  s.permanent = static_cast<q_packfile*>(
      table_alloc(main, static_cast<uint64_t>(settings.max_packfiles) * sizeof(q_packfile)));
  s.permanent_marks = static_cast<uint32_t(*)[2]>(
      table_alloc(main, static_cast<uint64_t>(settings.max_packfiles) * 2 * sizeof(uint32_t)));
  packfile_pool().init_from_allocator(main, settings.packfile_pool_size, "packfile_pool",
                                      POOL_ALIGNMENT, 0);
  s.temp_stack = static_cast<temp_packfile*>(
      table_alloc(main, static_cast<uint64_t>(settings.max_temp_packfiles) * sizeof(temp_packfile)));
  temp_pool().init_from_allocator(main, settings.temp_pool_size, "temp packfile", POOL_ALIGNMENT, 0);
  packfile_info* infos = static_cast<packfile_info*>(
      table_alloc(main, static_cast<uint64_t>(settings.max_infos) * sizeof(packfile_info)));
  packfile_info** table =
      static_cast<packfile_info**>(table_alloc(main, slots * sizeof(packfile_info*)));
  const bool pools_ok =
      packfile_pool().get_range_size() == settings.packfile_pool_size &&
      temp_pool().get_range_size() == settings.temp_pool_size;
  if ((settings.max_packfiles > 0 && (s.permanent == nullptr || s.permanent_marks == nullptr)) ||
      (settings.max_temp_packfiles > 0 && s.temp_stack == nullptr) || infos == nullptr ||
      table == nullptr || !pools_ok) {
    packfile_pool().init(nullptr, 0, "packfile_pool", POOL_ALIGNMENT, 0);
    temp_pool().init(nullptr, 0, "temp packfile", POOL_ALIGNMENT, 0);
    main->private_restore_to_mark(s.main_offset_before, QLIB_SRC);
    s.permanent = nullptr;
    s.permanent_marks = nullptr;
    s.temp_stack = nullptr;
    return false;
  }
  packfile_mount_table_init(infos, settings.max_infos, table, static_cast<uint32_t>(slots));
  s.settings = settings;
  s.temp_count = 0;
  s.main_offset_after = main->get_offset();
  s.initialised = true;
  return true;
}

bool packfile_system_is_initialised() { return state().initialised; }

void packfile_system_clear_pools() {
  packfile_system& s = state();
  if (!s.initialised) return;
  while (s.temp_count > 0) release_top();
  packfile_pool().private_take_ownership();
  packfile_pool().private_clear(QLIB_SRC);
  temp_pool().private_take_ownership();
  temp_pool().private_clear(QLIB_SRC);
}

void packfile_system_shutdown() {
  packfile_system& s = state();
  if (!s.initialised) return;
  {
    cs_scope hold(cf_lookup_lock());
    packfile_system_clear_pools();
    packfile_mount_table_shutdown();
  }
  packfile_pool().init(nullptr, 0, "packfile_pool", POOL_ALIGNMENT, 0);
  temp_pool().init(nullptr, 0, "temp packfile", POOL_ALIGNMENT, 0);
  // The tables go back to the main pool when nothing was taken from it after them.
  q_mempool_base* main = qlib_main_pool();
  if (main != nullptr && main->get_offset() == s.main_offset_after) {
    main->private_restore_to_mark(s.main_offset_before, QLIB_SRC);
  }
  s = packfile_system();
}

// ---- Mounting ----

bool packfile_mount(const char* path, q_allocator* preload_pool, uint32_t ignored,
                    bool marker_0400, bool marker_8000) {
  (void)ignored;
  return mount(path, preload_pool, marker_0400, marker_8000, true, nullptr) != MOUNT_FAILED;
}

bool packfile_read_whole(const char* path, q_allocator* pool, q_packfile** out,
                         bool marker_0400) {
  if (out != nullptr) *out = nullptr;
  if (pool == nullptr) return false;
  // Always a record of its own: the image is read through the file this mount opens, and a
  // failure releases exactly what this call mounted.
  cfile* file = nullptr;
  if (mount(path, nullptr, marker_0400, false, false, &file) != MOUNT_DONE) return false;
  q_packfile* record = &state().temp_stack[state().temp_count - 1].packfile;
  bool ok = true;
  if (!pool->private_can_alloc(record->data_size, POOL_ALIGNMENT)) {
    Q_ERROR(MODULE, "Temp packfile '%s' read mempool too small: %d (align 16) vs %u bytes!!\n",
            path, static_cast<int>(record->data_size), static_cast<unsigned>(pool->private_get_free()));
    ok = false;
  }
  const uint32_t type = packfile_get_compression_type(*record);
  const packfile_layout layout = packfile_layout_of(record->flags, type);
  if (ok && compression_type_decoded_elsewhere(layout.compression_type)) ok = false;
  if (ok) {
    record->data = static_cast<uint8_t*>(pool->private_alloc(record->data_size, POOL_ALIGNMENT, QLIB_SRC));
    if (record->data_size > 0) {
      if (record->data == nullptr || record->data == zero_size_allocation()) {
        record->data = nullptr;
        ok = false;
      }
    }
  }
  if (ok && record->data_size > 0) {
    // Gaps between entries are zero in the image.
    memset(record->data, 0, record->data_size);
    if (layout.compressed && layout.readable_alone) {
      ok = inflate_entries(record, file, type);
    } else if (layout.compressed) {
      ok = cf_read_compressed(record->data, record->compressed_data_size, file, record->data_size,
                              type) == record->data_size;
    } else {
      ok = cf_read(record->data, record->data_size, file, true) == record->data_size;
      cf_wait_async(file);
      ok = ok && cf_error(file) == CF_ERROR_NONE;
    }
  }
  cf_close(file);
  if (!ok) {
    packfile_unmount_all();
    return false;
  }
  if (out != nullptr) *out = record;
  return true;
}

q_packfile* packfile_mount_open(const char* path, int32_t platform, cfile** file) {
  *file = nullptr;
  if (mount(path, nullptr, false, false, false, file, platform, 0) != MOUNT_DONE) return nullptr;
  return &state().temp_stack[state().temp_count - 1].packfile;
}

bool packfile_file_identity(cfile* file, os_file_identity* out) {
  return cf_file_identity(file, out);
}

q_packfile* packfile_lookup(const char* name) {
  packfile_system& s = state();
  if (name == nullptr) return nullptr;
  for (uint32_t i = 0; i < s.temp_count; ++i) {
    if (compare_no_case(s.temp_stack[i].packfile.short_name, name) == 0) {
      return &s.temp_stack[i].packfile;
    }
  }
  return nullptr;
}

void packfile_unmount_all() {
  cs_scope hold(cf_lookup_lock());
  release_top();
}

const q_packfile_entry* packfile_find_entry(const char* name, uint32_t device_mask) {
  if (name == nullptr || !state().initialised) return nullptr;
  char part[CF_FULL_PATH_SIZE];
  if (strlen(name) >= sizeof(part)) return nullptr;
  file_name_part(name, part, sizeof(part));
  // A longer name cannot be told apart from another that shares its first characters.
  if (strlen(part) > PACKFILE_MAX_SEARCH_NAME) return nullptr;
  const q_packfile_entry* entry = packfile_mount_table_find(part);
  if (entry == nullptr || entry->parent == nullptr) return nullptr;
  return (entry->parent->flags & device_mask) ? entry : nullptr;
}

// ---- Accessors ----

uint32_t packfile_get_compression_type(const q_packfile& packfile) {
  if (!packfile_record_layout(packfile).compressed) return ZC_NONE;
  if (packfile.version >= 6) return packfile_flags_compression_type(packfile.flags);
  if (packfile.flags & 0x80) {
    Q_ERROR(MODULE, "This means you had a PC packfile compressed with edge or lzx. You crazy.");
  }
  return ZC_ZLIB_BEST;
}

uint64_t packfile_entry_file_offset(const q_packfile_entry& entry) {
  return static_cast<uint64_t>(entry.sector) * PACKFILE_SECTOR;
}

uint64_t packfile_entry_stored_position(const q_packfile_entry& entry) {
  if (entry.parent == nullptr) return UINT64_MAX;
  return packfile_entry_position(*entry.parent, entry);
}

namespace {

// The name hash's low bits come from the last few characters, which names of one extension
// share: its bits are spread over the slot number by a multiplication.
uint64_t name_slot(const packfile_name_index& index, const char* name) {
  return (packfile_name_hash(name) * 0x9E3779B97F4A7C15ull) >> (64 - index.bits);
}

// The slot that holds the latest entry named like name, or the empty slot where it would go.
uint64_t find_name_slot(const packfile_name_index& index, const char* name) {
  const uint64_t mask = (1ull << index.bits) - 1;
  uint64_t slot = name_slot(index, name);
  while (index.slots[slot] != 0 && compare_no_case(index.packfile->dir[index.slots[slot] - 1].name, name) != 0) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

}  // namespace

bool packfile_name_index_build(const q_packfile& packfile, packfile_name_index* index) {
  const uint32_t count = packfile.num_files;
  *index = packfile_name_index{&packfile, nullptr, nullptr, 4};
  while ((1ull << index->bits) < static_cast<uint64_t>(count) * 2) ++index->bits;
  index->slots = static_cast<uint32_t*>(calloc(static_cast<size_t>(1ull << index->bits), sizeof(uint32_t)));
  index->earlier = static_cast<uint32_t*>(malloc((count ? count : 1) * sizeof(uint32_t)));
  if (index->slots == nullptr || index->earlier == nullptr) {
    packfile_name_index_free(index);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    index->earlier[i] = UINT32_MAX;
    const char* name = packfile.dir[i].name;
    if (name == nullptr) continue;
    uint64_t slot = find_name_slot(*index, name);
    if (index->slots[slot] != 0) index->earlier[i] = index->slots[slot] - 1;
    index->slots[slot] = i + 1;
  }
  return true;
}

uint32_t packfile_name_index_latest(const packfile_name_index& index, const char* name) {
  if (name == nullptr || index.slots == nullptr) return UINT32_MAX;
  uint32_t held = index.slots[find_name_slot(index, name)];
  return held != 0 ? held - 1 : UINT32_MAX;
}

void packfile_name_index_free(packfile_name_index* index) {
  free(index->slots);
  free(index->earlier);
  index->slots = nullptr;
  index->earlier = nullptr;
}

bool packfile_earlier_namesakes(const q_packfile& packfile, uint32_t* earlier) {
  packfile_name_index index;
  if (!packfile_name_index_build(packfile, &index)) return false;
  memcpy(earlier, index.earlier, packfile.num_files * sizeof(uint32_t));
  packfile_name_index_free(&index);
  return true;
}

// ---- State ----

uint32_t packfile_temp_count() { return state().temp_count; }

uint32_t packfile_max_infos() { return state().settings.max_infos; }

q_packfile* packfile_temp_at(uint32_t index) {
  packfile_system& s = state();
  return index < s.temp_count ? &s.temp_stack[index].packfile : nullptr;
}

// The lookup's finder of packfile entries: the bare name in the mounted packfiles of the
// device.
bool cf_find_file_io_packfile(cf_find_info* info, const char* name, int32_t device) {
  if (name == nullptr || !packfile_system_is_initialised()) return false;
  if (strlen(name) >= CF_FULL_PATH_SIZE) return false;
  char part[CF_FULL_PATH_SIZE];
  file_name_part(name, part, sizeof(part));
  const q_packfile_entry* entry = packfile_find_entry(part, device_mask(device));
  if (entry == nullptr) return false;
  info->found_in = CF_SOURCE_PACKFILE;
  info->device = device;
  copy_string(info->full_path, sizeof(info->full_path), name);
  info->time = 0;
  info->size = entry->size;
  info->entry = entry;
  return true;
}
