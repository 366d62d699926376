// A string pool that also maps each stored string to a 16-bit value, through buckets
// of (string, value) entries. Its range grows when a string does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/util/string_pool.h"

struct string_hash_entry {
  const char* str;
  int16_t value;  // -1 ends the used part of a bucket
};

const int STRING_HASH_BUCKET_STEP = 16;

class string_hash_table : public string_pool {
 public:
  // A table of bucket_count buckets over size bytes taken from allocator (null: the
  // default allocator), growing by growth_step bytes at a time (capped by the system
  // setting for growable string tables).
  string_hash_table(const char* name, int bucket_count, size_t size, size_t growth_step, q_allocator* allocator);
  ~string_hash_table() override;

  // Sets the value of s (ignoring case), storing s first when it is new; the stored
  // string, or null when it cannot be stored. The empty string and the value -1 (the
  // bucket terminator) are refused. Growth moves the stored strings: keep values, not
  // the returned pointers, across adds.
  const char* set_value(const char* s, int16_t value, const char* file, int line);
  // The value of s, or -1.
  int get_value(const char* s);

  // Only offset 0 and the saved mark are allowed; the strings dropped leave their buckets.
  bool private_restore_to_mark(uint32_t offset, const char* file, int line) override;
  bool private_clear(const char* file, int line) override;

  int get_bucket_count() const { return bucket_count_; }

 private:
  struct bucket {
    string_hash_entry* entries;
    int capacity;
  };

  bucket& bucket_of(const char* s);
  string_hash_entry* find_entry(const char* s);
  bool grow_for(size_t stored);
  bool enter(const char* stored, int16_t value);
  void remove_stored(const char* stored);
  void clear_buckets();
  void give_back(void* block);

  q_allocator* allocator_;
  bool owns_memory_;
  int bucket_count_;
  bucket* buckets_;
  size_t growth_step_;
};
