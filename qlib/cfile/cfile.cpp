// File handles: the handle pool, opening by lookup, and the reads, writes, seeks and copies
// that keep a handle's position, size and sticky errors while its backing moves the bytes.
#include "qlib/cfile/cfile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/object_pool.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_file.h"

namespace {

// Hands out file handles from a pool and passes their transfers to the operation table in
// file->ops, set by whichever backing opened the file: disk, packfile entry or memory block.
// cf_handles_init must succeed before any open; an open takes a handle, has a backing attach to it
// and then fills in size, position and flags, and cf_close gives it back. Reads and writes check
// mode and range here, call the backing and advance the position by what it reports. A failure
// stays in file->error and makes later reads and writes return 0 until cf_clear_error.
const char* const MODULE = "cfile\\cfile";
const char* const MEMORY_FILE_NAME = "mem mapped file";
const uint32_t COPY_BUFFER_SIZE = 1u << 20;

// The handle pool and the locks every handle shares.
struct cfile_state {
  object_pool<cfile> handles;
  std::atomic<cs_wrapper*> close_lock{nullptr};
  // Checked only in cf_open: handles already open and cf_open_memory are not held up by it.
  std::atomic<bool> sync_locked{false};
  bool ready = false;  // the pool is up: opens are served
  std::atomic<cf_read_observer> read_observer{nullptr};
};
cfile_state state;

cs_wrapper* close_lock() { return cs_wrapper_create_once(state.close_lock); }

// Resets a handle to the free state.
void clear_handle(cfile* file) {
  // The zeroing also nulls ops, which is how the rest of the code recognises a handle with no
  // backing. Device gets -1 because 0 is a device number that device_mask knows.
  memset(file, 0, sizeof(*file));
  file->found_in = -1;
  file->kind = CF_KIND_FREE;
  file->device = -1;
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
    // n, x and u share one flag, so at most one of them may appear: "wben" and "wbne" pass, while
    // "wbnx", "wbee" and "rbn" are refused.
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

// Compares byte orders, not platforms, so a foreign platform with the PC's order needs no swap.
// The answer only becomes CF_FLAG_SWAP; cf_read and cf_write move bytes unchanged.
bool swaps_for(int32_t platform) {
  return platform_is_little_endian(platform) != platform_is_little_endian(PLATFORM_PC);
}

cfile* take_handle() {
  cfile* file = state.handles.take();
  if (file != nullptr) clear_handle(file);
  return file;
}

void return_handle(cfile* file) {
  // Cleared before it is given back: once in the pool, the handle may be taken by another opener,
  // whose fields a later clear would wipe.
  clear_handle(file);
  state.handles.give_back(file);
}

// A cancel can be noted in the handle's own flag or known to the backing alone, so both are asked.
bool cancel_pending(const cfile* file) {
  if (file->flags & CF_FLAG_CANCEL) return true;
  return file->ops != nullptr && file->ops->cancel_requested != nullptr &&
         file->ops->cancel_requested(file);
}

void set_backing_cancel(cfile* file, bool cancel) {
  if (file->ops != nullptr && file->ops->set_cancel != nullptr) file->ops->set_cancel(file, cancel);
}

// True when a cancel was asked for the handle's transfer; the request is then withdrawn.
bool take_cancel(cfile* file) {
  if (!cancel_pending(file)) return false;
  file->flags &= ~CF_FLAG_CANCEL;
  set_backing_cancel(file, false);
  return true;
}

// A read of a name that the disk is asked for first opens it straight away and takes its size
// from the open file: the lookup's own status call would ask the same of the same name. false
// (nothing held) when it is not there as a file of a size the layer can read, so that the
// lookup decides as ever.
bool open_on_disk_first(cfile* file, const char* name, int32_t device, bool asynchronous,
                        cf_find_info* info) {
  if (!cf_disk_is_asked_first(device) || strlen(name) >= CF_FULL_PATH_SIZE) return false;
  uint32_t size = 0;
  if (!cf_os_backing_open_existing(file, name, asynchronous, &size)) return false;
  // Fills info as a lookup would, so that the rest of cf_open need not know which way the file was
  // found.
  memset(info, 0, sizeof(*info));
  copy_string(info->full_path, sizeof(info->full_path), name);
  info->found_in = CF_SOURCE_STANDARD;
  info->device = DEVICE_DISK;
  info->size = size;
  return true;
}

// Opens the backing that the search chose (a new file of a write by its whole path, which
// may be longer than the search's); false when it cannot be had.
bool open_backing(cfile* file, const cf_find_info& info, const char* os_path, const char* mode,
                  bool asynchronous) {
  // Only the disk sources use os_path; a packfile entry is located through info.
  switch (info.found_in) {
    case CF_SOURCE_STANDARD:
    case CF_SOURCE_QDIR:
      return cf_os_backing_open(file, os_path, mode, info.device, asynchronous);
    case CF_SOURCE_PACKFILE:
      return cf_entry_backing_open(file, info, mode, asynchronous);
    default:
      Q_ERROR(MODULE, "Bad times about to happen in cfile");
      return false;
  }
}

// The kernel copy where both backings allow it; false (nothing moved) otherwise.
bool copy_in_kernel(cfile* from, cfile* to, uint32_t bytes, uint32_t* copied) {
  // The whole range must lie inside the source. With 20 bytes left and 50 asked for, this
  // declines, and the loop in cf_copy moves the 20 and records the read error.
  if (from->ops == nullptr || from->ops->copy == nullptr || from->mode != CF_MODE_READ ||
      to->mode != CF_MODE_WRITE || from->error != CF_ERROR_NONE || to->error != CF_ERROR_NONE ||
      static_cast<uint64_t>(from->position) + bytes > from->size ||
      static_cast<uint64_t>(to->position) + bytes > UINT32_MAX) {
    return false;
  }
  // A backing that answers false must have moved nothing, because cf_copy then starts again from
  // the first byte.
  return from->ops->copy(from, to, bytes, copied);
}

}  // namespace

// Devices 0 and 2 share a bit, so a mask cannot tell them apart. An unknown device gives 0, which
// matches no mask.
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

// ---- The handle pool ----

bool cf_handles_init(uint32_t max_open_files) {
  if (!state.handles.init("cfile list pool", max_open_files)) return false;
  state.ready = true;
  return true;
}

void cf_handles_shutdown() {
  // Handles still open go back to the pool; their files are closed so that nothing of them
  // outlives the layer.
  while (cfile* file = state.handles.first_used()) {
    // cf_close refuses a handle without ops and leaves it in use, so first_used would return the
    // same one forever if it were not given back directly.
    if (file->ops == nullptr) {
      return_handle(file);
    } else {
      cf_close(file);
    }
  }
  state.handles.shutdown();
  state.ready = false;
}

uint32_t cf_handles_in_use() { return state.handles.used_count(); }

// ---- Sync lock ----

void cf_set_sync_lock(bool locked) { state.sync_locked = locked; }

bool cf_sync_lock() { return state.sync_locked; }

// ---- Opening and closing ----

cfile* cf_open(const char* name, const char* mode, int32_t platform, int asynchronous,
               int32_t device) {
  // Any value but 0 gets past the lock, yet only 1 opens asynchronously.
  if (state.sync_locked && asynchronous == 0) {
    debug_print("Someone is accessing cfile synchronously, but it is locked!\n");
    return nullptr;
  }
  if (!state.ready || name == nullptr || name[0] == '\0' || mode == nullptr) return nullptr;
  if (cf_source_count() == 0 || !mode_is_valid(mode)) return nullptr;
  // The limits count the terminating zero, so a name of exactly name_limit characters is refused.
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
    // On success the backing is already attached, and opened keeps open_backing from running a
    // second time below.
    opened = open_on_disk_first(file, name, device, async, &info);
    if (!opened && !cf_find_file(&info, name, device)) {
      return_handle(file);
      return nullptr;
    }
  } else {
    file->mode = CF_MODE_WRITE;
    const int32_t write_device = device == DEVICE_ANY ? CF_DEFAULT_DEVICE : device;
    // An append to a file that is not found goes on as a new file of size 0. A 'w' open never
    // searches.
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
  // A 'w' name may be longer than info.full_path can hold, so the backing gets the caller's string
  // and not the copy.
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
  // Goes through cf_seek so that the backing moves along with the handle: a 100-byte file goes
  // from position 0 to 100. Size must be set before this.
  if (mode[0] == 'a' && file->position != file->size) cf_seek(file, 0, 2);
  // Loaded once into a local, so that a change of observer on another thread cannot come between
  // the test and the call. The observer gets the name as the caller gave it, not the path found.
  cf_read_observer observer = state.read_observer.load();
  if (observer && file->mode == CF_MODE_READ && file->found_in == CF_SOURCE_STANDARD) observer(name);
  return file;
}

void cf_set_read_observer(cf_read_observer observer) { state.read_observer.store(observer); }

// With a null block, size bytes are allocated here. The mode is not put through mode_is_valid: an
// 'r' anywhere in it means reading, anything else writing.
cfile* cf_open_memory(void* block, uint32_t size, const char* mode, int32_t platform,
                      const char* name) {
  if (!state.ready || mode == nullptr) return nullptr;
  cfile* file = take_handle();
  if (file == nullptr) return nullptr;
  uint8_t* bytes = static_cast<uint8_t*>(block);
  // Zeroed, so that reading an owned block never shows stale heap bytes.
  if (block == nullptr && size > 0) bytes = static_cast<uint8_t*>(calloc(size, 1));
  if ((bytes == nullptr && size > 0) ||
      !cf_memory_backing_open(file, bytes, size, false, 0, block != nullptr)) {
    // Only a block allocated here is freed; on failure the caller still holds its own.
    if (block == nullptr) free(bytes);
    return_handle(file);
    return nullptr;
  }
  file->device = DEVICE_MEMORY;
  file->found_in = -1;
  if (strchr(mode, 'r') != nullptr) {
    file->mode = CF_MODE_READ;
    file->size = size;
  } else {
    file->mode = CF_MODE_WRITE;
    // Size counts the bytes written so far, not the block's capacity, and grows in cf_write.
    file->size = 0;
    cf_memory_backing_for_writing(file);
  }
  if (swaps_for(platform)) file->flags |= CF_FLAG_SWAP;
  const char* shown = name != nullptr ? name : MEMORY_FILE_NAME;
  copy_string(file->file_name, sizeof(file->file_name), shown);
  copy_string(file->full_path, sizeof(file->full_path), shown);
  return file;
}

bool cf_close(cfile* file) {
  if (file == nullptr) return true;
  // One lock serves all handles, so closes run one at a time. ops is tested under it, so that a
  // second close of a handle not yet taken again finds it null and answers false.
  cs_scope hold(close_lock());
  if (file->ops == nullptr) return false;
  // The handle goes back whatever the backing answers; the answer is the caller's to judge,
  // the reason kept for it in the thread's last error.
  const bool closed = file->ops->close(file);
  const int reason = os_last_error();
  return_handle(file);
  os_set_last_error(reason);
  return closed;
}

// ---- Reading, writing, seeking ----

uint32_t cf_read(void* buffer, uint32_t bytes, cfile* file, bool piecewise) {
  if (buffer == nullptr || file == nullptr || file->error != CF_ERROR_NONE) return 0;
  if (file->flags & CF_FLAG_CANCEL) return 0;
  if (file->mode != CF_MODE_READ) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  // Tested before the end of file, so reading zero bytes at the end is no error.
  if (bytes == 0) return 0;
  if (file->position >= file->size) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  bool short_of_end = false;
  // At position 90 of a 100-byte file, a request for 20 becomes 10: those 10 are delivered and
  // returned, but CF_ERROR_READ is set. The caller must clear it before reading elsewhere in the
  // file.
  if (static_cast<uint64_t>(file->position) + bytes > file->size) {
    bytes = file->size - file->position;
    short_of_end = true;
  }
  uint32_t read = file->ops != nullptr ? file->ops->read(file, buffer, bytes, piecewise) : 0;
  // Keeps the position from passing the size, whatever the backing reports.
  if (read > bytes) read = bytes;
  file->position += read;
  if (read < bytes) {
    file->error = take_cancel(file) ? CF_ERROR_CANCELLED : CF_ERROR_READ;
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
  // Summed in 64 bits, as the position is held in 32. A write that would pass the limit is refused
  // whole, not cut short.
  if (static_cast<uint64_t>(file->position) + bytes > UINT32_MAX) {
    file->error = CF_ERROR_WRITE;
    return 0;
  }
  uint32_t written = 0;
  if (file->ops != nullptr && file->ops->write != nullptr) {
    written = file->ops->write(file, buffer, bytes);
  }
  if (written > bytes) written = bytes;
  // A backing with no write operation also ends here, with 0 written.
  if (written < bytes) file->error = CF_ERROR_WRITE;
  file->position += written;
  // Size is the furthest position written, so overwriting the middle of a file leaves it
  // unchanged.
  if (file->position > file->size) file->size = file->position;
  return written;
}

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
    // After a short write the source is ahead of the result: with 100 read and 60 written, from
    // has moved 100 while copied grew by 60.
    if (got < chunk || put < got) break;
  }
  free(buffer);
  return copied;
}

