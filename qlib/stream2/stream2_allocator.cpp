// The stream2 allocator classes, their creation functions and the allocator groups.
#include "qlib/stream2/stream2_allocator.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/util/debug_print.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/qerror.h"

#define STREAM2_ALLOCATOR_MODULE "stream2\\stream2_allocator"

uint64_t stream2_align_up(uint64_t value, uint64_t alignment) {
  if (alignment <= 1) return value;
  uint64_t rest = value % alignment;
  return rest ? value + (alignment - rest) : value;
}

stream2_allocator_def stream2_allocator_def_make(uint8_t index, const char* name) {
  stream2_allocator_def def;
  memset(&def, 0, sizeof def);
  def.index = index;
  def.name = name;
  def.cpu_alignment = 1;
  def.gpu_alignment = 1;
  return def;
}

stream2_allocator::stream2_allocator() : suspended_(0), backing_(nullptr) { name_[0] = 0; }

stream2_allocator::~stream2_allocator() {}

void stream2_allocator::set_name(const char* name) { copy_string(name_, sizeof name_, name ? name : ""); }

namespace {

uint32_t clamp_u32(size_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

uint32_t positive(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

uint32_t alignment_of(int32_t value) { return value > 1 ? static_cast<uint32_t>(value) : 1; }

// [first, last] overlaps [start, start + size], ends included.
bool overlaps(uintptr_t first, uintptr_t last, const void* start, size_t size) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  return first <= begin + size && last >= begin;
}

bool pool_overlaps(q_allocator* pool, uintptr_t first, uintptr_t last) {
  return pool && overlaps(first, last, pool->private_get_base(), pool->private_get_total());
}

// Memory for an object from the allocator-object pool.
void* object_memory(size_t size, size_t alignment) {
  q_allocator* pool = stream2_allocator_object_pool();
  return pool ? pool->private_alloc(size, alignment, QLIB_SRC) : nullptr;
}

void object_free(void* memory) {
  q_allocator* pool = stream2_allocator_object_pool();
  if (pool && memory && pool->private_can_free()) pool->private_free(memory, QLIB_SRC);
}

// A split mempool over the def's ranges: cpu always, gpu when its size is positive.
split_mempool* create_split_pool(const stream2_allocator_def* def) {
  void* memory = object_memory(sizeof(split_mempool), alignof(split_mempool));
  if (!memory) return nullptr;
  split_mempool* pool = new (memory) split_mempool();
  pool->init(reinterpret_cast<void*>(def->cpu_base), positive(def->cpu_size), def->name,
             alignment_of(def->cpu_alignment), 0);
  if (def->gpu_size > 0) {
    pool->own_gpu_pool().init(reinterpret_cast<void*>(def->gpu_base), positive(def->gpu_size), def->name,
                              alignment_of(def->gpu_alignment), 0);
    pool->private_attach_gpu_pool(&pool->own_gpu_pool());
  }
  return pool;
}

void destroy_split_pool(split_mempool* pool) {
  if (!pool) return;
  pool->~split_mempool();
  object_free(pool);
}

void mark_gpu_pool(split_mempool* pool) {
  q_allocator* gpu = pool ? pool->private_get_gpu_pool() : nullptr;
  if (gpu) gpu->set_flag_bits(ALLOCATOR_STREAM2_MANAGED, true);
}

size_t used_of(q_allocator* pool) { return pool ? pool->private_get_used() : 0; }

// Suspension of the pool classes locks the pool for the calling thread.
void lock_for_caller(q_allocator* pool) {
  if (!pool) return;
  pool->private_is_owned();
  pool->lock_allocator();
}

// ---- Split-pool classes ----

class split_pool_allocator : public stream2_allocator {
 public:
  split_pool_allocator(split_mempool* pool, bool owned) : pool_(pool), owned_(owned) { backing_ = pool; }
  ~split_pool_allocator() override { forget_pool(); }

  void release_memory() override { forget_pool(); }
  void take_ownership() override {
    if (pool_) pool_->private_take_ownership();
  }
  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    return pool_ && pool_->private_can_alloc_split(cpu_size, gpu_size, cpu_alignment, gpu_alignment);
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
    *gpu = gpu_pool() ? clamp_u32(gpu_pool()->private_get_free()) : 0;
  }
  bool is_empty() override { return used_of(pool_) == 0 && used_of(gpu_pool()) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return pool_overlaps(pool_, first, last); }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return pool_overlaps(gpu_pool(), first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  int gpu_total() override { return gpu_pool() ? static_cast<int>(gpu_pool()->private_get_total()) : 0; }
  void compact() override {}
  void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) override {
    if (out_cpu) *out_cpu = cpu;
    if (out_gpu) *out_gpu = gpu;
  }

 protected:
  q_allocator* gpu_pool() { return pool_ ? pool_->private_get_gpu_pool() : nullptr; }

  // An owned pool is destroyed; a borrowed one belongs to its owner and is only forgotten.
  void forget_pool() {
    if (owned_) destroy_split_pool(pool_);
    pool_ = nullptr;
    backing_ = nullptr;
    owned_ = false;
  }

  split_mempool* pool_;
  bool owned_;
};

class mempool_allocator : public split_pool_allocator {
 public:
  mempool_allocator(split_mempool* pool, bool owned, bool single) : split_pool_allocator(pool, owned), single_(single) {}

