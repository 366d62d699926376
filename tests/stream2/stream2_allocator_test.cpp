/*
 * Drives the stream2 allocators, which hand out a cpu range and a gpu range together through one
 * interface. A test fills a def with an index, a name, sizes and base addresses, passes it to a
 * create function that registers the allocator, then checks allocate and release against the
 * reported sizes, totals and emptiness. The group tests open a set of definitions, collect
 * allocators between a group's begin and end, and then switch which group is active. Registration
 * and the group list are shared state, so the fixtures clean up after each test.
 */
#include "qlib/stream2/stream2_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/stream2/stream2_allocator_group.h"
#include "qlib/stream2/stream2_slot_allocator.h"
#include "stream2_test_support.h"
#include "support/test_support.h"

namespace {

// Owns the memory behind the defs. The blocks are freed with the test object, after TearDown has
// run, so addresses given to an allocator stay valid for the whole test.
class allocator_test : public stream2_fixture {
 protected:
  // Real memory for the ranges the defs name, aligned to 4096.
  uintptr_t memory(size_t bytes) {
    // The extra 4096 bytes leave room to round the start up. Growing the outer vector moves the
    // inner ones without moving their buffers, so addresses returned earlier still hold.
    blocks.emplace_back(bytes + 4096);
    return stream2_align_up(reinterpret_cast<uintptr_t>(blocks.back().data()), 4096);
  }

  stream2_allocator_def def(uint8_t index, const char* name, int32_t cpu_size, int32_t gpu_size,
                            int32_t alignment = 16) {
    stream2_allocator_def d = stream2_allocator_def_make(index, name);
    d.cpu_size = cpu_size;
    d.gpu_size = gpu_size;
    d.cpu_alignment = d.gpu_alignment = alignment;
    // A part of size 0 gets no memory and keeps the base that stream2_allocator_def_make gave it.
    if (cpu_size > 0) d.cpu_base = memory(cpu_size);
    if (gpu_size > 0) d.gpu_base = memory(gpu_size);
    return d;
  }

  std::vector<std::vector<uint8_t>> blocks;
};

std::string Exhausted_tag;
uint32_t Exhausted_cpu = 0;
void on_exhausted(const char* tag, const stream2_bracket* bracket) {
  // A std::string cannot be built from a null pointer, so a null tag is recorded as text.
  Exhausted_tag = tag ? tag : "(null)";
  Exhausted_cpu = bracket->cpu_size;
}

TEST_F(allocator_test, slot_allocator_maxima_exhaustion_and_release) {
  stream2_allocator_def d = def(6, "Player slots", 0x8000, 0x6000);
  // Two slots of 0x4000 cpu and 0x3000 gpu bytes fill the def's 0x8000 and 0x6000 exactly.
  const stream2_bracket_spec brackets[] = {{0x4000, 0x3000, 2}};
  stream2_slot_allocator_data data = {brackets, 1, on_exhausted};
  stream2_allocator* slots = stream2_create_slot_allocator(&d, &data);
  ASSERT_NE(nullptr, slots);
  EXPECT_EQ(slots, stream2_get_allocator(6));
  uint32_t cpu, gpu;
  slots->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x4000u, cpu);
  EXPECT_EQ(0x3000u, gpu);
  EXPECT_EQ(0x8000, slots->cpu_total());
  EXPECT_EQ(0x6000, slots->gpu_total());
  EXPECT_TRUE(slots->is_empty());

