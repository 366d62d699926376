// File handles: the two handle pools, opening by lookup, reads, writes and seeks over
// operating-system files, packfile entries and memory blocks, and the sticky errors.
#include "qlib/cfile/cfile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/cfile/qdir.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_file.h"
#include "qlib/util/debug_print.h"
#include "qlib/util/object_pool.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "qlib/util/qerror.h"

namespace {

const char* const MODULE = "cfile\\cfile";
const char* const MEMORY_FILE_NAME = "mem mapped file";

object_pool<cfile> handle_pool;
object_pool<cf_memory_handle> memory_pool;
std::atomic<cs_wrapper*> close_lock_holder{nullptr};
std::atomic<bool> sync_locked{false};
bool initialised = false;
int32_t default_device = DEVICE_DISK;
// Memory handles holding compressed bytes inflate them with this type (zlib).
uint32_t memory_decompression_type = 9;

cs_wrapper* close_lock() { return cs_wrapper_create_once(close_lock_holder); }

// Resets a handle to the free state.
void clear_handle(cfile* file) {
  memset(file, 0, sizeof(*file));
  file->found_in = -1;
  file->kind = CF_KIND_FREE;
  file->device = -1;
  file->capacity = -1;
}

// 'a', 'r' or 'w', then 't' or 'b', then optionally 'e', and for 'w' optionally 'n', 'x' or
// 'u' (a file with no name yet, named by cf_link_new).
bool mode_is_valid(const char* mode) {
  const size_t length = strlen(mode);
  if (length < 2 || length > 4) return false;
  if (mode[0] != 'a' && mode[0] != 'r' && mode[0] != 'w') return false;
  if (mode[1] != 't' && mode[1] != 'b') return false;
  bool e = false, n = false;
  for (size_t i = 2; i < length; ++i) {
    if (mode[i] == 'e' && !e) {
      e = true;
    } else if ((mode[i] == 'n' || mode[i] == 'x' || mode[i] == 'u') && !n && mode[0] == 'w') {
      n = true;
    } else {
      return false;
    }
  }
  return true;
}

bool swaps_for(int32_t platform) {
  return platform_is_little_endian(platform) != platform_is_little_endian(PLATFORM_PC);
}

cfile* take_handle() {
  cfile* file = handle_pool.take();
  if (file != nullptr) clear_handle(file);
  return file;
}

void return_handle(cfile* file) {
  clear_handle(file);
  handle_pool.give_back(file);
}

// The record whose transfers a handle waits for and cancels.
os_file_record* transfer_record(cfile* file) {
  if (file->kind == CF_KIND_OS) return file->backing.os;
  if (file->kind == CF_KIND_PACKFILE && file->backing.entry != nullptr) {
    return file->backing.entry->record;
  }
  return nullptr;
}

bool cancel_pending(cfile* file) {
  return (file->flags & CF_FLAG_CANCEL) != 0 || cf_os_cancel_requested(transfer_record(file));
}

void clear_cancel(cfile* file) {
  file->flags &= ~CF_FLAG_CANCEL;
  cf_os_set_cancel(transfer_record(file), false);
}

const q_packfile* entry_packfile(const cfile* file) {
  const packfile_entry_slot* slot = file->backing.entry;
  if (slot == nullptr || slot->entry == nullptr) return nullptr;
  return slot->entry->parent;
}

// A memory handle over the bytes of an entry inside its packfile's loaded data area.
bool open_packfile_memory(cfile* file, const cf_find_info& info) {
  const q_packfile_entry* entry = info.entry;
  const q_packfile* packfile = entry->parent;
  if (packfile == nullptr || packfile->data == nullptr) return false;
  const packfile_layout layout = packfile_record_layout(*packfile);
  // A condensed compressed data area is one stream: no entry can be inflated by itself.
  if (!layout.readable_alone) return false;
  const bool compressed = layout.compressed;
  const uint64_t area = packfile_stored_data_size(*packfile);
  const uint64_t start = packfile_entry_data_offset(*entry);
  const uint64_t length = compressed ? entry->compressed_size : entry->size;
  if (start > area || length > area - start) return false;
  cf_memory_handle* memory = memory_pool.take();
  if (memory == nullptr) return false;
  memory->block = packfile->data + start;
  memory->size = entry->size;
  memory->compressed = compressed ? 1 : 0;
  memory->compressed_size = entry->compressed_size;
  file->backing.memory = memory;
  file->kind = CF_KIND_MEMORY;
  file->flags |= CF_FLAG_CALLER_BLOCK;
  return true;
}

// A read of a name that the disk is asked for first opens it straight away and takes its size
// from the open file: the lookup's own status call would ask the same of the same name. false
// (nothing held) when it is not there as a file of a size the layer can read, so that the
// lookup decides as ever.
bool open_on_disk_first(cfile* file, const char* name, int32_t device, bool asynchronous,
                        cf_find_info* info) {
  if (!cf_disk_is_asked_first(device) || strlen(name) >= CF_FULL_PATH_SIZE) return false;
  os_file_record* record = cf_os_open(name, "rb", DEVICE_DISK, asynchronous);
  if (record == nullptr) return false;
  int64_t size = cf_os_size(record);
  if (size < 0 || static_cast<uint64_t>(size) >= CF_MAX_FILE_SIZE) {
    cf_os_close(record, DEVICE_DISK);
    return false;
  }
  memset(info, 0, sizeof(*info));
  copy_string(info->full_path, sizeof(info->full_path), name);
  info->found_in = CF_SOURCE_STANDARD;
  info->device = DEVICE_DISK;
  info->size = static_cast<uint32_t>(size);
  file->backing.os = record;
  file->kind = CF_KIND_OS;
  return true;
}

// Opens the backing that the search chose (a new file of a write by its whole path, which
// may be longer than the search's); false when it cannot be had.
bool open_backing(cfile* file, const cf_find_info& info, const char* os_path, const char* mode,
                  bool asynchronous) {
  switch (info.found_in) {
    case CF_SOURCE_STANDARD:
    case CF_SOURCE_QDIR:
      file->backing.os = cf_os_open(os_path, mode, info.device, asynchronous);
      file->kind = CF_KIND_OS;
      return file->backing.os != nullptr;
    case CF_SOURCE_PACKFILE:
      if (info.entry == nullptr) return false;
      if (info.device == DEVICE_MEMORY) return open_packfile_memory(file, info);
      file->backing.entry = cf_entry_open(&info, mode, asynchronous);
      file->kind = CF_KIND_PACKFILE;
      return file->backing.entry != nullptr;
    default:
      Q_ERROR(MODULE, "Bad times about to happen in cfile");
      return false;
  }
}

// Grows an owned write block so that `needed` bytes fit: doubling until the capacity exceeds
// what is needed, and starting from what is needed when the block has no capacity yet.
bool grow_memory_block(cfile* file, uint64_t needed) {
  cf_memory_handle* memory = file->backing.memory;
  uint64_t capacity = file->capacity > 0 ? static_cast<uint64_t>(file->capacity) : 0;
  if (capacity == 0) {
    capacity = needed;
  } else {
    while (capacity <= needed) capacity *= 2;
  }
  if (capacity > INT32_MAX) capacity = needed;
  if (capacity > INT32_MAX) return false;
  void* grown = realloc(memory->block, static_cast<size_t>(capacity));
  if (grown == nullptr) return false;
  memory->block = static_cast<uint8_t*>(grown);
  memory->size = static_cast<uint32_t>(capacity);
  file->capacity = static_cast<int32_t>(capacity);
  return true;
}

uint32_t write_memory(const void* buffer, uint32_t bytes, cfile* file) {
  cf_memory_handle* memory = file->backing.memory;
  if (memory->compressed) return 0;
  const uint64_t end = static_cast<uint64_t>(file->position) + bytes;
  const uint64_t capacity = file->capacity > 0 ? static_cast<uint64_t>(file->capacity) : 0;
  if (end > capacity) {
    if (file->flags & CF_FLAG_CALLER_BLOCK) return 0;
    if (!grow_memory_block(file, end)) return 0;
  }
  memcpy(memory->block + file->position, buffer, bytes);
  return bytes;
}

uint32_t read_memory(void* buffer, uint32_t bytes, cfile* file) {
  const cf_memory_handle* memory = file->backing.memory;
  if (memory->block == nullptr) return 0;
  if (memory->compressed) {
    // The stored bytes form one stream: only a read from the start can inflate them.
    if (file->position != 0) return 0;
    return cf_inflate_memory(buffer, bytes, memory->block, memory->compressed_size);
  }
  memcpy(buffer, memory->block + file->position, bytes);
  return bytes;
}

uint32_t read_packfile_entry(void* buffer, uint32_t bytes, cfile* file) {
  const q_packfile* packfile = entry_packfile(file);
  if (packfile == nullptr) return 0;
  const packfile_layout layout = packfile_record_layout(*packfile);
  if (layout.condensed) return 0;
  if (!layout.seekable && (file->position != 0 || bytes != file->size)) return 0;
  return cf_entry_read(file->backing.entry, buffer, file->device, bytes, file->position);
}

// A compressed read may stop early once its destinations are full: a synchronous file is put
// where the handle says, so that the next read starts after the stored bytes.
void place_synchronous_file(cfile* file) {
  if (file->flags & CF_FLAG_ASYNC) return;
  if (file->kind == CF_KIND_OS) {
    cf_os_seek(file->backing.os, file->position, 0, DEVICE_DISK);
  } else if (file->kind == CF_KIND_PACKFILE && file->backing.entry != nullptr &&
             file->backing.entry->entry != nullptr) {
    const packfile_entry_slot* slot = file->backing.entry;
    cf_os_seek(slot->record,
               static_cast<int64_t>(packfile_entry_position(*slot->entry->parent, *slot->entry) +
                                    file->position),
               0, DEVICE_DISK);
  }
}

}  // namespace

