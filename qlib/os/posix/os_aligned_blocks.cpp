// POSIX cannot tell what a block of the C library holds, so each aligned block keeps its
// size in a header of its own in front of it: the header is a whole granule (at least 16
// bytes), so the block after it keeps the alignment, and it holds the header's length and
// the size asked for. Blocks never grow in place.
#include "qlib/os/posix/os_system_services.h"

#include <cstdlib>
#include <cstring>

static const size_t SMALLEST_HEADER = 2 * sizeof(size_t);

static size_t* fields(const void* block) {
  return reinterpret_cast<size_t*>(const_cast<char*>(static_cast<const char*>(block))) - 2;
}

void* os_block_alloc(size_t size, size_t granule) {
  size_t header = granule < SMALLEST_HEADER ? SMALLEST_HEADER : granule;
  if (size > static_cast<size_t>(-1) - header) return nullptr;
  void* start = nullptr;
  if (posix_memalign(&start, header, header + size) != 0) return nullptr;
  char* block = static_cast<char*>(start) + header;
  fields(block)[0] = header;
  fields(block)[1] = size;
  return block;
}

size_t os_block_size(const void* block) { return fields(block)[1]; }

void* os_block_resize(void*, size_t, size_t) { return nullptr; }

void os_block_free(void* block) {
  if (block) free(static_cast<char*>(block) - fields(block)[0]);
}
