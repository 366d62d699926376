/*
 * Holds the common part of the allocators and two families built on it. Each q_allocator joins a
 * process-wide ring on construction and leaves it on destruction, and offers the access check and
 * trace lines that derived classes call. q_mempool_base hands out memory by moving offset_ up
 * through a fixed range; memory comes back by moving offset_ down, so the latest blocks go first.
 * q_memmgr_base supplies defaults for allocators that free single blocks, and refuses the mark
 * calls.
 */
#include "qlib/memory/q_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/qerror.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_thread.h"

const char* const ALLOCATOR_MODULE = "memory\\q_allocator";
const char* const POOL_MODULE = "memory\\q_mempool_base";
const char* const MANAGER_MODULE = "memory\\q_memmgr_base";

// ---------------------------------------------------------------------------------------
// Registry ring. Allocators are built during static initialisation too, so the head is
// constant-initialised and the lock is made on first use. The lock then lives until the
// process ends: deleting it when the ring empties would race with a thread that is about
// to register. The record has no constructor at all, so nothing runs over it after the
// first registrations.

namespace {

// The ring is circular and has no null end, so count is what stops a walk. head is the earliest
// registered allocator still in the ring.
struct allocator_registry_state {
  q_allocator* head;
  int count;
  std::atomic<cs_wrapper*> lock;
};
allocator_registry_state state;

}  // namespace

struct allocator_registry_access {
  static void link(q_allocator* allocator) {
    cs_scope hold(cs_wrapper_create_once(state.lock));
    if (!state.head) {
      allocator->next_ = allocator;
      allocator->prev_ = allocator;
      state.head = allocator;
    } else {
      q_allocator* tail = state.head->prev_;
      allocator->next_ = state.head;
      allocator->prev_ = tail;
      tail->next_ = allocator;
      state.head->prev_ = allocator;
    }
    ++state.count;
  }

  static void unlink(q_allocator* allocator) {
    cs_scope hold(cs_wrapper_create_once(state.lock));
    // A null link marks an allocator outside the ring, so unlinking twice does nothing. The links
    // are cleared at the end for the sake of this test.
    if (!allocator->next_) return;
    if (allocator->next_ == allocator) {
      state.head = nullptr;
    } else {
      allocator->prev_->next_ = allocator->next_;
      allocator->next_->prev_ = allocator->prev_;
      if (state.head == allocator) state.head = allocator->next_;
    }
    allocator->next_ = nullptr;
    allocator->prev_ = nullptr;
    --state.count;
  }

  // The lock stays held while fn runs, so other threads can neither register nor unregister until
  // the walk ends. fn returns false to stop early.
  static void visit(bool (*fn)(q_allocator*, void*), void* user) {
    cs_scope hold(cs_wrapper_create_once(state.lock));
    q_allocator* at = state.head;
    for (int i = 0; at && i < state.count; ++i) {
      q_allocator* next = at->next_;
      if (!fn(at, user)) return;
      at = next;
    }
  }
};

int allocator_registry_count() {
  cs_scope hold(cs_wrapper_create_once(state.lock));
  return state.count;
}

void allocator_registry_visit(bool (*visit)(q_allocator* allocator, void* user), void* user) {
  allocator_registry_access::visit(visit, user);
}

// Gives the earliest registered match, or null for a null or unknown name. The lambda must be free
// of captures to become a plain function pointer, so the search travels through user. The lock is
// no longer held on return, so the caller must know that the allocator lives on.
q_allocator* allocator_registry_find(const char* name) {
  struct search {
    const char* name;
    q_allocator* found;
  } state = {name, nullptr};
  if (!name) return nullptr;
  allocator_registry_visit(
      [](q_allocator* allocator, void* user) {
        search* s = static_cast<search*>(user);
        if (strcmp(allocator->get_name(), s->name) != 0) return true;
        s->found = allocator;
        return false;
      },
      &state);
  return state.found;
}

// ---------------------------------------------------------------------------------------
// q_allocator

q_allocator::q_allocator() : q_allocator("Untitled Allocator", 0) {}

