/*
 * Checks how a streaming container is cut down to its allocator's maxima, and the helpers that put
 * the numbers into words. The fixture registers two primitive types whose sizes are easy to add up
 * by hand. A test sets the maxima with limits() before it calls build(), because finishing the
 * container there already runs the fit; it then reads the primitives' flags and the messages kept
 * in the inherited log. The tests at the end run without the fixture: they cover digit grouping
 * with its rotating buffers and the printed statistics, whose counters are global and have to be
 * reset by the tests themselves.
 */
#include "qlib/stream2/stream2_memory_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/format_thousands.h"
#include "qlib/stream2/stream2_allocator.h"
#include "stream2_test_support.h"
#include "support/test_support.h"

namespace {

const uint8_t PLAIN = 100;     // alignment 1, gpu bytes count as cpu
const uint8_t BUDGETED = 101;  // alignment 1, a pair's gpu bytes count as gpu
const uint8_t CAR = TEST_CONTAINER_ONE_ALLOCATOR;  // "Vehicle", allocator 1

class fit_test : public stream2_fixture {
 protected:
  void SetUp() override {
    stream2_fixture::SetUp();
    scratch_memory.resize(1 << 20);
    // The pool works inside scratch_memory, so the vector must not be resized after this line.
    scratch.init(scratch_memory.data(), scratch_memory.size(), "scratch", 4, 0);
    register_type(PLAIN, "Plain", 1, 4, 0);
    register_type(BUDGETED, "Budgeted", 1, 1, PRIM_TYPE_GPU_BUDGET);
  }
  void TearDown() override {
    stream2_report_sets_clear();
    stream2_fixture::TearDown();
  }

  void register_type(uint8_t id, const char* name, int32_t cpu_alignment, int32_t gpu_alignment, uint8_t flags) {
    stream2_prim_type_def def;
    memset(&def, 0, sizeof def);
    def.id = id;
    strcpy(def.name, name);
    def.cpu_alignment = cpu_alignment;
    def.gpu_alignment = gpu_alignment;
    def.flags = flags;
    // A failed ASSERT returns from this helper only. Called from SetUp, the fatal failure still
    // keeps the test body from running.
    ASSERT_TRUE(stream2_register_prim_type(def, nullptr));
  }

  // The maxima of allocator index as a compacting allocator's capacities.
  void limits(uint8_t index, int32_t cpu, int32_t gpu) {
    // A second call for the same index replaces the earlier maxima, so one test can try two
    // limits.
    stream2_allocator_def def = stream2_allocator_def_make(index, "limits");
    def.cpu_size = cpu;
    def.gpu_size = gpu;
    ASSERT_NE(nullptr, stream2_create_compacting_texture_allocator(&def));
  }

  // The tests fill this by position: {"b", PLAIN, PRIM_PAIR, 1, 7, 0, 0} is 1 cpu byte, 7 gpu
  // bytes, group 0 and allocator 0. Allocator 0 means the container type's own, which is allocator
  // 1 for CAR.
  struct prim_spec {
    const char* name;
    uint8_t type;
    uint8_t flags;
    uint32_t cpu, gpu;
    uint8_t group;
    uint8_t allocator;
  };
  stream2_container* build(const char* name, std::initializer_list<prim_spec> prims) {
    // EXPECT rather than ASSERT, since the bare return inside ASSERT does not compile in a
    // function that returns a value.
    EXPECT_TRUE(stream2_container_start(name, &containers, &scratch, CAR, 0, 0, nullptr, 16));
    for (const prim_spec& p : prims) {
      stream2_prepackaged sizes = {p.flags, 0, p.cpu, p.gpu};
      stream2_container_add_prim(p.name, p.type, p.allocator, p.group, p.flags, &sizes, nullptr);
    }
    return stream2_container_finish(false, nullptr, 0);
  }

  // Entries are numbered in the order in which the primitives were added.
  uint8_t flags_of(stream2_container* container, int entry) {
    return stream2_entry_prim(container->entries[entry])->flags;
  }

