/*
 * Counts pages against a budget and lends out virtual mempools; it does not hand out page
 * addresses itself. take_pages and give_pages move the free count under the budget lock and then
 * the placeholder lock, an order that must be kept. The optional placeholder is a range whose
 * first free_pages_ pages stay committed, so the charge for unused budget is let go as pages are
 * taken. Records move between a free and a used ring, both built on index arrays, under a lock of
 * their own.
 */
#include "qlib/memory/page_pool.h"

#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/qerror.h"
#include "qlib/os/os_vmem.h"

const char* const MODULE = "memory\\page_pool";

page_pool::page_pool(const char* name, size_t budget_bytes, bool use_placeholder)
    : total_bytes_(0),
      total_pages_(0),
      free_pages_(0),
      peak_bytes_(0),
      linked_count_(0),
      name_(),
      use_placeholder_(use_placeholder),
      placeholder_base_(nullptr),
      placeholder_pages_(0),
      free_ring_(-1),
      used_ring_(-1) {
  if (!name) name = "";
  size_t length = strnlen(name, sizeof name_ - 1);
  memcpy(name_, name, length);
  name_[length] = 0;
  // 10000 bytes become 3 pages. The cap of 1048575 pages keeps the byte total within 32 bits.
  uint64_t pages = (static_cast<uint64_t>(budget_bytes) + PAGE_POOL_PAGE_SIZE - 1) / PAGE_POOL_PAGE_SIZE;
  if (pages > UINT32_MAX / PAGE_POOL_PAGE_SIZE) pages = UINT32_MAX / PAGE_POOL_PAGE_SIZE;
  total_pages_ = static_cast<uint32_t>(pages);
  total_bytes_ = static_cast<size_t>(pages) * PAGE_POOL_PAGE_SIZE;
  free_pages_.store(total_pages_);
  if (use_placeholder_ && total_bytes_) {
    placeholder_base_ = static_cast<uint8_t*>(os_vmem_reserve(total_bytes_));
    // Without the commit the range is of no use, so it is given back and the pool runs without a
    // placeholder; placeholder_pages_ stays 0.
    if (placeholder_base_ && os_vmem_commit(placeholder_base_, total_bytes_, false)) {
      placeholder_pages_ = total_pages_;
    } else if (placeholder_base_) {
      os_vmem_release(placeholder_base_, total_bytes_);
      placeholder_base_ = nullptr;
    }
  }
  for (int i = 0; i < MAX_DYNAMIC_VIRTUAL_MEMPOOLS; ++i) {
    records_[i].dynamic_ = true;
    handed_out_[i] = false;
    ring_append(&free_ring_, i);
  }
}

page_pool::~page_pool() { shutdown(); }

// The head's predecessor is the tail, so an append needs no walk. Records are taken at the head
// and returned at the tail, so the one idle longest is reused first.
void page_pool::ring_append(int* head, int index) {
  if (*head < 0) {
    ring_next_[index] = index;
    ring_prev_[index] = index;
    *head = index;
    return;
  }
  int tail = ring_prev_[*head];
  ring_next_[index] = *head;
  ring_prev_[index] = tail;
  ring_next_[tail] = index;
  ring_prev_[*head] = index;
}

void page_pool::ring_remove(int* head, int index) {
  if (ring_next_[index] == index) {
    *head = -1;
    return;
  }
  ring_next_[ring_prev_[index]] = ring_next_[index];
  ring_prev_[ring_next_[index]] = ring_prev_[index];
  if (*head == index) *head = ring_next_[index];
}

// The placeholder covers the first budget only; pages a grown budget added beyond it
// have no charge held for them.
void page_pool::placeholder_release_charge(uint32_t first_page, uint32_t count) {
  if (!placeholder_base_ || first_page >= placeholder_pages_) return;
  if (count > placeholder_pages_ - first_page) count = placeholder_pages_ - first_page;
  if (count) os_vmem_decommit(placeholder_base_ + static_cast<size_t>(first_page) * PAGE_POOL_PAGE_SIZE,
                              static_cast<size_t>(count) * PAGE_POOL_PAGE_SIZE);
}

void page_pool::placeholder_take_charge(uint32_t first_page, uint32_t count) {
  if (!placeholder_base_ || first_page >= placeholder_pages_) return;
  if (count > placeholder_pages_ - first_page) count = placeholder_pages_ - first_page;
  if (count) os_vmem_commit(placeholder_base_ + static_cast<size_t>(first_page) * PAGE_POOL_PAGE_SIZE,
                            static_cast<size_t>(count) * PAGE_POOL_PAGE_SIZE, false);
}

