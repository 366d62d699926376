// What the compressed reads need of an operating-system file record beyond its public
// functions: the transfer state and the raw overlapped read, and the scratch pool that lends
// a read its buffers. Internal to the file layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/cfile/pc_cfile.h"

class page_pool;
class virtual_mempool;

// An open operating-system file. Shared with the compressed reads alone: they issue the
// overlapped transfers of their double buffer on the record themselves and judge each by its
// transfer state, which a call per field would only hide.
struct os_file_record {
  os_file* file;  // null when not open
  uint32_t open_attributes;
  uint32_t transfer_flags;
  uint64_t overlapped_offset;
  uint32_t bytes_requested;  // length of the pending transfer
  uint32_t extra;            // bytes of the pending transfer past what the caller needs
  int64_t transferred;       // what the pending transfer delivered, or -1
};


inline bool cf_os_record_open(const os_file_record* record) {
  return record != nullptr && record->file != nullptr;
}

inline bool cf_os_record_async(const os_file_record* record) {
  return (record->transfer_flags & OS_TRANSFER_ASYNC) != 0;
}

// The bytes rounded up to whole disk sectors.
uint64_t cf_os_round_to_sectors(uint64_t bytes);

// Starts an overlapped read after completing the one before. The transfer stays pending
// until waited for, so its outcome is judged only then. `extra` bytes at the end of the
// transfer are padding the caller does not need. The bytes asked for, 0 once failed.
uint32_t cf_os_issue_read(os_file_record* record, uint32_t bytes, void* buffer, uint64_t offset,
                          uint32_t extra);

// A short-lived scratch pool for one read, so that nothing is kept between reads: a dynamic
// virtual mempool of the core library's page pool, or a block of the C heap while no page
// pool has been set. Pieces come at alignment 16 and all go when the scratch ends.
class cf_scratch_pool {
 public:
  cf_scratch_pool(const char* name, uint32_t size);
  ~cf_scratch_pool();
  cf_scratch_pool(const cf_scratch_pool&) = delete;
  cf_scratch_pool& operator=(const cf_scratch_pool&) = delete;

  // bytes at alignment 16, or null when the pool cannot give them.
  uint8_t* take(uint32_t bytes);

 private:
  static constexpr size_t SCRATCH_ALIGNMENT = 16;
  page_pool* pages_;
  virtual_mempool* pool_;
  uint8_t* block_;
  uint32_t size_;
  uint32_t used_;
};
