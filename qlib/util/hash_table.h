// Fixed-capacity chained hash tables that live entirely inside one object: N entries,
// N buckets, no allocation after construction. Duplicate keys and a full table make an
// insert fail; a new key goes to the front of its bucket's chain; iteration visits the
// buckets in order and each chain from its head.
//
// In memory a link holds entry + 1 (0 ends a chain), so zero-filled storage is an empty
// table; write_image writes the documented image (class word 0, free head, bucket heads,
// next links with all ones for none, keys, values, key buffers) in the byte order of the
// swap flag in effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/base/string_hash.h"

// Where write_image sends its bytes.
class hash_image_sink {
 public:
  virtual ~hash_image_sink() {}
  // Writes all bytes; false on any failure.
  virtual bool write(const void* data, size_t size) = 0;
};

// Construction tag: the object's storage is known to be zero-filled (static storage
// before construction, or calloc'd memory), so an empty table needs no writes at all.
struct hash_table_zeroed_t {};
const hash_table_zeroed_t hash_table_zeroed = {};

// A table built in fresh zero-filled memory from the C heap: large tables cost no pages
// until entries land in them. Null when memory is short; give it back with
// hash_table_destroy_zeroed.
template <class Table>
Table* hash_table_create_zeroed() {
  void* memory = calloc(1, sizeof(Table));
  return memory ? new (memory) Table(hash_table_zeroed) : nullptr;
}

template <class Table>
void hash_table_destroy_zeroed(Table* table) {
  if (!table) return;
  table->~Table();
  free(table);
}

namespace hash_image {

// Buffers the image and hands it to the sink in large pieces.
class writer {
 public:
  explicit writer(hash_image_sink* sink) : sink_(sink), used_(0), written_(0), ok_(sink != nullptr) {}

  void bytes(const void* data, size_t size) {
    const uint8_t* from = static_cast<const uint8_t*>(data);
    while (size > 0 && ok_) {
      if (used_ == sizeof buffer_) flush();
      size_t room = sizeof buffer_ - used_;
      size_t piece = size < room ? size : room;
      memcpy(buffer_ + used_, from, piece);
      used_ += piece;
      written_ += piece;
      from += piece;
      size -= piece;
    }
  }

  void zeros(size_t size) {
    static const uint8_t none[64] = {};
    while (size > 0) {
      size_t piece = size < sizeof none ? size : sizeof none;
      bytes(none, piece);
      size -= piece;
    }
  }

  // An unsigned word of any width, byte-reversed when swapping.
  template <class word>
  void put(word value, bool swap) {
    uint8_t out[sizeof(word)];
    for (size_t i = 0; i < sizeof(word); ++i) {
      size_t shift = 8 * (swap ? sizeof(word) - 1 - i : i);
      out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift);
    }
    bytes(out, sizeof out);
  }

  void pad_to(size_t multiple) {
    if (multiple > 1 && written_ % multiple) zeros(multiple - written_ % multiple);
  }

  bool finish() {
    flush();
    return ok_;
  }

 private:
  void flush() {
    if (ok_ && used_ > 0) ok_ = sink_->write(buffer_, used_);
    used_ = 0;
  }

  hash_image_sink* sink_;
  uint8_t buffer_[4096];
  size_t used_;
  uint64_t written_;
  bool ok_;
};

// Bytes a key or value takes in the image: addresses are 4-byte words written as 0.
template <class T>
constexpr size_t image_size() {
  return std::is_pointer<T>::value ? 4 : sizeof(T);
}

