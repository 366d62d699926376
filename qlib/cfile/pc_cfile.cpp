#include "qlib/cfile/pc_cfile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/lzx_stream_internal.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_file.h"
#include "qlib/util/object_pool.h"
#include "qlib/util/qerror.h"
#include "qlib/util/qlib_system.h"
#include "qlib/util/zlib_stream.h"

namespace {

const char* const MODULE = "cfile\\pc_cfile";
const char* const NO_DECOMPRESSOR_TEXT =
    "Unable to allocate a free decompressor, we are attempting to decompress from too many "
    "threads at once.";

std::atomic<uint32_t> disk_sector_size{OS_DISK_SECTOR_SIZE};
object_pool<os_file_record>* records = nullptr;
bool initialised = false;

std::atomic<cs_wrapper*> slot_lock_holder{nullptr};
packfile_entry_slot entry_slots[CF_MAX_ENTRY_READERS];

cs_wrapper* slot_lock() { return cs_wrapper_create_once(slot_lock_holder); }

// A short-lived scratch pool for one read, so that nothing is kept between reads: a dynamic
// virtual mempool of the core library's page pool, or a block of the C heap while no page
// pool has been set. Pieces come at alignment 16 and all go when the scratch ends.
class cf_scratch_pool {
 public:
  cf_scratch_pool(const char* name, uint32_t size)
      : pages_(qlib_page_pool()), pool_(nullptr), block_(nullptr), size_(size), used_(0) {
    if (pages_ != nullptr) {
      pool_ = pages_->create_dynamic_mempool(name, size);
    } else {
      block_ = static_cast<uint8_t*>(
          ::operator new(size, std::align_val_t(SCRATCH_ALIGNMENT), std::nothrow));
    }
  }
  ~cf_scratch_pool() {
    if (pool_ != nullptr) pages_->release_dynamic_mempool(pool_, QLIB_SRC);
    if (block_ != nullptr) ::operator delete(block_, std::align_val_t(SCRATCH_ALIGNMENT));
  }
  cf_scratch_pool(const cf_scratch_pool&) = delete;
  cf_scratch_pool& operator=(const cf_scratch_pool&) = delete;

  // bytes at alignment 16, or null when the pool cannot give them.
  uint8_t* take(uint32_t bytes) {
    if (pool_ != nullptr) {
      return static_cast<uint8_t*>(pool_->private_alloc(bytes, SCRATCH_ALIGNMENT, QLIB_SRC));
    }
    if (block_ == nullptr) return nullptr;
    const uint64_t start = (static_cast<uint64_t>(used_) + SCRATCH_ALIGNMENT - 1) /
                           SCRATCH_ALIGNMENT * SCRATCH_ALIGNMENT;
    if (start + bytes > size_) return nullptr;
    used_ = static_cast<uint32_t>(start + bytes);
    return block_ + start;
  }

 private:
  static constexpr size_t SCRATCH_ALIGNMENT = 16;
  page_pool* pages_;
  virtual_mempool* pool_;
  uint8_t* block_;
  uint32_t size_;
  uint32_t used_;
};

// The decompressor set: a small fixed number of each kind bounds how many compressed reads
// run at once.
struct decompressor_set {
  zlib_stream zlib[CF_DECOMPRESSORS_PER_KIND];
  lzx_stream lzx[CF_DECOMPRESSORS_PER_KIND];
  bool zlib_in_use[CF_DECOMPRESSORS_PER_KIND];
  bool lzx_in_use[CF_DECOMPRESSORS_PER_KIND];
  cs_wrapper lock;
  decompressor_set() : zlib_in_use(), lzx_in_use() {}
};

decompressor_set& decompressors() {
  static decompressor_set set;
  return set;
}

bool is_lzx_type(uint32_t compression_type) {
  return compression_type == ZC_ZLIB_EDGE || compression_type == ZC_LZX;
}

bool is_valid(const os_file_record* record) { return record != nullptr && record->file != nullptr; }

bool is_async(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_ASYNC) != 0;
}

bool has_failed(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_FAILED) != 0;
}

bool cancel_requested(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_CANCEL) != 0;
}

uint64_t round_to_sectors(uint64_t bytes) {
  const uint32_t sector = cf_disk_sector_size();
  return (bytes + sector - 1) / sector * sector;
}

