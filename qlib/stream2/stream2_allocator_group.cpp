// Allocator groups: the definitions being built place each def at the running offsets of
// their set's range; switching makes one group of a set the active one.
#include "qlib/stream2/stream2_allocator_group.h"

#include <new>

#include "qlib/base/debug_print.h"
#include "qlib/stream2/stream2_allocator_internal.h"

namespace {

// Lays the allocators of a group one after another in an address range and switches between the
// groups of a set. The order is stream2_group_definitions_begin, then for each group
// stream2_group_begin, a stream2_group_place and stream2_group_add per allocator, and
// stream2_group_end, with stream2_group_definitions_end last. Placing, adding or ending without an
// open group changes nothing. All steps share one global record that has no lock of its own, so
// calls from several threads need outside ordering.
struct group_definitions {
  uintptr_t cpu_base;
  int64_t cpu_budget;
  uintptr_t gpu_base;
  int64_t gpu_budget;
  q_allocator* pool;
  // Non-null from stream2_group_begin to stream2_group_end; the other steps test it to see whether
  // a group is open.
  stream2_allocator_group* building;
  uint64_t cpu_offset;
  uint64_t gpu_offset;
  uint16_t set;
};

// The definitions being built and the circular list of groups.
struct group_state {
  group_definitions definitions;
  uint16_t last_set;
  stream2_allocator_group* last_group;  // the list is circular: last_group->next is the first
};
group_state state;

bool is_member(const stream2_allocator_group* group, const stream2_allocator* allocator) {
  for (int i = 0; i < group->member_count; ++i) {
    if (group->members[i] == allocator) return true;
  }
  return false;
}

}  // namespace

void stream2_group_definitions_begin(uintptr_t cpu_base, int32_t cpu_budget, uintptr_t gpu_base, int32_t gpu_budget,
                                     q_allocator* pool) {
  // The pool is required because stream2_group_begin takes a non-null pool as the sign that
  // definitions are open.
  if (state.definitions.building || !pool) return;
  state.definitions.cpu_base = cpu_base;
  state.definitions.cpu_budget = cpu_budget;
  state.definitions.gpu_base = gpu_base;
  state.definitions.gpu_budget = gpu_budget;
  state.definitions.pool = pool;
  // last_set survives stream2_group_definitions_end, so the next set gets a new number; the first
  // is 1.
  state.definitions.set = ++state.last_set;
}

void stream2_group_begin(int capacity) {
  // The upper limit is what the uint16_t capacity field can hold.
  if (state.definitions.building || !state.definitions.pool || capacity < 0 || capacity > 0xFFFF) return;
  q_allocator* pool = state.definitions.pool;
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
  group->set = state.definitions.set;
  group->next = nullptr;
  state.definitions.building = group;
  // Each group starts again at the base, which makes the groups of a set overlay one another.
  state.definitions.cpu_offset = 0;
  state.definitions.gpu_offset = 0;
}

bool stream2_group_place(stream2_allocator_def* def, int32_t cpu_size, int32_t cpu_alignment, int32_t gpu_size,
                         int32_t gpu_alignment) {
  if (!state.definitions.building || !def) return false;
  // The offsets are only aligned here; stream2_group_add moves them on, so each place needs its
  // add before the next. From offset 100, alignment 64 places at base + 128, and adding an
  // allocator with a cpu total of 50 moves the offset to 178.
  state.definitions.cpu_offset = stream2_align_up(state.definitions.cpu_offset, stream2_alignment_of(cpu_alignment));
  state.definitions.gpu_offset = stream2_align_up(state.definitions.gpu_offset, stream2_alignment_of(gpu_alignment));
  def->cpu_base = state.definitions.cpu_base + static_cast<uintptr_t>(state.definitions.cpu_offset);
  def->gpu_base = state.definitions.gpu_base + static_cast<uintptr_t>(state.definitions.gpu_offset);
  def->pool = state.definitions.pool;
  def->cpu_size = cpu_size;
  def->cpu_alignment = cpu_alignment;
  def->gpu_size = gpu_size;
  def->gpu_alignment = gpu_alignment;
  def->in_group = 1;
  def->count_against_budget = 1;
  return true;
}

void stream2_group_add(stream2_allocator* allocator, bool count_against_budget) {
  stream2_allocator_group* group = state.definitions.building;
  if (!group || !allocator || group->member_count >= group->capacity) return;
  if (count_against_budget) {
    int64_t cpu = static_cast<int64_t>(state.definitions.cpu_offset) + allocator->cpu_total();
    int64_t gpu = static_cast<int64_t>(state.definitions.gpu_offset) + allocator->gpu_total();
    // Filling a budget exactly is allowed. An allocator that exceeds either one stays out of the
    // group and the offsets do not move.
    if (cpu > state.definitions.cpu_budget || gpu > state.definitions.gpu_budget) return;
    state.definitions.cpu_offset = static_cast<uint64_t>(cpu < 0 ? 0 : cpu);
    state.definitions.gpu_offset = static_cast<uint64_t>(gpu < 0 ? 0 : gpu);
  }
  group->members[group->member_count++] = allocator;
}

stream2_allocator_group* stream2_group_end() {
  stream2_allocator_group* group = state.definitions.building;
  if (!group) return nullptr;
  if (!state.last_group) {
    group->next = group;
  } else {
    // The new group must take the link to the first group before last_group->next is overwritten:
    // A, B and back to A becomes A, B, C and back to A.
    group->next = state.last_group->next;
    state.last_group->next = group;
  }
  state.last_group = group;
  group->active = 0;
  state.definitions.building = nullptr;
  return group;
}

void stream2_group_definitions_end() {
  // An open group has to be ended first; until then the definitions stay.
  if (state.definitions.building) return;
  state.definitions = group_definitions();
}

stream2_allocator_group* stream2_first_allocator_group() { return state.last_group ? state.last_group->next : nullptr; }

// Drops the references only; the group records were allocated from the definitions' pool and are
// not freed here.
void stream2_groups_reset() {
  state.definitions = group_definitions();
  state.last_group = nullptr;
  state.last_set = 0;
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
          // A shared member that holds data is woken here and noted, so that it can be suspended
          // again after the target's members have been resumed.
          member->resume(0);
          if (remembered_count < REMEMBERED) remembered[remembered_count++] = member;
        }
      }
    }
    other = other->next;
    // The list is circular, so reaching the first group again is the only end.
    if (other == first) break;
  }
  for (int i = 0; i < group->member_count; ++i) {
    // Comes after the loop above because that loop may have suspended empty members that the
    // target group shares.
    if (group->members[i]->is_suspended()) group->members[i]->resume(1);
  }
  for (int i = 0; i < remembered_count; ++i) remembered[i]->suspend();
  other = first;
  while (other) {
    // Groups of other sets keep their flag, so each set has its own active group.
    if (other->set == group->set) other->active = other == group ? 1 : 0;
    other = other->next;
    if (other == first) break;
  }
  // Also covers a group that is not in the list, which the loop above does not reach.
  group->active = 1;
  return true;
}
