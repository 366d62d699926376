// The stream2 allocator classes but the slot class, their creation functions and the pieces
// every class's file shares.
#include "qlib/stream2/stream2_allocator.h"

#include <cstring>
#include <new>

#include "qlib/base/path_helpers.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/stream2/stream2_allocator_internal.h"

// Creates stream2 allocators, each a front over a backing pool or over two fixed capacities. A
// creation function opens a stream2_creation_scope on the def, builds or borrows the pool, makes
// the object and hands it to finish, which registers it or takes it apart again. From then on
// allocate and release work on the pool, and the suspended_ flag turns allocation away between
// suspend and resume. Objects and the pools built here live in one object pool, so they are
// destroyed by an explicit destructor call followed by stream2_object_free, not by delete.
uint64_t stream2_align_up(uint64_t value, uint64_t alignment) {
  // The early return also keeps an alignment of 0 out of the modulo. The remainder method is not
  // limited to powers of two: 10 with alignment 8 leaves 2, so 6 is added to give 16, while 16
  // leaves 0 and stays.
  if (alignment <= 1) return value;
  uint64_t rest = value % alignment;
  return rest ? value + (alignment - rest) : value;
}

// The name pointer is stored as it is, so the string has to outlive the use of the def.
stream2_allocator_def stream2_allocator_def_make(uint8_t index, const char* name) {
  stream2_allocator_def def;
  memset(&def, 0, sizeof def);
  def.index = index;
  def.name = name;
  def.cpu_alignment = 1;
  def.gpu_alignment = 1;
  return def;
}

// The empty name is a valid string from the start, so get_name can be called before set_name.
stream2_allocator::stream2_allocator() : suspended_(0), backing_(nullptr) { name_[0] = 0; }

stream2_allocator::~stream2_allocator() {}

// A null name is stored as an empty string.
void stream2_allocator::set_name(const char* name) { copy_string(name_, sizeof name_, name ? name : ""); }

