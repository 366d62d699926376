/*
 * Hands out blocks from a private os_heap and puts a 4-byte word holding the lead pad just in
 * front of the caller's bytes. Allocation asks the heap for enough room to align, writes that word
 * and counts the heap's own block size; free, realloc and the queries read the word back to find
 * the block start. The result is accepted only when os_heap_block_containing names the same block.
 * Clear and shutdown destroy the heap as a whole, which ends the life of every block in it; after
 * a shutdown heap_ is null and allocations return null.
 */
#include "qlib/memory/dynamic_mempool.h"

#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/memory/memory_status.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/os/os_heap.h"

const char* const MODULE = "memory\\dynamic_mempool";
static const size_t HEADER_BYTES = 4;

static std::atomic<dynamic_mempool_oom_hook> oom_hook{nullptr};

void dynamic_mempool_set_oom_hook(dynamic_mempool_oom_hook hook) { oom_hook.store(hook); }

// Raising small alignments to 4 also keeps an alignment of 0 out of the modulo in lead_pad.
static size_t effective_alignment(size_t alignment) { return alignment < 4 ? 4 : alignment; }

// Heap bytes for a request: size + alignment rounded up to 8. An alignment that is not a
// multiple of 4 can need up to 3 more bytes of lead pad in front of the header word.
static bool block_bytes(size_t size, size_t alignment, size_t* out) {
  // Alignment 6 can need a pad of 5 plus the 4-byte header, 9 bytes in all, which is 6 + 3. With a
  // multiple of 4 and a block that is itself 4-aligned, the pad is at most alignment - 4, so
  // alignment alone covers both.
  size_t extra = alignment % 4 ? 3 : 0;
  // A size so large that the sum would wrap is refused, since the wrapped value would fetch a tiny
  // block. Otherwise 100 bytes at alignment 16 become (100 + 16 + 7) & ~7 = 120.
  if (size > SIZE_MAX - alignment - extra - 7) return false;
  *out = (size + alignment + extra + 7) & ~static_cast<size_t>(7);
  return true;
}

// The pad aligns the address behind the header, not the header itself. For a block on a multiple
// of 16 and alignment 16 the remainder is 4, so the pad is 12 and the user bytes start 16 bytes
// into the block.
static int32_t lead_pad(const uint8_t* block, size_t alignment) {
  size_t remainder = (reinterpret_cast<uintptr_t>(block) + HEADER_BYTES) % alignment;
  return static_cast<int32_t>(remainder ? alignment - remainder : 0);
}

// Copied with memcpy because an alignment such as 6 can leave the header word at an address that
// is not a multiple of 4.
static int32_t read_header(const uint8_t* user) {
  int32_t header;
  memcpy(&header, user - HEADER_BYTES, sizeof header);
  return header;
}

static void write_header(uint8_t* user, int32_t header) { memcpy(user - HEADER_BYTES, &header, sizeof header); }

dynamic_mempool::dynamic_mempool() : dynamic_mempool("unnamed") {}

dynamic_mempool::dynamic_mempool(const char* name) : q_memmgr_base(name, 0), heap_(nullptr), used_(0), peak_(0) {
  address_space_size();
  create_heap();
}

dynamic_mempool::~dynamic_mempool() { os_heap_destroy(heap_); }

// Does nothing while a heap exists, so private_clear must null heap_ before calling it. The use
// count restarts at 0, but the peak is carried over a clear.
void dynamic_mempool::create_heap() {
  if (heap_) return;
  heap_ = os_heap_create();
  if (heap_) os_heap_set_low_fragmentation(heap_);
  used_.store(0);
}

bool dynamic_mempool::private_is_owned() { return true; }
void* dynamic_mempool::private_get_base() { return nullptr; }
bool dynamic_mempool::private_can_realloc() { return true; }
// Free and total are both the address space size, so neither moves as blocks come and go; only the
// used and peak counters do.
size_t dynamic_mempool::private_get_free() { return address_space_size(); }
size_t dynamic_mempool::private_get_used() { return used_.load(); }
size_t dynamic_mempool::private_get_peak() { return peak_.load(); }
size_t dynamic_mempool::private_get_total() { return address_space_size(); }
void dynamic_mempool::private_take_ownership() {}
bool dynamic_mempool::private_is_ready() { return true; }

