// A budget of 4096-byte pages shared by virtual mempools, which can hold the budget's
// commit charge in a placeholder range of its own, and which owns 64 spare virtual
// mempools that it hands out on request. It never refuses pages: short of them it warns
// and raises its own budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qlib/memory/virtual_mempool.h"
#include "qlib/os/cs_wrapper.h"

const int MAX_DYNAMIC_VIRTUAL_MEMPOOLS = 64;
const uint32_t PAGE_POOL_PAGE_SIZE = 4096;

class page_pool {
 public:
  // A budget of bytes rounded up to whole pages, all free.
  page_pool(const char* name, size_t budget_bytes, bool use_placeholder);
  ~page_pool();
  page_pool(const page_pool&) = delete;
  page_pool& operator=(const page_pool&) = delete;

  // Takes count pages from the budget, growing it (with a warning) when short; true.
  bool take_pages(uint32_t count);
  // Gives count pages back; false when that would pass the budget.
  bool give_pages(uint32_t count);

  // Hands out a spare virtual mempool reserving size bytes (0: the whole budget),
  // alignment 16; an assertion fails when all 64 are out.
  virtual_mempool* create_dynamic_mempool(const char* name, size_t size);
  // Takes a handed-out pool back and shuts it down; an assertion fails for a pool that
  // is not one of this page pool's records.
  bool release_dynamic_mempool(virtual_mempool* pool, const char* file, int line);

  // Shuts every handed-out pool down and gives the placeholder back.
  void shutdown();

  // The bookkeeping of virtual mempools that link to the page pool.
  void link_mempool();
  bool unlink_mempool();

  size_t get_free_bytes() const { return static_cast<size_t>(free_pages_.load()) * PAGE_POOL_PAGE_SIZE; }
  size_t get_total_bytes() const { return total_bytes_; }
  uint32_t get_total_pages() const { return total_pages_; }
  uint32_t get_free_pages() const { return free_pages_.load(); }
  size_t get_peak_bytes() const { return peak_bytes_; }
  uint32_t get_linked_count() const { return linked_count_; }
  const char* get_name() const { return name_; }
  int get_handed_out_count() const;

 private:
  void placeholder_release_charge(uint32_t first_page, uint32_t count);
  void placeholder_take_charge(uint32_t first_page, uint32_t count);
  int record_index(const virtual_mempool* pool) const;
  void ring_remove(int* head, int index);
  void ring_append(int* head, int index);

  // Locks first: the records below are destroyed before them.
  cs_wrapper budget_lock_;
  cs_wrapper placeholder_lock_;
  cs_wrapper record_lock_;
  size_t total_bytes_;
  uint32_t total_pages_;
  std::atomic<uint32_t> free_pages_;
  size_t peak_bytes_;
  uint32_t linked_count_;
  char name_[32];
  bool use_placeholder_;
  uint8_t* placeholder_base_;
  uint32_t placeholder_pages_;
  virtual_mempool records_[MAX_DYNAMIC_VIRTUAL_MEMPOOLS];
  bool handed_out_[MAX_DYNAMIC_VIRTUAL_MEMPOOLS];
  int ring_next_[MAX_DYNAMIC_VIRTUAL_MEMPOOLS];
  int ring_prev_[MAX_DYNAMIC_VIRTUAL_MEMPOOLS];
  int free_ring_;  // first record of each ring, -1 when empty
  int used_ring_;
};
