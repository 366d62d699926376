// A growable chained hash table with a fixed limit: storage starts small and doubles as
// entries arrive (with as many buckets as entry places), up to the capacity given at
// init; a full table, a present key or exhausted memory make an insert fail. Memory
// comes from the allocator given at init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qlib/base/string_hash.h"
#include "qlib/memory/q_allocator.h"

template <class Key, class Value, int (*HASH)(Key, int)>
class dynamic_hash_table_basic {
  static_assert(std::is_trivially_copyable<Key>::value && std::is_trivially_copyable<Value>::value,
                "entries move by copying their bytes");

 public:
  static const uint32_t NONE = 0xFFFFFFFFu;
  static const uint32_t FIRST_PLACES = 64;

  dynamic_hash_table_basic() : allocator_(nullptr), capacity_(0), places_(0), count_(0), high_water_(0),
                               free_top_(0), buckets_(nullptr), next_(nullptr), keys_(nullptr), values_(nullptr) {}
  ~dynamic_hash_table_basic() { shutdown(); }
  dynamic_hash_table_basic(const dynamic_hash_table_basic&) = delete;
  dynamic_hash_table_basic& operator=(const dynamic_hash_table_basic&) = delete;

  // Sets the limit and the allocator (which must be able to free); empties the table.
  // Nothing is allocated until the first insert.
  bool init(uint32_t capacity, q_allocator* allocator) {
    shutdown();
    if (!allocator || !allocator->private_can_free() || capacity == 0 || capacity >= NONE) return false;
    allocator_ = allocator;
    capacity_ = capacity;
    return true;
  }

  // Gives every block back; the table is empty and needs init again.
  void shutdown() {
    if (allocator_) {
      allocator_->private_free(buckets_, nullptr, 0);
      allocator_->private_free(next_, nullptr, 0);
      allocator_->private_free(keys_, nullptr, 0);
      allocator_->private_free(values_, nullptr, 0);
    }
    allocator_ = nullptr;
    capacity_ = places_ = count_ = high_water_ = free_top_ = 0;
    buckets_ = next_ = nullptr;
    keys_ = nullptr;
    values_ = nullptr;
  }

  // Empties the table and keeps its storage.
  void clear() {
    if (buckets_) memset(buckets_, 0, places_ * sizeof(uint32_t));
    count_ = high_water_ = free_top_ = 0;
  }

  // Enters key with value; false when present, full or out of memory.
  bool insert(Key key, const Value& value) {
    if (!allocator_ || find_entry(key) != NONE) return false;
    if (free_top_ == 0 && high_water_ == places_ && !grow()) return false;
    uint32_t entry;
    if (free_top_) {
      entry = free_top_ - 1;
      free_top_ = next_[entry];
    } else {
      entry = high_water_++;
    }
    keys_[entry] = key;
    values_[entry] = value;
    uint32_t& head = buckets_[bucket_of(key)];
    next_[entry] = head;
    head = entry + 1;
    ++count_;
    return true;
  }

  // The value of the key, or null.
  Value* find(Key key) {
    uint32_t entry = find_entry(key);
    return entry == NONE ? nullptr : &values_[entry];
  }

  // Takes the key out; false when absent.
  bool remove(Key key) {
    if (!buckets_) return false;
    uint32_t* link = &buckets_[bucket_of(key)];
    while (*link) {
      uint32_t entry = *link - 1;
      if (keys_[entry] == key) {
        *link = next_[entry];
        next_[entry] = free_top_;
        free_top_ = entry + 1;
        --count_;
        return true;
      }
      link = &next_[entry];
    }
    return false;
  }

  // Calls visit_entry(key, value) for every entry, bucket by bucket; stops when it
  // answers false. visit must not change the table.
  template <class Visit>
  void visit(Visit visit_entry) {
    for (uint32_t bucket = 0; bucket < places_; ++bucket) {
      for (uint32_t link = buckets_[bucket]; link; link = next_[link - 1]) {
        if (!visit_entry(keys_[link - 1], values_[link - 1])) return;
      }
    }
  }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }

 private:
  int bucket_of(Key key) const { return HASH(key, static_cast<int>(places_)); }

  uint32_t find_entry(Key key) const {
    if (!buckets_) return NONE;
    for (uint32_t link = buckets_[bucket_of(key)]; link; link = next_[link - 1]) {
      if (keys_[link - 1] == key) return link - 1;
    }
    return NONE;
  }

  template <class T>
  T* take(uint32_t places) {
    return static_cast<T*>(allocator_->private_alloc(static_cast<size_t>(places) * sizeof(T), alignof(T) < 4 ? 4 : alignof(T),
                                                     nullptr, 0));
  }

  // Doubles the places (up to the capacity) and rechains every entry; entries keep
  // their places, so the free list stays as it was.
  bool grow() {
    if (places_ >= capacity_) return false;
    uint32_t places = places_ ? places_ * 2 : FIRST_PLACES;
    if (places > capacity_ || places < places_) places = capacity_;
    uint32_t* buckets = take<uint32_t>(places);
    uint32_t* next = take<uint32_t>(places);
    Key* keys = take<Key>(places);
    Value* values = take<Value>(places);
    if (!buckets || !next || !keys || !values) {
      allocator_->private_free(buckets, nullptr, 0);
      allocator_->private_free(next, nullptr, 0);
      allocator_->private_free(keys, nullptr, 0);
      allocator_->private_free(values, nullptr, 0);
      return false;
    }
    memset(buckets, 0, places * sizeof(uint32_t));
    if (places_) {
      memcpy(keys, keys_, high_water_ * sizeof(Key));
      memcpy(values, values_, high_water_ * sizeof(Value));
      memcpy(next, next_, high_water_ * sizeof(uint32_t));  // keeps the free list's links
    }
    uint32_t old_places = places_;
    uint32_t* old_buckets = buckets_;
    uint32_t* old_next = next_;
    places_ = places;
    for (uint32_t bucket = 0; bucket < old_places; ++bucket) {
      for (uint32_t link = old_buckets[bucket]; link; link = old_next[link - 1]) {
        uint32_t entry = link - 1;
        uint32_t& head = buckets[bucket_of(keys[entry])];
        next[entry] = head;
        head = entry + 1;
      }
    }
    allocator_->private_free(buckets_, nullptr, 0);
    allocator_->private_free(next_, nullptr, 0);
    allocator_->private_free(keys_, nullptr, 0);
    allocator_->private_free(values_, nullptr, 0);
    buckets_ = buckets;
    next_ = next;
    keys_ = keys;
    values_ = values;
    return true;
  }

  q_allocator* allocator_;
  uint32_t capacity_;
  uint32_t places_;
  uint32_t count_;
  uint32_t high_water_;
  uint32_t free_top_;  // entry + 1 of the last freed place, 0 when none
  uint32_t* buckets_;  // entry + 1 of each chain's head, 0 when empty
  uint32_t* next_;
  Key* keys_;
  Value* values_;
};

// The 64-bit-key table of the shared primitive tables.
template <class Value>
using uint64_hash_table = dynamic_hash_table_basic<uint64_t, Value, uint64_hash>;
