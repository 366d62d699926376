// The operating-system side of the file layer and the two backings of a handle built on it:
// an operating-system file, and a packfile entry read through its packfile's file (or from
// the data area of a packfile held in memory).
#include "qlib/cfile/pc_cfile.h"

#include <atomic>
#include <cstring>
#include <new>

#include "qlib/base/object_pool.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/pc_cfile_internal.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_file.h"
#include "qlib/util/qlib_system.h"

// A packfile entry read through the packfile's own file; free while `record` is null.
struct packfile_entry_slot {
  os_file_record* record;
  const q_packfile_entry* entry;
};

namespace {

// The record pool, the entry reader slots and the sector size the reads align to.
struct pc_cfile_state {
  // Atomic, so reads on any thread can fetch it while cf_set_disk_sector_size changes it.
  std::atomic<uint32_t> disk_sector_size{OS_DISK_SECTOR_SIZE};
  // Null until pc_cfile_init succeeds and again after pc_cfile_shutdown; cf_os_open and
  // cf_os_close test it and refuse while it is null.
  object_pool<os_file_record>* records = nullptr;
  bool initialised = false;
  std::atomic<cs_wrapper*> slot_lock{nullptr};
  // A slot is free exactly when its record is null, so zeroing the array frees every slot.
  // Claiming, clearing and counting slots happen under slot_lock.
  packfile_entry_slot entry_slots[CF_MAX_ENTRY_READERS] = {};
};
pc_cfile_state state;

// The lock is created on first use, so cf_entry_readers_in_use can take it even before
// pc_cfile_init has run.
cs_wrapper* slot_lock() { return cs_wrapper_create_once(state.slot_lock); }

bool has_failed(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_FAILED) != 0;
}

bool cancel_requested(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_CANCEL) != 0;
}

// The last partial sector of an unbuffered read: whole sectors into a scratch buffer at the
// offset, then only the bytes asked for into the caller's buffer.
bool trail_read(os_file_record* record, uint8_t* buffer, uint32_t bytes, uint64_t offset) {
  const uint32_t sector = cf_disk_sector_size();
  const uint32_t rounded = static_cast<uint32_t>(cf_os_round_to_sectors(bytes));
  const bool sector_fits = sector < CF_TRAIL_READ_POOL_SIZE;
  cf_scratch_pool scratch("cf trail read", sector_fits ? CF_TRAIL_READ_POOL_SIZE : sector);
  uint8_t* transfer = scratch.take(sector_fits ? rounded : sector);
  if (transfer == nullptr) return false;
  // The extra argument is the padding that may be missing. With 2048-byte sectors, a tail of 100
  // bytes asks for 2048 with 1948 extra, so a file that ends right after those 100 bytes still
  // satisfies the read.
  cf_os_issue_read(record, rounded, transfer, offset, rounded - bytes);
  // The result of a transfer is judged only in cf_os_wait, so the scratch bytes must not be copied
  // out before it returns true.
  if (!cf_os_wait(record)) return false;
  memcpy(buffer, transfer, bytes);
  return true;
}

}  // namespace

// ---- Scratch pools ----

cf_scratch_pool::cf_scratch_pool(const char* name, uint32_t size)
    : pages_(qlib_page_pool()), pool_(nullptr), block_(nullptr), size_(size), used_(0) {
  // With a page pool the memory comes from a dynamic mempool; without one a single aligned heap
  // block of the same size stands in. That allocation may fail, which shows only later, when take
  // returns null.
  if (pages_ != nullptr) {
    pool_ = pages_->create_dynamic_mempool(name, size);
  } else {
    block_ = static_cast<uint8_t*>(
        ::operator new(size, std::align_val_t(SCRATCH_ALIGNMENT), std::nothrow));
  }
}

// Everything handed out by take goes at once here, so no pointer from it may be used after the
// pool object ends.
cf_scratch_pool::~cf_scratch_pool() {
  if (pool_ != nullptr) pages_->release_dynamic_mempool(pool_, QLIB_SRC);
  if (block_ != nullptr) ::operator delete(block_, std::align_val_t(SCRATCH_ALIGNMENT));
}

