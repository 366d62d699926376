/*
 * Saves a pool's offset, and that of its attached GPU pool, then rolls both back on release.
 * Zeroing the record at both ends makes a second release do nothing.
 */
#include "qlib/memory/mempool_mark.h"

#include <cstring>

void mempool_mark_set(mempool_mark* mark, q_allocator* pool, const char* file, int line) {
  memset(mark, 0, sizeof *mark);
  mark->pool = pool;
  mark->file = file;
  mark->line = line;
  if (!pool || !pool->private_is_pool()) return;
  mark->cpu_mark = pool->private_mark();
  if (!pool->private_is_split()) return;
  q_allocator* gpu_pool = pool->private_get_gpu_pool();
  if (!gpu_pool) return;
  mark->gpu_pool = gpu_pool;
  mark->gpu_mark = gpu_pool->private_mark();
}

void mempool_mark_release(mempool_mark* mark) {
  q_allocator* pool = mark->pool;
  if (pool && pool->private_is_pool()) {
    pool->private_restore_to_mark(mark->cpu_mark, mark->file, mark->line);
    // The GPU pool recorded at marking time is restored, since the saved offset belongs to it.
    if (pool->private_is_split() && pool->private_get_gpu_pool() && mark->gpu_pool) {
      mark->gpu_pool->private_restore_to_mark(mark->gpu_mark, mark->file, mark->line);
    }
  }
  memset(mark, 0, sizeof *mark);
}