// Def sizes are signed; a negative one counts as 0 instead of wrapping to a huge unsigned size: -1
// gives 0, not 4294967295.
uint32_t stream2_positive(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

// Zero and negative alignments become 1, so a raw def value can be passed on: -4 gives 1, 16 stays
// 16.
uint32_t stream2_alignment_of(int32_t value) { return value > 1 ? static_cast<uint32_t>(value) : 1; }

// Two ranges overlap when each starts no later than the other ends. A null pool overlaps nothing.
bool stream2_pool_overlaps(q_allocator* pool, uintptr_t first, uintptr_t last) {
  if (!pool) return false;
  uintptr_t begin = reinterpret_cast<uintptr_t>(pool->private_get_base());
  return first <= begin + pool->private_get_total() && last >= begin;
}

// Gives raw memory, so the caller constructs with placement new. Null means there is no object
// pool or it has no room, and creation must then stop.
void* stream2_object_memory(size_t size, size_t alignment) {
  q_allocator* pool = stream2_allocator_object_pool();
  return pool ? pool->private_alloc(size, alignment, QLIB_SRC) : nullptr;
}

// Takes back the memory only; the object's destructor has to have run before.
void stream2_object_free(void* memory) {
  q_allocator_free_if_can(stream2_allocator_object_pool(), memory, QLIB_SRC);
}

// Lends the object pool to the def for one creation call and keeps the pool the def came with.
// Because the destructor restores it, the creation functions can return early at any point.
stream2_creation_scope::stream2_creation_scope(stream2_allocator_def* def) : def_(def), saved_(def->pool) {
  def->pool = stream2_allocator_object_pool();
}

// Gives the def back its own pool, for example the one set by stream2_group_place, whether
// creation succeeded or not.
stream2_creation_scope::~stream2_creation_scope() { def_->pool = saved_; }

// Registration sees the def with the lent pool still in it, since the scope ends only after this
// returns. A null allocator passes straight through, so callers can hand over a failed make
// without a test.
stream2_allocator* stream2_creation_scope::finish(stream2_allocator* allocator) {
  if (!allocator) return nullptr;
  if (!stream2_register_allocator(allocator, def_)) {
    // The destructor is virtual, so an allocator that owns its pool destroys it here. Callers must
    // not destroy the pool again once the allocator has reached finish.
    allocator->~stream2_allocator();
    stream2_object_free(allocator);
    return nullptr;
  }
  return allocator;
}

namespace {

// A size beyond 32 bits is reported as the largest uint32_t instead of losing its high bits:
// 0x100000010 gives 0xFFFFFFFF, not 0x10.
uint32_t clamp_u32(size_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// A split mempool over the def's ranges: cpu always, gpu when its size is positive.
split_mempool* create_split_pool(const stream2_allocator_def* def) {
  void* memory = stream2_object_memory(sizeof(split_mempool), alignof(split_mempool));
  if (!memory) return nullptr;
  split_mempool* pool = new (memory) split_mempool();
  pool->init(reinterpret_cast<void*>(def->cpu_base), stream2_positive(def->cpu_size), def->name,
             stream2_alignment_of(def->cpu_alignment), 0);
  // Without a gpu size no gpu pool is attached, which is why the users of private_get_gpu_pool
  // test for null.
  if (def->gpu_size > 0) {
    pool->own_gpu_pool().init(reinterpret_cast<void*>(def->gpu_base), stream2_positive(def->gpu_size), def->name,
                              stream2_alignment_of(def->gpu_alignment), 0);
    // Attached only after its init, so the split pool never refers to an unprepared gpu pool.
    pool->private_attach_gpu_pool(&pool->own_gpu_pool());
  }
  return pool;
}

// Accepts null, which forget_pool relies on when no pool is left.
void destroy_split_pool(split_mempool* pool) {
  if (!pool) return;
  pool->~split_mempool();
  stream2_object_free(pool);
}

// Works the same on a pool built here and on a borrowed one; a split pool without a gpu part is
// left alone.
void mark_gpu_pool(split_mempool* pool) {
  q_allocator* gpu = pool ? pool->private_get_gpu_pool() : nullptr;
  if (gpu) gpu->set_flag_bits(ALLOCATOR_STREAM2_MANAGED, true);
}

// A missing pool counts as unused, so an allocator that has given up its pool reports itself
// empty.
size_t used_of(q_allocator* pool) { return pool ? pool->private_get_used() : 0; }

// Suspension of the pool classes locks the pool for the calling thread.
void lock_for_caller(q_allocator* pool) {
  if (!pool) return;
  pool->private_is_owned();
  // The lock outlives this call; the matching unlock_allocator is in the class's resume.
  pool->lock_allocator();
}

// ---- Split-pool classes ----

class split_pool_allocator : public stream2_allocator {
 public:
  // owned decides who destroys the pool: true for one from create_split_pool, false for one lent
  // through the class data. backing_ repeats the pointer for get_backing and has to be cleared
  // together with pool_.
  split_pool_allocator(split_mempool* pool, bool owned) : pool_(pool), owned_(owned) { backing_ = pool; }
  // After release_memory this finds no pool and owned_ false, so nothing is destroyed twice.
  ~split_pool_allocator() override { forget_pool(); }

  void release_memory() override { forget_pool(); }
  void take_ownership() override {
    if (pool_) pool_->private_take_ownership();
  }
  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    // The pool takes both sizes first and then both alignments, unlike the cpu and gpu pairs of
    // this method. All four are plain uint32_t, so the compiler would not notice a swap.
    return pool_ && pool_->private_can_alloc_split(cpu_size, gpu_size, cpu_alignment, gpu_alignment);
  }
  // Reports what is free now, so the maxima shrink as memory is handed out. A missing side gives
  // 0.
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
    *gpu = gpu_pool() ? clamp_u32(gpu_pool()->private_get_free()) : 0;
  }
  // Both sides have to be unused. stream2_switch_allocator_group uses this answer to decide
  // whether a member may simply be suspended.
  bool is_empty() override { return used_of(pool_) == 0 && used_of(gpu_pool()) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return stream2_pool_overlaps(pool_, first, last); }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return stream2_pool_overlaps(gpu_pool(), first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  int gpu_total() override { return gpu_pool() ? static_cast<int>(gpu_pool()->private_get_total()) : 0; }
  void compact() override {}
  // Blocks do not move in these classes, so an address translates to itself. Either out pointer
  // may be null.
  void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) override {
    if (out_cpu) *out_cpu = cpu;
    if (out_gpu) *out_gpu = gpu;
  }

 protected:
  // Asked of the pool on each call, so it is null both for a pool without a gpu part and after
  // forget_pool.
  q_allocator* gpu_pool() { return pool_ ? pool_->private_get_gpu_pool() : nullptr; }

  // An owned pool is destroyed; a borrowed one belongs to its owner and is only forgotten.
  void forget_pool() {
    if (owned_) destroy_split_pool(pool_);
    // Clearing all three fields makes a second call harmless and leaves the other methods a null
    // pool to test for.
    pool_ = nullptr;
    backing_ = nullptr;
    owned_ = false;
  }

  split_mempool* pool_;
  bool owned_;
};

// Allocates straight from the split pool and keeps no record of single allocations. Memory
// therefore comes back only in single-container mode, where release empties a whole side at once.
class mempool_allocator : public split_pool_allocator {
 public:
  mempool_allocator(split_mempool* pool, bool owned, bool single) : split_pool_allocator(pool, owned), single_(single) {}

  int capabilities() override { return single_ ? 6 : 7; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    // Tested first, so the caller can tell a suspended allocator from a full one.
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    // Both parts are tested before either is taken, so a gpu part that does not fit costs no cpu
    // memory. The test also covers a null pool_, which the lines below use unchecked. The out
    // pointers are not written on this return, so the caller must not read them.
    if (!can_allocate(cpu_size, cpu_alignment, gpu_size, gpu_alignment)) return STREAM2_ALLOC_FAILED;
    void* cpu_address = pool_->private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = nullptr;
    if (gpu_size > 0) gpu_address = gpu_pool()->private_alloc(gpu_size, gpu_alignment, QLIB_SRC);
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return cpu_address ? STREAM2_ALLOC_DONE : STREAM2_ALLOC_FAILED;
  }

  // The addresses act only as flags: any non-null one empties its whole side, and a null one
  // leaves that side as it is.
  void release(void* cpu, void* gpu) override {
    if (!single_ || suspended_ || !pool_) return;
    // The cpu part alone: a split pool's own clear would empty the gpu part too.
    if (cpu) pool_->q_mempool_base::private_restore_to_mark(0, QLIB_SRC);
    if (gpu && gpu_pool()) gpu_pool()->private_clear(QLIB_SRC);
  }

  // The flag stops allocate and release on this object, while the lock guards the pool itself
  // against use from elsewhere.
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

// Records one allocation of stack_allocator. The positions are the pool offsets from before it was
// made, so returning to them frees it and everything allocated after it. released is set when it
// was given back while newer allocations still lay above it.
struct stack_mark {
  uint32_t cpu_position;
  uint32_t gpu_position;
  // The key that release searches by; the gpu address is not compared.
  void* cpu;
  void* gpu;
  uint8_t released;
  char tag[STREAM2_MARK_TAG_SIZE];
};

// Accepts releases in any order but gives memory back only from the top. With A at 0, B at 100 and
// C at 200, releasing B only marks it. Releasing C then rolls back to 200 and, as B is already
// marked, on to 100, while A stays.
class stack_allocator : public split_pool_allocator {
 public:
  // The pool always comes from create_split_pool, so this class is always its owner.
  explicit stack_allocator(split_mempool* pool) : split_pool_allocator(pool, true), mark_count_(0) {}

  int capabilities() override { return 7; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char* tag, uint32_t) override {
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    if (!pool_) return STREAM2_ALLOC_FAILED;
    // Offsets and marks need the mempool type, which gpu_pool() does not return. Both name the
    // same pool here because create_split_pool attaches own_gpu_pool().
    q_mempool_base* gpu_part = gpu_pool() ? &pool_->own_gpu_pool() : nullptr;
    // Read before allocating, so that a rollback also recovers alignment padding: a block moved
    // from offset 10 to 16 is rolled back to 10.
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
    // With all 16 marks taken the allocation still succeeds but gets no mark of its own; its
    // memory comes back when an earlier mark is rolled back.
    if (mark_count_ < STREAM2_STACK_MARKS) {
      stack_mark& mark = marks_[mark_count_++];
      mark.cpu_position = cpu_position;
      mark.gpu_position = gpu_position;
      mark.cpu = cpu_address;
      mark.gpu = gpu_address;
      // Entries are reused after being popped, so a leftover 1 would make the next release pop
      // this live allocation.
      mark.released = 0;
      copy_string(mark.tag, sizeof mark.tag, tag ? tag : "");
    }
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return STREAM2_ALLOC_DONE;
  }

  void release(void* cpu, void*) override {
    if (suspended_ || !pool_) return;
    // Goes from newest to oldest and skips marks already released. An address that matches no mark
    // changes nothing.
    for (int index = mark_count_ - 1; index >= 0; --index) {
      if (marks_[index].cpu == cpu && !marks_[index].released) {
        marks_[index].released = 1;
        break;
      }
    }
    // Pops the released marks at the top, newest first. Afterwards the top mark, if there is one,
    // is still live, and released marks below it wait their turn.
    while (mark_count_ > 0 && marks_[mark_count_ - 1].released) {
      // The entry stays in the array when the count drops, so the reference holds until a later
      // allocate reuses it.
      const stack_mark& mark = marks_[--mark_count_];
      roll_back(mark.cpu_position, mark.gpu_position);
    }
  }

  // Sets the flag alone; unlike mempool_allocator, this class does not lock its pool.
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

  int mark_count() const { return mark_count_; }

 private:
  // Both sides go back together, so the two positions must come from the same moment. The
  // qualifier keeps the first call to the cpu part; the gpu part has its own offset.
  void roll_back(uint32_t cpu_position, uint32_t gpu_position) {
    pool_->q_mempool_base::private_restore_to_mark(cpu_position, QLIB_SRC);
    if (gpu_pool()) pool_->own_gpu_pool().private_restore_to_mark(gpu_position, QLIB_SRC);
  }

  // Entries 0 to mark_count_ - 1 are in use, oldest first; the rest hold stale data.
  stack_mark marks_[STREAM2_STACK_MARKS];
  int mark_count_;
};

// ---- Virtual mempool class ----

class virtual_mempool_allocator : public stream2_allocator {
 public:
  // The pool stays the caller's: this class never destroys it, and null is accepted.
  explicit virtual_mempool_allocator(virtual_mempool* pool) : pool_(pool) { backing_ = pool; }

  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    uint64_t bytes;
    uint32_t alignment;
    combined(cpu_size, cpu_alignment, gpu_size, gpu_alignment, &bytes, &alignment);
    // bytes has 64 bits so the sum of both parts cannot wrap: 0xFFFFFFF0 plus 0x20 gives
    // 0x100000010, which this limit refuses.
    return pool_ && bytes <= 0xFFFFFFFFu && pool_->private_can_alloc(bytes, alignment);
  }
  // Both parts share one pool, so each maximum is the whole free space and the two cannot be used
  // up together.
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = *gpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
  }
  bool is_empty() override { return used_of(pool_) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return stream2_pool_overlaps(pool_, first, last); }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return stream2_pool_overlaps(pool_, first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  // The shared pool is counted as cpu memory, so stream2_group_add charges it to the cpu budget
  // alone.
  int gpu_total() override { return 0; }
  int capabilities() override { return 3; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    // Cleared before any test, so each failing return leaves null behind, and the gpu address
    // stays null when gpu_size is 0.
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
    // Has to use the same padding as combined. The block is aligned to the larger of the two
    // alignments, so with powers of two the gpu address is aligned as well.
    if (gpu && gpu_size > 0) *gpu = block + stream2_align_up(cpu_size, gpu_alignment);
    return STREAM2_ALLOC_DONE;
  }

  // The addresses are ignored; the whole pool is cleared in one step.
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
  // Only forgets the pool, as it is not this object's to destroy.
  void release_memory() override {
    pool_ = nullptr;
    backing_ = nullptr;
  }

 private:
  // The one block that holds both parts: the cpu part padded to the gpu alignment.
  static void combined(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment,
                       uint64_t* bytes, uint32_t* alignment) {
    // Without a gpu part neither padding nor gpu alignment applies. With one, 100 cpu bytes
    // aligned to 16 and 40 gpu bytes aligned to 64 need 128 + 40 = 168 bytes aligned to 64.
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
  // Takes over the pool, which must lie in object-pool memory because the destructor returns it
  // there.
  explicit dynamic_allocator(dynamic_mempool* pool) : pool_(pool) { backing_ = pool; }
  ~dynamic_allocator() override {
    if (pool_) {
      pool_->~dynamic_mempool();
      stream2_object_free(pool_);
    }
  }

  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    uint32_t alignment = cpu_alignment > gpu_alignment ? cpu_alignment : gpu_alignment;
    // cpu_size is widened before the addition so the sum cannot wrap: two sizes of 0x80000000 give
    // 0x100000000, not 0.
    return pool_ && pool_->private_can_alloc(static_cast<uint64_t>(cpu_size) + gpu_size, alignment);
  }
  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = *gpu = pool_ ? clamp_u32(pool_->private_get_free()) : 0;
  }
  bool is_empty() override { return used_of(pool_) == 0; }
  bool owns_cpu_range(uintptr_t first, uintptr_t last) override { return stream2_pool_overlaps(pool_, first, last); }
  // Cpu and gpu blocks come from the same pool, so both questions have one answer.
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override { return owns_cpu_range(first, last); }
  int cpu_total() override { return pool_ ? static_cast<int>(pool_->private_get_total()) : 0; }
  int gpu_total() override { return cpu_total(); }
  int capabilities() override { return 15; }

  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char*, uint32_t) override {
    if (cpu) *cpu = nullptr;
    if (gpu) *gpu = nullptr;
    // Being suspended and being full give the same result here; this class does not answer
    // STREAM2_ALLOC_NOT_NOW.
    if (suspended_ || !can_allocate(cpu_size, cpu_alignment, gpu_size, gpu_alignment)) return STREAM2_ALLOC_FAILED;
    // The parts are two separate blocks, so release can free each by its own address.
    void* cpu_address = pool_->private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = gpu_size > 0 ? pool_->private_alloc(gpu_size, gpu_alignment, QLIB_SRC) : nullptr;
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return cpu_address ? STREAM2_ALLOC_DONE : STREAM2_ALLOC_FAILED;
  }

  void release(void* cpu, void* gpu) override {
    if (suspended_) return;
    q_allocator_free_if_can(pool_, cpu, QLIB_SRC);
    q_allocator_free_if_can(pool_, gpu, QLIB_SRC);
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

// What the two classes share: fixed capacities, no memory of their own to track.
class capacity_allocator : public stream2_allocator {
 public:
  // No pool is involved, so backing_ stays null unless a derived class sets it, as
  // mip_streaming_allocator does.
  capacity_allocator(uint32_t cpu_capacity, uint32_t gpu_capacity)
      : cpu_capacity_(cpu_capacity), gpu_capacity_(gpu_capacity) {}

  void get_max_sizes(uint32_t* cpu, uint32_t* gpu) override {
    *cpu = cpu_capacity_;
    *gpu = gpu_capacity_;
  }
  // Nothing is tracked, so a group switch can suspend such an allocator at any time.
  bool is_empty() override { return true; }
  int cpu_total() override { return static_cast<int>(cpu_capacity_); }
  int gpu_total() override { return static_cast<int>(gpu_capacity_); }
  int capabilities() override { return 7; }
  void compact() override {}
  void release(void*, void*) override {}
  void suspend() override { suspended_ = 1; }
  void resume(int) override { suspended_ = 0; }

 protected:
  uint32_t cpu_capacity_;
  uint32_t gpu_capacity_;
};

// Judges sizes against its capacities but hands out no memory and claims no address range.
class compacting_texture_allocator : public capacity_allocator {
 public:
  compacting_texture_allocator(uint32_t cpu_capacity, uint32_t gpu_capacity)
      : capacity_allocator(cpu_capacity, gpu_capacity) {}

  bool can_allocate(uint32_t cpu_size, uint32_t, uint32_t gpu_size, uint32_t) override {
    // Each side is compared with its full capacity, since earlier requests are not counted. The
    // limit itself fits: with a capacity of 1000, 1000 passes and 1001 does not.
    return !suspended_ && cpu_size <= cpu_capacity_ && gpu_size <= gpu_capacity_;
  }
  bool owns_cpu_range(uintptr_t, uintptr_t) override { return false; }
  bool owns_gpu_range(uintptr_t, uintptr_t) override { return false; }
  int allocate(uint32_t, uint32_t, void**, uint32_t, uint32_t, void**, uint32_t, const char*, uint32_t) override {
    return STREAM2_ALLOC_FAILED;
  }
  void translate(void* cpu, void** out_cpu, void*, void**) override {
    // The gpu address is not passed on, and while suspended out_cpu keeps its old value, so the
    // caller should set it beforehand.
    if (!suspended_ && out_cpu) *out_cpu = cpu;
  }
};

// Accepts any sizes unless suspended and claims every address range, yet allocate never hands out
// memory. The pool is only recorded as backing_.
class mip_streaming_allocator : public capacity_allocator {
 public:
  mip_streaming_allocator(q_allocator* pool, uint32_t cpu_capacity, uint32_t gpu_capacity)
      : capacity_allocator(cpu_capacity, gpu_capacity) {
    backing_ = pool;
  }

  bool can_allocate(uint32_t, uint32_t, uint32_t, uint32_t) override { return !suspended_; }
  bool owns_cpu_range(uintptr_t, uintptr_t) override { return true; }
  bool owns_gpu_range(uintptr_t, uintptr_t) override { return true; }
  int allocate(uint32_t, uint32_t, void**, uint32_t, uint32_t, void**, uint32_t, const char*, uint32_t) override {
    return suspended_ ? STREAM2_ALLOC_NOT_NOW : STREAM2_ALLOC_FAILED;
  }
  void translate(void*, void**, void*, void**) override {}
};

}  // namespace