uint8_t* dynamic_mempool::checked_block(const void* address, const char* message) {
  const uint8_t* user = static_cast<const uint8_t*>(address);
  // The header is read only when it lies inside a live block of the heap, so a freed or
  // foreign pointer is caught without touching memory the pool does not own.
  uint8_t* holder = static_cast<uint8_t*>(os_heap_block_containing(heap_, user - HEADER_BYTES));
  // A missing holder and a freed header both yield -1, so one sign test rejects both. The
  // comparison with holder then rejects a pointer whose preceding word does not lead back to the
  // start of its block.
  int32_t header = holder ? read_header(user) : -1;
  uint8_t* block = header >= 0 ? const_cast<uint8_t*>(user) - HEADER_BYTES - header : nullptr;
  if (!block || block != holder) {
    Q_ERROR(MODULE, message, name_, static_cast<size_t>(reinterpret_cast<uintptr_t>(address)));
    return nullptr;
  }
  return block;
}

// Makes the same test as checked_block but reports nothing, so a foreign pointer simply gives
// false.
bool dynamic_mempool::private_contains(const void* address) {
  if (!address || !heap_) return false;
  const uint8_t* user = static_cast<const uint8_t*>(address);
  uint8_t* holder = static_cast<uint8_t*>(os_heap_block_containing(heap_, user - HEADER_BYTES));
  if (!holder) return false;
  int32_t header = read_header(user);
  return header >= 0 && user - HEADER_BYTES - header == holder;
}

// Checks the size arithmetic and the address space without asking the heap, so true does not
// promise that an allocation will succeed.
bool dynamic_mempool::private_can_alloc(size_t size, size_t alignment) {
  alignment = effective_alignment(alignment);
  size_t bytes;
  return block_bytes(size, alignment, &bytes) && address_space_size() >= bytes;
}

// The loop ends when the heap delivers or the hook declines, so a hook must return false once it
// has nothing left to free. The hook is told the caller's size, not the padded one, and a refusal
// is noted once per failed request, not per attempt.
void* dynamic_mempool::heap_alloc(size_t bytes, size_t size, bool zeroed) {
  for (;;) {
    void* block = zeroed ? os_heap_alloc_zeroed(heap_, bytes) : os_heap_alloc(heap_, bytes);
    if (block) return block;
    dynamic_mempool_oom_hook hook = oom_hook.load();
    if (!hook || !hook(this, size)) {
      memory_note_refusal();
      return nullptr;
    }
  }
}

void* dynamic_mempool::heap_realloc(void* block, size_t bytes, size_t size) {
  for (;;) {
    void* moved = os_heap_realloc(heap_, block, bytes);
    if (moved) return moved;
    dynamic_mempool_oom_hook hook = oom_hook.load();
    if (!hook || !hook(this, size)) {
      memory_note_refusal();
      return nullptr;
    }
  }
}

void* dynamic_mempool::private_alloc(size_t size, size_t alignment, const char* file, int line) {
  return alloc_block(size, alignment, false, file, line);
}

void* dynamic_mempool::alloc_zeroed(size_t size, size_t alignment, const char* file, int line) {
  return alloc_block(size, alignment, true, file, line);
}

void* dynamic_mempool::alloc_block(size_t size, size_t alignment, bool zeroed, const char* file, int line) {
  alignment = effective_alignment(alignment);
  size_t bytes;
  if (!heap_ || !block_bytes(size, alignment, &bytes)) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(heap_alloc(bytes, size, zeroed));
  if (!block) return nullptr;
  // The heap's own size is counted rather than the requested bytes, because private_free can ask
  // for that same figure again without having the request stored.
  size_t block_size = os_heap_size(heap_, block);
  used_.fetch_add(block_size);
  atomic_raise_peak(peak_, used_.load());
  int32_t pad = lead_pad(block, alignment);
  uint8_t* user = block + pad + HEADER_BYTES;
  write_header(user, pad);
  track_alloc(block, block_size, alignment, block_size - size, file, line);
  return user;
}

void* dynamic_mempool::private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                                            int line) {
  return private_realloc(address, new_size, alignment, file, line);
}

