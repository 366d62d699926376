/*
 * Maps strings, ignoring case, to 16-bit values on top of the string pool's packed storage.
 * Setting a value searches the string's bucket first; a new string grows the range if needed, is
 * copied in by the pool and then entered in its bucket. Entries point straight into the range, so
 * growth, restore and clear each have to keep buckets and range in step. Within a bucket the
 * entries stand in the order their strings were stored, which restoring to the mark relies on.
 */
#include "qlib/util/string_hash_table_internal.h"

#include <cstddef>
#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/base/string_hash.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/util/qlib_system.h"

const char* const MODULE = "util\\string_pool";

string_hash_table::string_hash_table(const char* name, int bucket_count, size_t size, size_t growth_step,
                                     q_allocator* allocator)
    : string_pool(name),
      allocator_(allocator ? allocator : default_allocator()),
      owns_memory_(false),
      bucket_count_(bucket_count > 0 ? bucket_count : 1),
      buckets_(nullptr),
      growth_step_(growth_step) {
  buckets_ = static_cast<bucket*>(allocator_->private_alloc(sizeof(bucket) * bucket_count_, alignof(bucket), nullptr, 0));
  if (!buckets_) {
    // A count of 0 marks the table as having no buckets; find_entry and set_value test for it
    // before bucket_of would divide by it.
    bucket_count_ = 0;
  } else {
    // Zeroed buckets have capacity 0, so a bucket gets its entry array only when its first string
    // arrives.
    memset(buckets_, 0, sizeof(bucket) * bucket_count_);
  }
  void* range = size ? allocator_->private_alloc(size, 2, nullptr, 0) : nullptr;
  if (range == zero_size_allocation()) range = nullptr;
  owns_memory_ = range != nullptr;
  init(range, range ? size : 0, name, 1, 0);
}

// Returns a block to the allocator when the allocator takes single blocks back.
void string_hash_table::give_back(void* block) {
  q_allocator_free_if_can(allocator_, block, nullptr, 0);
}

string_hash_table::~string_hash_table() {
  for (int i = 0; i < bucket_count_; ++i) give_back(buckets_[i].entries);
  give_back(buckets_);
  if (owns_memory_) give_back(base_);
}

string_hash_table::bucket& string_hash_table::bucket_of(const char* s) {
  // Only the low 16 bits of the hash count: 0x12345 becomes 0x2345, which is bucket 5 of 16. The
  // hash must ignore case just as names_equal does, or a name in other case would be sought in the
  // wrong bucket.
  return buckets_[(pool_string_hash(s) & 0xFFFF) % static_cast<uint32_t>(bucket_count_)];
}

string_hash_entry* string_hash_table::find_entry(const char* s) {
  if (bucket_count_ == 0) return nullptr;
  bucket& b = bucket_of(s);
  for (int i = 0; i < b.capacity && b.entries[i].value != -1; ++i) {
    if (names_equal(b.entries[i].str, s)) return &b.entries[i];
  }
  return nullptr;
}

// Replaces the range by a larger copy. The buckets point into the range, so they move
// with it.
bool string_hash_table::grow_for(size_t stored) {
  uint64_t needed = static_cast<uint64_t>(offset_) + stored;
  if (needed <= size_) return true;
  size_t step = growth_step_;
  size_t cap = qlib_system_get_settings()->string_table_growth_max;
  if (cap && step > cap) step = cap;
  if (step == 0) step = static_cast<size_t>(needed - size_);
  // Rounds the shortage up to whole steps: with size_ 100, offset_ 96 and 10 bytes to store, 6 are
  // missing, so a step of 64 gives one step and a new size of 164. A step of 0 was replaced by the
  // shortage itself, giving 106.
  uint64_t steps = (needed - size_ + step - 1) / step;
  uint64_t new_size = size_ + steps * step;
  if (new_size > UINT32_MAX) return false;
  uint8_t* grown = static_cast<uint8_t*>(allocator_->private_alloc(static_cast<size_t>(new_size), 2, nullptr, 0));
  if (!grown || grown == zero_size_allocation()) return false;
  uint8_t* old_base = base_;
  if (offset_) memcpy(grown, old_base, offset_);
  // Each entry keeps its distance from the base. This has to happen before the old block is given
  // back; offset_ and mark_ are offsets and stay valid as they are.
  for (int i = 0; i < bucket_count_; ++i) {
    bucket& b = buckets_[i];
    for (int e = 0; e < b.capacity && b.entries[e].value != -1; ++e) {
      b.entries[e].str = reinterpret_cast<const char*>(grown) + (reinterpret_cast<const uint8_t*>(b.entries[e].str) - old_base);
    }
  }
  if (owns_memory_) give_back(old_base);
  owns_memory_ = true;
  if (last_alloc_) last_alloc_ = grown + (last_alloc_ - old_base);
  base_ = grown;
  size_ = static_cast<uint32_t>(new_size);
  dirty_end_ = size_;
  return true;
}

