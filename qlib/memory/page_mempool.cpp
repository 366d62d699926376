/*
 * Hands out runs of whole pages from one fixed range and keeps the bookkeeping for them inside
 * that range. The first three words of a run describe it: a free run holds its page count and the
 * next free run's page, an allocated one its waste, page count and lead bytes. init and
 * private_clear lay down a single free run and allocation carves from the list; free, extend and
 * shrink first locate their run with find_run, then relink. The list must stay in ascending page
 * order, as the walks depend on it.
 */
#include "qlib/memory/page_mempool.h"

#include <cstring>

#include "qlib/base/qerror.h"

const char* const MODULE = "memory\\page_mempool";

page_mempool::page_mempool(const char* name)
    : q_memmgr_base(name, 0),
      base_(nullptr),
      size_(0),
      alignment_(1),
      used_pages_(0),
      peak_bytes_(0),
      page_size_(0),
      page_count_(0),
      free_head_(PAGE_RUN_NONE),
      enum_cursor_(0),
      enum_next_free_(PAGE_RUN_NONE),
      waste_(0),
      allocation_count_(0) {}

page_mempool::page_mempool(void* range, size_t size, size_t page_size, const char* name, size_t alignment,
                           uint32_t flags)
    : page_mempool(name) {
  init(range, size, page_size, name, alignment, flags);
}

// Copies through memcpy because a page may start at any byte offset, where a direct uint32_t read
// could be misaligned. The page must be below page_count_; its header then fits, since pages have
// at least 12 bytes.
uint32_t page_mempool::word(uint32_t page, int index) const {
  uint32_t value;
  memcpy(&value, page_address(page) + 4 * index, 4);
  return value;
}

void page_mempool::set_word(uint32_t page, int index, uint32_t value) {
  mark_dirty(static_cast<uint64_t>(page) * page_size_ + 4 * index + 4);
  memcpy(page_address(page) + 4 * index, &value, 4);
}

void page_mempool::init(void* range, size_t size, size_t page_size, const char* name, size_t alignment,
                        uint32_t flags) {
  set_name(name);
  flags_ = flags;
  alignment_ = alignment == 0 ? 1 : static_cast<uint32_t>(alignment > UINT32_MAX ? UINT32_MAX : alignment);
  base_ = static_cast<uint8_t*>(range);
  if (!base_) size = 0;
  if (size > UINT32_MAX) size = UINT32_MAX;
  if (base_ && alignment_ > 1) {
    // Makes the user address of page 0, base_ + 12, aligned. With alignment 16 and a range at a
    // multiple of 16 the remainder is 12 and the shift 4, so user data starts at byte 16.
    size_t shift = (alignment_ - (reinterpret_cast<uintptr_t>(base_) + PAGE_RUN_HEADER_BYTES) % alignment_) % alignment_;
    if (shift > size) shift = size;
    base_ += shift;
    size -= shift;
  }
  size_ = static_cast<uint32_t>(size);
  page_size_ = static_cast<uint32_t>(page_size > UINT32_MAX ? 0 : page_size);
  used_pages_ = 0;
  peak_bytes_ = 0;
  if (page_size_ < PAGE_RUN_HEADER_BYTES) {
    if (size_) Q_ERROR(MODULE, "%s: pages of %u bytes cannot hold a run header", name_, page_size_);
    page_count_ = 0;
    waste_ = size_;
  } else {
    page_count_ = size_ / page_size_;
    waste_ = size_ % page_size_;
  }
  // Unless the caller vouched for zeros, the whole range counts as dirty and the clear below
  // writes all of it. The promise covers one init and is then dropped.
  dirty_end_ = next_range_zeroed_ ? 0 : size_;
  next_range_zeroed_ = false;
  private_clear(nullptr, 0);
}