uint32_t device_mask(int32_t device) {
  switch (device) {
    case 0:
    case 2:
      return 0x8;
    case 1:
      return 0x10;
    case 3:
      return 0x4;
    case DEVICE_MEMORY:
      return 0x20;
    default:
      return 0;
  }
}

// ---- Start and end ----

// The virtual directory and, with the set-up flag, the index of the platform's own files. A
// missing index is reported by the restore and leaves lookups as they are.
static bool bring_up_virtual_directory(const qdir_settings* qdir, bool qdir_setup) {
  if (!qdir_init(qdir)) return false;
  if (qdir_setup) qdir_platform_restore(data_platform, false, nullptr);
  return true;
}

bool cf_init(const qdir_settings* qdir, const packfile_settings* packfiles, uint32_t ignored,
             bool qdir_setup, uint32_t max_open_files) {
  (void)ignored;
  if (initialised) return true;
  if (default_device == DEVICE_ANY) return false;
  if (!handle_pool.init("cfile list pool", max_open_files)) return false;
  if (!memory_pool.init("cf_memory_handle pool", max_open_files)) {
    handle_pool.shutdown();
    return false;
  }
  if (!pc_cfile_init()) {
    memory_pool.shutdown();
    handle_pool.shutdown();
    return false;
  }
  memory_decompression_type = 9;
  initialised = true;
  cf_add_source(CF_SOURCE_STANDARD, default_device, false);
  if (!bring_up_virtual_directory(qdir, qdir_setup)) return false;
  if (packfiles != nullptr) packfile_system_init(*packfiles);
  return true;
}