q_allocator::q_allocator(const char* name, uint32_t flags)
    : locked_(0), lock_thread_(0), flags_(flags), name_(), owner_thread_(0), next_(nullptr), prev_(nullptr) {
  // Named before it is linked, so that a search by name from another thread finds the name
  // complete.
  set_name(name);
  allocator_registry_access::link(this);
}

q_allocator::~q_allocator() { allocator_registry_access::unlink(this); }

void q_allocator::set_name(const char* name) {
  if (!name) name = "";
  size_t length = strnlen(name, ALLOCATOR_NAME_SIZE - 1);
  memcpy(name_, name, length);
  name_[length] = 0;
}

void q_allocator::set_flag_bits(uint32_t bits, bool on) {
  if (on) {
    flags_ |= bits;
  } else {
    flags_ &= ~bits;
  }
}

void q_allocator::set_tracking(bool on) { set_flag_bits(ALLOCATOR_TRACKING, on); }

void q_allocator::set_aux_flag(bool on) { set_flag_bits(ALLOCATOR_AUX, on); }

void q_allocator::lock_allocator() {
  locked_ = 1;
  lock_thread_ = owner_thread_;
}

void q_allocator::unlock_allocator() {
  if (private_is_owned()) {
    locked_ = 0;
    lock_thread_ = 0;
    return;
  }
  Q_ERROR(ALLOCATOR_MODULE, "Only the thread that locked the pool can unlock it");
}

// Gate for calls that change an allocator: it logs the reason and returns false, and the caller
// then gives up. private_is_owned is virtual, and both families below use it to record the calling
// thread, so passing through here can also update owner_thread_.
bool q_allocator::check_allocator_access() {
  if (locked_ == 1) {
    Q_ERROR(ALLOCATOR_MODULE, "Cannot perform operation on a locked allocator %s", name_);
    return false;
  }
  if (!private_is_owned()) {
    Q_ERROR(ALLOCATOR_MODULE, "Cannot perform operation on an unowned allocator %s", name_);
    return false;
  }
  return true;
}

const char* q_allocator::family_word() { return private_is_pool() ? "pool" : "manager"; }

static size_t address_word(const void* address) { return reinterpret_cast<uintptr_t>(address); }

// To be called once the counters are updated, because SPACE_FREE is asked from the allocator at
// this moment. With tracking off it returns before asking for any figures. A null file is printed
// as an empty string, as %s must not get null.
void q_allocator::track_alloc(const void* address, size_t size, size_t alignment, size_t waste,
                              const char* file, int line) {
  if (!is_tracking()) return;
  debug_print(
      "ALLOC: %s: \"%s\", ADDR: 0x%zx, SIZE: %zu, ALIGN: %zu,WASTE: %zu, SPACE_FREE: %zu, SPACE_MAX: %zu, "
      "FILE: %s, LINE: %d\n",
      family_word(), name_, address_word(address), size, alignment, waste, private_get_free(),
      private_get_total(), file ? file : "", line);
}

void q_allocator::track_realloc(const void* old_address, size_t old_size, const void* new_address,
                                size_t new_size, size_t alignment, size_t waste, const char* file, int line) {
  if (!is_tracking()) return;
  debug_print(
      "REALLOC: %s: \"%s\", OLDADDR: 0x%zx, OLDSIZE: %zu, NEWADDR: 0x%zx, NEWSIZE: %zu, ALIGN: %zu, "
      "WASTE: %zu, SPACE_FREE: %zu, SPACE_MAX: %zu, FILE: %s, LINE: %d\n",
      family_word(), name_, address_word(old_address), old_size, address_word(new_address), new_size,
      alignment, waste, private_get_free(), private_get_total(), file ? file : "", line);
}

void q_allocator::track_free(const void* address, size_t size, const char* file, int line) {
  if (!is_tracking()) return;
  debug_print("FREE: %s: \"%s\", ADDR: 0x%zx, SIZE: %zu, SPACE_FREE: %zu, SPACE_MAX: %zu, FILE: %s, LINE: %d\n",
              family_word(), name_, address_word(address), size, private_get_free(), private_get_total(),
              file ? file : "", line);
}

void q_allocator::track_clear(const char* file, int line) {
  if (!is_tracking()) return;
  debug_print("CLEAR: %s: \"%s\", SPACE_FREE: %zu, SPACE_MAX: %zu, FILE: %s, LINE: %d\n", family_word(), name_,
              private_get_free(), private_get_total(), file ? file : "", line);
}