bool page_pool::take_pages(uint32_t count) {
  cs_scope budget(&budget_lock_);
  cs_scope placeholder(&placeholder_lock_);
  uint32_t free_now = free_pages_.load();
  if (free_now < count) {
    debug_print("out of memory in page pool, printing usage. Try to continue, good luck..\n");
    // With 2 pages free and 5 wanted, the budget grows by 3 and the free count ends at 0. The
    // growth stays after the pages come back.
    uint32_t shortfall = count - free_now;
    total_pages_ += shortfall;
    total_bytes_ += static_cast<size_t>(shortfall) * PAGE_POOL_PAGE_SIZE;
    free_pages_.store(0);
  } else {
    free_pages_.fetch_sub(count);
  }
  size_t in_use = total_bytes_ - get_free_bytes();
  if (in_use > peak_bytes_) peak_bytes_ = in_use;
  // Uses the lowered count: with 10 pages, taking 3 leaves 7 and decommits pages 7 to 9.
  // give_pages starts at the old count, so returning 2 commits 7 and 8 again.
  placeholder_release_charge(free_pages_.load(), count);
  return true;
}

bool page_pool::give_pages(uint32_t count) {
  cs_scope budget(&budget_lock_);
  cs_scope placeholder(&placeholder_lock_);
  uint32_t old_free = free_pages_.fetch_add(count);
  // The count is raised first and put back when the sum passes the budget, so a refused return
  // leaves it as it was. The 64-bit sum cannot wrap.
  if (static_cast<uint64_t>(old_free) + count > total_pages_) {
    free_pages_.fetch_sub(count);
    return false;
  }
  placeholder_take_charge(old_free, count);
  return true;
}

void page_pool::link_mempool() {
  cs_scope budget(&budget_lock_);
  ++linked_count_;
}

bool page_pool::unlink_mempool() {
  cs_scope budget(&budget_lock_);
  if (linked_count_ == 0) {
    Q_ERROR(MODULE, "trying to unlink mempool when page pool doesn't think there are any linked mempools.");
    return false;
  }
  --linked_count_;
  return true;
}

// Gives -1 unless the pointer is exactly the start of a record; null falls below the array and
// gives -1 as well.
int page_pool::record_index(const virtual_mempool* pool) const {
  uintptr_t at = reinterpret_cast<uintptr_t>(pool);
  uintptr_t first = reinterpret_cast<uintptr_t>(&records_[0]);
  if (at < first) return -1;
  uintptr_t index = (at - first) / sizeof(virtual_mempool);
  if (index >= MAX_DYNAMIC_VIRTUAL_MEMPOOLS || &records_[index] != pool) return -1;
  return static_cast<int>(index);
}

virtual_mempool* page_pool::create_dynamic_mempool(const char* name, size_t size) {
  cs_scope hold(&record_lock_);
  // The whole budget as it stands now, growth included.
  if (size == 0) size = total_bytes_;
  if (free_ring_ < 0) {
    QLIB_ASSERT_FAIL(MODULE, "Out of virtual mempool records! (arbitrary number, bump up MAX_DYNAMIC_VIRTUAL_MEMPOOLS)");
  }
  int index = free_ring_;
  ring_remove(&free_ring_, index);
  ring_append(&used_ring_, index);
  handed_out_[index] = true;
  records_[index].init_virtual(this, name, size, 0, 16, false);
  return &records_[index];
}

bool page_pool::release_dynamic_mempool(virtual_mempool* mempool, const char* file, int line) {
  cs_scope hold(&record_lock_);
  int index = record_index(mempool);
  if (!mempool || !mempool->dynamic_ || index < 0) qlib_assert("mempool->dynamic", MODULE, __LINE__);
  // A second release of the same record does nothing and still succeeds.
  if (!handed_out_[index]) return true;
  ring_remove(&used_ring_, index);
  ring_append(&free_ring_, index);
  handed_out_[index] = false;
  mempool->private_shutdown(file, line);
  return true;
}

int page_pool::get_handed_out_count() const {
  int count = 0;
  for (int i = 0; i < MAX_DYNAMIC_VIRTUAL_MEMPOOLS; ++i) count += handed_out_[i] ? 1 : 0;
  return count;
}

void page_pool::shutdown() {
  {
    cs_scope hold(&record_lock_);
    for (int i = 0; i < MAX_DYNAMIC_VIRTUAL_MEMPOOLS; ++i) {
      if (handed_out_[i]) records_[i].private_shutdown(nullptr, 0);
    }
  }
  cs_scope placeholder(&placeholder_lock_);
  if (placeholder_base_) {
    // Sized by the placeholder's own page count, since total_pages_ may have grown past the
    // reserved range.
    os_vmem_release(placeholder_base_, static_cast<size_t>(placeholder_pages_) * PAGE_POOL_PAGE_SIZE);
    placeholder_base_ = nullptr;
    placeholder_pages_ = 0;
  }
}
