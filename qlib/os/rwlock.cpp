/*
 * Implements the owner check of rwlock_st and the sharing of rwlock_mt. Readers hold the critical
 * section only while counting themselves in or out; a writer keeps it from write_lock to
 * write_unlock, which shuts out new readers. Counts per thread in a TLS slot tell a recursive
 * write from a first one.
 */
#include "qlib/os/rwlock.h"

#include "qlib/base/qerror.h"
#include "qlib/os/os_thread.h"
#include "qlib/os/thread_slots.h"

namespace {

// The reader-writer lock reports as part of the critical-section wrapper.
const char* const MODULE = "os\\cs_wrapper";

}  // namespace

void rwlock_st::check_owner() {
  uint32_t me = os_thread_id();
  // 0 means no owner yet; os_thread_number never gives 0.
  if (owner_thread_ != 0 && owner_thread_ != me) {
    QLIB_ASSERT_FAIL(MODULE, "Concurrency bug, another thread using this object pool.");
  }
  owner_thread_ = me;
}

// The thread's slot value: low 16 bits count its read locks, high 16 bits its write locks.
static int read_count_of(int packed) { return packed & 0xFFFF; }
static int write_count_of(int packed) { return static_cast<int>((static_cast<uint32_t>(packed) >> 16) & 0xFFFF); }
// Two reads and one write pack to 0x00010002.
static int pack_counts(int reads, int writes) {
  return static_cast<int>((static_cast<uint32_t>(writes & 0xFFFF) << 16) |
                          static_cast<uint32_t>(reads & 0xFFFF));
}

rwlock_mt::rwlock_mt()
    : writer_event_(/*manual_reset=*/false, /*initially_signalled=*/false), slot_(tls_slot_alloc()) {}

rwlock_mt::~rwlock_mt() { tls_slot_free(slot_); }

void rwlock_mt::read_lock() {
  cs_.enter();
  ++reader_count_;
  int packed = tls_get(slot_);
  tls_set(slot_, pack_counts(read_count_of(packed) + 1, write_count_of(packed)));
  cs_.leave();
}

void rwlock_mt::read_unlock() {
  cs_.enter();
  --reader_count_;
  int packed = tls_get(slot_);
  tls_set(slot_, pack_counts(read_count_of(packed) - 1, write_count_of(packed)));
  if (reader_count_ == 0 && writer_count_ > 0) writer_event_.set();
  cs_.leave();
}

void rwlock_mt::write_lock() {
  cs_.enter();
  int packed = tls_get(slot_);
  struct {
    struct {
      int read_lock_count;
    } rw;
  } count = {{read_count_of(packed)}};
  // The thread's own read would keep reader_count_ above 0, and the loop below would wait for a
  // release only this thread can make.
  if (count.rw.read_lock_count != 0) qlib_assert("count.rw.read_lock_count == 0", MODULE, __LINE__);
  ++writer_count_;
  int writes_before = write_count_of(packed);
  tls_set(slot_, pack_counts(read_count_of(packed), writes_before + 1));
  if (writes_before > 0) return;  // recursive write: the section is already ours
  // The section is left during the wait so that readers can enter read_unlock. The count is tested
  // again because a read nested in a write can leave the event set.
  while (reader_count_ > 0) {
    cs_.leave();
    writer_event_.wait(OS_WAIT_INFINITE);
    cs_.enter();
  }
}

void rwlock_mt::write_unlock() {
  --writer_count_;
  int packed = tls_get(slot_);
  tls_set(slot_, pack_counts(read_count_of(packed), write_count_of(packed) - 1));
  // Undoes one enter, so each recursive write_lock needs its own write_unlock.
  cs_.leave();
}