bool string_hash_table::enter(const char* stored, int16_t value) {
  bucket& b = bucket_of(stored);
  int used = 0;
  while (used < b.capacity && b.entries[used].value != -1) ++used;
  // A full bucket has no -1 entry, which is why the loops over a bucket also stop at its capacity.
  // The new array is filled before the old one is released, so a failed allocation leaves the
  // bucket unchanged.
  if (used == b.capacity) {
    int capacity = b.capacity + STRING_HASH_BUCKET_STEP;
    string_hash_entry* entries = static_cast<string_hash_entry*>(
        allocator_->private_alloc(sizeof(string_hash_entry) * capacity, alignof(string_hash_entry), nullptr, 0));
    if (!entries) return false;
    if (b.capacity) memcpy(entries, b.entries, sizeof(string_hash_entry) * b.capacity);
    for (int i = b.capacity; i < capacity; ++i) entries[i] = {nullptr, -1};
    give_back(b.entries);
    b.entries = entries;
    b.capacity = capacity;
  }
  b.entries[used] = {stored, value};
  return true;
}

const char* string_hash_table::set_value(const char* s, int16_t value, const char* file, int line) {
  if (!s || !s[0] || value == -1 || bucket_count_ == 0) return nullptr;
  string_hash_entry* found = find_entry(s);
  if (found) {
    // Only the value changes, so a string stored before the mark keeps its newest value after a
    // restore.
    found->value = value;
    return found->str;
  }
  size_t length = strlen(s);
  if (!check_allocator_access()) {
    Q_ERROR(MODULE, "No permissions in string pool.");
    return nullptr;
  }
  // The result can be ignored: when growth fails the old range is untouched, and can_store then
  // reports that the string does not fit.
  grow_for(stored_size(length));
  if (!can_store(length)) return nullptr;
  const char* stored = store(s, length, file, line);
  if (!enter(stored, value)) {
    // Without its entry the string could never be found; give its bytes back.
    offset_ -= static_cast<uint32_t>(stored_size(length));
    --count_;
    return nullptr;
  }
  return stored;
}

int string_hash_table::get_value(const char* s) {
  if (!s) return -1;
  string_hash_entry* found = find_entry(s);
  return found ? found->value : -1;
}

void string_hash_table::remove_stored(const char* str) {
  QLIB_ASSERT(MODULE, (str != NULL) && (str[0] != '\0'));
  bucket& b = bucket_of(str);
  for (int i = 0; i < b.capacity && b.entries[i].value != -1; ++i) {
    if (b.entries[i].str != str) continue;
    // Cuts off the whole tail, not just this entry. That is right during a restore, because
    // entries behind it belong to strings stored later, which are being dropped too; their own
    // calls then find nothing to do.
    for (int j = i; j < b.capacity; ++j) b.entries[j] = {nullptr, -1};
    return;
  }
}

void string_hash_table::clear_buckets() {
  for (int i = 0; i < bucket_count_; ++i) {
    bucket& b = buckets_[i];
    for (int e = 0; e < b.capacity; ++e) b.entries[e] = {nullptr, -1};
  }
}

bool string_hash_table::private_restore_to_mark(uint32_t offset, const char* file, int line) {
  if (offset != 0 && offset != MEMPOOL_SAVED_MARK && offset != mark_) {
    Q_ERROR(MODULE, "Can't restore to arbitrary point in string hash table.");
    return false;
  }
  // Checked before any bucket changes, so a refused caller does not leave strings in the pool
  // without their entries.
  if (!check_allocator_access()) return false;
  if (offset == 0) {
    clear_buckets();
  } else {
    // The walk needs the old offset_ and the stored text, which is hashed to find each bucket, so
    // it runs before the pool moves its offset back.
    const char* at = reinterpret_cast<const char*>(base_) + mark_;
    const char* end = reinterpret_cast<const char*>(base_) + offset_;
    while (at < end) {
      remove_stored(at);
      at = next_string(at);
    }
  }
  return string_pool::private_restore_to_mark(offset, file, line);
}

bool string_hash_table::private_clear(const char* file, int line) {
  if (!string_pool::private_clear(file, line)) return false;
  clear_buckets();
  return true;
}