  void *a_cpu, *a_gpu, *b_cpu, *b_gpu, *c_cpu, *c_gpu;
  EXPECT_EQ(STREAM2_ALLOC_DONE, slots->allocate(0x4000, 16, &a_cpu, 0x3000, 16, &a_gpu, 0, "first", 1));
  // A small request still takes a whole slot: 0x100 bytes use up the second one, which starts
  // 0x4000 into the cpu range and 0x3000 into the gpu range.
  EXPECT_EQ(STREAM2_ALLOC_DONE, slots->allocate(0x100, 16, &b_cpu, 0x10, 16, &b_gpu, 0, nullptr, 2));
  EXPECT_EQ(reinterpret_cast<void*>(d.cpu_base), a_cpu);
  EXPECT_EQ(reinterpret_cast<void*>(d.cpu_base + 0x4000), b_cpu);
  EXPECT_EQ(reinterpret_cast<void*>(d.gpu_base + 0x3000), b_gpu);
  // Overlap is enough to own a range. This one starts on the last owned byte and runs past the
  // end; the next starts beyond the end.
  EXPECT_TRUE(slots->owns_cpu_range(d.cpu_base + 0x7FFF, d.cpu_base + 0x9000));
  EXPECT_FALSE(slots->owns_cpu_range(d.cpu_base + 0x8001, d.cpu_base + 0x9000));
  EXPECT_FALSE(slots->can_allocate(0x4000, 16, 0x3000, 16));
  // The size suits a slot but both are taken, so the answer is to try again later, and the
  // exhaustion callback receives the tag and the bracket.
  EXPECT_EQ(STREAM2_ALLOC_NOT_NOW, slots->allocate(0x4000, 16, &c_cpu, 0x3000, 16, &c_gpu, 0, "third", 3));
  EXPECT_EQ("third", Exhausted_tag);
  EXPECT_EQ(0x4000u, Exhausted_cpu);
  // No slot could ever hold 0x4001 bytes, so this fails outright instead of asking the caller to
  // wait.
  EXPECT_EQ(STREAM2_ALLOC_FAILED, slots->allocate(0x4001, 16, &c_cpu, 0, 16, &c_gpu, 0, "too big", 3));

  slots->release(a_cpu, a_gpu);
  EXPECT_FALSE(slots->is_empty());
  EXPECT_TRUE(slots->can_allocate(0x4000, 16, 0x3000, 16));
  EXPECT_FALSE(slots->can_allocate(0x10, 32, 0, 16)) << "alignment above the slots'";
  slots->suspend();
  // The slot freed above is still there; suspension alone causes the refusal, and allocate answers
  // NOT_NOW because the state can pass.
  EXPECT_FALSE(slots->can_allocate(0x10, 16, 0, 16));
  EXPECT_EQ(STREAM2_ALLOC_NOT_NOW, slots->allocate(0x10, 16, &c_cpu, 0, 16, &c_gpu, 0, "", 0));
  slots->resume(1);
  slots->release(b_cpu, b_gpu);
  EXPECT_TRUE(slots->is_empty());
  EXPECT_EQ(7, slots->capabilities());
}

TEST_F(allocator_test, slot_allocator_with_a_misaligned_base_has_no_brackets) {
  stream2_allocator_def d = def(3, "Character slots", 0x1000, 0, 128);
  // Four bytes off breaks the 128-byte alignment. No slots are laid out, so the largest size and
  // the total both come out as 0.
  d.cpu_base += 4;
  const stream2_bracket_spec brackets[] = {{0x100, 0, 4}};
  stream2_slot_allocator_data data = {brackets, 1, nullptr};
  stream2_allocator* slots = stream2_create_slot_allocator(&d, &data);
  ASSERT_NE(nullptr, slots) << "registered all the same";
  uint32_t cpu, gpu;
  slots->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0u, cpu);
  EXPECT_EQ(0, slots->cpu_total());
}

TEST_F(allocator_test, slot_totals_count_every_slot_rounded_to_the_slot_alignment) {
  // Address ranges that serve only for accounting, as grouped allocators get: never touched.
  stream2_allocator_def d = stream2_allocator_def_make(28, "medium lod level allocator");
  d.cpu_alignment = d.gpu_alignment = 128;
  d.cpu_base = 0x40000000;
  d.gpu_base = 0x80000000;
  const stream2_bracket_spec brackets[] = {{0x604000, 0xC00000, 7}, {0x10, 0, 2}};
  stream2_slot_allocator_data data = {brackets, 2, nullptr};
  stream2_allocator* slots = stream2_create_slot_allocator(&d, &data);
  // Seven large slots make 0x2A1C000 and the two small ones add 0x20, giving 0x2A1C020.
  EXPECT_EQ(7 * 0x604000 + 2 * 0x10, slots->cpu_total());
  EXPECT_EQ(7 * 0xC00000, slots->gpu_total());
  // The address just after the seven large slots is where the small ones begin, so even an empty
  // range there is owned.
  EXPECT_TRUE(slots->owns_cpu_range(d.cpu_base + 0x604000 * 7, d.cpu_base + 0x604000 * 7));
}

