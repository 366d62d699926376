/*
 * Hands out memory by moving offset_ up through a reserved range, and commits pages just before
 * the offset enters them. base_ to committed_ is the usable part, committed_ to reserved_bytes_ is
 * address space only, and size_ is the limit that allocations are checked against. init_virtual
 * makes the reservation, private_alloc and private_extend_alloc go through commit_to before they
 * move offset_, and restoring a mark gives whole pages back. Every page committed or decommitted
 * is also charged to or returned to the linked page pool, so committed_ and that pool's count must
 * change together.
 */
#include "qlib/memory/virtual_mempool.h"

#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/memory/memory_status.h"
#include "qlib/memory/page_pool.h"
#include "qlib/os/os_memstatus.h"
#include "qlib/os/os_vmem.h"

const char* const MODULE = "memory\\virtual_mempool";

// For example, 5000 rounded to 4096 gives 9095 / 4096 = 2 pages, so 8192. multiple must not be 0.
static uint64_t round_up(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

virtual_mempool::virtual_mempool()
    : q_mempool_base("Untitled Virtual"),
      committed_(0),
      dynamic_(false),
      zero_fill_(false),
      page_pool_(nullptr),
      reservation_(nullptr),
      reserved_bytes_(0) {}

virtual_mempool::~virtual_mempool() { private_shutdown(nullptr, 0); }

bool virtual_mempool::init_virtual(page_pool* pages, const char* name, size_t size, size_t granularity,
                                   size_t alignment, bool zero_fill) {
  if (granularity == 0) granularity = VIRTUAL_PAGE_SIZE;
  private_shutdown(nullptr, 0);
  if (!name) name = "Untitled Virtual";
  // This follows private_shutdown, which drops any earlier link, and precedes the size check,
  // which takes the whole budget of the newly linked pool when size is 0. Size 0 without a page
  // pool ends in false below.
  if (pages) link_page_pool(pages);
  if (size == 0 && page_pool_) size = page_pool_->get_total_bytes();
  uint64_t rounded = round_up(size, granularity);
  if (page_pool_ && page_pool_->get_total_bytes() < rounded) {
    Q_ERROR(MODULE, "oops, not enough VIRTUAL space for this virtual mempool, how the hell did you manage this?");
    unlink_page_pool();
    return false;
  }
  if (rounded == 0 || size > UINT32_MAX) {
    set_name(name);
    return false;
  }
  // Whole pages as well, so that a commit never runs past the reservation.
  size_t reserved = static_cast<size_t>(round_up(rounded, VIRTUAL_PAGE_SIZE));
  uint8_t* range = static_cast<uint8_t*>(os_vmem_reserve(reserved));
  if (!range) {
    memory_note_refusal();
    // A process short of address space (a ulimit, a 32-bit host) is no broken invariant:
    // the pool stays empty, its allocations fail, and the caller hears of it here.
    Q_ERROR(MODULE, "virtual_mempool::init_virtual: no address space for the %zu bytes of %s", reserved, name);
    set_name(name);
    unlink_page_pool();
    return false;
  }
  // The pool gets the size asked for, not the rounded one. With size 100000 and granularity 65536,
  // 131072 bytes are reserved, but allocations still stop at 100000.
  q_mempool_base::init(range, size, name, alignment, ALLOCATOR_VIRTUAL);
  reservation_ = range;
  reserved_bytes_ = reserved;
  committed_ = 0;
  set_range_zeroed();  // reserved pages commit zero-filled
  zero_fill_ = zero_fill;
  return true;
}

void virtual_mempool::link_page_pool(page_pool* pages) {
  // Linking the same pool again must not register this mempool with it twice.
  if (page_pool_ == pages) return;
  if (page_pool_) unlink_page_pool();
  if (!pages) return;
  pages->link_mempool();
  page_pool_ = pages;
}

bool virtual_mempool::unlink_page_pool() {
  if (!page_pool_) return false;
  bool unlinked = page_pool_->unlink_mempool();
  page_pool_ = nullptr;
  return unlinked;
}

bool virtual_mempool::commit_to(uint64_t end, size_t requested) {
  // Without a reservation the range came from init and has no pages to manage, so there is nothing
  // to commit and the answer is success.
  if (!reservation_ || end <= committed_) return true;
  // With 4096 bytes committed, an end of 4200 gives a target of 8192 and commits one page.
  // committed_ and reserved_bytes_ are both whole pages, so the page count below divides evenly.
  uint64_t target = round_up(end, VIRTUAL_PAGE_SIZE);
  if (target > reserved_bytes_) target = reserved_bytes_;
  uint32_t pages = static_cast<uint32_t>((target - committed_) / VIRTUAL_PAGE_SIZE);
  // The pages are charged before the commit, so the failure path has to give the same number back.
  // committed_ is unchanged by then, and a later call starts from the same place.
  if (page_pool_) page_pool_->take_pages(pages);
  if (!os_vmem_commit(base_ + committed_, static_cast<size_t>(target - committed_), true)) {
    memory_note_refusal();
    os_memory_status status;
    os_memory_status_get(&status);
    size_t left = 0;
    if (page_pool_ && page_pool_->get_free_bytes() > committed_) left = page_pool_->get_free_bytes() - committed_;
    if (!page_pool_ && reserved_bytes_ > committed_) left = reserved_bytes_ - committed_;
    Q_ERROR(MODULE,
            "Mempool %s is out of memory allocating %zu bytes, %zu bytes left of %zu total!\nmemory_status: "
            "avail_physical = %f MB, avail_virtual = %f MB\n",
            name_, requested, left, reserved_bytes_, status.available_physical / 1048576.0,
            status.available_virtual / 1048576.0);
    if (page_pool_) page_pool_->give_pages(pages);
    return false;
  }
  // Freshly committed pages read as zeros already, which is what zero_fill promises.
  committed_ = static_cast<uint32_t>(target);
  return true;
}

void* virtual_mempool::private_alloc(size_t size, size_t alignment, const char* file, int line) {
  if (!check_allocator_access()) return nullptr;
  if ((flags_ & SINGLE_ALLOC) && offset_ != 0) {
    Q_ERROR(MODULE, "Cannot alloc twice from SINGLE_ALLOC mempool");
    return nullptr;
  }
  if (size == 0) return zero_size_allocation();
  if (alignment == 0) alignment = alignment_;
  size_t pad = alignment_pad(alignment);
  size_t free_bytes = private_get_free();
  // Testing size first keeps free_bytes - size from wrapping. With 100 bytes free, size 90 and pad
  // 16 fail because only 10 remain.
  if (size > free_bytes || pad > free_bytes - size) {
    Q_ERROR(MODULE, "Failed aligned alloc of %zu bytes in %s pool (max pool size is %zu space left is %zu)\n",
            size, name_, static_cast<size_t>(size_), free_bytes);
    return nullptr;
  }
  if (!commit_to(static_cast<uint64_t>(offset_) + pad + size, size)) return nullptr;
  uint8_t* result = base_ + offset_ + pad;
  last_alloc_ = result;
  // The padding is used up along with the block, and the tracking line below counts it too.
  offset_ += static_cast<uint32_t>(pad + size);
  if (offset_ > peak_) peak_ = offset_;
  note_handed_out(offset_);
  track_alloc(result, pad + size, alignment, pad, file, line);
  return result;
}

void* virtual_mempool::private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                                            int line) {
  if (!check_allocator_access()) return nullptr;
  // Only the newest block ends at offset_, so it alone can change size without running into
  // another. The block never moves; null means it was left as it was.
  if (!address || address != last_alloc_) return nullptr;
  if (alignment == 0) alignment = alignment_;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (alignment > 1 && at % alignment != 0) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(base_);
  size_t old_size = start + offset_ - at;
  uint64_t new_end = static_cast<uint64_t>(at - start) + new_size;
  // Signed, because a block may also shrink. For a block at 100 with the offset at 300, a new size
  // of 500 gives end 600 and growth 300, while a new size of 50 gives end 150 and growth -150,
  // which passes the free-space test.
  int64_t growth = static_cast<int64_t>(new_end) - offset_;
  if (new_end > size_ || growth > static_cast<int64_t>(private_get_free())) {
    Q_ERROR(MODULE,
            "Failed realloc of %zu bytes in %s pool (old size is %zu, max pool size is %zu, space left is %zu)\n",
            new_size, name_, old_size, static_cast<size_t>(size_), private_get_free());
    return nullptr;
  }
  if (!commit_to(new_end, new_size)) return nullptr;
  track_realloc(address, old_size, address, new_size, alignment, 0, file, line);
  offset_ = static_cast<uint32_t>(new_end);
  note_handed_out(offset_);
  return address;
}