void q_allocator::track_restore(const void* address, const char* file, int line) {
  if (!is_tracking()) return;
  debug_print("RESTORE: %s: \"%s\", ADDR: 0x%zx, SPACE_FREE: %zu, SPACE_MAX: %zu, FILE: %s, LINE: %d\n",
              family_word(), name_, address_word(address), private_get_free(), private_get_total(),
              file ? file : "", line);
}

// ---------------------------------------------------------------------------------------
// q_mempool_base

q_mempool_base::q_mempool_base() : q_mempool_base("Untitled Pool") {}

q_mempool_base::q_mempool_base(const char* name)
    : q_allocator(name, 0),
      last_alloc_(nullptr),
      base_(nullptr),
      size_(0),
      alignment_(1),
      offset_(0),
      mark_(0),
      peak_(0),
      dirty_end_(0) {}

q_mempool_base::q_mempool_base(void* base, size_t size, const char* name, size_t alignment, uint32_t flags)
    : q_mempool_base(name) {
  init(base, size, name, alignment, flags);
}

// Starts the pool afresh without touching the memory: lock, owner, mark and peak are all
// forgotten, and an earlier range is not released. Sizes are cut to 32 bits because offset_ and
// the marks are, and a null range gives an empty pool.
void q_mempool_base::init(void* base, size_t size, const char* name, size_t alignment, uint32_t flags) {
  set_name(name);
  flags_ = flags;
  base_ = static_cast<uint8_t*>(base);
  size_ = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  if (!base_) size_ = 0;
  alignment_ = alignment == 0 ? 1 : (alignment > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(alignment));
  owner_thread_ = 0;
  locked_ = 0;
  lock_thread_ = 0;
  last_alloc_ = nullptr;
  offset_ = 0;
  mark_ = 0;
  peak_ = 0;
  dirty_end_ = size_;  // nothing is known about a range given to the pool
}

// The caller vouches that the bytes from offset_ up are zero. Bytes below it have been handed out
// and remain dirty.
void q_mempool_base::set_range_zeroed() { dirty_end_ = offset_; }

void* q_mempool_base::alloc_zeroed(size_t size, size_t alignment, const char* file, int line) {
  // Read before the allocation, which reports its own bytes through note_handed_out. Only bytes
  // below this limit may hold old data: with a limit of 100, a block of 80 at 64 has 36 bytes
  // cleared and the rest is known to be zero.
  uint32_t clean_from = dirty_end_;
  uint8_t* block = static_cast<uint8_t*>(private_alloc(size, alignment, file, line));
  if (!block || block == zero_size_allocation()) return block;
  size_t start = static_cast<size_t>(block - base_);
  if (start < clean_from) memset(block, 0, (clean_from - start < size) ? clean_from - start : size);
  return block;
}

void* allocator_alloc_zeroed(q_allocator* allocator, size_t size, size_t alignment, const char* file, int line) {
  // The cast relies on private_is_pool being true only for classes derived from q_mempool_base.
  // For managers no limit of clean bytes is known here, so the whole block is cleared.
  if (allocator->private_is_pool()) {
    return static_cast<q_mempool_base*>(allocator)->alloc_zeroed(size, alignment, file, line);
  }
  void* block = allocator->private_alloc(size, alignment, file, line);
  if (block && block != zero_size_allocation()) memset(block, 0, size);
  return block;
}

void q_mempool_base::init_from_allocator(q_allocator* parent, size_t size, const char* name, size_t alignment,
                                         uint32_t flags) {
  void* range = parent ? parent->private_alloc(size, alignment, nullptr, 0) : nullptr;
  // A zero-size request gives no usable memory, so the pool starts empty, as it does for a null
  // parent or a failed allocation. The parent is not remembered; returning the block to it is up
  // to the caller.
  if (range == zero_size_allocation()) range = nullptr;
  init(range, range ? size : 0, name, alignment, flags);
}

bool q_mempool_base::private_is_owned() {
  owner_thread_ = os_thread_id();
  return true;
}

void* q_mempool_base::private_get_base() { return base_; }