TEST_F(allocator_test, stack_allocator_rolls_back_only_from_the_top) {
  stream2_allocator_def d = def(32, "modal gameplay", 0x1000, 0x800);
  stream2_allocator* stack = stream2_create_stack_allocator(&d);
  ASSERT_NE(nullptr, stack);
  uint32_t cpu, gpu;
  stack->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x1000u, cpu);
  EXPECT_EQ(0x800u, gpu);
  void *a_cpu, *a_gpu, *b_cpu, *b_gpu;
  ASSERT_EQ(STREAM2_ALLOC_DONE, stack->allocate(0x100, 16, &a_cpu, 0x80, 16, &a_gpu, 0, "A", 0));
  ASSERT_EQ(STREAM2_ALLOC_DONE, stack->allocate(0x200, 16, &b_cpu, 0x40, 16, &b_gpu, 0, "B", 0));
  // Cpu use stands at 0x100 + 0x200 = 0x300. A is only marked as released, because B still lies
  // above it.
  stack->release(a_cpu, a_gpu);
  stack->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x1000u - 0x300, cpu) << "A is below B: nothing rolls back yet";
  // An address the stack never handed out changes nothing.
  stack->release(reinterpret_cast<void*>(0x1234), nullptr);
  // With the top gone, the roll back passes over B and then over A, released earlier, so both
  // parts are whole again.
  stack->release(b_cpu, b_gpu);
  stack->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x1000u, cpu);
  EXPECT_EQ(0x800u, gpu);
  EXPECT_TRUE(stack->is_empty());
  // The gpu part would fit in 0x800 but the cpu part exceeds 0x1000. The request succeeds or fails
  // as a whole, so no gpu bytes stay taken.
  EXPECT_EQ(STREAM2_ALLOC_FAILED, stack->allocate(0x2000, 16, &a_cpu, 0x80, 16, &a_gpu, 0, "big", 0));
  stack->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x800u, gpu) << "a failed allocation leaves nothing behind";
}

TEST_F(allocator_test, virtual_mempool_allocator_puts_both_parts_in_one_block) {
  virtual_mempool pool;
  ASSERT_TRUE(pool.init_virtual(nullptr, "pcust streaming", 0x1010, 0, 1, false));
  // Taking 0x10 of the 0x1010 bytes leaves a round 0x1000 for the size checks below.
  ASSERT_NE(nullptr, pool.private_alloc(0x10, 1, QLIB_SRC));
  ASSERT_EQ(0x1000u, pool.private_get_free());
  stream2_allocator_def d = stream2_allocator_def_make(10, "customization streaming");
  stream2_allocator* allocator = stream2_create_virtual_mempool_allocator(&d, &pool);
  ASSERT_NE(nullptr, allocator);
  EXPECT_EQ(ALLOCATOR_STREAM2_MANAGED, pool.get_flags() & ALLOCATOR_STREAM2_MANAGED);
  // The cpu part is padded to the gpu alignment; the block starts at that alignment too.
  EXPECT_TRUE(allocator->can_allocate(0x800, 16, 0x700, 0x100));
  // 0x801 is padded to 0x900, and 0x900 + 0x700 = 0x1000 would need every free byte, with none
  // left for aligning the start of the block. The accepted request needs 0xF00 and leaves 0x100 to
  // spare.
  EXPECT_FALSE(allocator->can_allocate(0x801, 16, 0x700, 0x100));
  EXPECT_TRUE(allocator->can_allocate(0x1000, 1, 0, 0x100)) << "no gpu part: the cpu size alone";
  void *cpu, *gpu;
  ASSERT_EQ(STREAM2_ALLOC_DONE, allocator->allocate(0x800, 16, &cpu, 0x700, 0x100, &gpu, 0, "", 0));
  EXPECT_EQ(static_cast<uint8_t*>(cpu) + 0x800, gpu);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(cpu) % 0x100);
  EXPECT_FALSE(allocator->is_empty());
  allocator->release(cpu, gpu);
  EXPECT_TRUE(allocator->is_empty());
  EXPECT_EQ(3, allocator->capabilities());
  stream2_shutdown();  // forgets the pool before it goes
}

