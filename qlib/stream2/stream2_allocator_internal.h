// What the files of the stream2 allocator classes share: the allocator-object pool and the
// creation of an allocator from its def. Only qlib/stream2 includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "qlib/stream2/stream2_allocator.h"

// A def's signed size as a size (negative is 0), and its alignment (below 2 is 1).
uint32_t stream2_positive(int32_t value);
uint32_t stream2_alignment_of(int32_t value);

// Whether [first, last] overlaps the pool's range, ends included; false without a pool.
bool stream2_pool_overlaps(q_allocator* pool, uintptr_t first, uintptr_t last);

// Memory for an object from the allocator-object pool (null when it has none), and its
// return when the pool can take memory back.
void* stream2_object_memory(size_t size, size_t alignment);
void stream2_object_free(void* memory);

// Runs a creation with the allocator-object pool lent to the def, registers the result
// and gives the def its pool back.
class stream2_creation_scope {
 public:
  explicit stream2_creation_scope(stream2_allocator_def* def);
  ~stream2_creation_scope();
  stream2_creation_scope(const stream2_creation_scope&) = delete;
  stream2_creation_scope& operator=(const stream2_creation_scope&) = delete;

  // An allocator of class T in the allocator-object pool, named after the def; null when
  // the pool has no room.
  template <class T, class... Args>
  T* make(Args... args) {
    void* memory = stream2_object_memory(sizeof(T), alignof(T));
    if (!memory) return nullptr;
    T* allocator = new (memory) T(args...);
    allocator->set_name(def_->name);
    return allocator;
  }

  // Registers the allocator under the def's index; an allocator the table refuses is
  // destroyed and null answered.
  stream2_allocator* finish(stream2_allocator* allocator);

 private:
  stream2_allocator_def* def_;
  q_allocator* saved_;
};