// Starts an overlapped read after completing the one before. The transfer stays pending
// until waited for, so its outcome is judged only then. `extra` bytes at the end of the
// transfer are padding the caller does not need. The bytes asked for, 0 once failed.
uint32_t issue_read(os_file_record* record, uint32_t bytes, void* buffer, uint64_t offset,
                    uint32_t extra) {
  cf_os_wait(record);
  if (has_failed(record)) return 0;
  record->bytes_requested = bytes;
  record->extra = extra;
  record->overlapped_offset = offset;
  record->transferred = os_file_read_at(record->file, buffer, bytes, offset);
  record->transfer_flags |= OS_TRANSFER_PENDING;
  return bytes;
}

// The last partial sector of an unbuffered read: whole sectors into a scratch buffer at the
// offset, then only the bytes asked for into the caller's buffer.
bool trail_read(os_file_record* record, uint8_t* buffer, uint32_t bytes, uint64_t offset) {
  const uint32_t sector = cf_disk_sector_size();
  const uint32_t rounded = static_cast<uint32_t>(round_to_sectors(bytes));
  const bool sector_fits = sector < CF_TRAIL_READ_POOL_SIZE;
  cf_scratch_pool scratch("cf trail read", sector_fits ? CF_TRAIL_READ_POOL_SIZE : sector);
  uint8_t* transfer = scratch.take(sector_fits ? rounded : sector);
  if (transfer == nullptr) return false;
  issue_read(record, rounded, transfer, offset, rounded - bytes);
  if (!cf_os_wait(record)) return false;
  memcpy(buffer, transfer, bytes);
  return true;
}

// Inflates the input into the destination as far as room allows; false on corrupt data.
// A stream that ends early, or output that fills the room, stops the call.
bool inflate_into(qlib_compress* decompressor, const uint8_t* input, uint32_t length,
                  uint8_t** destination, uint32_t* room, uint32_t* count) {
  while (length > 0 && *room > 0) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    const int answer =
        decompressor->decompress(*destination, *room, &produced, input, length, &consumed);
    *destination += produced;
    *room -= produced;
    *count += produced;
    input += consumed;
    length -= consumed;
    if (answer == DECOMP_ERROR) return false;
    if (answer == DECOMP_DONE || (produced == 0 && consumed == 0)) break;
  }
  return true;
}

// Where the output of a chain read goes next: the destination being filled and its room.
struct chain_target {
  cf_chain_sink sink;
  void* context;
  const uint32_t* sizes;
  uint32_t count;
  uint32_t index;
  uint32_t room;
  bool filled;   // the last destination is full; further output is dropped
  bool refused;  // the sink stopped the read
};

void chain_target_start(chain_target* target, cf_chain_sink sink, void* context, const uint32_t* sizes,
                        uint32_t count) {
  target->sink = sink;
  target->context = context;
  target->sizes = sizes;
  target->count = count;
  target->index = 0;
  target->room = count > 0 ? sizes[0] : 0;
  target->filled = count == 0;
  target->refused = false;
}

// Hands produced bytes to the destinations in order; the bytes placed (bytes past the last
// destination, or refused by the sink, are not).
uint32_t chain_distribute(chain_target* target, const uint8_t* bytes, uint32_t length) {
  uint32_t placed = 0;
  while (length > 0 && !target->filled) {
    if (target->room == 0) {
      if (target->index + 1 >= target->count) {
        target->filled = true;
        break;
      }
      ++target->index;
      target->room = target->sizes[target->index];
      continue;
    }
    const uint32_t take = std::min(length, target->room);
    if (!target->sink(target->index, bytes, take, target->context)) {
      target->refused = target->filled = true;
      break;
    }
    target->room -= take;
    bytes += take;
    length -= take;
    placed += take;
    if (target->room == 0 && target->index + 1 >= target->count) target->filled = true;
  }
  return placed;
}

