/*
 * Keeps strings packed in one range, each copy padded to an even size, so that the next one is
 * found from the length of the last. Adding checks access and room before copying, while finding
 * asks the index if one is set and otherwise walks from the start. The string count is saved and
 * restored together with the pool's offset, since the walk is bounded by both.
 */
#include "qlib/util/string_pool.h"

#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/base/string_hash.h"

const char* const MODULE = "util\\string_pool";

string_pool::string_pool(const char* name) : q_mempool_base(name), index_(nullptr), count_(0), count_at_mark_(0) {}

string_pool::string_pool(void* range, size_t size, const char* name)
    : q_mempool_base(range, size, name ? name : "string_pool", 1, 0), index_(nullptr), count_(0), count_at_mark_(0) {}

const char* string_pool::next_string(const char* s) { return s + stored_size(strlen(s)); }

bool string_pool::can_store(size_t length) {
  if (!check_allocator_access()) {
    Q_ERROR(MODULE, "No permissions in string pool.");
    return false;
  }
  // The sum is taken in 64 bits so it cannot wrap. With size_ 16 and offset_ 10, length 4 takes 6
  // bytes and just fits, while length 5 takes 8 and is refused.
  if (static_cast<uint64_t>(offset_) + stored_size(length) > size_) {
    Q_ERROR(MODULE, "Length of string pool exceeded.");
    return false;
  }
  return true;
}

const char* string_pool::store(const char* s, size_t length, const char* file, int line) {
  size_t stored = stored_size(length);
  char* copy = reinterpret_cast<char*>(base_ + offset_);
  memcpy(copy, s, length);
  // Writes two zeros after an even length and three after an odd one: length 5 fills 8 bytes, so
  // the next string starts at an even offset again.
  memset(copy + length, 0, stored - length);
  offset_ += static_cast<uint32_t>(stored);
  if (offset_ > peak_) peak_ = offset_;
  note_handed_out(offset_);
  ++count_;
  track_alloc(copy, stored, 1, stored - length - 1, file, line);
  if (index_) index_->enter(copy);
  return copy;
}

const char* string_pool::add(const char* s, const char* file, int line) {
  if (!s) return nullptr;
  size_t length = strlen(s);
  if (!can_store(length)) return nullptr;
  return store(s, length, file, line);
}

const char* string_pool::find(const char* s) {
  if (!s) return nullptr;
  if (index_) return index_->lookup(s);
  const char* at = reinterpret_cast<const char*>(base_);
  const char* end = at + offset_;
  // Duplicates made by add are possible; this walk returns the earliest.
  for (int i = 0; i < count_ && at < end; ++i) {
    if (names_equal(at, s)) return at;
    at = next_string(at);
  }
  return nullptr;
}

const char* string_pool::find_or_add(const char* s, const char* file, int line) {
  const char* found = find(s);
  return found ? found : add(s, file, line);
}

uint32_t string_pool::private_mark() {
  count_at_mark_ = count_;
  return q_mempool_base::private_mark();
}

bool string_pool::private_restore_to_mark(uint32_t offset, const char* file, int line) {
  if (offset != 0 && offset != MEMPOOL_SAVED_MARK && offset != mark_) {
    Q_ERROR(MODULE, "Can't restore to arbitrary point in string pool.");
    return false;
  }
  int count = offset == 0 ? 0 : count_at_mark_;
  // The count changes only once the base has accepted the restore, so a refusal leaves it matching
  // the strings still held.
  if (!q_mempool_base::private_restore_to_mark(offset, file, line)) return false;
  count_ = count;
  count_at_mark_ = offset == 0 ? 0 : count_at_mark_;
  return true;
}

bool string_pool::private_clear(const char* file, int line) {
  if (!q_mempool_base::private_clear(file, line)) return false;
  count_ = 0;
  count_at_mark_ = 0;
  return true;
}
