// The interface every allocator shares: linear pools (q_mempool_base) and memory
// managers (q_memmgr_base), the registry ring of live allocators, the ownership and
// lock checks, and the tracking lines printed when tracking is switched on.
//
// The virtual operations are declared in their fixed slot order; callers use them
// directly. "file, line" is the caller's source location, used only by the tracking
// lines (null file and line 0 are accepted); QLIB_SRC passes the current one.
#pragma once

#include <cstddef>
#include <cstdint>

// allocator_flags bits.
const uint32_t SINGLE_ALLOC = 0x1;               // a pool takes one allocation until cleared
const uint32_t ALLOCATOR_TRACKING = 0x2;         // print the tracking lines
const uint32_t ALLOCATOR_VIRTUAL = 0x10;         // set on a reserved virtual pool
const uint32_t ALLOCATOR_STREAM2_MANAGED = 0x100;  // set by the stream2 allocators
const uint32_t ALLOCATOR_AUX = 0x1000000;        // set and cleared by set_aux_flag only

const int ALLOCATOR_NAME_SIZE = 32;  // 31 characters and the terminator

// private_restore_to_mark's argument for "the saved mark".
const uint32_t MEMPOOL_SAVED_MARK = 0xFFFFFFFFu;

// What a pool hands out for a zero-byte request: not null, and not a usable address.
inline void* zero_size_allocation() { return reinterpret_cast<void*>(static_cast<uintptr_t>(255)); }

#define QLIB_SRC __FILE__, __LINE__

class q_allocator;

// Gives block back to an allocator that takes single blocks back (a manager); a pool keeps
// its blocks until a mark is restored or it is cleared. Nothing for a null allocator or block.
void q_allocator_free_if_can(q_allocator* allocator, void* block, const char* file, int line);

class q_allocator {
 public:
  q_allocator();  // "Untitled Allocator", flags 0
  q_allocator(const char* name, uint32_t flags);
  q_allocator(const q_allocator&) = delete;
  q_allocator& operator=(const q_allocator&) = delete;

  virtual bool private_is_owned() = 0;                                              // 0
  virtual void* private_get_base() = 0;                                             // 1
  virtual bool private_contains(const void* address) = 0;                           // 2
  virtual bool private_is_pool() = 0;                                               // 3
  virtual bool private_can_free() = 0;                                              // 4
  virtual bool private_can_realloc() = 0;                                           // 5
  virtual bool private_is_split() = 0;                                              // 6
  virtual size_t private_get_free() = 0;                                            // 7
  virtual size_t private_get_used() = 0;                                            // 8
  virtual size_t private_get_peak() = 0;                                            // 9
  virtual size_t private_get_total() = 0;                                           // 10
  virtual size_t private_get_waste() = 0;                                           // 11
  virtual size_t private_get_largest_free() = 0;                                    // 12
  virtual bool private_can_alloc(size_t size, size_t alignment) = 0;                // 13
  virtual void* private_alloc(size_t size, size_t alignment, const char* file, int line) = 0;  // 14
  virtual void* private_extend_alloc(void* address, size_t new_size, size_t alignment,
                                     const char* file, int line) = 0;               // 15
  virtual bool private_clear(const char* file, int line) = 0;                       // 16
  virtual void private_shutdown(const char* file, int line) = 0;                    // 17
  virtual void private_take_ownership() = 0;                                        // 18
  virtual uint32_t private_get_alignment() = 0;                                     // 19
  virtual void* private_alloc_all(size_t alignment, const char* file, int line) = 0;  // 20
  virtual bool private_pad_to_page(size_t page_size, const char* file, int line) = 0;  // 21
  virtual bool private_release_bytes(size_t count, const char* file, int line) = 0;  // 22
  virtual uint32_t private_mark() = 0;                                              // 23
  virtual bool private_restore_to_mark(uint32_t offset, const char* file, int line) = 0;  // 24
  virtual size_t private_get_size(const void* address) = 0;                         // 25
  virtual void* private_realloc(void* address, size_t new_size, size_t alignment,
                                const char* file, int line) = 0;                    // 26
  virtual void private_free(void* address, const char* file, int line) = 0;         // 27
  virtual void private_disable_thread_locking() = 0;                                // 28
  virtual void set_tracking(bool on);                                               // 29
  virtual void set_aux_flag(bool on);                                               // 30
  virtual void private_attach_gpu_pool(q_allocator* gpu_pool) = 0;                  // 31
  virtual q_allocator* private_get_gpu_pool() = 0;                                  // 32
  virtual bool private_can_alloc_split(size_t cpu_size, size_t gpu_size, size_t cpu_alignment,
                                       size_t gpu_alignment) = 0;                   // 33
  virtual bool private_is_ready() = 0;                                              // 34
  virtual ~q_allocator();                                                           // 35