// Inflates one piece of input through the scratch and distributes the output; the bytes
// placed, or -1 when the stream is corrupt.
int64_t chain_step(const uint8_t* input, uint32_t length, qlib_compress* decompressor,
                   chain_target* target, uint8_t* scratch, uint32_t scratch_size) {
  int64_t placed = 0;
  for (;;) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    const int answer =
        decompressor->decompress(scratch, scratch_size, &produced, input, length, &consumed);
    if (answer == DECOMP_ERROR) return -1;
    placed += chain_distribute(target, scratch, produced);
    input += consumed;
    length -= consumed;
    if (answer != DECOMP_MORE || (produced == 0 && consumed == 0)) break;
  }
  return placed;
}

// Runs the step over the last piece and then with no new input, until the total is reached
// or a step gives nothing more (or fails), so that corrupt data cannot hold the loop.
void chain_drain(const uint8_t* input, uint32_t length, qlib_compress* decompressor,
                 chain_target* target, uint8_t* scratch, uint32_t scratch_size, uint32_t total,
                 uint32_t* count) {
  bool first = true;
  while (*count < total && !target->filled) {
    const int64_t placed = chain_step(first ? input : nullptr, first ? length : 0, decompressor,
                                      target, scratch, scratch_size);
    first = false;
    if (placed <= 0) break;
    *count += static_cast<uint32_t>(placed);
  }
}

}  // namespace

// ---- Set-up ----

bool pc_cfile_init() {
  if (initialised) return true;
  records = new (std::nothrow) object_pool<os_file_record>();
  if (records == nullptr) return false;
  if (!records->init("object pool", CF_MAX_OS_FILES)) {
    delete records;
    records = nullptr;
    return false;
  }
  {
    cs_scope hold(slot_lock());
    memset(entry_slots, 0, sizeof(entry_slots));
  }
  decompressors();
  disk_sector_size = OS_DISK_SECTOR_SIZE;
  initialised = true;
  return true;
}

void pc_cfile_shutdown() {
  if (!initialised) return;
  {
    cs_scope hold(slot_lock());
    memset(entry_slots, 0, sizeof(entry_slots));
  }
  delete records;
  records = nullptr;
  initialised = false;
}

uint32_t cf_disk_sector_size() { return disk_sector_size; }

void cf_set_disk_sector_size(uint32_t bytes) {
  if (bytes != 0 && (bytes & (bytes - 1)) == 0) disk_sector_size = bytes;
}

uint32_t cf_os_files_in_use() { return records ? records->used_count() : 0; }

uint32_t cf_entry_readers_in_use() {
  cs_scope hold(slot_lock());
  uint32_t used = 0;
  for (const packfile_entry_slot& slot : entry_slots) used += slot.record != nullptr;
  return used;
}

// ---- Operating-system files ----

os_file_record* cf_os_open(const char* path, const char* mode, int32_t device, bool asynchronous) {
  if (device != DEVICE_DISK || path == nullptr || mode == nullptr || records == nullptr) {
    return nullptr;
  }
  os_file_record* record = records->take();
  if (record == nullptr) return nullptr;
  record->transferred = -1;
  if (asynchronous) {
    record->open_attributes = OS_FLAG_OVERLAPPED | OS_FLAG_NO_BUFFERING;
    record->transfer_flags = OS_TRANSFER_ASYNC;
  } else {
    record->open_attributes = OS_ATTRIBUTE_NORMAL;
  }
  const os_open_mode open_mode = mode[0] == 'r'          ? OS_OPEN_READ
                                 : mode[0] == 'a'        ? OS_OPEN_APPEND
                                 : strchr(mode + 1, 'x') ? OS_OPEN_CREATE_NEW
                                 : strchr(mode + 1, 'u') ? OS_OPEN_CREATE_UNNAMED
                                 : strchr(mode + 1, 'n') ? OS_OPEN_WRITE_NO_LINK
                                                         : OS_OPEN_WRITE;
  record->file = os_file_open(path, open_mode);
  if (record->file == nullptr) {
    records->give_back(record);
    return nullptr;
  }
  if (open_mode == OS_OPEN_APPEND) os_file_seek(record->file, 0, 2);
  return record;
}

int64_t cf_os_size(const os_file_record* record) {
  return record != nullptr && record->file != nullptr ? os_file_size_at_open(record->file) : -1;
}