// Blocks are not given back one by one. In the heap fallback, used_ only moves forward through the
// block, and a request that does not fit returns null and leaves used_ as it was.
uint8_t* cf_scratch_pool::take(uint32_t bytes) {
  if (pool_ != nullptr) {
    return static_cast<uint8_t*>(pool_->private_alloc(bytes, SCRATCH_ALIGNMENT, QLIB_SRC));
  }
  if (block_ == nullptr) return nullptr;
  // Rounds the used count up to the next aligned offset: with an alignment of 16 and 20 bytes
  // used, (20 + 15) / 16 * 16 gives 32. The sum is done in 64 bits so that neither this nor the
  // size check below can wrap.
  const uint64_t start = (static_cast<uint64_t>(used_) + SCRATCH_ALIGNMENT - 1) /
                         SCRATCH_ALIGNMENT * SCRATCH_ALIGNMENT;
  if (start + bytes > size_) return nullptr;
  used_ = static_cast<uint32_t>(start + bytes);
  return block_ + start;
}

// ---- Set-up ----

bool pc_cfile_init() {
  // A repeated call changes nothing: open records, slots and the sector size are kept.
  if (state.initialised) return true;
  state.records = new (std::nothrow) object_pool<os_file_record>();
  if (state.records == nullptr) return false;
  // If the pool cannot be set up it is deleted and the pointer reset, so a later call can try
  // again from the start.
  if (!state.records->init("object pool", CF_MAX_OS_FILES)) {
    delete state.records;
    state.records = nullptr;
    return false;
  }
  {
    cs_scope hold(slot_lock());
    memset(state.entry_slots, 0, sizeof(state.entry_slots));
  }
  // A sector size set before the first initialisation is replaced here; cf_set_disk_sector_size
  // has to come after it to last.
  state.disk_sector_size = OS_DISK_SECTOR_SIZE;
  state.initialised = true;
  return true;
}

// Files and entries should be closed before this call. It drops the slots and the record pool
// without calling cf_os_close, and afterwards cf_os_close refuses every record because the pool is
// gone.
void pc_cfile_shutdown() {
  if (!state.initialised) return;
  {
    cs_scope hold(slot_lock());
    memset(state.entry_slots, 0, sizeof(state.entry_slots));
  }
  delete state.records;
  state.records = nullptr;
  state.initialised = false;
}

uint32_t cf_disk_sector_size() { return state.disk_sector_size; }

void cf_set_disk_sector_size(uint32_t bytes) {
  // Accepts powers of two only: 2048 & 2047 is 0 and passes, 3000 & 2999 is not and the old value
  // stays. Refusing zero also matters because the size is used as a divisor.
  if (bytes != 0 && (bytes & (bytes - 1)) == 0) state.disk_sector_size = bytes;
}

uint32_t cf_os_files_in_use() { return state.records ? state.records->used_count() : 0; }

uint32_t cf_entry_readers_in_use() {
  cs_scope hold(slot_lock());
  uint32_t used = 0;
  // Each comparison adds 0 or 1, so the sum is the number of occupied slots.
  for (const packfile_entry_slot& slot : state.entry_slots) used += slot.record != nullptr;
  return used;
}

// ---- Operating-system files ----

uint64_t cf_os_round_to_sectors(uint64_t bytes) {
  const uint32_t sector = cf_disk_sector_size();
  // Rounds up: with 2048-byte sectors 1 and 2048 both give 2048, 2049 gives 4096, and 0 stays 0.
  return (bytes + sector - 1) / sector * sector;
}

// The read itself runs to its end inside this call, but its outcome is only stored and marked
// pending. The next cf_os_wait compares it with what was needed, so the returned byte count means
// the read was issued, not that it succeeded.
uint32_t cf_os_issue_read(os_file_record* record, uint32_t bytes, void* buffer, uint64_t offset,
                          uint32_t extra) {
  // Settles the previous transfer before its fields are overwritten; otherwise a short earlier
  // piece would go unnoticed. Once a record has failed, further reads on it are refused with 0.
  cf_os_wait(record);
  if (has_failed(record)) return 0;
  record->bytes_requested = bytes;
  record->extra = extra;
  record->overlapped_offset = offset;
  record->transferred = os_file_read_at(record->file, buffer, bytes, offset);
  record->transfer_flags |= OS_TRANSFER_PENDING;
  return bytes;
}

