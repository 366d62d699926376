// A linear pool over reserved address space whose pages are committed only as the
// offset grows and decommitted when it falls back; optionally charged to a page pool
// that limits how many pages its pools commit together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

class page_pool;

const uint32_t VIRTUAL_PAGE_SIZE = 4096;

class virtual_mempool : public q_mempool_base {
 public:
  virtual_mempool();  // "Untitled Virtual", nothing reserved
  ~virtual_mempool() override;

  void* private_alloc(size_t size, size_t alignment, const char* file, int line) override;
  void* private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                             int line) override;
  // Clears, releases the reservation and unlinks from the page pool.
  void private_shutdown(const char* file, int line) override;
  // The pool rule, then the pages above the new offset are decommitted.
  bool private_restore_to_mark(uint32_t offset, const char* file, int line) override;
  bool private_is_ready() override { return true; }
  // Re-points the pool at a given range without commit management (any reservation is
  // released first).
  void init(void* base, size_t size, const char* name, size_t alignment, uint32_t flags) override;
  // Does nothing: a virtual pool takes its range from the address space.
  void init_from_allocator(q_allocator* parent, size_t size, const char* name, size_t alignment,
                           uint32_t flags) override;

  // Reserves size bytes (0: the page pool's whole budget) rounded up to the granularity
  // (0: 4096), linked to the page pool when one is given; false after reporting when
  // the page pool's budget is smaller than the reservation or the address space cannot
  // be had (the pool then holds nothing).
  virtual bool init_virtual(page_pool* pages, const char* name, size_t size, size_t granularity, size_t alignment,
                            bool zero_fill);
  virtual void link_page_pool(page_pool* pages);
  virtual bool unlink_page_pool();

  uint32_t get_committed() const { return committed_; }
  size_t get_reserved_bytes() const { return reserved_bytes_; }
  bool is_dynamic() const { return dynamic_; }
  bool is_zero_fill() const { return zero_fill_; }
  page_pool* get_page_pool() const { return page_pool_; }

 private:
  friend class page_pool;

  // Commits pages so that the first end bytes from base are usable; false after
  // reporting when the pages cannot be had.
  bool commit_to(uint64_t end, size_t requested);
  // Decommits the pages above the offset (rounded up to a page).
  void decommit_above_offset();
  void release_reservation();

  uint32_t committed_;
  bool dynamic_;
  bool zero_fill_;
  page_pool* page_pool_;
  uint8_t* reservation_;   // the reserved range, null when the pool manages no pages
  size_t reserved_bytes_;  // its size, whole pages
};