// Writes one key or value: 0 for addresses, integers as words, anything else as its
// bytes reversed as one unit when swapping.
template <class T>
void put_item(writer& out, const T& item, bool swap) {
  if constexpr (std::is_pointer<T>::value) {
    out.zeros(4);
  } else if constexpr (std::is_integral<T>::value || std::is_enum<T>::value) {
    out.put(static_cast<std::make_unsigned_t<std::conditional_t<std::is_enum<T>::value, int, T>>>(item), swap);
  } else if constexpr (!std::is_trivially_copyable<T>::value) {
    out.zeros(sizeof(T));  // an object with its own copy rules has no byte image
  } else {
    uint8_t raw[sizeof(T)];
    memcpy(raw, &item, sizeof(T));
    if (swap) {
      for (size_t i = 0; i < sizeof(T) / 2; ++i) {
        uint8_t keep = raw[i];
        raw[i] = raw[sizeof(T) - 1 - i];
        raw[sizeof(T) - 1 - i] = keep;
      }
    }
    out.bytes(raw, sizeof raw);
  }
}

// Where a value array starts in the image: 8-byte values at a multiple of 8, all
// others at the multiple of 4 the keys end on.
template <class T>
constexpr size_t value_alignment() {
  return image_size<T>() == 8 ? 8 : 4;
}

}  // namespace hash_image

template <class Key, int (*HASH)(Key, int), int N, class Index>
class hash_table {
  static_assert(std::is_unsigned<Index>::value, "an index is an unsigned word");
  static_assert(N > 0 && static_cast<uint64_t>(N) < static_cast<uint64_t>(static_cast<Index>(~Index(0))),
                "N entries and the all-ones 'none' must fit the index");

 public:
  static constexpr Index NONE = static_cast<Index>(~Index(0));
  static constexpr int CAPACITY = N;

  hash_table() { reset(); }
  explicit hash_table(hash_table_zeroed_t) {}

  // Whether a stored key is the key looked for.
  virtual bool keys_equal(const Key& stored, const Key& probe) const { return stored == probe; }  // 0
  virtual ~hash_table() {}                                                                          // 1
  // Enters a key; false when it is present already or the table is full.
  virtual bool insert_key(Key key) { return insert_index(key) != NONE; }                          // 2
  // Writes the table's image; false when any byte could not be written.
  virtual bool write_image(hash_image_sink* sink) const {                                           // 3
    uint8_t* used = mark_used();
    if (!used) return false;
    hash_image::writer out(sink);
    write_table_image(out, used);
    delete[] used;
    return out.finish();
  }

  // Empties the table: every bucket empty, every entry free.
  void reset() {
    memset(bucket_heads_, 0, sizeof bucket_heads_);
    free_top_ = 0;
    high_water_ = 0;
    count_ = 0;
  }

  // Entry of the key, or NONE.
  Index find(Key key) const {
    for (Index link = bucket_heads_[bucket_of(key)]; link; link = next_[link - 1]) {
      if (keys_equal(keys_[link - 1], key)) return static_cast<Index>(link - 1);
    }
    return NONE;
  }

  // Takes the key out; false when absent. Its entry is the next one handed out.
  bool remove(Key key) {
    Index* link = &bucket_heads_[bucket_of(key)];
    while (*link) {
      Index entry = static_cast<Index>(*link - 1);
      if (keys_equal(keys_[entry], key)) {
        *link = next_[entry];
        next_[entry] = free_top_;
        free_top_ = static_cast<Index>(entry + 1);
        --count_;
        return true;
      }
      link = &next_[entry];
    }
    return false;
  }

  // First entry in iteration order, or NONE when empty.
  Index first() const { return first_from_bucket(0); }

  // The entry after the given one in iteration order, or NONE at the end.
  Index next(Index entry) const {
    if (entry >= N) return NONE;
    if (next_[entry]) return static_cast<Index>(next_[entry] - 1);
    return first_from_bucket(bucket_of(keys_[entry]) + 1);
  }

  const Key& key_at(Index entry) const { return keys_[entry]; }
  int count() const { return count_; }
  bool is_full() const { return free_top_ == 0 && high_water_ >= N; }
  int bucket_of(Key key) const { return HASH(key, N); }