bool cf_can_read_at(const cfile* file) {
  return file != nullptr && file->mode == CF_MODE_READ && file->ops != nullptr && file->ops->read_at != nullptr;
}

// Works on a const handle: the position and the sticky error are neither consulted nor changed,
// and the offset is not checked against the size here.
uint32_t cf_read_at(const cfile* file, void* buffer, uint32_t bytes, uint64_t offset) {
  if (!cf_can_read_at(file)) return 0;
  return file->ops->read_at(file, buffer, bytes, offset);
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
  // A reader may stand at the end but not beyond it. A writer may go past the end, and its size
  // grows only with the next cf_write.
  if (file->mode == CF_MODE_READ && target > static_cast<int64_t>(file->size)) return false;
  // Succeeds without calling the backing, even on a handle that has none.
  if (target == static_cast<int64_t>(file->position)) return true;
  const uint32_t position = static_cast<uint32_t>(target);
  if (file->ops == nullptr) return false;
  // The position changes only after the backing agrees. A backing without a seek operation gets no
  // call, and the handle's position alone moves.
  if (file->ops->seek != nullptr && !file->ops->seek(file, position)) return false;
  file->position = position;
  return true;
}

// ---- Queries ----

uint32_t cf_tell(const cfile* file) { return file ? file->position : 0; }