bool cf_is_initialised() { return initialised; }

void cf_shutdown() {
  if (!initialised) return;
  packfile_system_shutdown();
  // Handles still open go back to their pools; their files are closed so that nothing of
  // them outlives the layer.
  while (cfile* file = handle_pool.first_used()) {
    if (!cf_close(file)) return_handle(file);
  }
  memory_pool.shutdown();
  handle_pool.shutdown();
  pc_cfile_shutdown();
  cf_clear_sources();
  initialised = false;
}

uint32_t cf_memory_decompression_type() { return memory_decompression_type; }

uint32_t cf_handles_in_use() { return handle_pool.used_count(); }

uint32_t cf_memory_handles_in_use() { return memory_pool.used_count(); }

// ---- Sync lock ----

void cf_set_sync_lock(bool locked) { sync_locked = locked; }

bool cf_sync_lock() { return sync_locked; }

// ---- Opening and closing ----

cfile* cf_open(const char* name, const char* mode, int32_t platform, int asynchronous,
               int32_t device) {
  if (sync_locked && asynchronous == 0) {
    debug_print("Someone is accessing cfile synchronously, but it is locked!\n");
    return nullptr;
  }
  if (!initialised || name == nullptr || name[0] == '\0' || mode == nullptr) return nullptr;
  if (cf_source_count() == 0 || !mode_is_valid(mode)) return nullptr;
  const size_t name_limit = mode[0] == 'w' ? CF_MAX_WRITE_PATH : CF_FULL_PATH_SIZE;
  if (strlen(name) >= name_limit) return nullptr;

  cfile* file = take_handle();
  if (file == nullptr) return nullptr;
  copy_string(file->full_path, sizeof(file->full_path), name);

  const bool async = asynchronous == 1;
  cf_find_info info;
  bool opened = false;
  if (mode[0] == 'r') {
    file->mode = CF_MODE_READ;
    opened = open_on_disk_first(file, name, device, async, &info);
    if (!opened && !cf_find_file(&info, name, device)) {
      return_handle(file);
      return nullptr;
    }
  } else {
    file->mode = CF_MODE_WRITE;
    const int32_t write_device = device == DEVICE_ANY ? default_device : device;
    const bool existing = mode[0] == 'a' && cf_find_file_io_standard(&info, name, write_device);
    if (!existing) {
      memset(&info, 0, sizeof(info));
      copy_string(info.full_path, sizeof(info.full_path), name);
      info.found_in = CF_SOURCE_STANDARD;
      info.device = write_device;
      info.size = 0;
    }
  }

  if (async) file->flags |= CF_FLAG_ASYNC;
  const char* os_path = mode[0] == 'w' ? name : info.full_path;
  if (!opened && !open_backing(file, info, os_path, mode, async)) {
    return_handle(file);
    return nullptr;
  }
  file->found_in = info.found_in;
  file->device = info.device;
  file->size = info.size;
  file->position = 0;
  file_name_part(name, file->file_name, sizeof(file->file_name));
  copy_string(file->full_path, sizeof(file->full_path), info.full_path);
  if (swaps_for(platform)) file->flags |= CF_FLAG_SWAP;
  if (mode[0] == 'a' && file->position != file->size) cf_seek(file, 0, 2);
  return file;
}