  int capabilities() override { return single_ ? 6 : 7; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    if (!can_allocate(cpu_size, cpu_alignment, gpu_size, gpu_alignment)) return STREAM2_ALLOC_FAILED;
    void* cpu_address = pool_->private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = nullptr;
    if (gpu_size > 0) gpu_address = gpu_pool()->private_alloc(gpu_size, gpu_alignment, QLIB_SRC);
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return cpu_address ? STREAM2_ALLOC_DONE : STREAM2_ALLOC_FAILED;
  }

  void release(void* cpu, void* gpu) override {
    if (!single_ || suspended_ || !pool_) return;
    // The cpu part alone: a split pool's own clear would empty the gpu part too.
    if (cpu) pool_->q_mempool_base::private_restore_to_mark(0, QLIB_SRC);
    if (gpu && gpu_pool()) gpu_pool()->private_clear(QLIB_SRC);
  }

  void suspend() override {
    suspended_ = 1;
    lock_for_caller(pool_);
  }
  void resume(int) override {
    suspended_ = 0;
    if (pool_) pool_->unlock_allocator();
  }

 private:
  bool single_;
};

struct stack_mark {
  uint32_t cpu_position;
  uint32_t gpu_position;
  void* cpu;
  void* gpu;
  uint8_t released;
  char tag[STREAM2_MARK_TAG_SIZE];
};

class stack_allocator : public split_pool_allocator {
 public:
  explicit stack_allocator(split_mempool* pool) : split_pool_allocator(pool, true), mark_count_(0) {}

  int capabilities() override { return 7; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char* tag, uint32_t) override {
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    if (!pool_) return STREAM2_ALLOC_FAILED;
    q_mempool_base* gpu_part = gpu_pool() ? &pool_->own_gpu_pool() : nullptr;
    uint32_t cpu_position = pool_->get_offset();
    uint32_t gpu_position = gpu_part ? gpu_part->get_offset() : 0;
    void* cpu_address = pool_->private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = nullptr;
    if (gpu_size > 0 && gpu_part) gpu_address = gpu_part->private_alloc(gpu_size, gpu_alignment, QLIB_SRC);
    if (!cpu_address) {
      // Nothing half-made stays behind a failed allocation.
      roll_back(cpu_position, gpu_position);
      if (cpu) *cpu = nullptr;
      if (gpu) *gpu = nullptr;
      return STREAM2_ALLOC_FAILED;
    }
    if (mark_count_ < STREAM2_STACK_MARKS) {
      stack_mark& mark = marks_[mark_count_++];
      mark.cpu_position = cpu_position;
      mark.gpu_position = gpu_position;
      mark.cpu = cpu_address;
      mark.gpu = gpu_address;
      mark.released = 0;
      copy_string(mark.tag, sizeof mark.tag, tag ? tag : "");
    }
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return STREAM2_ALLOC_DONE;
  }

  void release(void* cpu, void*) override {
    if (suspended_ || !pool_) return;
    for (int index = mark_count_ - 1; index >= 0; --index) {
      if (marks_[index].cpu == cpu && !marks_[index].released) {
        marks_[index].released = 1;
        break;
      }
    }
    while (mark_count_ > 0 && marks_[mark_count_ - 1].released) {
      const stack_mark& mark = marks_[--mark_count_];
      roll_back(mark.cpu_position, mark.gpu_position);
    }
  }

  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

  int mark_count() const { return mark_count_; }

 private:
  void roll_back(uint32_t cpu_position, uint32_t gpu_position) {
    pool_->q_mempool_base::private_restore_to_mark(cpu_position, QLIB_SRC);
    if (gpu_pool()) pool_->own_gpu_pool().private_restore_to_mark(gpu_position, QLIB_SRC);
  }

