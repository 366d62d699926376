// Memory files: a handle over a block of memory, the caller's or one the handle owns and
// grows as it is written, or over the stored bytes of an entry of a packfile held in memory.
#include <cstdlib>
#include <cstring>

#include "qlib/base/object_pool.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_format.h"

// The memory backing's record, seen by no other file: the handle reaches it through the
// operations below.
struct cf_memory_handle {
  uint8_t* block;
  uint32_t size;  // bytes to read, or capacity for writing
  uint8_t compressed;
  uint32_t compressed_size;
  int32_t capacity;   // allocated bytes of a block being written; -1 while read
  bool caller_block;  // the caller's, never freed or grown here
};

namespace {

// Memory handles holding compressed bytes inflate them with this type.
const uint32_t MEMORY_DECOMPRESSION_TYPE = ZC_ZLIB_BEST;

struct cfile_memory_state {
  object_pool<cf_memory_handle> records;
};
cfile_memory_state state;

// Grows an owned write block so that `needed` bytes fit: doubling until the capacity exceeds
// what is needed, and starting from what is needed when the block has no capacity yet.
bool grow_memory_block(cfile* file, uint64_t needed) {
  cf_memory_handle* memory = file->backing.memory;
  uint64_t capacity = memory->capacity > 0 ? static_cast<uint64_t>(memory->capacity) : 0;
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
  memory->capacity = static_cast<int32_t>(capacity);
  return true;
}

uint32_t memory_write(cfile* file, const void* buffer, uint32_t bytes) {
  cf_memory_handle* memory = file->backing.memory;
  if (memory->compressed) return 0;
  const uint64_t end = static_cast<uint64_t>(file->position) + bytes;
  const uint64_t capacity = memory->capacity > 0 ? static_cast<uint64_t>(memory->capacity) : 0;
  if (end > capacity) {
    if (memory->caller_block) return 0;
    if (!grow_memory_block(file, end)) return 0;
  }
  memcpy(memory->block + file->position, buffer, bytes);
  return bytes;
}

uint32_t memory_read(cfile* file, void* buffer, uint32_t bytes, bool piecewise) {
  (void)piecewise;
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

uint32_t memory_read_compressed(cfile* file, cf_chain_sink sink, void* context, uint32_t stored,
                                uint32_t total, const uint32_t* sizes, uint32_t count,
                                uint32_t compression_type) {
  const cf_memory_handle* memory = file->backing.memory;
  if (memory->block == nullptr) return 0;
  return cf_inflate_chain_memory_to(sink, context, memory->block + file->position, stored, total,
                                    sizes, count, compression_type);
}

bool memory_close(cfile* file) {
  cf_memory_handle* memory = file->backing.memory;
  if (memory != nullptr) {
    if (!memory->caller_block) free(memory->block);
    state.records.give_back(memory);
  }
  return true;
}

// A block has no file under it: seeks only move the handle, and there is nothing to wait for,
// cancel, copy in the kernel, name, write through or tell apart from other disk files.
const cf_backing_ops MEMORY_BACKING = {
    memory_read, memory_write, nullptr, memory_read_compressed, memory_close,
    nullptr,     nullptr,      nullptr, nullptr,                nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

bool cf_memory_backing_init(uint32_t max_open_files) {
  return state.records.init("cf_memory_handle pool", max_open_files);
}

void cf_memory_backing_shutdown() { state.records.shutdown(); }

bool cf_memory_backing_open(cfile* file, uint8_t* block, uint32_t size, bool compressed,
                            uint32_t compressed_size, bool caller_block) {
  cf_memory_handle* memory = state.records.take();
  if (memory == nullptr) return false;
  memory->block = block;
  memory->size = size;
  memory->compressed = compressed ? 1 : 0;
  memory->compressed_size = compressed_size;
  memory->capacity = -1;
  memory->caller_block = caller_block;
  file->backing.memory = memory;
  file->kind = CF_KIND_MEMORY;
  file->ops = &MEMORY_BACKING;
  return true;
}

void cf_memory_backing_for_writing(cfile* file) {
  cf_memory_handle* memory = file->backing.memory;
  memory->capacity = static_cast<int32_t>(memory->size > INT32_MAX ? INT32_MAX : memory->size);
}

int32_t cf_memory_backing_capacity(const cfile* file) {
  if (file == nullptr || file->kind != CF_KIND_MEMORY || file->backing.memory == nullptr) return -1;
  return file->backing.memory->capacity;
}

const uint8_t* cf_memory_backing_block(const cfile* file) {
  if (file == nullptr || file->kind != CF_KIND_MEMORY || file->backing.memory == nullptr) return nullptr;
  return file->backing.memory->block;
}

uint32_t cf_memory_handles_in_use() { return state.records.used_count(); }

uint32_t cf_memory_decompression_type() { return MEMORY_DECOMPRESSION_TYPE; }
