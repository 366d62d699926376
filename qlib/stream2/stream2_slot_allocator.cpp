// The slot allocator: its brackets are laid out once from the def's bases, and each slot
// lends its range to one container at a time.
#include "qlib/stream2/stream2_slot_allocator.h"

#include <cstdio>
#include <new>

#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/stream2/stream2_allocator_internal.h"

// Hands out fixed address ranges, each a small pool built over addresses that the def supplies.
// The create function makes the allocator and calls set_up, which cuts the ranges; after that,
// allocate and release only move slot indices between a bracket's free list and its used list.
// Both lists run through the same two links in the slot records, so a slot must leave one list
// before it joins the other. The suspended flag turns new requests away but does not stop
// releases.
const char* const MODULE = "stream2\\stream2_allocator";

namespace {

// Slots are aligned to at least this, whatever the def asks.
const uint32_t MIN_SLOT_ALIGNMENT = 4;

// One pair of links is enough because a slot is on exactly one list at a time, the free or the
// used one of its bracket.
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
  // Takes no memory; until set_up succeeds both arrays are null and both counts zero, so the loops
  // over them do nothing.
  slot_allocator(uint32_t cpu_alignment, uint32_t gpu_alignment, stream2_slot_exhausted_fn exhausted)
      : cpu_alignment_(cpu_alignment), gpu_alignment_(gpu_alignment), exhausted_(exhausted), brackets_(nullptr),
        bracket_count_(0), slots_(nullptr), slot_count_(0) {}
  ~slot_allocator() override { release_memory(); }

  // Lays out the brackets and their slots from the running bases; false leaves none.
  bool set_up(const stream2_allocator_def* def, const stream2_bracket_spec* brackets, int count) {
    // Nothing to lay out counts as success and leaves the allocator without brackets.
    if (!brackets || count <= 0) return true;
    uint64_t total_gpu = 0;
    uint64_t total_slots = 0;
    for (int i = 0; i < count; ++i) {
      uint64_t slots = stream2_positive(brackets[i].count);
      // This sum only tells whether any slot has GPU bytes; the real GPU positions are worked out
      // again below.
      total_gpu += slots * stream2_align_up(stream2_positive(brackets[i].gpu_size), gpu_alignment_);
      total_slots += slots;
    }
    // Every check comes before the first allocation, so a refusal here has nothing to undo.
    if (def->cpu_base % cpu_alignment_ != 0) return false;
    // A CPU-only layout never uses the GPU base, so its alignment then does not matter.
    if (total_gpu > 0 && def->gpu_base % gpu_alignment_ != 0) return false;
    // Slot lists are chained through 16-bit indices.
    if (total_slots >= STREAM2_NO_SLOT) return false;
    brackets_ = static_cast<stream2_bracket*>(stream2_object_memory(sizeof(stream2_bracket) * count, alignof(stream2_bracket)));
    if (!brackets_) return false;
    // With no slots at all the brackets are still kept, with both lists empty.
    if (total_slots > 0) {
      slots_ = static_cast<slot_record*>(stream2_object_memory(sizeof(slot_record) * total_slots, alignof(slot_record)));
      if (!slots_) {
        stream2_object_free(brackets_);
        brackets_ = nullptr;
        return false;
      }
    }
    // Set only once both arrays exist, because the other methods trust this count when they index
    // the brackets.
    bracket_count_ = count;
    uint64_t cpu_running = def->cpu_base;
    uint64_t gpu_running = def->gpu_base;
    for (int i = 0; i < count; ++i) {
      stream2_bracket& bracket = brackets_[i];
      bracket.cpu_size = stream2_positive(brackets[i].cpu_size);
      bracket.gpu_size = stream2_positive(brackets[i].gpu_size);
      // make_slot raises slot_count_ for each slot, so here it is the index that this bracket's
      // first slot will get.
      bracket.first_slot = slot_count_;
      bracket.slot_count = stream2_positive(brackets[i].count);
      bracket.free_head = STREAM2_NO_SLOT;
      bracket.used_head = STREAM2_NO_SLOT;
      for (uint32_t j = 0; j < bracket.slot_count; ++j) {
        // With a CPU base of 4096, alignment 16 and slots of 100 bytes, slot 0 starts at 4096 and
        // ends at 4196, and slot 1 starts at 4208. The cursor runs on across brackets, so ranges
        // do not overlap.
        uint64_t cpu_start = stream2_align_up(cpu_running, cpu_alignment_);
        cpu_running = cpu_start + bracket.cpu_size;
        uint64_t gpu_start = 0;
        // A bracket without GPU bytes leaves the GPU cursor where it was.
        if (bracket.gpu_size > 0) {
          gpu_start = stream2_align_up(gpu_running, gpu_alignment_);
          gpu_running = gpu_start + bracket.gpu_size;
        }
        make_slot(i, j, bracket, cpu_start, gpu_start);
      }
    }
    return true;
  }