  stack_mark marks_[STREAM2_STACK_MARKS];
  int mark_count_;
};

// ---- Slot class ----

struct slot_record {
  split_mempool pool;
  uint16_t next;
  uint16_t prev;
  uint8_t used;
  char tag[STREAM2_SLOT_TAG_SIZE];
  uint32_t tag_value;
};

class slot_allocator : public stream2_allocator {
 public:
  slot_allocator(uint32_t cpu_alignment, uint32_t gpu_alignment, stream2_slot_exhausted_fn exhausted)
      : cpu_alignment_(cpu_alignment), gpu_alignment_(gpu_alignment), exhausted_(exhausted), brackets_(nullptr),
        bracket_count_(0), slots_(nullptr), slot_count_(0) {}
  ~slot_allocator() override { release_memory(); }

  // Lays out the brackets and their slots from the running bases; false leaves none.
  bool set_up(const stream2_allocator_def* def, const stream2_bracket_spec* brackets, int count) {
    if (!brackets || count <= 0) return true;
    uint64_t total_gpu = 0;
    uint64_t total_slots = 0;
    for (int i = 0; i < count; ++i) {
      uint64_t slots = positive(brackets[i].count);
      total_gpu += slots * stream2_align_up(positive(brackets[i].gpu_size), gpu_alignment_);
      total_slots += slots;
    }
    if (def->cpu_base % cpu_alignment_ != 0) return false;
    if (total_gpu > 0 && def->gpu_base % gpu_alignment_ != 0) return false;
    // Slot lists are chained through 16-bit indices.
    if (total_slots >= STREAM2_NO_SLOT) return false;
    brackets_ = static_cast<stream2_bracket*>(object_memory(sizeof(stream2_bracket) * count, alignof(stream2_bracket)));
    if (!brackets_) return false;
    if (total_slots > 0) {
      slots_ = static_cast<slot_record*>(object_memory(sizeof(slot_record) * total_slots, alignof(slot_record)));
      if (!slots_) {
        object_free(brackets_);
        brackets_ = nullptr;
        return false;
      }
    }
    bracket_count_ = count;
    uint64_t cpu_running = def->cpu_base;
    uint64_t gpu_running = def->gpu_base;
    for (int i = 0; i < count; ++i) {
      stream2_bracket& bracket = brackets_[i];
      bracket.cpu_size = positive(brackets[i].cpu_size);
      bracket.gpu_size = positive(brackets[i].gpu_size);
      bracket.first_slot = slot_count_;
      bracket.slot_count = positive(brackets[i].count);
      bracket.free_head = STREAM2_NO_SLOT;
      bracket.used_head = STREAM2_NO_SLOT;
      for (uint32_t j = 0; j < bracket.slot_count; ++j) {
        uint64_t cpu_start = stream2_align_up(cpu_running, cpu_alignment_);
        cpu_running = cpu_start + bracket.cpu_size;
        uint64_t gpu_start = 0;
        if (bracket.gpu_size > 0) {
          gpu_start = stream2_align_up(gpu_running, gpu_alignment_);
          gpu_running = gpu_start + bracket.gpu_size;
        }
        make_slot(i, j, bracket, cpu_start, gpu_start);
      }
    }
    return true;
  }

  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    if (suspended_ || cpu_alignment > cpu_alignment_ || gpu_alignment > gpu_alignment_) return false;
    stream2_bracket* bracket = fitting_bracket(cpu_size, gpu_size);
    return bracket && bracket->free_head != STREAM2_NO_SLOT;
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = bracket_count_ ? brackets_[bracket_count_ - 1].cpu_size : 0;
    *gpu = bracket_count_ ? brackets_[bracket_count_ - 1].gpu_size : 0;
  }
  bool is_empty() override {
    for (int i = 0; i < bracket_count_; ++i) {
      if (brackets_[i].used_head != STREAM2_NO_SLOT) return false;
    }
    return true;
  }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      if (pool_overlaps(&slots_[i].pool, first, last)) return true;
    }
    return false;
  }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      if (pool_overlaps(slots_[i].pool.private_get_gpu_pool(), first, last)) return true;
    }
    return false;
  }
  int cpu_total() override {
    uint64_t total = 0;
    for (uint32_t i = 0; i < slot_count_; ++i) total += slots_[i].pool.private_get_total();
    return static_cast<int>(total);
  }
  int gpu_total() override {
    uint64_t total = 0;
    for (uint32_t i = 0; i < slot_count_; ++i) {
      q_allocator* gpu = slots_[i].pool.private_get_gpu_pool();
      if (gpu) total += gpu->private_get_total();
    }
    return static_cast<int>(total);
  }
  int capabilities() override { return 7; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char* tag, uint32_t tag_value) override {
    if (cpu) *cpu = nullptr;
    if (gpu) *gpu = nullptr;
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    stream2_bracket* bracket = fitting_bracket(cpu_size, gpu_size);
    if (!bracket) return STREAM2_ALLOC_FAILED;
    if (bracket->free_head == STREAM2_NO_SLOT) {
      if (exhausted_) exhausted_(tag, bracket);
      return STREAM2_ALLOC_NOT_NOW;
    }
    uint16_t index = bracket->free_head;
    slot_record& slot = slots_[index];
    list_remove(&bracket->free_head, index);
    list_append(&bracket->used_head, index);
    slot.used = 1;
    copy_string(slot.tag, sizeof slot.tag, tag && *tag ? tag : "[unknown]");
    slot.tag_value = tag_value;
    void* cpu_address = slot.pool.private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = nullptr;
    if (gpu_size > 0) {
      if (!slot.pool.private_is_split()) {
        Q_ERROR(STREAM2_ALLOCATOR_MODULE, "Can't do alloc_all() equivalent on a non-mempool!");
      } else if (slot.pool.private_get_gpu_pool()) {
        gpu_address = slot.pool.private_get_gpu_pool()->private_alloc(gpu_size, gpu_alignment, QLIB_SRC);
      }
    }
    if (!cpu_address) {
      free_slot(bracket, index);
      return STREAM2_ALLOC_FAILED;
    }
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return STREAM2_ALLOC_DONE;
  }

  void release(void* cpu, void*) override {
    for (int i = 0; i < bracket_count_; ++i) {
      stream2_bracket& bracket = brackets_[i];
      uint16_t head = bracket.used_head;
      if (head == STREAM2_NO_SLOT) continue;
      uint16_t index = head;
      do {
        slot_record& slot = slots_[index];
        if (slot.pool.get_range_base() == cpu) {
          free_slot(&bracket, index);
          return;
        }
        index = slot.next;
      } while (index != head);
    }
  }

  void compact() override {}
  void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) override {
    if (out_cpu) *out_cpu = cpu;
    if (out_gpu) *out_gpu = gpu;
  }
  void take_ownership() override {
    for (uint32_t i = 0; i < slot_count_; ++i) slots_[i].pool.private_take_ownership();
  }
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

  void release_memory() override {
    for (uint32_t i = 0; i < slot_count_; ++i) slots_[i].~slot_record();
    object_free(slots_);
    object_free(brackets_);
    slots_ = nullptr;
    brackets_ = nullptr;
    slot_count_ = 0;
    bracket_count_ = 0;
  }

 private:
  stream2_bracket* fitting_bracket(uint32_t cpu_size, uint32_t gpu_size) {
    for (int i = 0; i < bracket_count_; ++i) {
      if (brackets_[i].cpu_size >= cpu_size && brackets_[i].gpu_size >= gpu_size) return &brackets_[i];
    }
    return nullptr;
  }

  void make_slot(int bracket_index, uint32_t slot_index, stream2_bracket& bracket, uint64_t cpu_start,
                 uint64_t gpu_start) {
    uint16_t index = static_cast<uint16_t>(slot_count_++);
    slot_record* slot = new (&slots_[index]) slot_record();
    // Each name is cut to 31 characters, as the pools keep them.
    char base[STREAM2_ALLOCATOR_NAME_SIZE + 32];
    char name[sizeof base + 8];
    snprintf(base, sizeof base, "%s_%d_%u", name_, bracket_index, slot_index);
    base[31] = 0;
    snprintf(name, sizeof name, "%s cpu", base);
    slot->pool.init(reinterpret_cast<void*>(static_cast<uintptr_t>(cpu_start)), bracket.cpu_size, name,
                    cpu_alignment_, 0);
    if (bracket.gpu_size > 0) {
      snprintf(name, sizeof name, "%s gpu", base);
      slot->pool.own_gpu_pool().init(reinterpret_cast<void*>(static_cast<uintptr_t>(gpu_start)), bracket.gpu_size,
                                     name, gpu_alignment_, 0);
      slot->pool.private_attach_gpu_pool(&slot->pool.own_gpu_pool());
      slot->pool.own_gpu_pool().set_flag_bits(ALLOCATOR_STREAM2_MANAGED, true);
    }
    slot->used = 0;
    slot->tag[0] = 0;
    slot->tag_value = 0;
    list_append(&bracket.free_head, index);
  }

  void free_slot(stream2_bracket* bracket, uint16_t index) {
    slot_record& slot = slots_[index];
    slot.pool.private_clear(QLIB_SRC);
    slot.used = 0;
    slot.tag[0] = 0;
    list_remove(&bracket->used_head, index);
    list_append(&bracket->free_head, index);
  }

  // Circular lists through the slots' two links; a new slot goes last.
  void list_append(uint16_t* head, uint16_t index) {
    slot_record& slot = slots_[index];
    if (*head == STREAM2_NO_SLOT) {
      slot.next = slot.prev = index;
      *head = index;
      return;
    }
    slot_record& first = slots_[*head];
    slot.next = *head;
    slot.prev = first.prev;
    slots_[first.prev].next = index;
    first.prev = index;
  }

  void list_remove(uint16_t* head, uint16_t index) {
    slot_record& slot = slots_[index];
    if (slot.next == index) {
      *head = STREAM2_NO_SLOT;
    } else {
      slots_[slot.prev].next = slot.next;
      slots_[slot.next].prev = slot.prev;
      if (*head == index) *head = slot.next;
    }
    slot.next = slot.prev = STREAM2_NO_SLOT;
  }

  uint32_t cpu_alignment_;
  uint32_t gpu_alignment_;
  stream2_slot_exhausted_fn exhausted_;
  stream2_bracket* brackets_;
  int bracket_count_;
  slot_record* slots_;
  uint32_t slot_count_;
};