TEST_F(allocator_test, mempool_allocator_releases_only_when_it_holds_a_single_container) {
  stream2_allocator_def d = def(17, "weapon high res gpu", 0x4000, 0x400000);
  // The 1 asks for the single-container behaviour. The null pool leaves the allocator to work from
  // the def's own memory, unlike the borrowed pool in a later test.
  stream2_mempool_allocator_data single = {1, nullptr};
  stream2_allocator* weapon = stream2_create_mempool_allocator(&d, &single);
  ASSERT_NE(nullptr, weapon);
  EXPECT_EQ(6, weapon->capabilities());
  uint32_t cpu, gpu;
  weapon->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x4000u, cpu);
  EXPECT_EQ(0x400000u, gpu);
  EXPECT_FALSE(weapon->can_allocate(0x4001, 16, 0, 16));
  void *c, *g;
  ASSERT_EQ(STREAM2_ALLOC_DONE, weapon->allocate(0x100, 16, &c, 0x100, 16, &g, 0, "", 0));
  // The cpu and gpu parts can be given back separately: the cpu side returns to its full 0x4000
  // while the gpu side still lacks 0x100.
  weapon->release(c, nullptr);
  weapon->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x4000u, cpu);
  EXPECT_EQ(0x400000u - 0x100, gpu) << "only the part given back is emptied";

  stream2_allocator_def shared = def(7, "item preload", 0x1000, 0);
  stream2_mempool_allocator_data plain = {0, nullptr};
  stream2_allocator* items = stream2_create_mempool_allocator(&shared, &plain);
  EXPECT_EQ(7, items->capabilities());
  ASSERT_EQ(STREAM2_ALLOC_DONE, items->allocate(0x100, 16, &c, 0, 16, &g, 0, "", 0));
  // A gpu size of 0 yields a null gpu pointer, not an address in some empty range.
  EXPECT_EQ(nullptr, g);
  items->release(c, nullptr);
  // Without the single-container setting, release gives nothing back, so the allocator still
  // counts as holding data.
  EXPECT_FALSE(items->is_empty());
  items->suspend();
  EXPECT_EQ(STREAM2_ALLOC_NOT_NOW, items->allocate(0x10, 16, &c, 0, 16, &g, 0, "", 0));
  items->resume(1);
  // The same request as under suspension now succeeds, which shows that space was never the
  // obstacle.
  EXPECT_EQ(STREAM2_ALLOC_DONE, items->allocate(0x10, 16, &c, 0, 16, &g, 0, "", 0));
}

TEST_F(allocator_test, a_borrowed_split_pool_outlives_its_allocator) {
  std::vector<uint8_t> cpu_memory(0x1000), gpu_memory(0x800);
  split_mempool borrowed;
  borrowed.init(cpu_memory.data(), cpu_memory.size(), "interface cpu", 16, 0);
  borrowed.own_gpu_pool().init(gpu_memory.data(), gpu_memory.size(), "interface gpu", 16, 0);
  // Both halves are initialised before the gpu pool is attached to the cpu pool.
  borrowed.private_attach_gpu_pool(&borrowed.own_gpu_pool());
  stream2_allocator_def d = stream2_allocator_def_make(19, "interface streaming");
  stream2_mempool_allocator_data data = {0, &borrowed};
  stream2_allocator* allocator = stream2_create_mempool_allocator(&d, &data);
  // The def carries no sizes here; the totals come from the two borrowed pools.
  EXPECT_EQ(0x1000, allocator->cpu_total());
  EXPECT_EQ(0x800, allocator->gpu_total());
  EXPECT_EQ(ALLOCATOR_STREAM2_MANAGED, borrowed.own_gpu_pool().get_flags() & ALLOCATOR_STREAM2_MANAGED);
  stream2_shutdown();
  EXPECT_STREQ("interface cpu", borrowed.get_name());
  // A successful allocation after the shutdown shows that the pool was let go, not torn down with
  // its allocator.
  EXPECT_NE(nullptr, borrowed.private_alloc(0x10, 1, QLIB_SRC));
}