bool q_mempool_base::private_contains(const void* address) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t start = reinterpret_cast<uintptr_t>(base_);
  return at >= start && at - start < size_;
}

bool q_mempool_base::private_is_pool() { return true; }
bool q_mempool_base::private_can_free() { return false; }
bool q_mempool_base::private_can_realloc() { return false; }
bool q_mempool_base::private_is_split() { return false; }
size_t q_mempool_base::private_get_free() { return size_ - offset_; }
size_t q_mempool_base::private_get_used() { return size_ - private_get_free(); }
size_t q_mempool_base::private_get_peak() { return peak_; }
size_t q_mempool_base::private_get_total() { return size_; }
size_t q_mempool_base::private_get_waste() { return 0; }
size_t q_mempool_base::private_get_largest_free() { return private_get_free(); }

// Works on the address, not on the offset, and by remainder, so alignments that are no power of
// two work too. With base_ at a multiple of 16, offset 20 and alignment 16 the pad is 12.
size_t q_mempool_base::alignment_pad(size_t alignment) const {
  if (alignment <= 1) return 0;
  size_t remainder = (reinterpret_cast<uintptr_t>(base_) + offset_) % alignment;
  return remainder ? alignment - remainder : 0;
}

bool q_mempool_base::private_can_alloc(size_t size, size_t alignment) {
  if (!private_is_owned() || locked_) return false;
  if ((flags_ & SINGLE_ALLOC) && offset_ != 0) return false;
  if (alignment == 0) alignment = alignment_;
  size_t pad = alignment_pad(alignment);
  size_t free_bytes = private_get_free();
  return size <= free_bytes && pad <= free_bytes - size;
}

void* q_mempool_base::private_alloc(size_t size, size_t alignment, const char* file, int line) {
  if (!check_allocator_access()) return nullptr;
  if ((flags_ & SINGLE_ALLOC) && offset_ != 0) {
    Q_ERROR(POOL_MODULE, "Cannot alloc twice from SINGLE_ALLOC mempool");
    return nullptr;
  }
  if (size == 0) return zero_size_allocation();
  if (alignment == 0) alignment = alignment_;
  size_t pad = alignment_pad(alignment);
  size_t free_bytes = private_get_free();
  // Compares by subtraction, since pad + size could wrap for a huge size. With offset 20 and a pad
  // of 12, 100 bytes are placed at 32 and offset_ becomes 132.
  if (size <= free_bytes && pad <= free_bytes - size) {
    uint8_t* result = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base_) + offset_ + pad);
    last_alloc_ = result;
    offset_ += static_cast<uint32_t>(pad + size);
    if (offset_ > peak_) peak_ = offset_;
    note_handed_out(offset_);
    track_alloc(result, pad + size, alignment, pad, file, line);
    return result;
  }
  Q_ERROR(POOL_MODULE, "Failed aligned alloc of %d bytes in %s pool (max pool size is %.2fMB (%d) - space left is %d)\n",
          static_cast<int>(size), name_, size_ / 1048576.0, static_cast<int>(size_), static_cast<int>(free_bytes));
  return nullptr;
}

// Only the latest block can change size, as nothing lies behind it. It may shrink as well: for a
// block at 32, offset_ goes from 132 to 182 for 150 bytes and to 92 for 60. The block stays where
// it is, so an address that misses a stricter alignment is refused.
void* q_mempool_base::private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                                           int line) {
  if (!check_allocator_access()) return nullptr;
  if (!address || address != last_alloc_) return nullptr;
  if (alignment == 0) alignment = alignment_;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  // A divisor test, as allocation treats alignment; the same as the mask for powers of two.
  if (alignment > 1 && at % alignment != 0) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(base_);
  uint64_t new_end = static_cast<uint64_t>(at - start) + new_size;
  if (new_end > size_) return nullptr;
  int64_t growth = static_cast<int64_t>(new_end) - offset_;
  if (growth > static_cast<int64_t>(private_get_free())) return nullptr;
  // Traced before offset_ moves, because the old size is computed from it; SPACE_FREE here is the
  // value before the change.
  track_realloc(address, start + offset_ - at, address, new_size, alignment, 0, file, line);
  offset_ = static_cast<uint32_t>(new_end);
  note_handed_out(offset_);
  return address;
}