// ---- Virtual mempool class ----

class virtual_mempool_allocator : public stream2_allocator {
 public:
  explicit virtual_mempool_allocator(virtual_mempool* pool) : pool_(pool) { backing_ = pool; }

  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    uint64_t bytes;
    uint32_t alignment;
    combined(cpu_size, cpu_alignment, gpu_size, gpu_alignment, &bytes, &alignment);
    return pool_ && bytes <= 0xFFFFFFFFu && pool_->private_can_alloc(bytes, alignment);
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = *gpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
  }
  bool is_empty() override { return used_of(pool_) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return pool_overlaps(pool_, first, last); }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return pool_overlaps(pool_, first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  int gpu_total() override { return 0; }
  int capabilities() override { return 3; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    if (cpu) *cpu = nullptr;
    if (gpu) *gpu = nullptr;
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    uint64_t bytes;
    uint32_t alignment;
    combined(cpu_size, cpu_alignment, gpu_size, gpu_alignment, &bytes, &alignment);
    if (!pool_ || bytes > 0xFFFFFFFFu) return STREAM2_ALLOC_FAILED;
    uint8_t* block = static_cast<uint8_t*>(pool_->private_alloc(bytes, alignment, QLIB_SRC));
    if (!block) return STREAM2_ALLOC_FAILED;
    if (cpu) *cpu = block;
    if (gpu && gpu_size > 0) *gpu = block + stream2_align_up(cpu_size, gpu_alignment);
    return STREAM2_ALLOC_DONE;
  }

  void release(void*, void*) override {
    if (!suspended_ && pool_) pool_->private_clear(QLIB_SRC);
  }
  void compact() override {}
  void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) override {
    if (out_cpu) *out_cpu = cpu;
    if (out_gpu) *out_gpu = gpu;
  }
  void take_ownership() override {
    if (pool_) pool_->private_take_ownership();
  }
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }
  void release_memory() override {
    pool_ = nullptr;
    backing_ = nullptr;
  }

 private:
  // The one block that holds both parts: the cpu part padded to the gpu alignment.
  static void combined(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment,
                       uint64_t* bytes, uint32_t* alignment) {
    if (gpu_size == 0) {
      *bytes = cpu_size;
      *alignment = cpu_alignment;
      return;
    }
    *bytes = stream2_align_up(cpu_size, gpu_alignment) + gpu_size;
    *alignment = cpu_alignment > gpu_alignment ? cpu_alignment : gpu_alignment;
  }

  virtual_mempool* pool_;
};