bool cf_os_close(os_file_record* record, int32_t device) {
  if (device != DEVICE_DISK || record == nullptr || records == nullptr) return false;
  const bool closed = record->file != nullptr;
  if (closed) {
    cf_os_wait(record);
    os_file_close(record->file);
  }
  records->give_back(record);
  return closed;
}

bool cf_os_wait(os_file_record* record) {
  if (record == nullptr) return false;
  if (record->transfer_flags & OS_TRANSFER_PENDING) {
    const int64_t needed = static_cast<int64_t>(record->bytes_requested) - record->extra;
    if (record->transferred < 0 || record->transferred < needed) {
      record->transfer_flags |= OS_TRANSFER_FAILED;
    }
    record->transfer_flags &= ~OS_TRANSFER_PENDING;
  }
  return !has_failed(record);
}

uint32_t cf_os_read(os_file_record* record, void* buffer, uint32_t bytes, uint64_t offset,
                    bool piecewise) {
  if (!is_valid(record) || buffer == nullptr) return 0;
  if (bytes == 0) return 0;
  if (!is_async(record)) {
    const int64_t got = os_file_read(record->file, buffer, bytes);
    return got > 0 ? static_cast<uint32_t>(got) : 0;
  }
  const uint32_t sector = cf_disk_sector_size();
  if (offset % sector != 0 || reinterpret_cast<uintptr_t>(buffer) % 4 != 0) return 0;

  uint8_t* to = static_cast<uint8_t*>(buffer);
  uint32_t rest;
  uint32_t direct;
  if (!piecewise) {
    rest = bytes % sector;
    direct = bytes - rest;
    if (direct > 0) issue_read(record, direct, to, offset, 0);
  } else {
    rest = bytes % CF_READ_PIECE;
    direct = bytes - rest;
    for (uint32_t done = 0; done < direct; done += CF_READ_PIECE) {
      if (cancel_requested(record) || has_failed(record)) return 0;
      issue_read(record, CF_READ_PIECE, to + done, offset + done, 0);
    }
  }
  if (has_failed(record)) return 0;
  if (rest > 0 && !trail_read(record, to + direct, rest, offset + direct)) return 0;
  return bytes;
}

uint32_t cf_os_write(const void* buffer, uint32_t bytes, os_file_record* record,
                     uint64_t position) {
  if (buffer == nullptr || bytes == 0 || !is_valid(record)) return 0;
  int64_t written;
  if (is_async(record)) {
    cf_os_wait(record);
    record->overlapped_offset = position;
    written = os_file_write_at(record->file, buffer, bytes, position);
  } else {
    written = os_file_write(record->file, buffer, bytes);
  }
  return written > 0 ? static_cast<uint32_t>(written) : 0;
}

uint32_t cf_os_copy(os_file_record* from, os_file_record* to, uint32_t bytes, bool* write_failed) {
  *write_failed = false;
  if (!is_valid(from) || !is_valid(to) || is_async(from) || is_async(to) || bytes == 0) return 0;
  const int64_t copied = os_file_copy_range(from->file, to->file, bytes);
  *write_failed = copied < 0;
  return copied > 0 ? static_cast<uint32_t>(copied) : 0;
}

bool cf_os_seek(os_file_record* record, int64_t offset, int origin, int32_t device) {
  if (device < 0 || device > 2 || !is_valid(record)) return false;
  if (origin != 1 && origin != 2) origin = 0;
  return os_file_seek(record->file, offset, origin) >= 0;
}

void cf_os_set_cancel(os_file_record* record, bool cancel) {
  if (record == nullptr) return;
  if (cancel) {
    record->transfer_flags |= OS_TRANSFER_CANCEL;
  } else {
    record->transfer_flags &= ~OS_TRANSFER_CANCEL;
  }
}

bool cf_os_cancel_requested(const os_file_record* record) {
  return record != nullptr && cancel_requested(record);
}

// ---- Packfile entries ----