// Only what was ever handed out or written needs zeroing; the rest still is.
bool page_mempool::private_clear(const char* file, int line) {
  if (base_ && dirty_end_) memset(base_, 0, dirty_end_);
  // Reset before the words below are written, so that set_word records those 12 bytes as dirty
  // again.
  dirty_end_ = 0;
  free_head_ = PAGE_RUN_NONE;
  if (page_count_) {
    set_word(0, 1, page_count_);
    set_word(0, 2, PAGE_RUN_NONE);
    free_head_ = 0;
  }
  used_pages_ = 0;
  allocation_count_ = 0;
  waste_ = page_size_ >= PAGE_RUN_HEADER_BYTES ? size_ % page_size_ : size_;
  enum_cursor_ = 0;
  enum_next_free_ = PAGE_RUN_NONE;
  track_clear(file, line);
  return true;
}

void* page_mempool::private_get_base() { return base_; }

bool page_mempool::private_contains(const void* address) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t start = reinterpret_cast<uintptr_t>(base_);
  return base_ && at >= start && at - start < size_;
}

bool page_mempool::private_can_realloc() { return false; }
size_t page_mempool::private_get_free() { return static_cast<size_t>(page_count_ - used_pages_) * page_size_; }
size_t page_mempool::private_get_used() { return static_cast<size_t>(used_pages_) * page_size_; }
size_t page_mempool::private_get_peak() { return peak_bytes_; }
size_t page_mempool::private_get_total() { return static_cast<size_t>(page_count_) * page_size_; }
size_t page_mempool::private_get_waste() { return waste_; }
uint32_t page_mempool::private_get_page_size() { return page_size_; }
bool page_mempool::private_is_ready() { return true; }

// A free run whose place and length fit the pool, and whose successor lies after it.
bool page_mempool::free_run_valid(uint32_t page) const {
  // Tested first, so that header words are read only inside the range. Requiring the successor to
  // lie past this run's end keeps the list strictly ascending, which is why walks over it must
  // end.
  if (page >= page_count_) return false;
  uint32_t pages = word(page, 1);
  if (pages == 0 || pages > page_count_ - page) return false;
  uint32_t next = word(page, 2);
  return next == PAGE_RUN_NONE || (next >= page + pages && next < page_count_);
}

// Leaves out the header but not any alignment lead, so an aligned request of this size may still
// fail. Three free pages of 64 bytes give 180. A damaged list gives 0.
size_t page_mempool::private_get_largest_free() {
  uint32_t largest = 0;
  for (uint32_t page = free_head_; page != PAGE_RUN_NONE; page = word(page, 2)) {
    if (!free_run_valid(page)) return 0;
    if (word(page, 1) > largest) largest = word(page, 1);
  }
  size_t bytes = static_cast<size_t>(largest) * page_size_;
  return bytes > PAGE_RUN_HEADER_BYTES ? bytes - PAGE_RUN_HEADER_BYTES : 0;
}

// Rounds up: 164 bytes on 64-byte pages take 3. Callers must have ruled out a pool without pages,
// whose page size may be 0. The cap keeps the result distinct from PAGE_RUN_NONE.
uint32_t page_mempool::pages_for(uint64_t bytes) const {
  uint64_t pages = (bytes + page_size_ - 1) / page_size_;
  return pages > PAGE_RUN_NONE - 1 ? PAGE_RUN_NONE - 1 : static_cast<uint32_t>(pages);
}