uint32_t cf_size(const cfile* file) { return file ? file->size : 0; }

bool cf_eof(const cfile* file) { return file ? file->position >= file->size : true; }

// A null handle reports an error and not CF_ERROR_NONE, so a failed open cannot pass for a file in
// good order.
int32_t cf_error(const cfile* file) { return file ? file->error : CF_ERROR_CANCELLED; }

void cf_clear_error(cfile* file) {
  if (file == nullptr) return;
  file->error = CF_ERROR_NONE;
  file->os_error = 0;
}

int32_t cf_os_error(const cfile* file) { return file ? file->os_error : 0; }

bool cf_link_new(cfile* file, const char* path) {
  if (!file || file->ops == nullptr || file->ops->link_new == nullptr) return false;
  return file->ops->link_new(file, path);
}

bool cf_flush(cfile* file, bool to_disk) {
  if (!file || file->ops == nullptr) return false;
  // A backing without a flush operation counts as flushed, whereas a missing link_new or identity
  // operation counts as failure.
  return file->ops->flush == nullptr || file->ops->flush(file, to_disk);
}

bool cf_file_identity(const cfile* file, os_file_identity* out) {
  if (!file || file->ops == nullptr || file->ops->identity == nullptr) return false;
  return file->ops->identity(file, out);
}