// ---- Dynamic class ----

class dynamic_allocator : public stream2_allocator {
 public:
  explicit dynamic_allocator(dynamic_mempool* pool) : pool_(pool) { backing_ = pool; }
  ~dynamic_allocator() override {
    if (pool_) {
      pool_->~dynamic_mempool();
      object_free(pool_);
    }
  }

  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    uint32_t alignment = cpu_alignment > gpu_alignment ? cpu_alignment : gpu_alignment;
    return pool_ && pool_->private_can_alloc(static_cast<uint64_t>(cpu_size) + gpu_size, alignment);
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = *gpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
  }
  bool is_empty() override { return used_of(pool_) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return pool_overlaps(pool_, first, last); }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return owns_cpu_range(first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  int gpu_total() override { return cpu_total(); }
  int capabilities() override { return 15; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    if (cpu) *cpu = nullptr;
    if (gpu) *gpu = nullptr;
    if (suspended_ || !can_allocate(cpu_size, cpu_alignment, gpu_size, gpu_alignment)) return STREAM2_ALLOC_FAILED;
    void* cpu_address = pool_->private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = gpu_size > 0 ? pool_->private_alloc(gpu_size, gpu_alignment, QLIB_SRC) : nullptr;
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return cpu_address ? STREAM2_ALLOC_DONE : STREAM2_ALLOC_FAILED;
  }

  void release(void* cpu, void* gpu) override {
    if (suspended_ || !pool_ || !pool_->private_can_free()) return;
    if (cpu) pool_->private_free(cpu, QLIB_SRC);
    if (gpu) pool_->private_free(gpu, QLIB_SRC);
  }
  void compact() override {}
  void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) override {
    if (out_cpu) *out_cpu = cpu;
    if (out_gpu) *out_gpu = gpu;
  }
  void take_ownership() override {
    if (pool_) pool_->private_take_ownership();
  }
  void suspend() override {
    suspended_ = 1;
    lock_for_caller(pool_);
  }
  void resume(int) override {
    suspended_ = 0;
    if (pool_) pool_->unlock_allocator();
  }

 private:
  dynamic_mempool* pool_;
};