bool page_mempool::find_fit(size_t size, size_t alignment, fit* out) const {
  if (page_count_ == 0 || size > UINT32_MAX) return false;
  uint32_t previous = PAGE_RUN_NONE;
  for (uint32_t page = free_head_; page != PAGE_RUN_NONE; page = word(page, 2)) {
    if (!free_run_valid(page)) return false;
    uint32_t run_pages = word(page, 1);
    // The lead offset is found from the run's own address, so a page size that is no
    // multiple of the alignment still yields an aligned user address.
    uintptr_t start = reinterpret_cast<uintptr_t>(page_address(page));
    uint64_t skip = 0;
    // When pages are smaller than the alignment, whole pages before the aligned point are skipped
    // and stay free instead of becoming lead. Take pages of 64, alignment 256 and a run starting
    // at a multiple of 256: the remainder is 12, skip is 244 / 64 = 3 and the lead from there is
    // 52. A request for 100 bytes then needs 100 + 12 + 52 = 164 bytes, 3 pages, so the run must
    // have 6.
    if (alignment > 1 && page_size_ < alignment) {
      size_t remainder = (start + PAGE_RUN_HEADER_BYTES) % alignment;
      skip = remainder ? (alignment - remainder) / page_size_ : 0;
      start += static_cast<uintptr_t>(skip) * page_size_;
    }
    uint64_t lead = alignment > 1 ? (alignment - (start + PAGE_RUN_HEADER_BYTES) % alignment) % alignment : 0;
    uint64_t pages = pages_for(static_cast<uint64_t>(size) + PAGE_RUN_HEADER_BYTES + lead);
    if (run_pages >= pages + skip) {
      *out = {previous, page, run_pages, static_cast<uint32_t>(skip), static_cast<uint32_t>(pages),
              static_cast<uint32_t>(lead)};
      return true;
    }
    previous = page;
  }
  return false;
}

void page_mempool::link_after(uint32_t previous, uint32_t page) {
  if (previous == PAGE_RUN_NONE) {
    free_head_ = page;
  } else {
    set_word(previous, 2, page);
  }
}

bool page_mempool::private_can_alloc(size_t size, size_t alignment) {
  if (locked_ || !private_is_owned()) return false;
  fit found;
  return find_fit(size, effective_alignment(alignment), &found);
}

void* page_mempool::private_alloc(size_t size, size_t alignment, const char* file, int line) {
  if (!check_allocator_access()) return nullptr;
  alignment = effective_alignment(alignment);
  fit found;
  if (!find_fit(size, alignment, &found)) return nullptr;
  uint32_t page = found.run;
  uint32_t run_pages = found.run_pages;
  uint32_t next = word(page, 2);
  uint32_t previous = found.previous;
  // The skipped pages remain a free run at the old place, and the list continues from them; the
  // allocation starts behind them.
  if (found.skip) {
    set_word(page, 1, found.skip);
    previous = page;
    page += found.skip;
    run_pages -= found.skip;
    set_word(previous, 2, next);
  }
  if (run_pages > found.pages) {
    uint32_t rest = page + found.pages;
    set_word(rest, 1, run_pages - found.pages);
    set_word(rest, 2, next);
    link_after(previous, rest);
  } else {
    link_after(previous, next);
  }
  uint32_t run_bytes = found.pages * page_size_;
  uint32_t waste = run_bytes - static_cast<uint32_t>(size);
  set_word(page, 0, waste);
  set_word(page, 1, found.pages);
  set_word(page, 2, found.lead);
  used_pages_ += found.pages;
  // The caller may write anywhere in the run, so all of it has to be zeroed by the next clear.
  mark_dirty(static_cast<uint64_t>(page + found.pages) * page_size_);
  if (used_pages_ * page_size_ > peak_bytes_) peak_bytes_ = used_pages_ * page_size_;
  waste_ += waste;
  ++allocation_count_;
  uint8_t* user = page_address(page) + PAGE_RUN_HEADER_BYTES + found.lead;
  track_alloc(user, run_bytes, alignment, waste, file, line);
  return user;
}