void cf_wait_async(cfile* file) {
  if (file == nullptr || file->ops == nullptr || file->ops->wait == nullptr) return;
  // An error already recorded is kept, as it came first.
  if (!file->ops->wait(file) && file->error == CF_ERROR_NONE) file->error = CF_ERROR_READ;
}

void cf_cancel_async(cfile* file) {
  if (file == nullptr) return;
  // The flag makes further cf_read calls return 0 at once, while the backing is told so that a
  // transfer under way can stop. take_cancel withdraws both.
  file->flags |= CF_FLAG_CANCEL;
  set_backing_cancel(file, true);
}

// ---- The handle's compressed reads ----

uint32_t cf_read_compressed_chain(void** destinations, uint32_t stored, const uint32_t* sizes,
                                  uint32_t count, cfile* file, uint32_t compression_type) {
  if (destinations == nullptr) {
    if (file != nullptr && file->error == CF_ERROR_NONE && stored != 0) file->error = CF_ERROR_READ;
    return 0;
  }
  // This object lives on the stack and is the sink's context, so it must not be used after the
  // call returns.
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_read_compressed_chain_to(cf_chain_copy_to_buffers, &buffers, stored, sizes, count, file, compression_type);
}

uint32_t cf_read_compressed_chain_to(cf_chain_sink sink, void* context, uint32_t stored, const uint32_t* sizes,
                                     uint32_t count, cfile* file, uint32_t compression_type) {
  if (file == nullptr || file->error != CF_ERROR_NONE || stored == 0) return 0;
  // Unlike cf_read, a range that passes the end is not shortened: part of a compressed stream is
  // no use, so nothing is read and the position stays.
  if (file->mode != CF_MODE_READ || file->position >= file->size ||
      static_cast<uint64_t>(file->position) + stored > file->size) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  if (sink == nullptr || sizes == nullptr) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  // Summed in 64 bits so that sizes adding up to more than 32 bits are refused and do not wrap to
  // a small total.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += sizes[i];
  if (total > UINT32_MAX) {
    file->error = CF_ERROR_READ;
    return 0;
  }
  const uint32_t wanted = static_cast<uint32_t>(total);
  uint32_t produced = 0;
  if (file->ops != nullptr) {
    // Called without a null test, as read and close are, so each backing has to supply these
    // three; write, seek and the others may be null.
    produced = file->ops->read_compressed(file, sink, context, stored, wanted, sizes, count,
                                          compression_type);
  }
  // The stored bytes have been consumed from the file, whatever they inflated to.
  file->position += stored;
  // A cancel returns 0, but any other shortfall returns the bytes produced with CF_ERROR_READ set,
  // so a nonzero result alone does not mean success.
  if (produced != wanted) {
    if (take_cancel(file)) {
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