 protected:
  // Stores a new key; its entry, or NONE when present or full.
  Index insert_index(Key key) {
    if (find(key) != NONE) return NONE;
    Index entry;
    if (free_top_) {
      entry = static_cast<Index>(free_top_ - 1);
      free_top_ = next_[entry];
    } else if (high_water_ < N) {
      entry = static_cast<Index>(high_water_++);
    } else {
      return NONE;
    }
    keys_[entry] = key;
    Index& head = bucket_heads_[bucket_of(key)];
    next_[entry] = head;
    head = static_cast<Index>(entry + 1);
    ++count_;
    return entry;
  }

  Index first_from_bucket(int bucket) const {
    for (; bucket < N; ++bucket) {
      if (bucket_heads_[bucket]) return static_cast<Index>(bucket_heads_[bucket] - 1);
    }
    return NONE;
  }

  // Marks the entries in use (one byte each, delete[] when done); null when out of memory.
  uint8_t* mark_used() const {
    uint8_t* used = new (std::nothrow) uint8_t[N]();
    if (!used) return nullptr;
    for (int bucket = 0; bucket < N; ++bucket) {
      for (Index link = bucket_heads_[bucket]; link; link = next_[link - 1]) used[link - 1] = 1;
    }
    return used;
  }

  // The links and keys of the image; used holds the in-use marks.
  void write_table_image(hash_image::writer& out, const uint8_t* used) const {
    bool swap = swap_bytes;
    out.put(static_cast<uint32_t>(0), swap);
    out.put(image_free_head(), swap);
    for (int bucket = 0; bucket < N; ++bucket) out.put(image_link(bucket_heads_[bucket]), swap);
    for (int entry = 0; entry < N; ++entry) out.put(image_next(entry, used), swap);
    out.pad_to(4);
    for (int entry = 0; entry < N; ++entry) {
      if (used[entry]) {
        hash_image::put_item(out, keys_[entry], swap);
      } else {
        out.zeros(hash_image::image_size<Key>());
      }
    }
  }

  Index image_link(Index link) const { return link ? static_cast<Index>(link - 1) : NONE; }

  // The free list as a table that never left its initial order would hold it: the freed
  // entries last-in first, then the untouched tail.
  Index image_free_head() const {
    if (free_top_) return static_cast<Index>(free_top_ - 1);
    return high_water_ < N ? static_cast<Index>(high_water_) : NONE;
  }

  Index image_next(int entry, const uint8_t* used) const {
    if (entry >= high_water_) return entry + 1 < N ? static_cast<Index>(entry + 1) : NONE;
    if (used[entry]) return image_link(next_[entry]);
    if (next_[entry]) return static_cast<Index>(next_[entry] - 1);
    return high_water_ < N ? static_cast<Index>(high_water_) : NONE;
  }

  Index free_top_;
  Index bucket_heads_[N];
  Index next_[N];
  Key keys_[N];
  int high_water_;
  int count_;
};

// A table with a value beside every key.
template <class Key, class Value, int (*HASH)(Key, int), int N, class Index>
class data_hash_table : public hash_table<Key, HASH, N, Index> {
  typedef hash_table<Key, HASH, N, Index> base;

 public:
  data_hash_table() {}
  explicit data_hash_table(hash_table_zeroed_t zeroed) : base(zeroed) {}

  // Enters a key with a copy of the value; false when present or full.
  virtual bool insert_value(Key key, const Value* value) {  // 4
    Index entry = this->insert_index(key);
    if (entry == base::NONE) return false;
    values_[entry] = *value;
    return true;
  }

  bool write_image(hash_image_sink* sink) const override {
    hash_image::writer out(sink);
    uint8_t* used = this->mark_used();
    if (!used) return false;
    this->write_table_image(out, used);
    write_values(out, used);
    delete[] used;
    return out.finish();
  }

  // The value of the key, or null.
  Value* find_value(Key key) {
    Index entry = this->find(key);
    return entry == base::NONE ? nullptr : &values_[entry];
  }
  const Value* find_value(Key key) const {
    Index entry = this->find(key);
    return entry == base::NONE ? nullptr : &values_[entry];
  }

  Value& value_at(Index entry) { return values_[entry]; }
  const Value& value_at(Index entry) const { return values_[entry]; }