void dynamic_mempool::private_free(void* address, const char* file, int line) {
  if (!address || !heap_) return;
  uint8_t* block = checked_block(address, "%s: Corrupted header for allocation at %zx, already freed?");
  if (!block) return;
  // The size has to be read and the header set to -1 while the block is still live. The counter
  // and the tracker change only once the heap has accepted the free.
  size_t block_size = os_heap_size(heap_, block);
  write_header(static_cast<uint8_t*>(address), -1);
  if (!os_heap_free(heap_, block)) return;
  used_.fetch_sub(block_size);
  track_free(block, block_size, file, line);
}

void* dynamic_mempool::private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                                       int line) {
  if (!address) return private_alloc(new_size, alignment, file, line);
  alignment = effective_alignment(alignment);
  if (!heap_) return nullptr;
  uint8_t* user = static_cast<uint8_t*>(address);
  uint8_t* block = checked_block(address, "%s: Corrupted header for allocation at %zx, previoulsy freed?");
  if (!block) return nullptr;
  int32_t old_pad = read_header(user);
  size_t old_size = os_heap_size(heap_, block);
  // Bytes usable from the user pointer on: a block of 120 with pad 12 leaves 120 - 12 - 4 = 104.
  // Growing from 100 to 104 therefore stays in place, as does any shrink.
  size_t room = old_size - static_cast<size_t>(old_pad) - HEADER_BYTES;
  if (room >= new_size) {
    track_realloc(block, old_size, block, old_size, alignment, old_size - new_size, file, line);
    return address;
  }
  size_t bytes;
  if (!block_bytes(new_size, alignment, &bytes)) return nullptr;
  // The user bytes stay at the old pad until moved below, so the new block must still
  // hold them there even when the new alignment needs less room.
  if (bytes < old_size) bytes = old_size;
  // The block reads as freed while the heap and the hook are at work, so a hook that tries to free
  // this very block is turned away by checked_block. A failure puts the old pad back.
  write_header(user, -1);
  uint8_t* moved = static_cast<uint8_t*>(heap_realloc(block, bytes, new_size));
  if (!moved) {
    write_header(user, old_pad);
    return nullptr;
  }
  size_t new_block_size = os_heap_size(heap_, moved);
  if (new_block_size > old_size) {
    used_.fetch_add(new_block_size - old_size);
    atomic_raise_peak(peak_, used_.load());
  } else if (new_block_size < old_size) {
    used_.fetch_sub(old_size - new_block_size);
  }
  int32_t new_pad = lead_pad(moved, alignment);
  // The heap copied the block as a whole; the user bytes follow the old pad until moved.
  if (new_pad != old_pad) memmove(moved + new_pad + HEADER_BYTES, moved + old_pad + HEADER_BYTES, room);
  uint8_t* new_user = moved + new_pad + HEADER_BYTES;
  // Written only after the move: going from pad 4 to pad 12, the new header covers bytes 12 to 15,
  // which held user data that began at byte 8.
  write_header(new_user, new_pad);
  track_realloc(block, old_size, moved, new_block_size, alignment, new_block_size - new_size, file, line);
  return new_user;
}

bool dynamic_mempool::private_clear(const char* file, int line) {
  track_clear(file, line);
  os_heap_destroy(heap_);
  heap_ = nullptr;
  create_heap();
  return true;
}

void dynamic_mempool::private_shutdown(const char* file, int line) {
  track_clear(file, line);
  os_heap_destroy(heap_);
  heap_ = nullptr;
}

// Gives the heap's size of the whole block, pad and header included, so it exceeds what is usable
// from address. Null, foreign and freed pointers give 0 without a report.
size_t dynamic_mempool::private_get_size(const void* address) {
  if (!address || !heap_) return 0;
  const uint8_t* user = static_cast<const uint8_t*>(address);
  uint8_t* holder = static_cast<uint8_t*>(os_heap_block_containing(heap_, user - HEADER_BYTES));
  if (!holder) return 0;
  int32_t header = read_header(user);
  if (header < 0 || user - HEADER_BYTES - header != holder) return 0;
  size_t size = os_heap_size(heap_, holder);
  return size == static_cast<size_t>(-1) ? 0 : size;
}