  // Locks the allocator for its owner: state-changing pool operations fail until unlocked.
  void lock_allocator();
  // Unlocks when the caller owns the allocator; otherwise reports and stays locked.
  void unlock_allocator();
  // The check at the start of every state-changing pool operation; reports and answers
  // false when the allocator is locked or not owned by the caller.
  bool check_allocator_access();

  const char* get_name() const { return name_; }
  // Copies the name, cut to 31 characters; null leaves an empty name.
  void set_name(const char* name);
  uint32_t get_flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  // Sets or clears the given flag bits.
  void set_flag_bits(uint32_t bits, bool on);
  bool is_tracking() const { return (flags_ & ALLOCATOR_TRACKING) != 0; }
  bool is_locked() const { return locked_ != 0; }
  uint32_t get_lock_thread() const { return lock_thread_; }
  uint32_t get_owner_thread() const { return owner_thread_; }

 protected:
  // The tracking lines; each prints only while tracking is on, with SPACE_FREE and
  // SPACE_MAX read from the allocator at the moment of printing.
  void track_alloc(const void* address, size_t size, size_t alignment, size_t waste, const char* file,
                   int line);
  void track_realloc(const void* old_address, size_t old_size, const void* new_address, size_t new_size,
                     size_t alignment, size_t waste, const char* file, int line);
  void track_free(const void* address, size_t size, const char* file, int line);
  void track_clear(const char* file, int line);
  void track_restore(const void* address, const char* file, int line);

  // "pool" or "manager", as the tracking lines name the family.
  const char* family_word();

  uint8_t locked_;
  uint32_t lock_thread_;
  uint32_t flags_;
  char name_[ALLOCATOR_NAME_SIZE];
  uint32_t owner_thread_;

 private:
  friend struct allocator_registry_access;
  q_allocator* next_;
  q_allocator* prev_;
};

// The linear pools: one range, a bump offset, marks that can be restored, no single frees.
class q_mempool_base : public q_allocator {
 public:
  q_mempool_base();  // "Untitled Pool", no range
  explicit q_mempool_base(const char* name);
  q_mempool_base(void* base, size_t size, const char* name, size_t alignment, uint32_t flags);