cfile* cf_open_memory(void* block, uint32_t size, const char* mode, int32_t platform,
                      const char* name) {
  if (!initialised || mode == nullptr) return nullptr;
  cfile* file = take_handle();
  if (file == nullptr) return nullptr;
  cf_memory_handle* memory = memory_pool.take();
  if (memory == nullptr) {
    return_handle(file);
    return nullptr;
  }
  if (block != nullptr) {
    memory->block = static_cast<uint8_t*>(block);
    file->flags |= CF_FLAG_CALLER_BLOCK;
  } else if (size > 0) {
    // Zeroed, so that reading an owned block never shows stale heap bytes.
    memory->block = static_cast<uint8_t*>(calloc(size, 1));
    if (memory->block == nullptr) {
      memory_pool.give_back(memory);
      return_handle(file);
      return nullptr;
    }
  }
  memory->size = size;
  file->backing.memory = memory;
  file->kind = CF_KIND_MEMORY;
  file->device = DEVICE_MEMORY;
  file->found_in = -1;
  if (strchr(mode, 'r') != nullptr) {
    file->mode = CF_MODE_READ;
    file->size = size;
  } else {
    file->mode = CF_MODE_WRITE;
    file->size = 0;
    file->capacity = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
  }
  if (swaps_for(platform)) file->flags |= CF_FLAG_SWAP;
  const char* shown = name != nullptr ? name : MEMORY_FILE_NAME;
  copy_string(file->file_name, sizeof(file->file_name), shown);
  copy_string(file->full_path, sizeof(file->full_path), shown);
  return file;
}