TEST_F(allocator_test, dynamic_and_game_classes_report_their_capacities) {
  stream2_allocator_def d = stream2_allocator_def_make(25, "test_level_mip_streaming");
  stream2_allocator* dynamic = stream2_create_dynamic_allocator(&d);
  ASSERT_NE(nullptr, dynamic);
  EXPECT_EQ(15, dynamic->capabilities());
  void *c, *g;
  ASSERT_EQ(STREAM2_ALLOC_DONE, dynamic->allocate(100, 16, &c, 50, 64, &g, 0, "", 0));
  // Each part keeps its own alignment: 64 was asked for the gpu part and 16 for the cpu part.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(g) % 64);
  EXPECT_FALSE(dynamic->is_empty());
  dynamic->release(c, g);
  EXPECT_TRUE(dynamic->is_empty());
  EXPECT_EQ(dynamic->cpu_total(), dynamic->gpu_total());

  stream2_allocator_def texture = stream2_allocator_def_make(12, "Customization compositing");
  texture.cpu_size = 0x14000;
  texture.gpu_size = 0x21F8000;
  stream2_allocator* compacting = stream2_create_compacting_texture_allocator(&texture);
  uint32_t cpu, gpu;
  compacting->get_max_sizes(&cpu, &gpu);
  EXPECT_EQ(0x14000u, cpu);
  EXPECT_EQ(0x21F8000u, gpu);
  // The limits are inclusive: exactly the def's sizes are accepted, and one cpu byte more is not.
  EXPECT_TRUE(compacting->can_allocate(0x14000, 1, 0x21F8000, 1));
  EXPECT_FALSE(compacting->can_allocate(0x14001, 1, 0, 1));
  EXPECT_EQ(STREAM2_ALLOC_FAILED, compacting->allocate(1, 1, &c, 0, 1, &g, 0, "", 0));
  EXPECT_TRUE(compacting->is_empty());
  // Even a range spanning the whole address space is not claimed, while the mip streaming
  // allocator below claims an empty range at address 0.
  EXPECT_FALSE(compacting->owns_cpu_range(0, ~static_cast<uintptr_t>(0)));

  stream2_allocator_def mip = stream2_allocator_def_make(30, "mip_streaming");
  mip.cpu_size = 0x100;
  stream2_allocator* streaming = stream2_create_mip_streaming_allocator(&mip, nullptr);
  EXPECT_TRUE(streaming->owns_gpu_range(0, 0));
  streaming->suspend();
  EXPECT_EQ(STREAM2_ALLOC_NOT_NOW, streaming->allocate(1, 1, &c, 0, 1, &g, 0, "", 0));
}

// Adds the pool that holds group records. It is destroyed only after TearDown returns, so the
// records stay readable while groups are being closed.
class group_test : public allocator_test {
 protected:
  void TearDown() override {
    // Closes definitions left open by a test, including one that a failed ASSERT cut short. The
    // switching test has already closed them, so this must also work as a second call.
    stream2_group_definitions_end();
    allocator_test::TearDown();
  }
  dynamic_mempool records{"group records"};
};

TEST_F(group_test, placement_offsets_and_the_budget_check) {
  stream2_allocator_def outside = stream2_allocator_def_make(1, "outside");
  // No definitions are open yet, so there is no range to place anything in.
  EXPECT_FALSE(stream2_group_place(&outside, 1, 1, 1, 1));

  // The cpu range runs from 0x100000 to 0x103000 and the gpu range from 0x200000 to 0x201000.
  stream2_group_definitions_begin(0x100000, 0x3000, 0x200000, 0x1000, &records);
  stream2_group_begin(4);
  stream2_allocator_def a = stream2_allocator_def_make(40, "a");
  ASSERT_TRUE(stream2_group_place(&a, 0x2000, 0x1000, 0x800, 0x100));
  EXPECT_EQ(0x100000u, a.cpu_base);
  EXPECT_EQ(0x200000u, a.gpu_base);
  EXPECT_EQ(&records, a.pool);
  EXPECT_EQ(1, a.in_group);
  EXPECT_EQ(1, a.count_against_budget);
  // Creating from a placed def is what adds the allocator to the open group and uses up its room;
  // no separate add call is made.
  stream2_allocator* first = stream2_create_stack_allocator(&a);

  stream2_allocator_def b = stream2_allocator_def_make(41, "b");
  // Placement succeeds although 0x102000 + 0x2000 = 0x104000 passes the end at 0x103000. The
  // budget is applied at creation, which leaves this allocator out of the group.
  ASSERT_TRUE(stream2_group_place(&b, 0x2000, 0x1000, 0, 1));
  EXPECT_EQ(0x102000u, b.cpu_base);
  stream2_allocator* dropped = stream2_create_stack_allocator(&b);
  ASSERT_NE(nullptr, dropped) << "created and registered, but not in the group";

  stream2_allocator_def c = stream2_allocator_def_make(42, "c");
  // Fits to the last byte: 0x102000 + 0x1000 = 0x103000 and 0x200800 + 0x800 = 0x201000.
  ASSERT_TRUE(stream2_group_place(&c, 0x1000, 0x1000, 0x800, 0x100));
  EXPECT_EQ(0x102000u, c.cpu_base) << "the dropped allocator took no room";
  EXPECT_EQ(0x200800u, c.gpu_base);
  stream2_allocator* third = stream2_create_stack_allocator(&c);

  stream2_allocator_group* group = stream2_group_end();
  ASSERT_NE(nullptr, group);
  ASSERT_EQ(2, group->member_count);
  EXPECT_EQ(first, group->members[0]);
  EXPECT_EQ(third, group->members[1]);
  EXPECT_EQ(0, group->active);
  EXPECT_EQ(group, stream2_first_allocator_group());
  // The groups form a ring, so a lone group is its own successor; a walk must stop on returning to
  // the first, not on null.
  EXPECT_EQ(group, group->next);
}

