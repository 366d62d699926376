/*
 * Passes each request to the os_aligned_* heap calls and keeps the byte counts around them. used_
 * counts the bytes the heap reports for a block, not the bytes asked for, so allocation,
 * reallocation and free all measure with os_aligned_size and their sums cancel out. Growth of
 * used_ is followed by raise_peak, and the tracking call comes last, once the counters are
 * settled. The counters are separate atomics changed without a lock, so a reader may see one
 * updated before another.
 */
#include "qlib/memory/system_memmgr.h"

#include <new>

#include "qlib/base/qerror.h"
#include "qlib/memory/memory_status.h"
#include "qlib/os/os_heap.h"
#include "qlib/os/os_memstatus.h"

const char* const MODULE = "memory\\system_memmgr";

size_t address_space_size() {
  static const size_t size = [] {
    os_memory_status status;
    os_memory_status_get(&status);
    return static_cast<size_t>(status.total_virtual & 0xFFFFFFFFu);
  }();
  return size;
}

void atomic_raise_peak(std::atomic<size_t>& peak, size_t value) {
  // Exchange rather than compare: a larger value taken out by mistake is put back.
  while (peak.load() < value) {
    // With peak 100 and value 150, another thread may store 200 just before the exchange. The
    // exchange then takes out 200 and leaves 150, value becomes 200, and the next round finds 150
    // < 200 and puts 200 back.
    size_t taken = peak.exchange(value);
    if (taken > value) value = taken;
  }
}

system_memmgr::system_memmgr(const char* name, uint32_t flags)
    : q_memmgr_base(name, flags),
      peak_(0),
      used_(0),
      allocations_(0),
      frees_(0),
      reallocations_(0),
      in_place_reallocations_(0) {
  address_space_size();
}

bool system_memmgr::private_is_owned() { return true; }

void* system_memmgr::private_get_base() {
  Q_ERROR(MODULE, "system_memmgr does not support private_get_base()\n");
  return nullptr;
}

bool system_memmgr::private_contains(const void*) { return true; }
bool system_memmgr::private_can_realloc() { return true; }

size_t system_memmgr::private_get_free() {
  size_t used = used_.load();
  size_t total = address_space_size();
  // The subtraction is unsigned, so a used count above the total has to answer 0 rather than wrap.
  return used < total ? total - used : 0;
}

size_t system_memmgr::private_get_used() { return used_.load(); }
size_t system_memmgr::private_get_peak() { return peak_.load(); }
size_t system_memmgr::private_get_total() { return address_space_size(); }

bool system_memmgr::private_can_alloc(size_t size, size_t alignment) {
  size_t free_bytes = private_get_free();
  // The alignment is counted as worst-case padding. Comparing it with the remainder avoids a sum
  // that could wrap: with 1000 bytes free, size 990 and alignment 16 are refused because only 10
  // remain.
  return size <= free_bytes && alignment <= free_bytes - size;
}

void system_memmgr::raise_peak() { atomic_raise_peak(peak_, used_.load()); }

void* system_memmgr::private_alloc(size_t size, size_t alignment, const char* file, int line) {
  if (alignment < 4) alignment = 4;
  allocations_.fetch_add(1, std::memory_order_relaxed);
  void* block = os_aligned_alloc(size, alignment);
  if (!block) memory_note_refusal();
  size_t block_size = 0;
  size_t waste = 0;
  if (block) {
    // If 100 bytes are asked for and the heap reports 104, used_ grows by 104 and the waste is 4.
    block_size = os_aligned_size(block);
    used_.fetch_add(block_size);
    raise_peak();
    waste = block_size - size;
  }
  track_alloc(block, block_size, alignment, waste, file, line);
  return block;
}

void* system_memmgr::private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                                          int line) {
  return private_realloc(address, new_size, alignment, file, line);
}

bool system_memmgr::private_clear(const char*, int) {
  Q_ERROR(MODULE, "system_memmgr does not support private_clear()\n");
  return true;
}

void system_memmgr::private_take_ownership() {}

size_t system_memmgr::private_get_size(const void* address) { return os_aligned_size(address); }

// Takes bytes off used without letting it fall below 0.
static void subtract_used(std::atomic<size_t>& used, size_t bytes) {
  size_t now = used.load();
  // A failed exchange reloads now, so the clamp is worked out again from the current count; 80
  // bytes taken off 50 leave 0.
  while (!used.compare_exchange_weak(now, now < bytes ? 0 : now - bytes)) {
  }
}

void system_memmgr::private_free(void* address, const char* file, int line) {
  if (!address) return;
  frees_.fetch_add(1, std::memory_order_relaxed);
  // The size has to be read while the block still exists.
  size_t block_size = os_aligned_size(address);
  os_aligned_free(address);
  subtract_used(used_, block_size);
  track_free(address, block_size, file, line);
}

void* system_memmgr::private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                                     int line) {
  // Counts as an allocation, not as a reallocation.
  if (!address) return private_alloc(new_size, alignment, file, line);
  if (alignment < 4) alignment = 4;
  reallocations_.fetch_add(1, std::memory_order_relaxed);
  size_t old_size = os_aligned_size(address);
  void* moved = os_aligned_realloc(address, new_size, alignment);
  // used_ is left alone here, so the old block's bytes stay counted after a failed resize.
  if (!moved) {
    memory_note_refusal();
    track_realloc(address, old_size, nullptr, 0, alignment, 0, file, line);
    return nullptr;
  }
  if (moved == address) in_place_reallocations_.fetch_add(1, std::memory_order_relaxed);
  size_t block_size = os_aligned_size(moved);
  // Only the difference is booked: a block going from 104 to 200 bytes adds 96.
  if (block_size > old_size) {
    used_.fetch_add(block_size - old_size);
    raise_peak();
  } else if (block_size < old_size) {
    subtract_used(used_, old_size - block_size);
  }
  track_realloc(address, old_size, moved, block_size, alignment, block_size - new_size, file, line);
  return moved;
}

bool system_memmgr::private_is_ready() { return true; }

system_memmgr* default_allocator() {
  // Built in place and never destroyed: static objects destroyed after it may still free
  // into it at exit.
  alignas(system_memmgr) static unsigned char storage[sizeof(system_memmgr)];
  static system_memmgr* instance = new (storage) system_memmgr("qlib system memmgr", 0);
  return instance;
}