void virtual_mempool::decommit_above_offset() {
  if (!reservation_) return;
  // The page holding the offset stays committed. With offset 5000 and 16384 bytes committed, keep
  // is 8192 and two pages go back.
  uint64_t keep = round_up(offset_, VIRTUAL_PAGE_SIZE);
  if (keep < committed_) {
    os_vmem_decommit(base_ + keep, static_cast<size_t>(committed_ - keep));
    if (page_pool_) page_pool_->give_pages(static_cast<uint32_t>((committed_ - keep) / VIRTUAL_PAGE_SIZE));
    committed_ = static_cast<uint32_t>(keep);
    if (dirty_end_ > keep) dirty_end_ = static_cast<uint32_t>(keep);  // decommitted pages come back zero
  }
  // The kept part of the last page still holds old contents, so a zero-filling pool clears it
  // here; in the example above that is 5000 up to 8192.
  if (zero_fill_ && committed_ > offset_) {
    memset(base_ + offset_, 0, committed_ - offset_);
    if (dirty_end_ > offset_) dirty_end_ = offset_;
  }
}

bool virtual_mempool::private_restore_to_mark(uint32_t offset, const char* file, int line) {
  if (!restore_offset(&offset)) return false;
  decommit_above_offset();
  track_restore(base_ + offset, file, line);
  return true;
}

void virtual_mempool::release_reservation() {
  if (committed_ && page_pool_) page_pool_->give_pages(committed_ / VIRTUAL_PAGE_SIZE);
  if (!os_vmem_release(reservation_, reserved_bytes_)) Q_ERROR(MODULE, "Unable to deallocate address space.");
  reservation_ = nullptr;
  reserved_bytes_ = 0;
  committed_ = 0;
  base_ = nullptr;
  size_ = 0;
  offset_ = 0;
  mark_ = 0;
  last_alloc_ = nullptr;
}

void virtual_mempool::private_shutdown(const char* file, int line) {
  if (reservation_) {
    private_clear(file, line);
    release_reservation();
  }
  // Unlinking comes last because release_reservation returns the committed pages through
  // page_pool_.
  if (page_pool_) unlink_page_pool();
}

void virtual_mempool::init(void* base, size_t size, const char* name, size_t alignment, uint32_t flags) {
  // Must run before the base init replaces base_ and size_. With reservation_ null afterwards,
  // commit_to and decommit_above_offset do nothing on the new range.
  if (reservation_) release_reservation();
  q_mempool_base::init(base, size, name, alignment, flags);
}

void virtual_mempool::init_from_allocator(q_allocator*, size_t, const char*, size_t, uint32_t) {}