TEST_F(group_test, a_group_is_full_at_its_capacity) {
  // With ranges this wide the budget cannot refuse the second allocator, so only the capacity of 1
  // can.
  stream2_group_definitions_begin(0, 0x7FFFFFFF, 0, 0x7FFFFFFF, &records);
  stream2_group_begin(1);
  stream2_allocator_def a = def(50, "one", 0x100, 0);
  stream2_allocator* one = stream2_create_stack_allocator(&a);
  stream2_allocator_def b = def(51, "two", 0x100, 0);
  stream2_allocator* two = stream2_create_stack_allocator(&b);
  // These defs were not placed by the group, so their allocators have to be added by hand.
  stream2_group_add(one, false);
  stream2_group_add(two, false);
  stream2_allocator_group* group = stream2_group_end();
  ASSERT_EQ(1, group->member_count);
  EXPECT_EQ(one, group->members[0]);
}

TEST_F(group_test, switching_suspends_the_other_groups_and_refuses_while_one_holds_data) {
  stream2_group_definitions_begin(0, 0x7FFFFFFF, 0, 0x7FFFFFFF, &records);
  stream2_group_begin(2);
  stream2_allocator_def a = def(60, "cutscene", 0x1000, 0);
  stream2_allocator* cutscene = stream2_create_stack_allocator(&a);
  stream2_allocator_def s = def(61, "both", 0x1000, 0);
  // Belongs to both groups, so no switch between them should suspend it.
  stream2_allocator* both = stream2_create_stack_allocator(&s);
  stream2_group_add(cutscene, false);
  stream2_group_add(both, false);
  stream2_allocator_group* first = stream2_group_end();
  stream2_group_begin(2);
  stream2_allocator_def b = def(62, "item preload", 0x1000, 0);
  stream2_allocator* items = stream2_create_stack_allocator(&b);
  stream2_group_add(items, false);
  stream2_group_add(both, false);
  stream2_allocator_group* second = stream2_group_end();
  stream2_group_definitions_end();

  // Members found only in the other group are suspended; the shared one keeps running.
  ASSERT_TRUE(stream2_switch_allocator_group(second));
  EXPECT_TRUE(cutscene->is_suspended());
  EXPECT_FALSE(items->is_suspended());
  EXPECT_FALSE(both->is_suspended());
  EXPECT_EQ(0, first->active);
  EXPECT_EQ(1, second->active);

  ASSERT_TRUE(stream2_switch_allocator_group(first));
  void *c, *g;
  ASSERT_EQ(STREAM2_ALLOC_DONE, cutscene->allocate(0x10, 16, &c, 0, 16, &g, 0, "", 0));
  // Both allocators now hold data, yet the refusal names only the cutscene one, since the shared
  // allocator would stay in use after the switch.
  ASSERT_EQ(STREAM2_ALLOC_DONE, both->allocate(0x10, 16, &c, 0, 16, &g, 0, "", 0));
  // Capture has to start before the switch, which prints its reason to standard output.
  stdout_capture out;
  EXPECT_FALSE(stream2_switch_allocator_group(second));
  EXPECT_EQ("Trying to switch allocator groups when an allocator (cutscene) is NOT empty!\n", out.stop());
  // A refused switch changes nothing: the first group stays active and its members keep working.
  EXPECT_EQ(1, first->active);
  EXPECT_FALSE(both->is_suspended()) << "a member of both groups may hold data";
}

}  // namespace