// Walks the range run by run (free runs from the list, allocated runs by their headers)
// so that only a real run's address is ever taken for one.
bool page_mempool::find_run(const void* address, bool exact, run_place* out) const {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t start = reinterpret_cast<uintptr_t>(base_);
  if (!base_ || at < start || at - start >= static_cast<uint64_t>(page_count_) * page_size_) return false;
  uint32_t previous_free = PAGE_RUN_NONE;
  uint32_t next_free = free_head_;
  uint32_t page = 0;
  while (page < page_count_) {
    // Free runs carry no marker of their own; a page is free only when the list says so. Both
    // walks move up together, so next_free is the first free run at or after page.
    if (page == next_free) {
      if (!free_run_valid(page)) return false;
      previous_free = page;
      next_free = word(page, 2);
      page += word(page, 1);
      continue;
    }
    uint32_t limit = next_free == PAGE_RUN_NONE ? page_count_ : next_free;
    // A list entry behind the walk, or an allocated run reaching into the next free one, means
    // damaged headers, and the search gives up.
    if (limit <= page || limit > page_count_) return false;
    uint32_t pages = word(page, 1);
    if (pages == 0 || pages > limit - page) return false;
    uintptr_t run_start = reinterpret_cast<uintptr_t>(page_address(page));
    if (at < run_start) return false;
    uintptr_t run_bytes = static_cast<uintptr_t>(pages) * page_size_;
    if (at - run_start < run_bytes) {
      uint32_t lead = word(page, 2);
      if (static_cast<uint64_t>(lead) + PAGE_RUN_HEADER_BYTES > run_bytes) return false;
      // Free, extend and shrink ask for an exact match, so a pointer into the middle of a run is
      // refused here.
      if (exact && at != run_start + PAGE_RUN_HEADER_BYTES + lead) return false;
      *out = {page, previous_free, next_free};
      return true;
    }
    page += pages;
  }
  return false;
}

// Joins the follower first, so that a merge with the predecessor takes in both. Freeing page 4
// between a free run of pages 2 and 3 and one of 3 pages at page 5 gives 4 pages, then one run of
// 6 at page 2. Without a predecessor to join, the run gets its own header and list entry.
void page_mempool::insert_free_run(uint32_t page, uint32_t pages, uint32_t previous_free, uint32_t next_free) {
  uint32_t next = next_free;
  if (next_free != PAGE_RUN_NONE && page + pages == next_free) {
    pages += word(next_free, 1);
    next = word(next_free, 2);
  }
  if (previous_free != PAGE_RUN_NONE && previous_free + word(previous_free, 1) == page) {
    set_word(previous_free, 1, word(previous_free, 1) + pages);
    set_word(previous_free, 2, next);
    return;
  }
  set_word(page, 1, pages);
  set_word(page, 2, next);
  link_after(previous_free, page);
}

void page_mempool::private_free(void* address, const char* file, int line) {
  if (!address) return;
  run_place place;
  if (!find_run(address, true, &place)) return;
  if (!check_allocator_access()) return;
  uint32_t pages = word(place.run, 1);
  uint32_t waste = word(place.run, 0);
  used_pages_ -= pages;
  track_free(address, static_cast<size_t>(pages) * page_size_, file, line);
  waste_ -= waste;
  --allocation_count_;
  insert_free_run(place.run, pages, place.previous_free, place.next_free);
}

void page_mempool::set_run_waste(uint32_t page, uint32_t waste) {
  waste_ = waste_ - word(page, 0) + waste;
  set_word(page, 0, waste);
}

// The address does not move, and a request that already fits changes nothing. With 64-byte pages
// and no lead, growing 100 bytes to 200 goes from 2 pages to 4, so the free run behind must have
// at least 2. alignment only reaches the trace line. Added bytes are not cleared and still hold
// the follower's old header.
void* page_mempool::private_extend_alloc(void* address, size_t new_size, size_t alignment, const char* file,
                                         int line) {
  if (!check_allocator_access()) return nullptr;
  run_place place;
  if (!address || new_size > UINT32_MAX || !find_run(address, true, &place)) return nullptr;
  uint32_t page = place.run;
  uint32_t pages = word(page, 1);
  uint32_t lead = word(page, 2);
  uint64_t needed_bytes = static_cast<uint64_t>(new_size) + lead + PAGE_RUN_HEADER_BYTES;
  uint32_t needed = pages_for(needed_bytes);
  if (needed <= pages) return address;
  uint32_t extra = needed - pages;
  uint32_t follower = page + pages;
  // The comparison must come first: the page after the run may be allocated or lie past the end of
  // the range.
  if (place.next_free != follower || word(follower, 1) < extra) return nullptr;
  uint32_t follower_pages = word(follower, 1);
  uint32_t follower_next = word(follower, 2);
  if (follower_pages > extra) {
    uint32_t rest = follower + extra;
    set_word(rest, 1, follower_pages - extra);
    set_word(rest, 2, follower_next);
    link_after(place.previous_free, rest);
  } else {
    link_after(place.previous_free, follower_next);
  }
  used_pages_ += extra;
  mark_dirty(static_cast<uint64_t>(page + needed) * page_size_);
  if (used_pages_ * page_size_ > peak_bytes_) peak_bytes_ = used_pages_ * page_size_;
  set_word(page, 1, needed);
  uint32_t waste = static_cast<uint32_t>(static_cast<uint64_t>(needed) * page_size_ - needed_bytes);
  set_run_waste(page, waste);
  track_realloc(address, static_cast<size_t>(pages) * page_size_, address, static_cast<size_t>(needed) * page_size_,
                effective_alignment(alignment), waste, file, line);
  return address;
}