// Takes a record from the pool and opens the file into it. The caller owns the record until
// cf_os_close; null means bad arguments, no pool, no free record or a failed open.
os_file_record* cf_os_open(const char* path, const char* mode, int32_t device, bool asynchronous) {
  if (device != DEVICE_DISK || path == nullptr || mode == nullptr || state.records == nullptr) {
    return nullptr;
  }
  os_file_record* record = state.records->take();
  if (record == nullptr) return nullptr;
  record->transferred = -1;
  if (asynchronous) {
    record->open_attributes = OS_FLAG_OVERLAPPED | OS_FLAG_NO_BUFFERING;
    record->transfer_flags = OS_TRANSFER_ASYNC;
  } else {
    record->open_attributes = OS_ATTRIBUTE_NORMAL;
  }
  // The first letter decides for 'r' and 'a'. Any other first letter is a write mode, refined by a
  // later 'x', 'u' or 'n', tested in that order: "wbx" creates a new file, plain "wb" falls
  // through to OS_OPEN_WRITE.
  const os_open_mode open_mode = mode[0] == 'r'          ? OS_OPEN_READ
                                 : mode[0] == 'a'        ? OS_OPEN_APPEND
                                 : strchr(mode + 1, 'x') ? OS_OPEN_CREATE_NEW
                                 : strchr(mode + 1, 'u') ? OS_OPEN_CREATE_UNNAMED
                                 : strchr(mode + 1, 'n') ? OS_OPEN_WRITE_NO_LINK
                                                         : OS_OPEN_WRITE;
  record->file = os_file_open(path, open_mode);
  if (record->file == nullptr) {
    // The record must go back to the pool, or each failed open would use up one of the
    // CF_MAX_OS_FILES places.
    state.records->give_back(record);
    return nullptr;
  }
  // Origin 2 is the end of the file, so the first synchronous write lands after the existing data.
  if (open_mode == OS_OPEN_APPEND) os_file_seek(record->file, 0, 2);
  return record;
}

int64_t cf_os_size(const os_file_record* record) {
  return record != nullptr && record->file != nullptr ? os_file_size_at_open(record->file) : -1;
}

bool cf_os_identity(const cfile* file, os_file_identity* out) {
  if (!file || file->kind != CF_KIND_OS || !file->backing.os) return false;
  return os_file_identity_of(file->backing.os->file, out);
}

bool cf_os_close(os_file_record* record, int32_t device) {
  if (device != DEVICE_DISK || record == nullptr || state.records == nullptr) return false;
  bool closed = record->file != nullptr;
  if (closed) {
    cf_os_wait(record);
    closed = os_file_close(record->file);
  }
  const int reason = os_last_error();
  state.records->give_back(record);
  os_set_last_error(reason);
  return closed;
}

// Turns a pending transfer into a verdict. A read of 2048 bytes with 1948 extra needs 100: 100
// transferred passes, 99 or a negative result sets the failed flag. With nothing pending it just
// reports whether the record has failed before.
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

