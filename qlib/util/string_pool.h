// A linear pool of zero-terminated strings stored back to back, so a whole set of
// names is dropped with one restore. Each string starts at an even offset and is
// followed by at least two zero bytes: L + 2 bytes for an even length L, L + 3 for odd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

// An optional index from string to stored copy, consulted by find.
class string_pool_index {
 public:
  virtual ~string_pool_index() {}
  // Enters a stored copy.
  virtual void enter(const char* stored) = 0;
  // The stored copy equal to s (ignoring case), or null.
  virtual const char* lookup(const char* s) = 0;
};

class string_pool : public q_mempool_base {
 public:
  explicit string_pool(const char* name);
  // Over a range; a null name becomes "string_pool".
  string_pool(void* range, size_t size, const char* name);

  // Stores a copy of s; null after reporting when the caller may not change the pool or
  // the copy does not fit (a null s is refused silently).
  const char* add(const char* s, const char* file, int line);
  // The stored copy equal to s ignoring case, or null.
  const char* find(const char* s);
  // The stored copy of s, stored now when it is not there yet.
  const char* find_or_add(const char* s, const char* file, int line);

  uint32_t private_mark() override;
  // Only offset 0 and the saved mark (MEMPOOL_SAVED_MARK or its value) are allowed.
  bool private_restore_to_mark(uint32_t offset, const char* file, int line) override;
  bool private_clear(const char* file, int line) override;
  bool private_is_ready() override { return true; }

  void set_index(string_pool_index* index) { index_ = index; }
  int get_count() const { return count_; }

  // Bytes a string of the given length takes in the pool.
  static size_t stored_size(size_t length) { return length + (length & 1) + 2; }
  // The string stored after s.
  static const char* next_string(const char* s);

 protected:
  // Copies s to the current offset with its padding; the caller has checked the room.
  const char* store(const char* s, size_t length, const char* file, int line);
  // The reports of a refused add; true when the string fits.
  bool can_store(size_t length);

  string_pool_index* index_;
  int count_;
  int count_at_mark_;
};