// A block that starts at or above offset_ is gone, and extending it later would claim memory that
// newer blocks may hold. The block before it is not known, so no extension works until the next
// allocation.
void q_mempool_base::forget_dropped_alloc() {
  if (last_alloc_ && static_cast<uint64_t>(last_alloc_ - base_) >= offset_) last_alloc_ = nullptr;
}

// The offset is passed by pointer so that the saved-mark value can be replaced by the real offset
// for the trace line. Going forward is allowed up to size_. The saved mark moves along with the
// pool.
bool q_mempool_base::restore_offset(uint32_t* offset) {
  if (!check_allocator_access()) return false;
  if (*offset == MEMPOOL_SAVED_MARK) *offset = mark_;
  if (*offset > size_) {
    Q_ERROR(POOL_MODULE, "Cannot restore %s pool to offset %u, its size is %u", name_, *offset, size_);
    return false;
  }
  offset_ = *offset;
  mark_ = *offset;
  note_handed_out(offset_);  // a restore forward exposes bytes to writing as well
  forget_dropped_alloc();
  return true;
}

bool q_mempool_base::private_restore_to_mark(uint32_t offset, const char* file, int line) {
  if (!restore_offset(&offset)) return false;
  track_restore(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(base_) + offset), file, line);
  return true;
}

// Drops all blocks and the saved mark, and with tracking on writes a RESTORE and then a CLEAR
// line. Contents are not zeroed, and peak_ keeps its value.
bool q_mempool_base::private_clear(const char* file, int line) {
  if (!private_restore_to_mark(0, file, line)) return false;
  track_clear(file, line);
  return true;
}

void q_mempool_base::private_shutdown(const char* file, int line) { private_clear(file, line); }

void q_mempool_base::private_take_ownership() { owner_thread_ = os_thread_id(); }

uint32_t q_mempool_base::private_get_alignment() { return alignment_; }

void* q_mempool_base::private_alloc_all(size_t alignment, const char* file, int line) {
  if (alignment == 0) alignment = alignment_;
  // Pads first as an allocation of its own, so that the free bytes counted next all start at an
  // aligned address and fit exactly. With nothing left at an aligned offset the result is the
  // zero-size address.
  if (!private_pad_to_page(alignment, nullptr, 0)) return nullptr;
  return private_alloc(private_get_free(), alignment, file, line);
}

bool q_mempool_base::private_pad_to_page(size_t page_size, const char* file, int line) {
  if (page_size <= 1) return true;
  size_t remainder = (reinterpret_cast<uintptr_t>(base_) + offset_) % page_size;
  if (remainder == 0) return true;
  // Alignment 1 keeps private_alloc from adding padding itself. With a page-aligned base_, offset
  // 5000 and pages of 4096 the remainder is 904, so 3192 bytes are taken and offset_ becomes 8192.
  return private_alloc(page_size - remainder, 1, file, line) != nullptr;
}

bool q_mempool_base::private_release_bytes(size_t count, const char* file, int line) {
  if (count > offset_) {
    Q_ERROR(POOL_MODULE, "Cannot release %zu bytes from %s pool, only %u are in use", count, name_, offset_);
    return false;
  }
  // The restore overwrites mark_, but releasing bytes from the end must not move the saved mark,
  // so it is put back afterwards, on failure too.
  uint32_t saved_mark = mark_;
  bool restored = private_restore_to_mark(offset_ - static_cast<uint32_t>(count), file, line);
  mark_ = saved_mark;
  return restored;
}

// Returns the offset and also keeps it as the one saved mark, replacing the previous one. Nested
// marks have to hold on to the returned value.
uint32_t q_mempool_base::private_mark() {
  mark_ = offset_;
  return mark_;
}

// Block sizes are not stored, so there is nothing to look up.
size_t q_mempool_base::private_get_size(const void*) {
  Q_ERROR(POOL_MODULE, "private_get_size() is not supported by this mempool\n");
  return 0;
}

void* q_mempool_base::private_realloc(void*, size_t, size_t, const char*, int) {
  Q_ERROR(POOL_MODULE, "private_realloc() not supported for mempool %s\n", name_);
  return nullptr;
}