// At least one page stays even for size 0, because the header counts. The freed tail can join a
// free run right behind it but not previous_free, as the kept pages lie between.
void* page_mempool::private_shrink_alloc(void* address, size_t new_size, const char* file, int line) {
  if (!check_allocator_access()) return nullptr;
  run_place place;
  if (!address || new_size > UINT32_MAX || !find_run(address, true, &place)) return nullptr;
  uint32_t page = place.run;
  uint32_t pages = word(page, 1);
  uint32_t lead = word(page, 2);
  uint64_t kept_bytes = static_cast<uint64_t>(new_size) + lead + PAGE_RUN_HEADER_BYTES;
  uint32_t keep = pages_for(kept_bytes);
  if (keep >= pages) return address;
  uint32_t tail_pages = pages - keep;
  set_word(page, 1, keep);
  uint32_t waste = static_cast<uint32_t>(static_cast<uint64_t>(keep) * page_size_ - kept_bytes);
  set_run_waste(page, waste);
  used_pages_ -= tail_pages;
  track_realloc(address, static_cast<size_t>(pages) * page_size_, address, static_cast<size_t>(keep) * page_size_,
                alignment_, waste, file, line);
  insert_free_run(page + keep, tail_pages, place.previous_free, place.next_free);
  return address;
}

// Any address inside an allocated run will do, header included. The result is the room available,
// not the size asked for: 100 bytes in 2 pages of 64 without lead give 116.
size_t page_mempool::private_get_size(const void* address) {
  run_place place;
  if (!find_run(address, false, &place)) return 0;
  return static_cast<size_t>(word(place.run, 1)) * page_size_ - word(place.run, 2) - PAGE_RUN_HEADER_BYTES;
}

void* page_mempool::private_realloc(void*, size_t, size_t, const char*, int) {
  Q_ERROR(MODULE, "private_extend_alloc: Illegal for page_mempool");
  return nullptr;
}

// Keeps its place in enum_cursor_ between calls, so an abandoned round goes on where it stopped.
// Neighbouring allocations come back as one used stretch: 10 pages with free ones at 4 and 5 yield
// 4 used, 2 free, 4 used, then false. Allocating or freeing during a round can leave
// enum_next_free_ out of date.
bool page_mempool::enumerate_runs(uint32_t* page_count, bool* is_used) {
  if (enum_cursor_ == 0) enum_next_free_ = free_head_;
  if (enum_cursor_ < page_count_) {
    if (enum_cursor_ == enum_next_free_) {
      if (free_run_valid(enum_cursor_)) {
        *page_count = word(enum_cursor_, 1);
        *is_used = false;
        enum_next_free_ = word(enum_cursor_, 2);
        enum_cursor_ += *page_count;
        return true;
      }
    } else {
      uint32_t limit = enum_next_free_ == PAGE_RUN_NONE ? page_count_ : enum_next_free_;
      if (limit > enum_cursor_ && limit <= page_count_) {
        *page_count = limit - enum_cursor_;
        *is_used = true;
        enum_cursor_ = limit;
        return true;
      }
    }
  }
  enum_cursor_ = 0;
  enum_next_free_ = PAGE_RUN_NONE;
  return false;
}