// Synchronous records read from the file's own position and ignore offset and piecewise, so the
// caller must have placed the file. Asynchronous ones read at offset, which must be a multiple of
// the sector size, into a buffer aligned to 4 bytes.
uint32_t cf_os_read(os_file_record* record, void* buffer, uint32_t bytes, uint64_t offset,
                    bool piecewise) {
  if (!cf_os_record_open(record) || buffer == nullptr) return 0;
  if (bytes == 0) return 0;
  if (!cf_os_record_async(record)) {
    const int64_t got = os_file_read(record->file, buffer, bytes);
    // An error and the end of the file both come back as 0; a short read returns the smaller
    // count.
    return got > 0 ? static_cast<uint32_t>(got) : 0;
  }
  const uint32_t sector = cf_disk_sector_size();
  if (offset % sector != 0 || reinterpret_cast<uintptr_t>(buffer) % 4 != 0) return 0;

  uint8_t* to = static_cast<uint8_t*>(buffer);
  uint32_t rest;
  uint32_t direct;
  if (!piecewise) {
    // Splits off the part that is not a whole sector. With 2048-byte sectors, 5000 bytes give 4096
    // read straight into the buffer and a rest of 904 that goes through trail_read.
    rest = bytes % sector;
    direct = bytes - rest;
    if (direct > 0) cf_os_issue_read(record, direct, to, offset, 0);
  } else {
    rest = bytes % CF_READ_PIECE;
    direct = bytes - rest;
    for (uint32_t done = 0; done < direct; done += CF_READ_PIECE) {
      // A cancel request takes effect between pieces, not inside one. The result is then 0 even
      // though earlier pieces are already in the buffer.
      if (cancel_requested(record) || has_failed(record)) return 0;
      cf_os_issue_read(record, CF_READ_PIECE, to + done, offset + done, 0);
    }
  }
  // The last direct transfer is still pending here, so its failure is not seen yet. With a rest,
  // trail_read settles it; without one, bytes is returned and the caller learns the outcome from
  // cf_os_wait.
  if (has_failed(record)) return 0;
  if (rest > 0 && !trail_read(record, to + direct, rest, offset + direct)) return 0;
  return bytes;
}

// Asynchronous records write at position after settling a pending read; synchronous ones write at
// the file's own position and ignore the argument. Errors are reported as 0 bytes written.
uint32_t cf_os_write(const void* buffer, uint32_t bytes, os_file_record* record,
                     uint64_t position) {
  if (buffer == nullptr || bytes == 0 || !cf_os_record_open(record)) return 0;
  int64_t written;
  if (cf_os_record_async(record)) {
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
  if (!cf_os_record_open(from) || !cf_os_record_open(to) || cf_os_record_async(from) || cf_os_record_async(to) || bytes == 0) return 0;
  // A negative result is taken as a failure of the writing side and passed on through
  // write_failed. A short or zero count leaves that flag false, and os_copy then blames the
  // source.
  const int64_t copied = os_file_copy_range(from->file, to->file, bytes);
  *write_failed = copied < 0;
  return copied > 0 ? static_cast<uint32_t>(copied) : 0;
}

bool cf_os_seek(os_file_record* record, int64_t offset, int origin, int32_t device) {
  if (!cf_device_has_records(device) || !cf_os_record_open(record)) return false;
  // Only 1 and 2 are passed on as they are; any other origin counts as 0, from the start of the
  // file.
  if (origin != 1 && origin != 2) origin = 0;
  return os_file_seek(record->file, offset, origin) >= 0;
}

int64_t cf_os_read_mark(os_file_record* record) {
  if (!cf_os_record_open(record) || cf_os_record_async(record)) return -1;
  return os_file_seek(record->file, 0, 1);
}

void cf_os_return_to(os_file_record* record, int64_t mark) {
  if (mark >= 0 && cf_os_record_open(record)) os_file_seek(record->file, mark, 0);
}

// Only sets or clears a flag. The piecewise loop in cf_os_read looks at it between pieces, and it
// stays set until it is cleared here.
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
  if (!cf_device_has_entry_reader(info->device)) return nullptr;
  const q_packfile_entry* entry = info->entry;
  // Held from the search until the slot is filled, so two threads cannot claim the same free slot.
  cs_scope hold(slot_lock());
  for (packfile_entry_slot& slot : state.entry_slots) {
    if (slot.record != nullptr) continue;
    // Each slot opens the packfile anew, so readers of different entries do not move each other's
    // file position. Every open entry therefore uses an operating-system record as well as a slot.
    os_file_record* record = cf_os_open(entry->parent->full_name, mode, DEVICE_DISK, asynchronous);
    if (record == nullptr) return nullptr;
    slot.record = record;
    slot.entry = entry;
    // Synchronous reads start at the file's own position, so it is put on the first byte of the
    // entry rather than of the packfile.
    cf_os_seek(record, static_cast<int64_t>(packfile_entry_position(*entry->parent, *entry)), 0,
               DEVICE_DISK);
    return &slot;
  }
  return nullptr;
}