bool cf_close(cfile* file) {
  if (file == nullptr) return true;
  cs_scope hold(close_lock());
  switch (file->kind) {
    case CF_KIND_OS:
      cf_os_close(file->backing.os, DEVICE_DISK);
      break;
    case CF_KIND_PACKFILE:
      cf_entry_close(file->backing.entry, file->device);
      break;
    case CF_KIND_MEMORY: {
      cf_memory_handle* memory = file->backing.memory;
      if (memory != nullptr) {
        if ((file->flags & CF_FLAG_CALLER_BLOCK) == 0) free(memory->block);
        memory_pool.give_back(memory);
      }
      break;
    }
    default:
      return false;
  }
  return_handle(file);
  return true;
}

// ---- Reading, writing, seeking ----

uint32_t cf_read(void* buffer, uint32_t bytes, cfile* file, bool piecewise) {
  if (buffer == nullptr || file == nullptr || file->error != CF_ERROR_NONE) return 0;
  if (file->flags & CF_FLAG_CANCEL) return 0;
  if (file->mode != CF_MODE_READ) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  if (bytes == 0) return 0;
  if (file->position >= file->size) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  bool short_of_end = false;
  if (static_cast<uint64_t>(file->position) + bytes > file->size) {
    bytes = file->size - file->position;
    short_of_end = true;
  }
  uint32_t read = 0;
  switch (file->kind) {
    case CF_KIND_OS:
      read = cf_os_read(file->backing.os, buffer, bytes, file->position, piecewise);
      break;
    case CF_KIND_PACKFILE:
      read = read_packfile_entry(buffer, bytes, file);
      break;
    case CF_KIND_MEMORY:
      read = read_memory(buffer, bytes, file);
      break;
    default:
      break;
  }
  if (read > bytes) read = bytes;
  file->position += read;
  if (read < bytes) {
    if (cancel_pending(file)) {
      clear_cancel(file);
      file->error = CF_ERROR_CANCELLED;
    } else {
      file->error = CF_ERROR_READ;
    }
  } else if (short_of_end) {
    file->error = CF_ERROR_READ;
  }
  return read;
}

uint32_t cf_write(const void* buffer, uint32_t bytes, cfile* file) {
  if (buffer == nullptr || file == nullptr || bytes == 0 || file->error != CF_ERROR_NONE) return 0;
  if (file->mode != CF_MODE_WRITE) {
    file->error = CF_ERROR_WRITE;
    return 0;
  }
  if (static_cast<uint64_t>(file->position) + bytes > UINT32_MAX) {
    file->error = CF_ERROR_WRITE;
    return 0;
  }
  uint32_t written = 0;
  if (file->kind == CF_KIND_MEMORY) {
    written = write_memory(buffer, bytes, file);
  } else if (file->kind == CF_KIND_OS) {
    written = cf_os_write(buffer, bytes, file->backing.os, file->position);
  }
  if (written > bytes) written = bytes;
  if (written < bytes) {
    file->error = CF_ERROR_WRITE;
    if (file->kind == CF_KIND_OS) file->os_error = os_last_error();
  }
  file->position += written;
  if (file->position > file->size) file->size = file->position;
  return written;
}