// ---- The game's two classes: capacities only ----

class compacting_texture_allocator : public stream2_allocator {
 public:
  compacting_texture_allocator(uint32_t cpu_capacity, uint32_t gpu_capacity)
      : cpu_capacity_(cpu_capacity), gpu_capacity_(gpu_capacity) {}

  bool can_allocate(uint32_t cpu_size, uint32_t, uint32_t gpu_size, uint32_t) override {
    return !suspended_ && cpu_size <= cpu_capacity_ && gpu_size <= gpu_capacity_;
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = cpu_capacity_;
    *gpu = gpu_capacity_;
  }
  bool is_empty() override { return true; }
  bool owns_cpu_range(uintptr_t, uintptr_t) override { return false; }
  bool owns_gpu_range(uintptr_t, uintptr_t) override { return false; }
  int cpu_total() override { return static_cast<int>(cpu_capacity_); }
  int gpu_total() override { return static_cast<int>(gpu_capacity_); }
  int capabilities() override { return 7; }
  int allocate(uint32_t, uint32_t, void**, uint32_t, uint32_t, void**, uint32_t, const char*, uint32_t) override {
    return STREAM2_ALLOC_FAILED;
  }
  void compact() override {}
  void translate(void* cpu, void** out_cpu, void*, void**) override {
    if (!suspended_ && out_cpu) *out_cpu = cpu;
  }
  void release(void*, void*) override {}
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

 private:
  uint32_t cpu_capacity_;
  uint32_t gpu_capacity_;
};

class mip_streaming_allocator : public stream2_allocator {
 public:
  mip_streaming_allocator(q_allocator* pool, uint32_t cpu_capacity, uint32_t gpu_capacity)
      : cpu_capacity_(cpu_capacity), gpu_capacity_(gpu_capacity) {
    backing_ = pool;
  }

  bool can_allocate(uint32_t, uint32_t, uint32_t, uint32_t) override { return !suspended_; }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = cpu_capacity_;
    *gpu = gpu_capacity_;
  }
  bool is_empty() override { return true; }
  bool owns_cpu_range(uintptr_t, uintptr_t) override { return true; }
  bool owns_gpu_range(uintptr_t, uintptr_t) override { return true; }
  int cpu_total() override { return static_cast<int>(cpu_capacity_); }
  int gpu_total() override { return static_cast<int>(gpu_capacity_); }
  int capabilities() override { return 7; }
  int allocate(uint32_t, uint32_t, void**, uint32_t, uint32_t, void**, uint32_t, const char*, uint32_t) override {
    return suspended_ ? STREAM2_ALLOC_NOT_NOW : STREAM2_ALLOC_FAILED;
  }
  void compact() override {}
  void translate(void*, void**, void*, void**) override {}
  void release(void*, void*) override {}
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

 private:
  uint32_t cpu_capacity_;
  uint32_t gpu_capacity_;
};

// Runs a creation with the allocator-object pool lent to the def, registers the result
// and gives the def its pool back.
class creation_scope {
 public:
  explicit creation_scope(stream2_allocator_def* def) : def_(def), saved_(def->pool) {
    def->pool = stream2_allocator_object_pool();
  }
  ~creation_scope() { def_->pool = saved_; }

  template <class T, class... Args>
  T* make(Args... args) {
    void* memory = object_memory(sizeof(T), alignof(T));
    if (!memory) return nullptr;
    T* allocator = new (memory) T(args...);
    allocator->set_name(def_->name);
    return allocator;
  }

  stream2_allocator* finish(stream2_allocator* allocator) {
    if (!allocator) return nullptr;
    if (!stream2_register_allocator(allocator, def_)) {
      allocator->~stream2_allocator();
      object_free(allocator);
      return nullptr;
    }
    return allocator;
  }

