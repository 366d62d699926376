// A memory manager over a fixed range cut into equal pages (any size of at least 12
// bytes). Every allocation is a run of whole pages with a 12-byte header, found first
// fit in an address-ordered free list that coalesces on free. Runs can grow in place
// into the free run after them and give tail pages back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

const uint32_t PAGE_RUN_HEADER_BYTES = 12;
const uint32_t PAGE_RUN_NONE = 0xFFFFFFFFu;

class page_mempool : public q_memmgr_base {
 public:
  explicit page_mempool(const char* name);
  page_mempool(void* range, size_t size, size_t page_size, const char* name, size_t alignment, uint32_t flags);

  void* private_get_base() override;
  bool private_contains(const void* address) override;
  bool private_can_realloc() override;
  size_t private_get_free() override;
  size_t private_get_used() override;
  size_t private_get_peak() override;
  size_t private_get_total() override;
  size_t private_get_waste() override;
  size_t private_get_largest_free() override;
  bool private_can_alloc(size_t size, size_t alignment) override;
  void* private_alloc(size_t size, size_t alignment, const char* file, int line) override;
  // Grows the run in place from the free run right after it; null when that cannot
  // supply the pages (nothing changes then).
  void* private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                             int line) override;
  // Zeroes the whole range and makes it one free run.
  bool private_clear(const char* file, int line) override;
  // User bytes of the run holding the address; 0 for anything else.
  size_t private_get_size(const void* address) override;
  void* private_realloc(void* address, size_t new_size, size_t alignment, const char* file,
                        int line) override;
  // Frees a run by the address it was handed out at; anything else is ignored.
  void private_free(void* address, const char* file, int line) override;
  bool private_is_ready() override;

  // Cuts the range into pages: base moves forward so that base + 12 is aligned.
  virtual void init(void* range, size_t size, size_t page_size, const char* name, size_t alignment,
                    uint32_t flags);                                                      // 36
  virtual uint32_t private_get_page_size();                                               // 37
  // Gives the tail pages of a run back when new_size needs fewer; the address, or null
  // when it is not a run's address.
  virtual void* private_shrink_alloc(void* address, size_t new_size, const char* file, int line);  // 38
  // The next stretch of pages from page 0: a free run, or the used pages up to the next
  // free run. False (and back to page 0) at the end.
  virtual bool enumerate_runs(uint32_t* page_count, bool* is_used);                       // 39

  uint32_t get_page_count() const { return page_count_; }
  uint32_t get_used_pages() const { return used_pages_; }
  uint32_t get_allocation_count() const { return allocation_count_; }
  // The range handed to the next init is known to hold only zeros (fresh pages), so the
  // clear of init need not write it.
  void assume_zeroed_range() { next_range_zeroed_ = true; }
  uint32_t get_free_head() const { return free_head_; }

 private:
  struct fit {
    uint32_t previous;  // free run before the chosen one, or NONE
    uint32_t run;
    uint32_t run_pages;
    uint32_t skip;
    uint32_t pages;
    uint32_t lead;
  };
  struct run_place {
    uint32_t run;
    uint32_t previous_free;  // last free run before it, or NONE
    uint32_t next_free;      // first free run after it, or NONE
  };

  uint8_t* page_address(uint32_t page) const { return base_ + static_cast<size_t>(page) * page_size_; }
  // Bytes from the base that may hold something other than zeros.
  void mark_dirty(uint64_t end) {
    if (end > dirty_end_) dirty_end_ = end > size_ ? size_ : static_cast<size_t>(end);
  }
  uint32_t word(uint32_t page, int index) const;
  void set_word(uint32_t page, int index, uint32_t value);
  bool free_run_valid(uint32_t page) const;
  void link_after(uint32_t previous, uint32_t page);
  size_t effective_alignment(size_t alignment) const { return alignment ? alignment : alignment_; }
  uint32_t pages_for(uint64_t bytes) const;
  bool find_fit(size_t size, size_t alignment, fit* out) const;
  // Finds the allocated run holding address; with exact, address must be the run's
  // user address.
  bool find_run(const void* address, bool exact, run_place* out) const;
  void insert_free_run(uint32_t page, uint32_t pages, uint32_t previous_free, uint32_t next_free);
  void set_run_waste(uint32_t page, uint32_t waste);

  uint8_t* base_;
  uint32_t size_;
  uint32_t alignment_;
  uint32_t used_pages_;
  uint32_t peak_bytes_;
  uint32_t page_size_;
  uint32_t page_count_;
  uint32_t free_head_;
  uint32_t enum_cursor_;
  uint32_t enum_next_free_;
  uint32_t waste_;
  uint32_t allocation_count_;
  size_t dirty_end_ = 0;
  bool next_range_zeroed_ = false;
};