namespace {

const uint32_t COPY_BUFFER_SIZE = 1u << 20;

bool is_plain_os_file(const cfile* file) {
  return file->kind == CF_KIND_OS && (file->flags & CF_FLAG_ASYNC) == 0;
}

// The kernel copy; answers false (nothing moved) when it cannot be used for this pair.
bool copy_in_kernel(cfile* from, cfile* to, uint32_t bytes, uint32_t* copied) {
  if (!is_plain_os_file(from) || !is_plain_os_file(to) || from->mode != CF_MODE_READ ||
      to->mode != CF_MODE_WRITE || from->error != CF_ERROR_NONE || to->error != CF_ERROR_NONE ||
      static_cast<uint64_t>(from->position) + bytes > from->size ||
      static_cast<uint64_t>(to->position) + bytes > UINT32_MAX) {
    return false;
  }
  bool write_failed = false;
  *copied = cf_os_copy(from->backing.os, to->backing.os, bytes, &write_failed);
  int reason = os_last_error();
  from->position += *copied;
  to->position += *copied;
  if (to->position > to->size) to->size = to->position;
  if (*copied < bytes) {
    cfile* failed = write_failed ? to : from;
    failed->error = write_failed ? CF_ERROR_WRITE : CF_ERROR_READ;
    failed->os_error = reason;
  }
  return true;
}

}  // namespace

uint32_t cf_copy(cfile* from, cfile* to, uint32_t bytes) {
  if (from == nullptr || to == nullptr || bytes == 0) return 0;
  uint32_t copied = 0;
  if (copy_in_kernel(from, to, bytes, &copied)) return copied;
  uint32_t chunk_size = bytes < COPY_BUFFER_SIZE ? bytes : COPY_BUFFER_SIZE;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(chunk_size));
  if (buffer == nullptr) return 0;
  while (copied < bytes) {
    uint32_t chunk = bytes - copied < chunk_size ? bytes - copied : chunk_size;
    uint32_t got = cf_read(buffer, chunk, from);
    uint32_t put = cf_write(buffer, got, to);
    copied += put;
    if (got < chunk || put < got) break;
  }
  free(buffer);
  return copied;
}

bool cf_seek(cfile* file, int64_t offset, int origin) {
  if (file == nullptr) return false;
  int64_t target;
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      target = static_cast<int64_t>(file->position) + offset;
      break;
    case 2:
      target = static_cast<int64_t>(file->size) + offset;
      break;
    default:
      target = 0;
      break;
  }
  if (target < 0 || target > static_cast<int64_t>(UINT32_MAX)) return false;
  if (file->mode == CF_MODE_READ && target > static_cast<int64_t>(file->size)) return false;
  if (target == static_cast<int64_t>(file->position)) return true;
  const uint32_t position = static_cast<uint32_t>(target);
  switch (file->kind) {
    case CF_KIND_PACKFILE: {
      const q_packfile* packfile = entry_packfile(file);
      if (packfile == nullptr) return false;
      const packfile_layout layout = packfile_record_layout(*packfile);
      if (layout.condensed || !layout.seekable) return false;
      if (!cf_entry_seek(file->backing.entry, position)) return false;
      break;
    }
    case CF_KIND_OS:
      // Placed by the absolute position, so that the file and the handle cannot drift apart.
      if (!cf_os_seek(file->backing.os, target, 0, DEVICE_DISK)) return false;
      break;
    case CF_KIND_MEMORY:
      break;
    default:
      return false;
  }
  file->position = position;
  return true;
}

// ---- Compressed reads ----