 private:
  stream2_allocator_def* def_;
  q_allocator* saved_;
};

}  // namespace

stream2_allocator* stream2_create_mempool_allocator(stream2_allocator_def* def,
                                                    const stream2_mempool_allocator_data* data) {
  if (!def) return nullptr;
  creation_scope scope(def);
  split_mempool* pool = data ? data->pool : nullptr;
  bool owned = false;
  if (!pool) {
    pool = create_split_pool(def);
    if (!pool) return nullptr;
    owned = true;
  }
  mark_gpu_pool(pool);
  mempool_allocator* allocator = scope.make<mempool_allocator>(pool, owned, data && data->single_container);
  if (!allocator && owned) destroy_split_pool(pool);
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_stack_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  creation_scope scope(def);
  split_mempool* pool = create_split_pool(def);
  if (!pool) return nullptr;
  mark_gpu_pool(pool);
  stack_allocator* allocator = scope.make<stack_allocator>(pool);
  if (!allocator) destroy_split_pool(pool);
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_slot_allocator(stream2_allocator_def* def, const stream2_slot_allocator_data* data) {
  if (!def) return nullptr;
  creation_scope scope(def);
  uint32_t cpu_alignment = def->cpu_alignment > 4 ? static_cast<uint32_t>(def->cpu_alignment) : 4;
  uint32_t gpu_alignment = def->gpu_alignment > 4 ? static_cast<uint32_t>(def->gpu_alignment) : 4;
  slot_allocator* allocator =
      scope.make<slot_allocator>(cpu_alignment, gpu_alignment, data ? data->exhausted : nullptr);
  if (allocator && data) allocator->set_up(def, data->brackets, data->count);
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_virtual_mempool_allocator(stream2_allocator_def* def, virtual_mempool* pool) {
  if (!def) return nullptr;
  creation_scope scope(def);
  if (pool) pool->set_flag_bits(ALLOCATOR_STREAM2_MANAGED, true);
  return scope.finish(scope.make<virtual_mempool_allocator>(pool));
}

stream2_allocator* stream2_create_dynamic_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  creation_scope scope(def);
  void* memory = object_memory(sizeof(dynamic_mempool), alignof(dynamic_mempool));
  if (!memory) return nullptr;
  dynamic_mempool* pool = new (memory) dynamic_mempool();
  dynamic_allocator* allocator = scope.make<dynamic_allocator>(pool);
  if (!allocator) {
    pool->~dynamic_mempool();
    object_free(pool);
  }
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_compacting_texture_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  creation_scope scope(def);
  return scope.finish(scope.make<compacting_texture_allocator>(positive(def->cpu_size), positive(def->gpu_size)));
}

stream2_allocator* stream2_create_mip_streaming_allocator(stream2_allocator_def* def, q_allocator* pool) {
  if (!def) return nullptr;
  creation_scope scope(def);
  return scope.finish(
      scope.make<mip_streaming_allocator>(pool, positive(def->cpu_size), positive(def->gpu_size)));
}

// ---- Groups ----

namespace {

struct group_definitions {
  uintptr_t cpu_base;
  int64_t cpu_budget;
  uintptr_t gpu_base;
  int64_t gpu_budget;
  q_allocator* pool;
  stream2_allocator_group* building;
  uint64_t cpu_offset;
  uint64_t gpu_offset;
  uint16_t set;
};

group_definitions Definitions = {};
uint16_t Last_set = 0;
stream2_allocator_group* Last_group = nullptr;  // the list is circular: Last_group->next is the first

bool is_member(const stream2_allocator_group* group, const stream2_allocator* allocator) {
  for (int i = 0; i < group->member_count; ++i) {
    if (group->members[i] == allocator) return true;
  }
  return false;
}

}  // namespace

void stream2_group_definitions_begin(uintptr_t cpu_base, int32_t cpu_budget, uintptr_t gpu_base, int32_t gpu_budget,
                                     q_allocator* pool) {
  if (Definitions.building || !pool) return;
  Definitions.cpu_base = cpu_base;
  Definitions.cpu_budget = cpu_budget;
  Definitions.gpu_base = gpu_base;
  Definitions.gpu_budget = gpu_budget;
  Definitions.pool = pool;
  Definitions.set = ++Last_set;
}

void stream2_group_begin(int capacity) {
  if (Definitions.building || !Definitions.pool || capacity < 0 || capacity > 0xFFFF) return;
  q_allocator* pool = Definitions.pool;
  void* record = pool->private_alloc(sizeof(stream2_allocator_group), alignof(stream2_allocator_group), QLIB_SRC);
  void* members = nullptr;
  if (capacity > 0) {
    members = pool->private_alloc(sizeof(stream2_allocator*) * capacity, alignof(stream2_allocator*), QLIB_SRC);
  }
  if (!record || (capacity > 0 && !members)) return;
  stream2_allocator_group* group = new (record) stream2_allocator_group();
  group->members = static_cast<stream2_allocator**>(members);
  group->capacity = static_cast<uint16_t>(capacity);
  group->member_count = 0;
  group->active = 0;
  group->set = Definitions.set;
  group->next = nullptr;
  Definitions.building = group;
  Definitions.cpu_offset = 0;
  Definitions.gpu_offset = 0;
}

bool stream2_group_place(stream2_allocator_def* def, int32_t cpu_size, int32_t cpu_alignment, int32_t gpu_size,
                         int32_t gpu_alignment) {
  if (!Definitions.building || !def) return false;
  Definitions.cpu_offset = stream2_align_up(Definitions.cpu_offset, alignment_of(cpu_alignment));
  Definitions.gpu_offset = stream2_align_up(Definitions.gpu_offset, alignment_of(gpu_alignment));
  def->cpu_base = Definitions.cpu_base + static_cast<uintptr_t>(Definitions.cpu_offset);
  def->gpu_base = Definitions.gpu_base + static_cast<uintptr_t>(Definitions.gpu_offset);
  def->pool = Definitions.pool;
  def->cpu_size = cpu_size;
  def->cpu_alignment = cpu_alignment;
  def->gpu_size = gpu_size;
  def->gpu_alignment = gpu_alignment;
  def->in_group = 1;
  def->count_against_budget = 1;
  return true;
}

void stream2_group_add(stream2_allocator* allocator, bool count_against_budget) {
  stream2_allocator_group* group = Definitions.building;
  if (!group || !allocator || group->member_count >= group->capacity) return;
  if (count_against_budget) {
    int64_t cpu = static_cast<int64_t>(Definitions.cpu_offset) + allocator->cpu_total();
    int64_t gpu = static_cast<int64_t>(Definitions.gpu_offset) + allocator->gpu_total();
    if (cpu > Definitions.cpu_budget || gpu > Definitions.gpu_budget) return;
    Definitions.cpu_offset = static_cast<uint64_t>(cpu < 0 ? 0 : cpu);
    Definitions.gpu_offset = static_cast<uint64_t>(gpu < 0 ? 0 : gpu);
  }
  group->members[group->member_count++] = allocator;
}

stream2_allocator_group* stream2_group_end() {
  stream2_allocator_group* group = Definitions.building;
  if (!group) return nullptr;
  if (!Last_group) {
    group->next = group;
  } else {
    group->next = Last_group->next;
    Last_group->next = group;
  }
  Last_group = group;
  group->active = 0;
  Definitions.building = nullptr;
  return group;
}

void stream2_group_definitions_end() {
  if (Definitions.building) return;
  Definitions = group_definitions();
}

stream2_allocator_group* stream2_first_allocator_group() { return Last_group ? Last_group->next : nullptr; }

void stream2_groups_reset() {
  Definitions = group_definitions();
  Last_group = nullptr;
  Last_set = 0;
}

bool stream2_switch_allocator_group(stream2_allocator_group* group) {
  if (!group) return false;
  const int REMEMBERED = 512;
  stream2_allocator* remembered[REMEMBERED];
  int remembered_count = 0;
  stream2_allocator_group* first = stream2_first_allocator_group();
  stream2_allocator_group* other = first;
  // Only the groups of one definitions set share an address range; switching one set must
  // leave the groups of the others (zones, co-op, cutscenes) as they are.
  while (other) {
    if (other != group && other->set == group->set) {
      for (int i = 0; i < other->member_count; ++i) {
        stream2_allocator* member = other->members[i];
        if (member->is_empty()) {
          member->suspend();
        } else if (!is_member(group, member)) {
          debug_print("Trying to switch allocator groups when an allocator (%s) is NOT empty!\n", member->get_name());
          return false;
        } else if (member->is_suspended()) {
          member->resume(0);
          if (remembered_count < REMEMBERED) remembered[remembered_count++] = member;
        }
      }
    }
    other = other->next;
    if (other == first) break;
  }
  for (int i = 0; i < group->member_count; ++i) {
    if (group->members[i]->is_suspended()) group->members[i]->resume(1);
  }
  for (int i = 0; i < remembered_count; ++i) remembered[i]->suspend();
  other = first;
  while (other) {
    if (other->set == group->set) other->active = other == group ? 1 : 0;
    other = other->next;
    if (other == first) break;
  }
  group->active = 1;
  return true;
}