packfile_entry_slot* cf_entry_open(const cf_find_info* info, const char* mode, bool asynchronous) {
  if (info == nullptr || info->entry == nullptr || info->entry->parent == nullptr) return nullptr;
  if (info->device < 0 || info->device >= 2) return nullptr;
  const q_packfile_entry* entry = info->entry;
  cs_scope hold(slot_lock());
  for (packfile_entry_slot& slot : entry_slots) {
    if (slot.record != nullptr) continue;
    os_file_record* record = cf_os_open(entry->parent->full_name, mode, DEVICE_DISK, asynchronous);
    if (record == nullptr) return nullptr;
    slot.record = record;
    slot.entry = entry;
    cf_os_seek(record, static_cast<int64_t>(packfile_entry_position(*entry->parent, *entry)), 0,
               DEVICE_DISK);
    return &slot;
  }
  return nullptr;
}

bool cf_entry_close(packfile_entry_slot* slot, int32_t device) {
  if (slot == nullptr || device < 0 || device > 1) return false;
  const bool closed = cf_os_close(slot->record, DEVICE_DISK);
  cs_scope hold(slot_lock());
  slot->record = nullptr;
  slot->entry = nullptr;
  return closed;
}

uint32_t cf_entry_read(packfile_entry_slot* slot, void* buffer, int32_t device, uint32_t bytes,
                       uint32_t position) {
  if (slot == nullptr || slot->entry == nullptr || device < 0 || device > 1) return 0;
  const q_packfile_entry* entry = slot->entry;
  const uint64_t offset = packfile_entry_position(*entry->parent, *entry) + position;
  if (packfile_record_layout(*entry->parent).seekable) {
    return cf_os_read(slot->record, buffer, bytes, offset, false);
  }
  return cf_inflate_whole(buffer, bytes, entry->compressed_size, slot->record, offset);
}

bool cf_entry_seek(packfile_entry_slot* slot, uint32_t position) {
  if (slot == nullptr || slot->entry == nullptr) return false;
  const q_packfile_entry* entry = slot->entry;
  if (!packfile_record_layout(*entry->parent).seekable) return false;
  const int64_t offset =
      static_cast<int64_t>(packfile_entry_position(*entry->parent, *entry) + position);
  return cf_os_seek(slot->record, offset, 0, DEVICE_DISK);
}

// ---- Decompressors ----

qlib_compress* cf_acquire_decompressor(uint32_t compression_type) {
  decompressor_set& set = decompressors();
  cs_scope hold(&set.lock);
  const bool lzx = is_lzx_type(compression_type);
  bool* in_use = lzx ? set.lzx_in_use : set.zlib_in_use;
  for (uint32_t i = 0; i < CF_DECOMPRESSORS_PER_KIND; ++i) {
    if (in_use[i]) continue;
    in_use[i] = true;
    if (lzx) return &set.lzx[i];
    return &set.zlib[i];
  }
  return nullptr;
}

void cf_release_decompressor(qlib_compress* decompressor) {
  decompressor_set& set = decompressors();
  cs_scope hold(&set.lock);
  for (uint32_t i = 0; i < CF_DECOMPRESSORS_PER_KIND; ++i) {
    if (decompressor == &set.zlib[i]) set.zlib_in_use[i] = false;
    if (decompressor == &set.lzx[i]) set.lzx_in_use[i] = false;
  }
}

// ---- Compressed reads ----

uint32_t cf_inflate_whole(void* destination, uint32_t capacity, uint32_t stored,
                          os_file_record* record, uint64_t offset) {
  if (destination == nullptr || !is_valid(record)) return 0;
  qlib_compress* decompressor = cf_acquire_decompressor(ZC_ZLIB_BEST);
  if (decompressor == nullptr) {
    Q_ERROR(MODULE, "%s", NO_DECOMPRESSOR_TEXT);
    return 0;
  }
  uint32_t count = 0;
  if (decompressor->begin_decompress(0, 0)) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    uint32_t room = std::min(capacity, CF_INFLATE_OUTPUT_LIMIT);
    cf_scratch_pool buffers("cf inflate read", 2 * CF_READ_PIECE);
    uint8_t* halves[2] = {buffers.take(CF_READ_PIECE), buffers.take(CF_READ_PIECE)};
    if (halves[0] != nullptr && halves[1] != nullptr) {
      const uint32_t first = std::min(stored, CF_READ_PIECE);
      bool ok = cf_os_read(record, halves[0], first, offset, false) == first;
      uint32_t previous_length = first;
      uint32_t done = first;
      int half = 0;
      while (ok && done < stored && room > 0) {
        if (cancel_requested(record) || !cf_os_wait(record)) {
          ok = false;
          break;
        }
        const uint32_t piece = std::min(stored - done, CF_READ_PIECE);
        ok = cf_os_read(record, halves[1 - half], piece, offset + done, false) == piece;
        if (!ok) break;
        ok = inflate_into(decompressor, halves[half], previous_length, &to, &room, &count);
        previous_length = piece;
        done += piece;
        half = 1 - half;
      }
      if (cancel_requested(record)) ok = false;
      if (ok && cf_os_wait(record) && room > 0) {
        inflate_into(decompressor, halves[half], previous_length, &to, &room, &count);
      }
      if (!ok && cancel_requested(record)) count = 0;
    }
    cf_os_wait(record);
    decompressor->end_decompress();
  }
  cf_release_decompressor(decompressor);
  return count;
}