uint32_t cf_read_compressed_chain(void** destinations, uint32_t stored, const uint32_t* sizes,
                                  uint32_t count, cfile* file, uint32_t compression_type) {
  if (destinations == nullptr) {
    if (file != nullptr && file->error == CF_ERROR_NONE && stored != 0) file->error = CF_ERROR_READ;
    return 0;
  }
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_read_compressed_chain_to(cf_chain_copy_to_buffers, &buffers, stored, sizes, count, file, compression_type);
}

uint32_t cf_read_compressed_chain_to(cf_chain_sink sink, void* context, uint32_t stored, const uint32_t* sizes,
                                     uint32_t count, cfile* file, uint32_t compression_type) {
  if (file == nullptr || file->error != CF_ERROR_NONE || stored == 0) return 0;
  if (file->mode != CF_MODE_READ || file->position >= file->size ||
      static_cast<uint64_t>(file->position) + stored > file->size) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  if (sink == nullptr || sizes == nullptr) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += sizes[i];
  if (total > UINT32_MAX) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  const uint32_t wanted = static_cast<uint32_t>(total);
  uint32_t produced = 0;
  switch (file->kind) {
    case CF_KIND_OS:
      produced = cf_inflate_chain_to(sink, context, stored, wanted, sizes, count, file->backing.os,
                                  file->device, file->position, compression_type);
      break;
    case CF_KIND_PACKFILE: {
      const q_packfile* packfile = entry_packfile(file);
      if (packfile == nullptr || packfile_record_layout(*packfile).condensed) break;
      const packfile_entry_slot* slot = file->backing.entry;
      const uint64_t offset =
          packfile_entry_position(*packfile, *slot->entry) + file->position;
      produced = cf_inflate_chain_to(sink, context, stored, wanted, sizes, count, slot->record,
                                  file->device, offset, compression_type);
      break;
    }
    case CF_KIND_MEMORY: {
      const cf_memory_handle* memory = file->backing.memory;
      if (memory->block == nullptr) break;
      produced = cf_inflate_chain_memory_to(sink, context, memory->block + file->position, stored,
                                         wanted, sizes, count, compression_type);
      break;
    }
    default:
      break;
  }
  // The stored bytes have been consumed from the file, whatever they inflated to.
  file->position += stored;
  place_synchronous_file(file);
  if (produced != wanted) {
    if (cancel_pending(file)) {
      clear_cancel(file);
      file->error = CF_ERROR_CANCELLED;
      return 0;
    }
    file->error = CF_ERROR_READ;
  }
  return produced;
}

uint32_t cf_read_compressed(void* destination, uint32_t stored, cfile* file, uint32_t size,
                            uint32_t compression_type) {
  void* destinations[1] = {destination};
  const uint32_t sizes[1] = {size};
  return cf_read_compressed_chain(destinations, stored, sizes, 1, file, compression_type);
}

// ---- Queries ----

uint32_t cf_tell(const cfile* file) { return file ? file->position : 0; }

uint32_t cf_size(const cfile* file) { return file ? file->size : 0; }

bool cf_eof(const cfile* file) { return file ? file->position >= file->size : true; }

int32_t cf_error(const cfile* file) { return file ? file->error : CF_ERROR_CANCELLED; }

int32_t cf_os_error(const cfile* file) { return file ? file->os_error : 0; }

bool cf_link_new(cfile* file, const char* path) {
  if (!file || file->kind != CF_KIND_OS || !file->backing.os) return false;
  cf_os_wait(file->backing.os);
  return os_file_link_new(file->backing.os->file, path);
}

void cf_wait_async(cfile* file) {
  if (file == nullptr) return;
  os_file_record* record = transfer_record(file);
  if (record == nullptr) return;
  if (!cf_os_wait(record) && file->error == CF_ERROR_NONE) file->error = CF_ERROR_READ;
}

void cf_cancel_async(cfile* file) {
  if (file == nullptr) return;
  file->flags |= CF_FLAG_CANCEL;
  cf_os_set_cancel(transfer_record(file), true);
}
