// A fixed-capacity pool of objects over one aligned block with a name: a free list and a
// used list, guarded by a lock. Nothing is allocated after init; taking an object when none
// is free answers null.
//
// The file layer keeps its handles ("cfile list pool"), its memory handles
// ("cf_memory_handle pool") and its operating-system file records ("object pool") here, so
// that the number of open files is bounded at start-up and a shutdown can find every object
// still in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "qlib/os/cs_wrapper.h"

template <typename T>
class object_pool {
 public:
  static constexpr int32_t NO_NODE = -1;
  static constexpr size_t NAME_SIZE = 32;

  object_pool() : nodes_(nullptr), capacity_(0), used_count_(0), free_head_(NO_NODE),
                  used_head_(NO_NODE), alignment_(0) {
    name_[0] = '\0';
  }
  ~object_pool() { shutdown(); }
  object_pool(const object_pool&) = delete;
  object_pool& operator=(const object_pool&) = delete;

  // Allocates the block for `capacity` objects at `alignment` (a power of two, at least the
  // object's own) and puts every object on the free list. false when the pool is already
  // set up, the capacity is 0 or the block cannot be had.
  bool init(const char* name, uint32_t capacity, size_t alignment = 16) {
    cs_scope hold(&lock_);
    if (nodes_ != nullptr || capacity == 0) return false;
    if (alignment < alignof(node)) alignment = alignof(node);
    if ((alignment & (alignment - 1)) != 0) return false;
    void* block = ::operator new(sizeof(node) * static_cast<size_t>(capacity),
                                 std::align_val_t(alignment), std::nothrow);
    if (block == nullptr) return false;
    nodes_ = static_cast<node*>(block);
    alignment_ = alignment;
    capacity_ = capacity;
    used_count_ = 0;
    strncpy(name_, name ? name : "", NAME_SIZE - 1);
    name_[NAME_SIZE - 1] = '\0';
    for (uint32_t i = 0; i < capacity; ++i) {
      nodes_[i].in_use = false;
      nodes_[i].prev = NO_NODE;
      nodes_[i].next = i + 1 < capacity ? static_cast<int32_t>(i + 1) : NO_NODE;
    }
    free_head_ = 0;
    used_head_ = NO_NODE;
    return true;
  }

  // Destroys the objects still in use and frees the block; the pool can be set up again.
  void shutdown() {
    cs_scope hold(&lock_);
    if (nodes_ == nullptr) return;
    for (int32_t i = used_head_; i != NO_NODE; i = nodes_[i].next) object_at(i)->~T();
    ::operator delete(static_cast<void*>(nodes_), std::align_val_t(alignment_));
    nodes_ = nullptr;
    capacity_ = 0;
    used_count_ = 0;
    free_head_ = NO_NODE;
    used_head_ = NO_NODE;
  }

  // A value-initialised object from the free list, now on the used list; null when none is free.
  T* take() {
    cs_scope hold(&lock_);
    if (free_head_ == NO_NODE) return nullptr;
    const int32_t index = free_head_;
    node& n = nodes_[index];
    free_head_ = n.next;
    n.in_use = true;
    n.prev = NO_NODE;
    n.next = used_head_;
    if (used_head_ != NO_NODE) nodes_[used_head_].prev = index;
    used_head_ = index;
    ++used_count_;
    return new (n.storage) T();
  }

  // Destroys an object of this pool and puts it back on the free list; false for anything
  // that is not an object in use of this pool.
  bool give_back(T* object) {
    cs_scope hold(&lock_);
    const int32_t index = index_of(object);
    if (index == NO_NODE || !nodes_[index].in_use) return false;
    node& n = nodes_[index];
    object->~T();
    if (n.prev != NO_NODE) nodes_[n.prev].next = n.next; else used_head_ = n.next;
    if (n.next != NO_NODE) nodes_[n.next].prev = n.prev;
    n.in_use = false;
    n.prev = NO_NODE;
    n.next = free_head_;
    free_head_ = index;
    --used_count_;
    return true;
  }

  // The most recently taken object still in use, or null; for walking every object at shutdown.
  T* first_used() {
    cs_scope hold(&lock_);
    return used_head_ == NO_NODE ? nullptr : object_at(used_head_);
  }

  // True when the object is one of this pool's objects in use.
  bool is_in_use(const T* object) {
    cs_scope hold(&lock_);
    const int32_t index = index_of(object);
    return index != NO_NODE && nodes_[index].in_use;
  }

  bool is_initialised() const { return nodes_ != nullptr; }
  uint32_t capacity() const { return capacity_; }
  uint32_t used_count() const { return used_count_; }
  uint32_t free_count() const { return capacity_ - used_count_; }
  const char* name() const { return name_; }
  // Bytes of the block, links included.
  size_t block_size() const { return sizeof(node) * static_cast<size_t>(capacity_); }

 private:
  struct node {
    alignas(T) unsigned char storage[sizeof(T)];
    int32_t prev;
    int32_t next;
    bool in_use;
  };

  T* object_at(int32_t index) { return std::launder(reinterpret_cast<T*>(nodes_[index].storage)); }

  // The node index of an object's address, NO_NODE when it is not the start of one.
  int32_t index_of(const T* object) const {
    if (nodes_ == nullptr || object == nullptr) return NO_NODE;
    const uintptr_t first = reinterpret_cast<uintptr_t>(nodes_);
    const uintptr_t at = reinterpret_cast<uintptr_t>(object);
    if (at < first) return NO_NODE;
    const uintptr_t distance = at - first;
    if (distance % sizeof(node) != offsetof(node, storage)) return NO_NODE;
    const uintptr_t index = distance / sizeof(node);
    return index < capacity_ ? static_cast<int32_t>(index) : NO_NODE;
  }

  cs_wrapper lock_;
  node* nodes_;
  uint32_t capacity_;
  uint32_t used_count_;
  int32_t free_head_;
  int32_t used_head_;
  size_t alignment_;
  char name_[NAME_SIZE];
};
