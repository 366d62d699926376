/*
 * Builds stream2 containers from small temporary files or packaged size records, then checks the
 * finished containers, their primitives, the name registry and the global Stream2_stats counters.
 * A build runs from a start through its adds to a finish, which returns the container, or to an
 * abort, which registers nothing. Add and finish take no container argument: they act on the
 * innermost open build, so a test must pair its calls in order. Releasing a finished container
 * gives up its primitives but leaves a registered stub that can later be restored.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_shared_prims_internal.h"
#include "qlib/util/string_pool.h"
#include "stream2_test_support.h"
#include "support/test_support.h"

namespace {

// The first three are container types for a start, the last three primitive types for an add. All
// are plain uint8_t, so the compiler will not notice VEHICLE and VEHICLES being swapped.
const uint8_t VEHICLE = TEST_CONTAINER_ONE_ALLOCATOR;
const uint8_t ITEMS = TEST_CONTAINER_ITEMS;
const uint8_t NO_ALLOCATOR = TEST_CONTAINER_NO_ALLOCATOR;
const uint8_t VEHICLES = TEST_PRIM_PAIR;
const uint8_t RIG = TEST_PRIM_SINGLE;
const uint8_t ZONE_HEADER = TEST_PRIM_PLACED;

// Gives each test its own folder and two separate pools: one holds the containers that outlast a
// build, the other only the working memory of open builds.
class container_test : public stream2_fixture {
 protected:
  void SetUp() override {
    stream2_fixture::SetUp();
    // The buffer gets its full size of 1,048,576 bytes before init takes its address. Resizing it
    // later could move it and leave the pool pointing at freed memory.
    scratch_memory.resize(1 << 20);
    scratch.init(scratch_memory.data(), scratch_memory.size(), "scratch", 4, 0);
  }
  // Some tests end with a build still open. Builds nest, so the loop aborts until the count
  // reaches zero, while the pools those builds use still exist.
  void TearDown() override {
    while (stream2_open_build_count() > 0) stream2_container_abort();
    stream2_fixture::TearDown();
  }

  // Only the length of the file matters to the tests, which compare it with cpu_size or gpu_size.
  // Returns the full path, ready to be passed to an add.
  std::string make_file(const std::string& name, size_t size) {
    std::string path = folder.file(name);
    write_file(path, std::string(size, 'd'));
    return path;
  }

  // Returns false when the start is refused, hence the ASSERT_TRUE around most calls. The null
  // argument is the string pool, so names are not interned unless a test calls
  // stream2_container_start itself.
  bool start(const char* name, uint8_t type = VEHICLE, int max_prims = 16) {
    return stream2_container_start(name, &containers, &scratch, type, 1, 0, nullptr, max_prims);
  }

  temp_folder folder;
  dynamic_mempool containers{"containers"};
  // Declared before scratch, so the pool is destroyed before the buffer it points into.
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

// Names match without regard to case, both for primitives within a build and for containers in the
// registry. The second add returns the existing record, which keeps its first spelling, and
// entry_count stays 1.
TEST_F(container_test, a_name_added_twice_gives_the_first_primitive) {
  std::string rig = make_file("body.rig_pc", 100);
  ASSERT_TRUE(start("car"));
  stream2_prim* first = stream2_container_add_prim(rig.c_str(), RIG, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, stream2_container_add_prim(folder.file("BODY.RIG_PC").c_str(), RIG, 0, 0, 0, nullptr, nullptr));
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  ASSERT_NE(nullptr, car);
  EXPECT_EQ(1, car->entry_count);
  EXPECT_STREQ("body.rig_pc", first->name);
  // The path is split on adding: the directory keeps its trailing slash and the name holds only
  // the file part.
  EXPECT_EQ(folder.path() + "/", first->directory);
  EXPECT_EQ(100u, first->cpu_size);
  EXPECT_EQ(0u, first->gpu_size);
  EXPECT_EQ(car, stream2_find_container("CAR"));
}

TEST_F(container_test, a_vehicle_file_becomes_a_pair_and_a_missing_gpu_file_fails_the_add) {
  std::string cpu = make_file("box.ccar_pc", 300);
  // Only the ccar path is passed to the add; the gcar file beside it is found from that name and
  // supplies gpu_size.
  make_file("box.gcar_pc", 7000);
  ASSERT_TRUE(start("car"));
  stream2_prim* box = stream2_container_add_prim(cpu.c_str(), VEHICLES, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(nullptr, box);
  EXPECT_EQ(PRIM_PAIR, box->flags & PRIM_PAIR);
  EXPECT_EQ(0, stream2_prim_variant(box));
  EXPECT_EQ(300u, box->cpu_size);
  EXPECT_EQ(7000u, box->gpu_size);

  std::string lonely = make_file("lonely.ccar_pc", 10);
  EXPECT_EQ(nullptr, stream2_container_add_prim(lonely.c_str(), VEHICLES, 0, 0, 0, nullptr, nullptr));
  // With a null last argument the warning names the open container as the referrer, by type and
  // name. The add of gone.rig_pc below passes "owner", which is printed instead.
  EXPECT_EQ(1, log.count("W: Could not find (" + folder.file("lonely.gcar_pc") +
                         ") referenced by (Vehicle : car). It may not have been checked in"));
  EXPECT_EQ(nullptr, stream2_container_add_prim(folder.file("gone.rig_pc").c_str(), RIG, 0, 0, 0, nullptr, "owner"));
  EXPECT_EQ(1, log.count("W: Could not find (gone.rig_pc) referenced by (owner)."));
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  // Of the three adds only the first left an entry, so a failed add changes neither the container
  // nor the counters.
  EXPECT_EQ(1, car->entry_count);
  EXPECT_EQ(1u, Stream2_stats.prims);
}

TEST_F(container_test, a_disabled_primitive_is_listed_with_its_bit_clear_and_its_flag_dropped) {
  std::string rig = make_file("a.rig_pc", 4);
  std::string other = make_file("b.rig_pc", 4);
  ASSERT_TRUE(start("car"));
  stream2_prim* a = stream2_container_add_prim(rig.c_str(), RIG, 0, 0, PRIM_DISABLED | PRIM_NON_CRITICAL, nullptr, nullptr);
  stream2_prim* b = stream2_container_add_prim(other.c_str(), RIG, 0, 0, 0, nullptr, nullptr);
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  ASSERT_EQ(2, car->entry_count);
  // An entry is the primitive's address with the lowest bit set when it is enabled. Disabled a is
  // stored as its bare address and enabled b as its address | 1, so a reader must mask that bit
  // off before following the pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), car->entries[0]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) | 1, car->entries[1]);
  // Being disabled belongs to the container's entry, not to the primitive, so PRIM_DISABLED is
  // dropped here while PRIM_NON_CRITICAL is kept. A disabled primitive still counts as listed by
  // its container.
  EXPECT_EQ(PRIM_NON_CRITICAL, a->flags);
  EXPECT_EQ(1, a->container_count);
}

TEST_F(container_test, primitives_without_files_take_their_sizes_from_the_asm_record) {
  ASSERT_TRUE(start("car"));
  // The record holds flags, variant, cpu size and gpu size, and stands in for a file lookup. Of
  // these four flags only PRIM_PAIR reaches the primitive.
  stream2_prepackaged sizes = {PRIM_DISABLED | PRIM_SHARED_SIZE | PRIM_CLEARED_20 | PRIM_PAIR, 1, 12, 34};
  stream2_prim* prim = stream2_container_add_prim("nowhere.gcar_pc", VEHICLES, 0, 0, 0, &sizes, nullptr);
  ASSERT_NE(nullptr, prim);
  EXPECT_EQ(PRIM_PAIR, prim->flags);
  EXPECT_EQ(1, stream2_prim_variant(prim));
  EXPECT_EQ(12u, prim->cpu_size);
  EXPECT_EQ(34u, prim->gpu_size);
  EXPECT_STREQ("", prim->directory);
  stream2_prim* buffer = stream2_container_add_prim("buffer", 39, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(nullptr, buffer) << "a type without files looks nothing up";
  EXPECT_EQ(0u, buffer->cpu_size);
}

// The third argument of the add is the allocator. With 0 the add relies on the container type:
// NO_ALLOCATOR refuses it and ITEMS accepts it, while an explicit 40 passes even in the former.
TEST_F(container_test, a_type_that_needs_an_allocator_is_refused_without_one) {
  ASSERT_TRUE(start("fx", NO_ALLOCATOR));
  stream2_prepackaged sizes = {0, 0, 8, 0};
  EXPECT_EQ(nullptr, stream2_container_add_prim("header", ZONE_HEADER, 0, 0, 0, &sizes, nullptr));
  EXPECT_NE(nullptr, stream2_container_add_prim("header", ZONE_HEADER, 40, 0, 0, &sizes, nullptr));
  stream2_container_finish(false, nullptr, 0);
  ASSERT_TRUE(start("items", ITEMS));
  EXPECT_NE(nullptr, stream2_container_add_prim("header", ZONE_HEADER, 0, 0, 0, &sizes, nullptr));
}

// Containers one and two use allocator 0 and share one record; three uses allocator 9 and gets its
// own. That makes 2 shared primitives but 3 instances, one per container listing them. Releasing
// two lowers the instances to 2 and the first record's count to 1, and the record survives.
TEST_F(container_test, shared_primitives_are_one_record_counted_per_container) {
  std::string rig = make_file("shared.rig_pc", 64);
  ASSERT_TRUE(start("one"));
  stream2_prim* first = stream2_container_add_prim(rig.c_str(), RIG, 0, STREAM2_SHARED_SIZE_GROUP, 0, nullptr, nullptr);
  stream2_container_finish(false, nullptr, 0);
  ASSERT_TRUE(start("two"));
  stream2_prim* second = stream2_container_add_prim(rig.c_str(), RIG, 0, STREAM2_SHARED_SIZE_GROUP, 0, nullptr, nullptr);
  stream2_container* two = stream2_container_finish(false, nullptr, 0);
  ASSERT_TRUE(start("three"));
  stream2_prim* other = stream2_container_add_prim(rig.c_str(), RIG, 9, STREAM2_SHARED_SIZE_GROUP, 0, nullptr, nullptr);
  stream2_container_finish(false, nullptr, 0);

  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other) << "another allocator shares nothing";
  EXPECT_EQ(2, first->container_count);
  EXPECT_EQ(2u, Stream2_stats.shared_prims);
  EXPECT_EQ(3u, Stream2_stats.shared_instances);
  EXPECT_EQ(2u, Stream2_stats.prims);
  EXPECT_EQ(2, stream2_shared_count());
  EXPECT_EQ(3, stream2_shared_instance_count());

  stream2_container_release(two);
  EXPECT_EQ(1, first->container_count);
  EXPECT_EQ(2u, Stream2_stats.shared_instances);
  EXPECT_EQ(2u, Stream2_stats.shared_prims) << "still listed by the first container";
}

// The single listing goes away with the release, so the record is freed and its pointer must not
// be used afterwards. The container itself is not freed: it is flagged, emptied and still found by
// name.
TEST_F(container_test, a_shared_primitive_nobody_lists_any_more_is_freed) {
  std::string rig = make_file("shared.rig_pc", 64);
  ASSERT_TRUE(start("one"));
  stream2_container_add_prim(rig.c_str(), RIG, 0, STREAM2_SHARED_SIZE_GROUP, 0, nullptr, nullptr);
  stream2_container* one = stream2_container_finish(false, nullptr, 0);
  stream2_container_release(one);
  EXPECT_EQ(0u, Stream2_stats.shared_prims);
  EXPECT_EQ(0u, Stream2_stats.prims);
  EXPECT_EQ(0, stream2_shared_count());
  EXPECT_EQ(0, stream2_shared_instance_count());
  EXPECT_EQ(CONTAINER_RELEASED, one->flags & CONTAINER_RELEASED);
  EXPECT_EQ(0, one->entry_count);
  EXPECT_EQ(one, stream2_find_container("one")) << "a stub stays registered";
}

TEST_F(container_test, blobs_of_1_to_1024_bytes_are_kept) {
  // One byte longer than the largest size kept, so that the 1025 case still describes readable
  // memory.
  std::vector<uint8_t> blob(1025, 0x5A);
  const uint32_t sizes[] = {0, 1, 1024, 1025};
  // Sizes outside the range do not fail the finish: the container is returned with a null blob and
  // a size of 0. Nothing is cut down to 1024.
  const uint32_t kept[] = {0, 1, 1024, 0};
  for (int i = 0; i < 4; ++i) {
    std::string name = "blob" + std::to_string(i);
    ASSERT_TRUE(start(name.c_str()));
    stream2_container* container = stream2_container_finish(false, blob.data(), sizes[i]);
    EXPECT_EQ(kept[i], container->blob_size) << sizes[i];
    EXPECT_EQ(kept[i] != 0, container->blob != nullptr);
    if (container->blob) {
      EXPECT_EQ(0, memcmp(blob.data(), container->blob, kept[i]));
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(container->blob) % 16);
    }
  }
}

TEST_F(container_test, a_registered_name_cannot_be_started_again) {
  ASSERT_TRUE(start("car"));
  stream2_container_finish(false, nullptr, 0);
  EXPECT_FALSE(start("CAR"));
  EXPECT_EQ(0, stream2_open_build_count());
  // The message shows the name as the caller spelled it, not as it was registered.
  EXPECT_EQ(1, log.count("E: Trying to create a container that already exists (CAR)! You probably have created a new "
                         "asset with a name that already exists. Aborting!\n"));
}

// Finishes close builds in reverse order of their starts. The refused third start leaves inner as
// the current build, and a finish with nothing open returns null.
TEST_F(container_test, two_builds_nest_and_a_third_is_refused) {
  ASSERT_TRUE(start("outer"));
  ASSERT_TRUE(start("inner"));
  EXPECT_FALSE(start("third"));
  EXPECT_EQ(2, stream2_open_build_count());
  EXPECT_STREQ("inner", stream2_building_container()->name);
  EXPECT_STREQ("inner", stream2_container_finish(false, nullptr, 0)->name);
  EXPECT_STREQ("outer", stream2_container_finish(false, nullptr, 0)->name);
  EXPECT_EQ(nullptr, stream2_container_finish(false, nullptr, 0));
  EXPECT_EQ(2, stream2_registered_container_count());
}

// Three refusals: one pool used for both purposes, a table of 0 primitives, and one of 65,536.
// None leaves a build open, so the add that follows has nothing to work on and returns null, and
// the scratch offset is still 0.
TEST_F(container_test, starts_with_bad_arguments_leave_no_block_open) {
  EXPECT_FALSE(stream2_container_start("same", &scratch, &scratch, VEHICLE, 0, 0, nullptr, 4));
  EXPECT_FALSE(start("none", VEHICLE, 0));
  EXPECT_FALSE(start("too many", VEHICLE, 0x10000));
  EXPECT_EQ(0, stream2_open_build_count());
  EXPECT_EQ(nullptr, stream2_container_add_prim("x.rig_pc", RIG, 0, 0, 0, nullptr, nullptr));
  EXPECT_EQ(0u, scratch.get_offset());
}

TEST_F(container_test, a_name_registered_between_start_and_finish_is_reported_and_left_out) {
  std::string rig = make_file("frame.rig_pc", 1234567);
  ASSERT_TRUE(start("car"));
  // Accepted because a name is registered only by the finish; the outer build of the same name is
  // not in the registry yet.
  ASSERT_TRUE(start("car"));
  // Goes into the inner build, which finishes first and wins the name. The file listed in the
  // report therefore belongs to the registered container, as the losing one is empty.
  stream2_container_add_prim(rig.c_str(), RIG, 0, 0, 0, nullptr, nullptr);
  stream2_container* first = stream2_container_finish(false, nullptr, 0);
  // Capturing starts after the first finish, so the text compared below comes from the second one
  // alone.
  debugger_capture errors;
  stdout_capture out;
  stream2_container* second = stream2_container_finish(false, nullptr, 0);
  std::string printed = out.stop();
  // The loser is still returned to the caller; it is just not in the registry.
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(first, stream2_find_container("car"));
  EXPECT_EQ(1, stream2_registered_container_count());
  const std::string report =
      "Q_ERROR creating streaming container : (car)\nA container of type 1 with this name already exists\nThe files in "
      "that container are:\n";
  EXPECT_EQ("\n-------------------------------------------------------------------\n" + report +
                "frame.rig_pc\t\t1,234,567\t\t0\n-------------------------------------------------------------------\n",
            printed);
  EXPECT_NE(std::string::npos, errors.text().find(report));
}

TEST_F(container_test, finish_rolls_the_scratch_pool_back) {
  // Starting from a non-zero offset tells a rollback to the build's start apart from a full reset
  // of the pool, which would also drop this allocation.
  scratch.private_alloc(40, 1, QLIB_SRC);
  uint32_t before = scratch.get_offset();
  ASSERT_TRUE(start("car", VEHICLE, 100));
  EXPECT_GT(scratch.get_offset(), before);
  stream2_container_finish(false, nullptr, 0);
  EXPECT_EQ(before, scratch.get_offset());
  ASSERT_TRUE(start("bike", VEHICLE, 100));
  stream2_container_abort();
  EXPECT_EQ(before, scratch.get_offset());
  EXPECT_EQ(nullptr, stream2_find_container("bike"));
  EXPECT_EQ(1u, Stream2_stats.containers);
}

TEST_F(container_test, a_full_prim_table_refuses_more_primitives) {
  ASSERT_TRUE(start("car", VEHICLE, 2));
  stream2_prepackaged sizes = {0, 0, 1, 0};
  EXPECT_NE(nullptr, stream2_container_add_prim("a.rig_pc", RIG, 0, 0, 0, &sizes, nullptr));
  EXPECT_NE(nullptr, stream2_container_add_prim("b.rig_pc", RIG, 0, 0, 0, &sizes, nullptr));
  EXPECT_EQ(nullptr, stream2_container_add_prim("c.rig_pc", RIG, 0, 0, 0, &sizes, nullptr));
  // A full table still accepts a name it already holds: this matches a.rig_pc and needs no new
  // slot, so the count stays 2.
  EXPECT_NE(nullptr, stream2_container_add_prim("A.rig_pc", RIG, 0, 0, 0, &sizes, nullptr));
  EXPECT_EQ(2, stream2_container_finish(false, nullptr, 0)->entry_count);
}

TEST_F(container_test, names_are_interned_in_a_string_pool_when_one_is_given) {
  std::vector<char> memory(4096);
  string_pool strings(memory.data(), memory.size(), "names");
  ASSERT_TRUE(stream2_container_start("car", &containers, &scratch, VEHICLE, 1, 0, &strings, 4));
  stream2_prepackaged sizes = {0, 0, 1, 0};
  stream2_prim* prim = stream2_container_add_prim("dir/a.rig_pc", RIG, 0, 0, 0, &sizes, nullptr);
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  // These compare addresses, not text: the container and primitive point at the pool's strings.
  // With no copies of their own, both name byte counters stay at 0.
  EXPECT_EQ(strings.find("car"), car->name);
  EXPECT_EQ(strings.find("a.rig_pc"), prim->name);
  EXPECT_EQ(strings.find("dir/"), prim->directory);
  EXPECT_EQ(0u, Stream2_stats.container_name_bytes);
  EXPECT_EQ(0u, Stream2_stats.prim_name_bytes);
  // The registry's keys live in the string pool, which ends with this test.
  stream2_report_sets_clear();
}

TEST_F(container_test, the_counters_follow_what_was_built) {
  stream2_prepackaged sizes = {0, 0, 1, 0};
  ASSERT_TRUE(start("car"));
  stream2_container_add_prim("a.rig_pc", RIG, 0, 0, 0, &sizes, nullptr);
  stream2_container_add_prim("bb.rig_pc", RIG, 0, 0, 0, &sizes, nullptr);
  stream2_container_finish(false, nullptr, 0);
  const stream2_stats& s = Stream2_stats;
  EXPECT_EQ(2u, s.prims);
  // Two primitives at 36 bytes each.
  EXPECT_EQ(72u, s.prim_struct_bytes);
  // Name lengths include the terminator: "a.rig_pc" is 8 + 1 and "bb.rig_pc" is 9 + 1. Likewise
  // "car" counts as 4 below.
  EXPECT_EQ(9u + 10u, s.prim_name_bytes);
  EXPECT_EQ(1u, s.containers);
  EXPECT_EQ(68u, s.container_struct_bytes);
  EXPECT_EQ(4u, s.container_name_bytes);
  EXPECT_EQ(2u, s.entries);
  // Two entries at 4 bytes each.
  EXPECT_EQ(8u, s.entry_bytes);
}

// Clearing forgets the names but does not free the containers, so car stays readable and its name
// can be started again. While a build is open the call reports an error, returns false and changes
// nothing that the later finish needs.
TEST_F(container_test, report_sets_clear_empties_the_registry_except_inside_a_build) {
  ASSERT_TRUE(start("car"));
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  ASSERT_TRUE(start("open"));
  debugger_capture errors;
  EXPECT_FALSE(stream2_report_sets_clear());
  EXPECT_NE(std::string::npos, errors.text().find("stream2_report_sets_clear: Called within a start/finish block"));
  stream2_container_finish(false, nullptr, 0);
  EXPECT_TRUE(stream2_report_sets_clear());
  EXPECT_EQ(0, stream2_registered_container_count());
  EXPECT_STREQ("car", car->name) << "the containers themselves stay";
  EXPECT_TRUE(start("car"));
}

// Kept outside the test because the callback is a plain function that receives only the container
// and has nowhere else to count.
int Restores = 0;
void count_restore(stream2_container*) { ++Restores; }

TEST_F(container_test, release_and_restore_turn_a_container_into_a_stub_and_back) {
  stream2_container_type_def def;
  // Zeroes the fields the test does not set, so no callback pointer is left with a random value.
  memset(&def, 0, sizeof def);
  def.id = 77;
  strcpy(def.name, "Restorable");
  def.restore_callback = count_restore;
  ASSERT_TRUE(stream2_register_container_type(def, nullptr));
  std::vector<uint8_t> blob(8, 1);
  stream2_prepackaged sizes = {0, 0, 1, 0};
  ASSERT_TRUE(start("stub", 77));
  stream2_container_add_prim("a.rig_pc", RIG, 0, 0, 0, &sizes, nullptr);
  stream2_container* stub = stream2_container_finish(false, blob.data(), 8);
  // Set by hand to a non-zero value so that the reset to 0 by the release can be seen.
  stub->packed_offset = 2048;

  // A container with references must keep its contents, so this release does nothing. The same
  // call takes effect once the count is back to 0.
  stub->reference_count = 1;
  stream2_container_release(stub);
  EXPECT_EQ(0, stub->flags & CONTAINER_RELEASED) << "a loaded container is not released";
  stub->reference_count = 0;
  stream2_container_release(stub);
  EXPECT_EQ(CONTAINER_RELEASED, stub->flags & CONTAINER_RELEASED);
  EXPECT_EQ(0, stub->entry_count);
  EXPECT_EQ(nullptr, stub->blob);
  EXPECT_EQ(0u, stub->packed_offset);
  EXPECT_EQ(0u, Stream2_stats.prims);

  // Restoring clears the released flag and runs the type's callback once. The second call finds
  // the flag already clear and returns without calling it, so Restores stays at 1.
  stream2_container_restore(stub);
  EXPECT_EQ(0, stub->flags & CONTAINER_RELEASED);
  EXPECT_EQ(1, Restores);
  stream2_container_restore(stub);
  EXPECT_EQ(1, Restores) << "only a stub is restored";
}

}  // namespace