  // Looks only at the first bracket that is big enough: when its slots are all taken the answer is
  // false, even if a larger bracket has free ones. allocate chooses the same way.
  bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size, uint32_t gpu_alignment) override {
    if (suspended_ || cpu_alignment > cpu_alignment_ || gpu_alignment > gpu_alignment_) return false;
    stream2_bracket* bracket = fitting_bracket(cpu_size, gpu_size);
    return bracket && bracket->free_head != STREAM2_NO_SLOT;
  }
  // Reports the last bracket, so the specs must run from smallest to largest for these to be the
  // maximum sizes.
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
      if (stream2_pool_overlaps(&slots_[i].pool, first, last)) return true;
    }
    return false;
  }
  bool owns_gpu_range(uintptr_t first, uintptr_t last) override {
    for (uint32_t i = 0; i < slot_count_; ++i) {
      if (stream2_pool_overlaps(slots_[i].pool.private_get_gpu_pool(), first, last)) return true;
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

  // Takes the slot at the head of the free list. FAILED means that no bracket is large enough or
  // that the slot's pool gave no CPU memory; NOT_NOW means suspended or out of slots, which a
  // later release or resume can change.
  int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size, uint32_t gpu_alignment,
               void** gpu, uint32_t, const char* tag, uint32_t tag_value) override {
    if (cpu) *cpu = nullptr;
    if (gpu) *gpu = nullptr;
    if (suspended_) return STREAM2_ALLOC_NOT_NOW;
    stream2_bracket* bracket = fitting_bracket(cpu_size, gpu_size);
    if (!bracket) return STREAM2_ALLOC_FAILED;
    if (bracket->free_head == STREAM2_NO_SLOT) {
      // The callback gets the caller's tag as it came, so it may be null or empty.
      if (exhausted_) exhausted_(tag, bracket);
      return STREAM2_ALLOC_NOT_NOW;
    }
    uint16_t index = bracket->free_head;
    slot_record& slot = slots_[index];
    // Removal comes first because list_append overwrites the links that list_remove needs.
    list_remove(&bracket->free_head, index);
    list_append(&bracket->used_head, index);
    slot.used = 1;
    copy_string(slot.tag, sizeof slot.tag, tag && *tag ? tag : "[unknown]");
    slot.tag_value = tag_value;
    void* cpu_address = slot.pool.private_alloc(cpu_size, cpu_alignment, QLIB_SRC);
    void* gpu_address = nullptr;
    if (gpu_size > 0) {
      if (!slot.pool.private_is_split()) {
        Q_ERROR(MODULE, "Can't do alloc_all() equivalent on a non-mempool!");
      } else if (slot.pool.private_get_gpu_pool()) {
        gpu_address = slot.pool.private_get_gpu_pool()->private_alloc(gpu_size, gpu_alignment, QLIB_SRC);
      }
    }
    if (!cpu_address) {
      // Undoes the move to the used list; the slot goes to the end of the free list.
      free_slot(bracket, index);
      return STREAM2_ALLOC_FAILED;
    }
    if (cpu) *cpu = cpu_address;
    if (gpu) *gpu = gpu_address;
    return STREAM2_ALLOC_DONE;
  }

  // Finds the slot by the base address of its CPU pool and ignores the GPU address. An address
  // that matches no used slot changes nothing.
  void release(void* cpu, void*) override {
    for (int i = 0; i < bracket_count_; ++i) {
      stream2_bracket& bracket = brackets_[i];
      uint16_t head = bracket.used_head;
      if (head == STREAM2_NO_SLOT) continue;
      uint16_t index = head;
      // The list is circular with no end mark, so the test against the head comes after the step;
      // a list of one slot is visited once.
      do {
        slot_record& slot = slots_[index];
        if (slot.pool.get_range_base() == cpu) {
          free_slot(&bracket, index);
          // The walk must stop here, since free_slot has just relinked the slot it stands on.
          return;
        }
        index = slot.next;
      } while (index != head);
    }
  }

  // Slots keep their addresses for life, so there is nothing to compact and translate returns what
  // it is given.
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
    // The records were built by placement new in raw memory, so their destructors must be called
    // by hand before the array is freed.
    for (uint32_t i = 0; i < slot_count_; ++i) slots_[i].~slot_record();
    stream2_object_free(slots_);
    stream2_object_free(brackets_);
    slots_ = nullptr;
    brackets_ = nullptr;
    slot_count_ = 0;
    bracket_count_ = 0;
  }

 private:
  // First fit in spec order, and both sizes must fit. With brackets of 100/0 and 200/50 bytes
  // (CPU/GPU), a request for 80/10 passes over the first and gets the second.
  stream2_bracket* fitting_bracket(uint32_t cpu_size, uint32_t gpu_size) {
    for (int i = 0; i < bracket_count_; ++i) {
      if (brackets_[i].cpu_size >= cpu_size && brackets_[i].gpu_size >= gpu_size) return &brackets_[i];
    }
    return nullptr;
  }

  void make_slot(int bracket_index, uint32_t slot_index, stream2_bracket& bracket, uint64_t cpu_start,
                 uint64_t gpu_start) {
    // The cast loses nothing, as set_up refuses totals of 0xFFFF or more.
    uint16_t index = static_cast<uint16_t>(slot_count_++);
    slot_record* slot = new (&slots_[index]) slot_record();
    // Each name is cut to what the pools keep of a name.
    char base[STREAM2_ALLOCATOR_NAME_SIZE + 32];
    char name[sizeof base + 8];
    // For an allocator named "chars", slot 2 of bracket 1 gives "chars_1_2", and its CPU pool is
    // "chars_1_2 cpu".
    snprintf(base, sizeof base, "%s_%d_%u", name_, bracket_index, slot_index);
    base[ALLOCATOR_NAME_SIZE - 1] = 0;
    snprintf(name, sizeof name, "%s cpu", base);
    slot->pool.init(reinterpret_cast<void*>(static_cast<uintptr_t>(cpu_start)), bracket.cpu_size, name,
                    cpu_alignment_, 0);
    // Only slots with GPU bytes get a GPU pool attached, which is why allocate checks for one
    // before using it.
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

  // Clears the slot's whole pool at once. The slot goes to the tail, so the others are reused
  // first: with 0, 1, 2 free, taking and freeing 0 leaves 1, 2, 0.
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
    // The head's prev is the tail. Adding 5 to the list 3, 4 sets 5's links to 3 and 4, then 4's
    // next and 3's prev to 5.
    slot_record& first = slots_[*head];
    slot.next = *head;
    slot.prev = first.prev;
    slots_[first.prev].next = index;
    first.prev = index;
  }

  // The slot must be on the list of this head. One that links to itself is the last member, so the
  // list becomes empty.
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
  // The slots of all brackets in one array, bracket after bracket; list links and heads are
  // indices into it.
  slot_record* slots_;
  // Slots built so far, and so the index of the next one during set_up.
  uint32_t slot_count_;
};

}  // namespace

stream2_allocator* stream2_create_slot_allocator(stream2_allocator_def* def, const stream2_slot_allocator_data* data) {
  if (!def) return nullptr;
  stream2_creation_scope scope(def);
  uint32_t cpu_alignment = stream2_alignment_of(def->cpu_alignment);
  uint32_t gpu_alignment = stream2_alignment_of(def->gpu_alignment);
  if (cpu_alignment < MIN_SLOT_ALIGNMENT) cpu_alignment = MIN_SLOT_ALIGNMENT;
  if (gpu_alignment < MIN_SLOT_ALIGNMENT) gpu_alignment = MIN_SLOT_ALIGNMENT;
  slot_allocator* allocator =
      scope.make<slot_allocator>(cpu_alignment, gpu_alignment, data ? data->exhausted : nullptr);
  // The result is not checked: an allocator whose layout was refused, or that came without data,
  // is still finished, and allocate then finds no bracket.
  if (allocator && data) allocator->set_up(def, data->brackets, data->count);
  return scope.finish(allocator);
}