  dynamic_mempool containers{"containers"};
  // Declared before scratch, so it is destroyed after the pool that points into it.
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

const std::string DASHES = "-------------------------------------------------------------------\n";

// The cpu sum is 10 + 20 = 30 and the gpu sum is 8, both equal to the maxima, so only a sum above
// a maximum counts as too large.
TEST_F(fit_test, a_container_that_exactly_fills_the_maxima_is_left_alone) {
  limits(1, 30, 8);
  stream2_container* car = build("car", {{"a", PLAIN, PRIM_NON_CRITICAL, 10, 0, 0, 0},
                                        {"b", BUDGETED, PRIM_NON_CRITICAL | PRIM_PAIR, 20, 8, 0, 0}});
  EXPECT_EQ(PRIM_NON_CRITICAL, flags_of(car, 0));
  EXPECT_EQ(0u, log.lines.size()) << log.all();
}

// Both candidates have no load references, so size decides. The sum of 30 is over 15; without
// "large" it is 10 and the fit stops. Had "small" gone first, 20 would still be over and both
// would end up disabled.
TEST_F(fit_test, the_larger_of_two_equal_candidates_is_disabled_first) {
  limits(1, 15, 0);
  stream2_container* car = build("car", {{"small", PLAIN, PRIM_NON_CRITICAL, 10, 0, 0, 0},
                                        {"large", PLAIN, PRIM_NON_CRITICAL, 20, 0, 0, 0}});
  EXPECT_EQ(0, flags_of(car, 0) & PRIM_DISABLED);
  EXPECT_EQ(PRIM_DISABLED, flags_of(car, 1) & PRIM_DISABLED);
  EXPECT_EQ(0, flags_of(car, 1) & PRIM_VISITED) << "visited marks end with the fit";
  // One message for the disabled primitive, then the report as three: a rule, the text and a
  // closing rule.
  ASSERT_EQ(4u, log.lines.size()) << log.all();
  EXPECT_EQ("I: Disabling primitive large to make container car fit!\n", log.lines[0]);
  EXPECT_EQ("E: \n" + DASHES, log.lines[1]);
  EXPECT_EQ(
      "E: Problem creating streaming container : (car) (type : Vehicle)\nThe data needed to load this resource is too "
      "large (30 cpu bytes, 0 gpu bytes)\nThe maximum size for this type is (15 cpu bytes, 0 gpu bytes)\nWith "
      "primitives disabled it is (10 cpu bytes, 0 gpu_bytes)\nI had to remove some non-critical primitives to make it "
      "fit\nThe files involved are:\n",
      log.lines[2]);
  EXPECT_EQ("E: " + DASHES, log.lines[3]);
}

// The sizes are chosen so that the order shows. The sum is 10 + 5 + 20 = 35 against 25. Going by
// size, disabling "busy" would give exactly 25 and spare "idle". Going by references, "idle" is
// first and leaves 30, so "busy" has to follow, which leaves 20.
TEST_F(fit_test, fewer_load_references_go_before_size) {
  limits(1, 25, 0);
  ASSERT_TRUE(stream2_container_start("car", &containers, &scratch, CAR, 1, 0, nullptr, 4));
  stream2_prepackaged sizes = {PRIM_NON_CRITICAL, 0, 10, 0};
  stream2_prim* busy = stream2_container_add_prim("busy", PLAIN, 0, 0, PRIM_NON_CRITICAL, &sizes, nullptr);
  sizes.cpu_size = 5;
  stream2_prim* idle = stream2_container_add_prim("idle", PLAIN, 0, 0, PRIM_NON_CRITICAL, &sizes, nullptr);
  sizes = {0, 0, 20, 0};
  stream2_container_add_prim("critical", PLAIN, 0, 0, 0, &sizes, nullptr);
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  // Adds one load reference, counted above the low two bits. It has to be set before the fit
  // below, which compares the candidates by it.
  busy->references_and_variant = 1 << 2;
  EXPECT_TRUE(stream2_container_fit(car));
  EXPECT_EQ(PRIM_DISABLED, idle->flags & PRIM_DISABLED);
  EXPECT_EQ(PRIM_DISABLED, busy->flags & PRIM_DISABLED) << "still over after the first";
  EXPECT_EQ(1, log.count("Disabling primitive idle"));
}

// Disabling "b" takes the cpu sum from 1,501 to 1,500, still over 1,000, and "a" is critical and
// may not be disabled.
TEST_F(fit_test, critical_primitives_over_the_maximum_give_the_did_not_fit_report) {
  limits(1, 1000, 100);
  build("big", {{"a", BUDGETED, PRIM_PAIR, 1500, 50, 0, 0}, {"b", BUDGETED, PRIM_PAIR | PRIM_NON_CRITICAL, 1, 1, 0, 0}});
  EXPECT_EQ(1, log.count("I: Disabling primitive b to make container big fit!\n"));
  // The sizes in this report are those left after disabling: 50 gpu bytes, not the 51 that "a" and
  // "b" have together. The report for a successful fit gives the full size and the reduced one.
  EXPECT_EQ(1, log.count("E: Q_ERROR creating streaming container : (big) (type : Vehicle)\nThe data needed to load "
                         "this resource is too large (1,500 cpu bytes, 50 gpu bytes)\nThe maximum size for this group is "
                         "(1,000 cpu bytes, 100 gpu bytes)\nI tried removing as many non-critical primitives as "
                         "possible, but it still didn't fit\n"));
  EXPECT_EQ(0, log.count("Problem creating"));
}

// The single cpu byte is far below its maximum; 11 gpu bytes against 10 are enough to fail, as
// each kind of memory must fit by itself.
TEST_F(fit_test, a_gpu_overflow_that_disabling_cannot_cure_does_not_fit) {
  limits(1, 1000, 10);
  build("gpu", {{"a", BUDGETED, PRIM_PAIR, 1, 11, 0, 0}});
  EXPECT_EQ(1, log.count("too large (1 cpu bytes, 11 gpu bytes)\nThe maximum size for this group is (1,000 cpu bytes, "
                         "10 gpu bytes)"));
}

TEST_F(fit_test, gpu_bytes_of_a_type_without_the_gpu_budget_count_as_cpu) {
  // The gpu maximum is 0, so this container would fail at once if the 7 bytes of "b" were counted
  // as gpu memory.
  limits(1, 20, 0);
  build("car", {{"a", PLAIN, 0, 10, 0, 0, 0}, {"b", PLAIN, PRIM_PAIR, 1, 7, 0, 0}});
  // 10, then 1 (alignment 1) = 11, then the gpu part at alignment 4: 12 + 7 = 19.
  EXPECT_EQ(0u, log.lines.size()) << log.all();
  // One byte below the sum of 19. The report then shows the computed figure, alignment gap
  // included, which the first half could only bound from above.
  limits(1, 18, 0);
  build("tight", {{"a", PLAIN, 0, 10, 0, 0, 0}, {"b", PLAIN, PRIM_PAIR, 1, 7, 0, 0}});
  EXPECT_EQ(1, log.count("too large (19 cpu bytes, 0 gpu bytes)"));
}

// Each group is held against the maximum by itself: "g1", "g2" and "s1" take 8 bytes each on
// allocator 1, which together would be 24 against 10. In the shared group, "s2" is measured
// against the 100 bytes of allocator 2.
TEST_F(fit_test, groups_are_fitted_apart_and_shared_ones_per_allocator) {
  limits(1, 10, 0);
  limits(2, 100, 0);
  stream2_container* car = build("car", {{"g1", PLAIN, PRIM_NON_CRITICAL, 8, 0, 1, 0},
                                        {"g2", PLAIN, PRIM_NON_CRITICAL, 8, 0, 2, 0},
                                        {"s1", PLAIN, PRIM_NON_CRITICAL, 8, 0, STREAM2_SHARED_SIZE_GROUP, 0},
                                        {"s2", PLAIN, PRIM_NON_CRITICAL, 50, 0, STREAM2_SHARED_SIZE_GROUP, 2}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, flags_of(car, i) & PRIM_DISABLED) << i;
  EXPECT_EQ(0u, log.lines.size()) << log.all();
  // On allocator 1 the shared primitives need 8 + 5 = 13 bytes against 10, so the larger one,
  // "s3", goes and 5 remain. "s4" is larger still but belongs to allocator 2.
  build("over", {{"s3", PLAIN, PRIM_NON_CRITICAL, 8, 0, STREAM2_SHARED_SIZE_GROUP, 0},
                 {"s4", PLAIN, PRIM_NON_CRITICAL, 50, 0, STREAM2_SHARED_SIZE_GROUP, 2},
                 {"s5", PLAIN, PRIM_NON_CRITICAL, 5, 0, STREAM2_SHARED_SIZE_GROUP, 0}});
  EXPECT_EQ(1, log.count("Disabling primitive s3 "));
  EXPECT_EQ(0, log.count("Disabling primitive s4 ")) << "another allocator's shared primitive does not help";
}

// Both primitives name the missing allocator 9, yet one warning is expected, because they are in
// the same group.
TEST_F(fit_test, an_undefined_allocator_is_reported_and_its_group_skipped) {
  build("car", {{"a", PLAIN, PRIM_NON_CRITICAL, 8, 0, 0, 9}, {"b", PLAIN, 0, 8, 0, 0, 9}});
  EXPECT_EQ(1, log.count("W: Allocator index 9 is not defined! Someone should figure out why and fix it!"));
}

// The container has no primitives, so size cannot be what makes the fit return false; the
// reference count and the queue flag do.
TEST_F(fit_test, a_loaded_container_is_not_fitted) {
  limits(1, 1, 0);
  ASSERT_TRUE(stream2_container_start("loaded", &containers, &scratch, CAR, 1, 0, nullptr, 4));
  stream2_container* loaded = stream2_container_finish(false, nullptr, 0);
  loaded->reference_count = 1;
  EXPECT_FALSE(stream2_container_fit(loaded));
  loaded->reference_count = 0;
  loaded->flags |= CONTAINER_IN_LOAD_QUEUE;
  EXPECT_FALSE(stream2_container_fit(loaded));
  // The queue flag is still set here: a released container may be fitted even so.
  loaded->flags |= CONTAINER_RELEASED;
  EXPECT_TRUE(stream2_container_fit(loaded));
}

TEST(format_thousands_test, groups_of_three_digits) {
  struct number_case {
    uint32_t value;
    const char* text;
  };
  const number_case cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                               {4294967295u, "4,294,967,295"}};
  for (const number_case& c : cases) EXPECT_STREQ(c.text, format_thousands(c.value));
  EXPECT_STREQ("-1,000", format_thousands64(-1000));
  // The magnitude of INT64_MIN does not fit in int64_t, so code that simply negates the value
  // before splitting it into digits would overflow.
  EXPECT_STREQ("-9,223,372,036,854,775,808", format_thousands64(INT64_MIN));
  EXPECT_STREQ("12,345,678,901", format_thousands64(12345678901LL));
}

// The returned text lives in one of 16 buffers used in turn, so a result stays valid for the next
// 15 calls and must be used or copied by then. The test counts from its own first call, so earlier
// calls elsewhere do not matter.
TEST(format_thousands_test, sixteen_results_live_at_once) {
  const char* first = format_thousands(1);
  for (int i = 2; i <= 16; ++i) format_thousands(i);
  EXPECT_STREQ("1", first);
  format_thousands(17);
  EXPECT_STREQ("17", first) << "the 17th call reuses the first buffer";
}

TEST(stats_report_test, after_a_reset_every_line_shows_zero) {
  // A nonzero counter, so that the zeros below prove the reset.
  Stream2_stats.prims = 1234;
  stream2_reset_stats();
  stdout_capture out;
  stream2_print_stats();
  const std::string RULE = "-----------------------------------------------------------\n";
  // The whole output is compared, so labels, line order and padding are all fixed by this text.
  // The longest label and one space set the column of the values.
  EXPECT_EQ(RULE +
                "stream2 stats\n"
                "total_prims:                           0\n"
                "total_prim_struct_bytes                0\n"
                "total_prim_name_bytes                  0\n"
                "total_prim_category_bytes              0\n"
                "\n"
                "total_shared_prims:                    0\n"
                "total_shared_prim_instances:           0\n"
                "total_shared_prim_struct_bytes         0\n"
                "total_shared_prim_name_bytes           0\n"
                "\n"
                "total_containers                       0\n"
                "total_container_struct_bytes           0\n"
                "total_container_name_bytes             0\n"
                "total_container_stub_parent_name_bytes 0\n"
                "total_container_entries                0\n"
                "total_container_entry_bytes            0\n"
                "total_container_override_entries       0\n"
                "total_container_override_entry_bytes   0\n"
                "\n"
                "Grand Total                            0\n" +
                RULE,
            out.stop());
}

// 3,600 + 680 + 400,000 + 12 = 404,292. With the 36 shared bytes it would be 404,328.
TEST(stats_report_test, the_grand_total_leaves_the_shared_counters_out) {
  stream2_reset_stats();
  Stream2_stats.prim_struct_bytes = 3600;
  Stream2_stats.shared_struct_bytes = 36;
  Stream2_stats.container_struct_bytes = 680;
  Stream2_stats.entry_bytes = 400000;
  Stream2_stats.override_entry_bytes = 12;
  stdout_capture out;
  stream2_print_stats();
  std::string text = out.stop();
  // The counters are global, so they are cleared again before another test can see them.
  stream2_reset_stats();
  EXPECT_NE(std::string::npos, text.find("Grand Total                            404,292\n"));
  EXPECT_NE(std::string::npos, text.find("total_container_entry_bytes            400,000\n"));
}

}  // namespace