uint32_t cf_inflate_memory(void* destination, uint32_t capacity, const void* input,
                           uint32_t stored) {
  if (destination == nullptr || input == nullptr) return 0;
  qlib_compress* decompressor = cf_acquire_decompressor(ZC_ZLIB_BEST);
  if (decompressor == nullptr) {
    Q_ERROR(MODULE, "%s", NO_DECOMPRESSOR_TEXT);
    return 0;
  }
  uint32_t count = 0;
  if (decompressor->begin_decompress(0, 0)) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    uint32_t room = std::min(capacity, CF_INFLATE_OUTPUT_LIMIT);
    inflate_into(decompressor, static_cast<const uint8_t*>(input), stored, &to, &room, &count);
    decompressor->end_decompress();
  }
  cf_release_decompressor(decompressor);
  return count;
}

cf_chain_buffers cf_chain_buffers_for(void** destinations) { return cf_chain_buffers{destinations, UINT32_MAX, nullptr}; }

bool cf_chain_copy_to_buffers(uint32_t index, const void* bytes, uint32_t length, void* context) {
  cf_chain_buffers* buffers = static_cast<cf_chain_buffers*>(context);
  if (index != buffers->index) {
    buffers->index = index;
    buffers->at = static_cast<uint8_t*>(buffers->destinations[index]);
  }
  if (buffers->at != nullptr) {
    memcpy(buffers->at, bytes, length);
    buffers->at += length;
  }
  return true;
}

uint32_t cf_inflate_chain(void** destinations, uint32_t stored, uint32_t total,
                          const uint32_t* sizes, uint32_t count, os_file_record* record,
                          int32_t device, uint64_t offset, uint32_t compression_type) {
  if (destinations == nullptr) return 0;
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_inflate_chain_to(cf_chain_copy_to_buffers, &buffers, stored, total, sizes, count, record, device, offset,
                             compression_type);
}