void q_mempool_base::private_free(void*, const char*, int) {
  Q_ERROR(POOL_MODULE, "private_free() not supported for mempool %s\n", name_);
}

void q_mempool_base::private_disable_thread_locking() {
  Q_ERROR(POOL_MODULE, "private_disable_thread_locking() is not supported by this mempool\n");
}

void q_mempool_base::private_attach_gpu_pool(q_allocator*) {
  Q_ERROR(POOL_MODULE, "private_attach_gpu_pool is not supported by this mempool");
}

q_allocator* q_mempool_base::private_get_gpu_pool() {
  Q_ERROR(POOL_MODULE, "private_get_gpu_pool is not supported by this mempool");
  return nullptr;
}

bool q_mempool_base::private_can_alloc_split(size_t, size_t, size_t, size_t) {
  Q_ERROR(POOL_MODULE, "private_can_alloc_split is not supported by this mempool");
  return false;
}

// ---------------------------------------------------------------------------------------
// q_memmgr_base

q_memmgr_base::q_memmgr_base(const char* name, uint32_t flags) : q_allocator(name, flags), thread_locking_disabled_(0) {}

bool q_memmgr_base::private_is_owned() {
  // With thread locking disabled, calls no longer write owner_thread_.
  if (thread_locking_disabled_) return true;
  owner_thread_ = os_thread_id();
  return true;
}

bool q_memmgr_base::private_is_pool() { return false; }
bool q_memmgr_base::private_can_free() { return true; }
bool q_memmgr_base::private_is_split() { return false; }
size_t q_memmgr_base::private_get_waste() { return 0; }
// Holds only where the free space is one piece; a manager that can fragment has to override it, as
// page_mempool does.
size_t q_memmgr_base::private_get_largest_free() { return private_get_free(); }
void q_memmgr_base::private_shutdown(const char* file, int line) { private_clear(file, line); }
void q_memmgr_base::private_take_ownership() { owner_thread_ = os_thread_id(); }

uint32_t q_memmgr_base::private_get_alignment() {
  Q_ERROR(MANAGER_MODULE, "private_get_alignment() not supported for memory manager\n");
  return 0;
}

void* q_memmgr_base::private_alloc_all(size_t, const char*, int) {
  Q_ERROR(MANAGER_MODULE, "private_alloc_all() not supported for memory manager\n");
  return nullptr;
}

bool q_memmgr_base::private_pad_to_page(size_t, const char*, int) {
  Q_ERROR(MANAGER_MODULE, "private_pad_to_page() not supported for memory manager\n");
  return false;
}

bool q_memmgr_base::private_release_bytes(size_t, const char*, int) {
  Q_ERROR(MANAGER_MODULE, "private_release_bytes() not supported for memory manager\n");
  return false;
}

// The 0 is no mark: private_restore_to_mark refuses every offset here.
uint32_t q_memmgr_base::private_mark() {
  Q_ERROR(MANAGER_MODULE, "private_mark() not supported for memory manager\n");
  return 0;
}

bool q_memmgr_base::private_restore_to_mark(uint32_t, const char*, int) {
  Q_ERROR(MANAGER_MODULE, "private_restore_to_mark() not supported for memory manager\n");
  return false;
}

void q_memmgr_base::private_disable_thread_locking() { thread_locking_disabled_ = 1; }

void q_memmgr_base::private_attach_gpu_pool(q_allocator*) {
  Q_ERROR(MANAGER_MODULE, "private_attach_gpu_pool is not supported by this memmgr");
}

q_allocator* q_memmgr_base::private_get_gpu_pool() {
  Q_ERROR(MANAGER_MODULE, "private_get_gpu_pool is not supported by this memmgr");
  return nullptr;
}

bool q_memmgr_base::private_can_alloc_split(size_t, size_t, size_t, size_t) {
  Q_ERROR(MANAGER_MODULE, "private_can_alloc_split is not supported by this memmgr");
  return false;
}

// Pools answer no to private_can_free and would only log an error, so their blocks are left until
// a restore or clear. A null allocator or block is ignored.
void q_allocator_free_if_can(q_allocator* allocator, void* block, const char* file, int line) {
  if (allocator && block && allocator->private_can_free()) allocator->private_free(block, file, line);
}
