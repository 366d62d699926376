// A saved position of a pool, so that everything allocated after it can be dropped in
// one step. A mark set on a manager records nothing and its release restores nothing.
#pragma once

#include <cstdint>

#include "qlib/memory/q_allocator.h"

struct mempool_mark {
  q_allocator* pool;       // the pool marked; null once released
  uint32_t cpu_mark;       // the pool's offset at marking time
  q_allocator* gpu_pool;   // the GPU pool of a split pool at marking time, else null
  uint32_t gpu_mark;       // that GPU pool's offset at marking time
  const char* file;        // caller's location for the RESTORE lines
  int line;
};

// Records where the pool stands (this also becomes the pool's saved mark) and, for a
// split pool with a GPU pool, where that stands.
void mempool_mark_set(mempool_mark* mark, q_allocator* pool, const char* file, int line);

// Restores the pool (and the recorded GPU pool) to the record and clears the record.
// A cleared record is left alone.
void mempool_mark_release(mempool_mark* mark);

// A mark held for a scope: set on construction, released on destruction.
class mempool_mark_scope {
 public:
  mempool_mark_scope(q_allocator* pool, const char* file, int line) { mempool_mark_set(&mark_, pool, file, line); }
  ~mempool_mark_scope() { mempool_mark_release(&mark_); }
  mempool_mark_scope(const mempool_mark_scope&) = delete;
  mempool_mark_scope& operator=(const mempool_mark_scope&) = delete;

 private:
  mempool_mark mark_;
};