stream2_allocator* stream2_create_mempool_allocator(stream2_allocator_def* def,
                                                    const stream2_mempool_allocator_data* data) {
  if (!def) return nullptr;
  // Must follow the null test, because the scope's constructor reads def at once.
  stream2_creation_scope scope(def);
  // A null data record means a pool built from the def and no single-container mode.
  split_mempool* pool = data ? data->pool : nullptr;
  bool owned = false;
  if (!pool) {
    pool = create_split_pool(def);
    if (!pool) return nullptr;
    owned = true;
  }
  mark_gpu_pool(pool);
  mempool_allocator* allocator = scope.make<mempool_allocator>(pool, owned, data && data->single_container);
  // Only a failed make leaves the pool to this function; once the allocator exists it is the
  // owner, and finish cleans up both. A borrowed pool is left to its owner.
  if (!allocator && owned) destroy_split_pool(pool);
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_stack_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  split_mempool* pool = create_split_pool(def);
  if (!pool) return nullptr;
  mark_gpu_pool(pool);
  stack_allocator* allocator = scope.make<stack_allocator>(pool);
  if (!allocator) destroy_split_pool(pool);
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_virtual_mempool_allocator(stream2_allocator_def* def, virtual_mempool* pool) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  // A null pool still creates an allocator, whose allocate then fails.
  if (pool) pool->set_flag_bits(ALLOCATOR_STREAM2_MANAGED, true);
  return scope.finish(scope.make<virtual_mempool_allocator>(pool));
}

stream2_allocator* stream2_create_dynamic_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  void* memory = stream2_object_memory(sizeof(dynamic_mempool), alignof(dynamic_mempool));
  if (!memory) return nullptr;
  dynamic_mempool* pool = new (memory) dynamic_mempool();
  dynamic_allocator* allocator = scope.make<dynamic_allocator>(pool);
  // The pool is cleaned up here because no allocator took it over; finish then receives null and
  // answers null.
  if (!allocator) {
    pool->~dynamic_mempool();
    stream2_object_free(pool);
  }
  return scope.finish(allocator);
}

stream2_allocator* stream2_create_compacting_texture_allocator(stream2_allocator_def* def) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  // A negative def size becomes a capacity of 0.
  return scope.finish(scope.make<compacting_texture_allocator>(stream2_positive(def->cpu_size), stream2_positive(def->gpu_size)));
}

stream2_allocator* stream2_create_mip_streaming_allocator(stream2_allocator_def* def, q_allocator* pool) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  return scope.finish(
      scope.make<mip_streaming_allocator>(pool, stream2_positive(def->cpu_size), stream2_positive(def->gpu_size)));
}