 protected:
  void write_values(hash_image::writer& out, const uint8_t* used) const {
    bool swap = swap_bytes;
    out.pad_to(hash_image::value_alignment<Value>());
    for (int entry = 0; entry < N; ++entry) {
      if (used[entry]) {
        hash_image::put_item(out, values_[entry], swap);
      } else {
        out.zeros(hash_image::image_size<Value>());
      }
    }
  }

  Value values_[N];
};

// String keys kept by pointer (the caller keeps the strings alive), compared ignoring case.
template <class Value, int N, class Index>
class str_data_hash_table_cached : public data_hash_table<const char*, Value, string_hash, N, Index> {
  typedef data_hash_table<const char*, Value, string_hash, N, Index> base;

 public:
  str_data_hash_table_cached() {}
  explicit str_data_hash_table_cached(hash_table_zeroed_t zeroed) : base(zeroed) {}
  bool keys_equal(const char* const& stored, const char* const& probe) const override {
    return names_equal(stored, probe);
  }
};

// A set of string keys kept by pointer, compared ignoring case.
template <int N, class Index>
class str_hash_table_cached : public hash_table<const char*, string_hash, N, Index> {
  typedef hash_table<const char*, string_hash, N, Index> base;

 public:
  str_hash_table_cached() {}
  explicit str_hash_table_cached(hash_table_zeroed_t zeroed) : base(zeroed) {}
  bool keys_equal(const char* const& stored, const char* const& probe) const override {
    return names_equal(stored, probe);
  }
};

// String keys copied into L-byte buffers of the table (cut to L - 1 characters; a
// longer name finds the entry of its first L - 1 characters), compared ignoring case.
template <class Value, int N, int L, class Index>
class str_data_hash_table : public data_hash_table<const char*, Value, string_hash, N, Index> {
  static_assert(L > 1, "a key buffer holds at least one character");
  typedef data_hash_table<const char*, Value, string_hash, N, Index> base;

 public:
  str_data_hash_table() {}
  explicit str_data_hash_table(hash_table_zeroed_t zeroed) : base(zeroed) {}

  bool keys_equal(const char* const& stored, const char* const& probe) const override {
    return names_equal(stored, probe);
  }

  bool insert_key(const char* key) override { return insert_copy(key) != base::NONE; }

  bool insert_value(const char* key, const Value* value) override {
    Index entry = insert_copy(key);
    if (entry == base::NONE) return false;
    this->values_[entry] = *value;
    return true;
  }

  bool write_image(hash_image_sink* sink) const override {
    hash_image::writer out(sink);
    uint8_t* used = this->mark_used();
    if (!used) return false;
    this->write_table_image(out, used);
    this->write_values(out, used);
    for (int entry = 0; entry < N; ++entry) {
      if (used[entry]) {
        out.bytes(key_buffers_[entry], L);
      } else {
        out.zeros(L);
      }
    }
    delete[] used;
    return out.finish();
  }

  Index find(const char* key) const {
    char probe[L];
    return base::find(cut(key, probe));
  }
  bool remove(const char* key) {
    char probe[L];
    return base::remove(cut(key, probe));
  }
  Value* find_value(const char* key) {
    Index entry = find(key);
    return entry == base::NONE ? nullptr : &this->values_[entry];
  }

 private:
  // The key as the table keeps it: at most L - 1 characters.
  static const char* cut(const char* key, char* out) {
    if (!key) key = "";
    size_t length = strnlen(key, L - 1);
    memcpy(out, key, length);
    out[length] = 0;
    return out;
  }

  Index insert_copy(const char* key) {
    char probe[L];
    Index entry = this->insert_index(cut(key, probe));
    if (entry == base::NONE) return entry;
    memset(key_buffers_[entry], 0, L);
    memcpy(key_buffers_[entry], probe, strlen(probe));
    this->keys_[entry] = key_buffers_[entry];
    return entry;
  }

  char key_buffers_[N][L];
};