  bool private_is_owned() override;
  void* private_get_base() override;
  bool private_contains(const void* address) override;
  bool private_is_pool() override;
  bool private_can_free() override;
  bool private_can_realloc() override;
  bool private_is_split() override;
  size_t private_get_free() override;
  size_t private_get_used() override;
  size_t private_get_peak() override;
  size_t private_get_total() override;
  size_t private_get_waste() override;
  size_t private_get_largest_free() override;
  bool private_can_alloc(size_t size, size_t alignment) override;
  void* private_alloc(size_t size, size_t alignment, const char* file, int line) override;
  void* private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                             int line) override;
  bool private_clear(const char* file, int line) override;
  void private_shutdown(const char* file, int line) override;
  void private_take_ownership() override;
  uint32_t private_get_alignment() override;
  void* private_alloc_all(size_t alignment, const char* file, int line) override;
  bool private_pad_to_page(size_t page_size, const char* file, int line) override;
  bool private_release_bytes(size_t count, const char* file, int line) override;
  uint32_t private_mark() override;
  bool private_restore_to_mark(uint32_t offset, const char* file, int line) override;
  size_t private_get_size(const void* address) override;
  void* private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                        int line) override;
  void private_free(void* address, const char* file, int line) override;
  void private_disable_thread_locking() override;
  void private_attach_gpu_pool(q_allocator* gpu_pool) override;
  q_allocator* private_get_gpu_pool() override;
  bool private_can_alloc_split(size_t cpu_size, size_t gpu_size, size_t cpu_alignment,
                               size_t gpu_alignment) override;

  // Points the pool at a range and forgets every earlier allocation (nothing is freed).
  // Alignment 0 counts as 1; a size beyond 32 bits is cut to what 32 bits hold.
  virtual void init(void* base, size_t size, const char* name, size_t alignment, uint32_t flags);  // 36
  // Takes size bytes from the parent and inits over them; when the parent has none the
  // pool is left empty (size 0) under the given name.
  virtual void init_from_allocator(q_allocator* parent, size_t size, const char* name, size_t alignment,
                                   uint32_t flags);  // 37

  // Declares the range zero-filled from the current offset on (fresh pages, static
  // storage), so that alloc_zeroed need not write to pages nobody has touched.
  void set_range_zeroed();
  // An allocation whose bytes read as zero; only bytes the pool handed out before are
  // cleared, so a large zero table on fresh memory costs no resident memory.
  void* alloc_zeroed(size_t size, size_t alignment, const char* file, int line);

  uint8_t* get_range_base() const { return base_; }
  uint32_t get_range_size() const { return size_; }
  uint32_t get_offset() const { return offset_; }
  uint32_t get_saved_mark() const { return mark_; }
  void* get_last_alloc() const { return last_alloc_; }

 protected:
  // The bytes needed in front of base + offset for the given alignment (a divisor).
  size_t alignment_pad(size_t alignment) const;
  // The restore rule without its RESTORE line: access check, the saved mark for
  // MEMPOOL_SAVED_MARK, refusal beyond the range; sets offset and mark.
  bool restore_offset(uint32_t* offset);
  // Forgets the last allocation once a restore has dropped it.
  void forget_dropped_alloc();
  // Records that bytes up to end (from base) have been handed out and may be written.
  void note_handed_out(uint32_t end) {
    if (end > dirty_end_) dirty_end_ = end;
  }

  uint8_t* last_alloc_;
  uint8_t* base_;
  uint32_t size_;
  uint32_t alignment_;
  uint32_t offset_;
  uint32_t mark_;
  uint32_t peak_;
  uint32_t dirty_end_;  // bytes from here to the end of the range are known to be zero
};

// The memory managers: single allocations freed and reallocated one by one, no marks.
class q_memmgr_base : public q_allocator {
 public:
  q_memmgr_base(const char* name, uint32_t flags);

  bool private_is_owned() override;
  bool private_is_pool() override;
  bool private_can_free() override;
  bool private_is_split() override;
  size_t private_get_waste() override;
  size_t private_get_largest_free() override;
  void private_shutdown(const char* file, int line) override;
  void private_take_ownership() override;
  uint32_t private_get_alignment() override;
  void* private_alloc_all(size_t alignment, const char* file, int line) override;
  bool private_pad_to_page(size_t page_size, const char* file, int line) override;
  bool private_release_bytes(size_t count, const char* file, int line) override;
  uint32_t private_mark() override;
  bool private_restore_to_mark(uint32_t offset, const char* file, int line) override;
  void private_disable_thread_locking() override;
  void private_attach_gpu_pool(q_allocator* gpu_pool) override;
  q_allocator* private_get_gpu_pool() override;
  bool private_can_alloc_split(size_t cpu_size, size_t gpu_size, size_t cpu_alignment,
                               size_t gpu_alignment) override;

  bool is_thread_locking_disabled() const { return thread_locking_disabled_ != 0; }

 protected:
  uint8_t thread_locking_disabled_;
};

// Zero-filled memory from any allocator: pools clear only what they handed out before,
// managers clear the whole block.
void* allocator_alloc_zeroed(q_allocator* allocator, size_t size, size_t alignment, const char* file, int line);

// The registry ring of live allocators, in order of construction.

// Number of live allocators.
int allocator_registry_count();

// Calls visit on every live allocator in ring order while holding the registry lock;
// stops early when visit answers false. visit must not construct or destroy allocators.
void allocator_registry_visit(bool (*visit)(q_allocator* allocator, void* user), void* user);

// The first live allocator of the given name (case-sensitive); null when none.
q_allocator* allocator_registry_find(const char* name);