bool cf_entry_close(packfile_entry_slot* slot, int32_t device) {
  if (slot == nullptr || !cf_device_has_entry_reader(device)) return false;
  // The file is closed before the slot is cleared. Until then the slot still has a record and
  // counts as occupied, so cf_entry_open cannot hand it out half closed.
  const bool closed = cf_os_close(slot->record, DEVICE_DISK);
  cs_scope hold(slot_lock());
  slot->record = nullptr;
  slot->entry = nullptr;
  return closed;
}

uint32_t cf_entry_read(packfile_entry_slot* slot, void* buffer, int32_t device, uint32_t bytes,
                       uint32_t position) {
  if (slot == nullptr || slot->entry == nullptr || !cf_device_has_entry_reader(device)) return 0;
  const q_packfile_entry* entry = slot->entry;
  // The position counts from the start of the entry: an entry at 4096 read from position 100
  // starts at 4196 in the packfile.
  const uint64_t offset = packfile_entry_position(*entry->parent, *entry) + position;
  if (packfile_record_layout(*entry->parent).seekable) {
    // For a synchronous record cf_os_read ignores this offset, so the file must already stand
    // there, from the open, the previous read or cf_entry_seek.
    return cf_os_read(slot->record, buffer, bytes, offset, false);
  }
  // Entries that are not seekable are inflated as a whole; entry_read only lets such a read
  // through when it starts at 0 and covers the full size.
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


// ---- The operating-system file backing ----

namespace {

os_file_record* os_record(const cfile* file) { return file->backing.os; }

// The record whose transfers a handle waits for and cancels.
os_file_record* transfer_record(const cfile* file) {
  // The handle's kind decides which backing member is read: an entry handle reaches its record
  // through the slot, and may have none.
  if (file->kind == CF_KIND_OS) return file->backing.os;
  return file->backing.entry != nullptr ? file->backing.entry->record : nullptr;
}

bool is_plain_os_file(const cfile* file) {
  return file->kind == CF_KIND_OS && (file->flags & CF_FLAG_ASYNC) == 0;
}

// Reads at the handle's position but does not advance it; that is left to the caller, as in
// os_write.
uint32_t os_read(cfile* file, void* buffer, uint32_t bytes, bool piecewise) {
  return cf_os_read(os_record(file), buffer, bytes, file->position, piecewise);
}

uint32_t os_write(cfile* file, const void* buffer, uint32_t bytes) {
  const uint32_t written = cf_os_write(buffer, bytes, os_record(file), file->position);
  // The system error is fetched straight after the write, before another system call can replace
  // it.
  if (written < bytes) file->os_error = os_last_error();
  return written;
}

// Placed by the absolute position, so that the file and the handle cannot drift apart.
bool os_seek(cfile* file, uint32_t position) {
  return cf_os_seek(os_record(file), position, 0, DEVICE_DISK);
}

// A compressed read may stop early once its destinations are full: a synchronous file is put
// after the stored bytes, so that the next read starts there.
void place_after(cfile* file, os_file_record* record, uint64_t offset) {
  // Asynchronous reads carry their own offset, so the file position does not matter to them.
  if (file->flags & CF_FLAG_ASYNC) return;
  cf_os_seek(record, static_cast<int64_t>(offset), 0, DEVICE_DISK);
}

uint32_t os_read_compressed(cfile* file, cf_chain_sink sink, void* context, uint32_t stored,
                            uint32_t total, const uint32_t* sizes, uint32_t count,
                            uint32_t compression_type) {
  const uint32_t produced = cf_inflate_chain_to(sink, context, stored, total, sizes, count,
                                                os_record(file), file->device, file->position,
                                                compression_type);
  // Uses the stored size, not the bytes produced: a handle at 100 with 40 stored bytes leaves the
  // file at 140, however much was inflated.
  place_after(file, os_record(file), static_cast<uint64_t>(file->position) + stored);
  return produced;
}

bool os_close(cfile* file) { return cf_os_close(os_record(file), DEVICE_DISK); }

// Two synchronous loose files only: their positions are the handles' positions.
bool os_copy(cfile* from, cfile* to, uint32_t bytes, uint32_t* copied) {
  // False means this way of copying does not apply and neither handle was touched. A copy that was
  // tried returns true even when it fell short; the caller must then look at copied and the
  // handles' errors.
  if (!is_plain_os_file(from) || !is_plain_os_file(to)) return false;
  bool write_failed = false;
  *copied = cf_os_copy(os_record(from), os_record(to), bytes, &write_failed);
  // Saved at once, before later work can change the system's last error.
  const int reason = os_last_error();
  // Both handles move by what was really copied, also after a partial copy, so they stay in step
  // with the file positions. The target's size grows only when its position passes the old end.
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

bool record_wait(cfile* file) {
  os_file_record* record = transfer_record(file);
  // A handle without a record has nothing to wait for, which counts as success.
  return record == nullptr || cf_os_wait(record);
}

void record_set_cancel(cfile* file, bool cancel) { cf_os_set_cancel(transfer_record(file), cancel); }

bool record_cancel_requested(const cfile* file) {
  return cf_os_cancel_requested(transfer_record(file));
}

bool os_link_new(cfile* file, const char* path) {
  os_file_record* record = os_record(file);
  if (record == nullptr) return false;
  // Settles a pending transfer before the file is linked under the path; the outcome of that
  // transfer does not stop the link.
  cf_os_wait(record);
  return os_file_link_new(record->file, path);
}

bool os_flush(cfile* file, bool to_disk) {
  os_file_record* record = os_record(file);
  if (record == nullptr) return false;
  cf_os_wait(record);
  return to_disk ? os_file_sync(record->file) : os_file_check_close(record->file);
}

// Both a loose file and an entry lie in the disk file of the record they transfer through.
bool record_identity(const cfile* file, os_file_identity* out) {
  const os_file_record* record = transfer_record(file);
  return record != nullptr && record->file != nullptr && os_file_identity_of(record->file, out);
}

// Positional reads straight from the file, beside whatever transfer the record has pending.
uint32_t os_read_at(const cfile* file, void* buffer, uint32_t bytes, uint64_t offset) {
  const os_file_record* record = file->backing.os;
  if (record == nullptr || record->file == nullptr) return 0;
  uint32_t done = 0;
  while (done < bytes) {
    int64_t got = os_file_read_at(record->file, static_cast<uint8_t*>(buffer) + done, bytes - done, offset + done);
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}

const cf_backing_ops OS_BACKING = {
    os_read, os_write,    os_seek,           os_read_compressed,      os_close,    os_copy,
    record_wait, record_set_cancel, record_cancel_requested, os_link_new, os_flush, record_identity,
    os_read_at,
};

// ---- The packfile entry backing ----

const q_packfile* entry_packfile(const cfile* file) {
  const packfile_entry_slot* slot = file->backing.entry;
  if (slot == nullptr || slot->entry == nullptr) return nullptr;
  return slot->entry->parent;
}

uint32_t entry_read(cfile* file, void* buffer, uint32_t bytes, bool piecewise) {
  (void)piecewise;
  const q_packfile* packfile = entry_packfile(file);
  if (packfile == nullptr) return 0;
  const packfile_layout layout = packfile_record_layout(*packfile);
  // Entries of a condensed packfile are not readable by a plain read, so it gives 0 bytes.
  if (layout.condensed) return 0;
  // A compressed entry that cannot be seeked is read in one go or not at all: for a size of 500
  // only position 0 with 500 bytes is accepted.
  if (!layout.seekable && (file->position != 0 || bytes != file->size)) return 0;
  return cf_entry_read(file->backing.entry, buffer, file->device, bytes, file->position);
}

bool entry_seek(cfile* file, uint32_t position) {
  const q_packfile* packfile = entry_packfile(file);
  if (packfile == nullptr) return false;
  const packfile_layout layout = packfile_record_layout(*packfile);
  if (layout.condensed || !layout.seekable) return false;
  return cf_entry_seek(file->backing.entry, position);
}

uint32_t entry_read_compressed(cfile* file, cf_chain_sink sink, void* context, uint32_t stored,
                               uint32_t total, const uint32_t* sizes, uint32_t count,
                               uint32_t compression_type) {
  const packfile_entry_slot* slot = file->backing.entry;
  const q_packfile* packfile = entry_packfile(file);
  if (packfile == nullptr) return 0;
  const uint64_t start = packfile_entry_position(*packfile, *slot->entry);
  uint32_t produced = 0;
  // In a condensed packfile nothing is inflated and 0 is returned, though a synchronous file is
  // still placed after the stored bytes below.
  if (!packfile_record_layout(*packfile).condensed) {
    produced = cf_inflate_chain_to(sink, context, stored, total, sizes, count, slot->record,
                                   file->device, start + file->position, compression_type);
  }
  place_after(file, slot->record, start + file->position + stored);
  return produced;
}

bool entry_close(cfile* file) { return cf_entry_close(file->backing.entry, file->device); }

// An entry is read only: no writes, kernel copies or names.
const cf_backing_ops ENTRY_BACKING = {
    entry_read, nullptr,     entry_seek,        entry_read_compressed,   entry_close,
    nullptr,    record_wait, record_set_cancel, record_cancel_requested, nullptr, nullptr,
    record_identity, nullptr,
};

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
  // The room the entry takes in the data area is its compressed size when the packfile is
  // compressed, while the handle is still given the uncompressed size.
  const uint64_t length = compressed ? entry->compressed_size : entry->size;
  // Testing start first keeps area - start from wrapping, and subtracting avoids the overflow that
  // start + length could have. With an area of 1000 and a start of 900, a length of 200 exceeds
  // the 100 left and is refused.
  if (start > area || length > area - start) return false;
  return cf_memory_backing_open(file, packfile->data + start, entry->size, compressed,
                                entry->compressed_size, true);
}

}  // namespace

// Kind and operations are set even if the open fails, so only the return value tells whether the
// handle is usable.
bool cf_os_backing_open(cfile* file, const char* path, const char* mode, int32_t device,
                        bool asynchronous) {
  file->backing.os = cf_os_open(path, mode, device, asynchronous);
  file->kind = CF_KIND_OS;
  file->ops = &OS_BACKING;
  return file->backing.os != nullptr;
}

bool cf_os_backing_open_existing(cfile* file, const char* path, bool asynchronous,
                                 uint32_t* size) {
  os_file_record* record = cf_os_open(path, "rb", DEVICE_DISK, asynchronous);
  if (record == nullptr) return false;
  const int64_t bytes = cf_os_size(record);
  // The size goes out in 32 bits, so an unknown size or one at or above CF_MAX_FILE_SIZE refuses
  // the file. The record is closed here because the handle has not taken it over yet.
  if (bytes < 0 || static_cast<uint64_t>(bytes) >= CF_MAX_FILE_SIZE) {
    cf_os_close(record, DEVICE_DISK);
    return false;
  }
  file->backing.os = record;
  file->kind = CF_KIND_OS;
  file->ops = &OS_BACKING;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

bool cf_entry_backing_open(cfile* file, const cf_find_info& info, const char* mode,
                           bool asynchronous) {
  if (info.entry == nullptr) return false;
  // A packfile held in memory needs no reader slot and no operating-system file; mode and
  // asynchronous play no part in that case.
  if (info.device == DEVICE_MEMORY) return open_packfile_memory(file, info);
  file->backing.entry = cf_entry_open(&info, mode, asynchronous);
  file->kind = CF_KIND_PACKFILE;
  file->ops = &ENTRY_BACKING;
  return file->backing.entry != nullptr;
}

// Gives null for a null handle, for one of another kind and for an entry handle whose open failed,
// so callers can pass any handle.
const q_packfile_entry* cf_entry_of(const cfile* file) {
  if (file == nullptr || file->kind != CF_KIND_PACKFILE || file->backing.entry == nullptr) {
    return nullptr;
  }
  return file->backing.entry->entry;
}