uint32_t cf_inflate_chain_to(cf_chain_sink sink, void* context, uint32_t stored, uint32_t total,
                             const uint32_t* sizes, uint32_t count, os_file_record* record,
                             int32_t device, uint64_t offset, uint32_t compression_type) {
  if (device < 0 || device > 2) return 0;
  if (compression_type != ZC_ZLIB_FAST && compression_type != ZC_ZLIB_BEST) return 0;
  if (sink == nullptr || sizes == nullptr || !is_valid(record)) return 0;

  cf_scratch_pool pool("cf_read_pool", CF_READ_POOL_SIZE);
  uint8_t* buffers[2] = {pool.take(CF_READ_PIECE), pool.take(CF_READ_PIECE)};
  uint8_t* scratch = pool.take(CF_CHAIN_SCRATCH_SIZE);
  if (buffers[0] == nullptr || buffers[1] == nullptr || scratch == nullptr) return 0;
  qlib_compress* decompressor = cf_acquire_decompressor(compression_type);
  if (decompressor == nullptr) {
    Q_ERROR(MODULE, "%s", NO_DECOMPRESSOR_TEXT);
    return 0;
  }
  uint32_t produced = 0;
  if (!decompressor->begin_decompress(0, 0)) {
    cf_release_decompressor(decompressor);
    return 0;
  }
  chain_target target;
  chain_target_start(&target, sink, context, sizes, count);

  if (stored < CF_CHAIN_SMALL_STORED) {
    if (cf_os_read(record, buffers[0], stored, offset, false) == stored && cf_os_wait(record)) {
      const int64_t placed =
          chain_step(buffers[0], stored, decompressor, &target, scratch, CF_CHAIN_SCRATCH_SIZE);
      if (placed > 0) produced = static_cast<uint32_t>(placed);
    }
  } else {
    const uint32_t sector = cf_disk_sector_size();
    uint32_t piece_size = CF_READ_PIECE;
    if (stored < 2 * CF_READ_PIECE) piece_size = ((stored / 2 + sector - 1) / sector) * sector;
    const uint32_t first = std::min(piece_size, stored);
    bool ok = cf_os_read(record, buffers[0], first, offset, false) == first;
    uint32_t previous_length = first;
    uint32_t done = first;
    int current = 0;
    while (ok) {
      if (done >= stored) {
        ok = cf_os_wait(record);
        if (ok) {
          chain_drain(buffers[current], previous_length, decompressor, &target, scratch,
                      CF_CHAIN_SCRATCH_SIZE, total, &produced);
        }
        break;
      }
      const uint32_t next = std::min(piece_size, stored - done);
      const bool last = done + next >= stored;
      uint32_t read_length = next;
      if (last && is_async(record)) read_length = static_cast<uint32_t>(round_to_sectors(next));
      if (cancel_requested(record)) {
        ok = false;
        break;
      }
      // The rounded last piece goes straight to the file: the sectors past the stored bytes
      // are padding (or the end of the file) and are not needed.
      if (is_async(record)) {
        ok = issue_read(record, read_length, buffers[1 - current], offset + done,
                        read_length - next) == read_length;
      } else {
        ok = cf_os_read(record, buffers[1 - current], next, offset + done, false) == next;
      }
      if (!ok || cancel_requested(record)) {
        ok = false;
        break;
      }
      const int64_t placed = chain_step(buffers[current], previous_length, decompressor, &target,
                                        scratch, CF_CHAIN_SCRATCH_SIZE);
      if (placed < 0) break;
      produced += static_cast<uint32_t>(placed);
      if (target.filled) break;  // every destination is full: the rest is not wanted
      previous_length = next;
      done += next;
      current = 1 - current;
    }
    if (!ok && cancel_requested(record)) produced = 0;
  }
  cf_os_wait(record);
  decompressor->end_decompress();
  cf_release_decompressor(decompressor);
  return produced;
}

uint32_t cf_inflate_chain_memory(void** destinations, const void* input, uint32_t stored,
                                 uint32_t total, const uint32_t* sizes, uint32_t count,
                                 uint32_t compression_type) {
  if (destinations == nullptr) return 0;
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_inflate_chain_memory_to(cf_chain_copy_to_buffers, &buffers, input, stored, total, sizes, count,
                                    compression_type);
}

uint32_t cf_inflate_chain_memory_to(cf_chain_sink sink, void* context, const void* input,
                                    uint32_t stored, uint32_t total, const uint32_t* sizes,
                                    uint32_t count, uint32_t compression_type) {
  if (compression_type != ZC_ZLIB_FAST && compression_type != ZC_ZLIB_BEST &&
      compression_type != ZC_LZX) {
    return 0;
  }
  if (sink == nullptr || sizes == nullptr || input == nullptr) return 0;
  cf_scratch_pool pool("cf_read_compressed_chain_memory_pool", CF_MEMORY_CHAIN_POOL_SIZE);
  uint8_t* scratch = pool.take(CF_MEMORY_CHAIN_POOL_SIZE);
  if (scratch == nullptr) return 0;
  qlib_compress* decompressor = cf_acquire_decompressor(compression_type);
  if (decompressor == nullptr) {
    Q_ERROR(MODULE, "%s", NO_DECOMPRESSOR_TEXT);
    return 0;
  }
  uint32_t produced = 0;
  if (decompressor->begin_decompress(0, 0)) {
    chain_target target;
    chain_target_start(&target, sink, context, sizes, count);
    chain_drain(static_cast<const uint8_t*>(input), stored, decompressor, &target, scratch,
                CF_MEMORY_CHAIN_POOL_SIZE, total, &produced);
    decompressor->end_decompress();
  }
  cf_release_decompressor(decompressor);
  return produced;
}
