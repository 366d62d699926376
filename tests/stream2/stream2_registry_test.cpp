/*
 * Checks the tables that map ids and names to allocators, primitive types and container types, and
 * the start and stop of the system that owns them. The shared fixture starts the system and
 * registers the test types before each registry test, so the tests work on filled tables and may
 * overwrite entries freely. Several of them fix what a caller may hold on to: an allocator pointer
 * is copied into a container type at registration and is not updated later. The last test starts
 * the system itself, because it needs its own error callback in the settings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_destub_internal.h"
#include "stream2_test_support.h"
#include "support/library_pools.h"

namespace {

class registry_test : public stream2_fixture {};

// The lookup is a function pointer, so one table of cases serves all three kinds. An expected 0
// means that the name was not found, which is why 0 cannot serve as a real id.
struct lookup_case {
  const char* what;
  uint8_t (*find)(const char*);
  const char* name;
  uint8_t expected;
};

TEST_F(registry_test, name_lookups_ignore_case_and_answer_zero_for_unknown_names) {
  // "Vehicle" is a container type and "Vehicles" a primitive type; each is looked up in the other
  // table too, to show that the name spaces are separate.
  const lookup_case cases[] = {
      {"allocator exact", stream2_find_allocator, "GSA_DESTUB_ALLOCATOR", 254},
      {"allocator case", stream2_find_allocator, "gsa_destub_allocator", 254},
      {"allocator unknown", stream2_find_allocator, "item preload", 0},
      {"allocator empty", stream2_find_allocator, "", 0},
      {"prim exact", stream2_find_prim_type, "Vehicles", 1},
      {"prim case", stream2_find_prim_type, "VEHICLE PEG", 3},
      {"prim destub", stream2_find_prim_type, "GSP_DESTUB_PRIM", 254},
      {"prim destub buffer", stream2_find_prim_type, "gsp_destub_prim_buf", 253},
      {"prim unknown", stream2_find_prim_type, "Vehicle", 0},
      {"prim empty", stream2_find_prim_type, "", 0},
      {"container exact", stream2_find_container_type, "Zone (High LOD)", 30},
      {"container case", stream2_find_container_type, "items preload", 5},
      {"container destub", stream2_find_container_type, "GSC_DESTUB_CONTAINER", 254},
      {"container unknown", stream2_find_container_type, "Vehicles", 0},
      {"container null", stream2_find_container_type, nullptr, 0},
  };
  for (const lookup_case& c : cases) EXPECT_EQ(c.expected, c.find(c.name)) << c.what;
}

// Index 0 is the "none" value and 254 the last usable one; 255 is refused by all three tables.
TEST_F(registry_test, allocator_indices_outside_the_table_give_null) {
  EXPECT_EQ(nullptr, stream2_get_allocator(0));
  EXPECT_EQ(nullptr, stream2_get_allocator(255));
  EXPECT_EQ(nullptr, stream2_get_allocator(1000));
  EXPECT_NE(nullptr, stream2_get_allocator(254));
  EXPECT_EQ(nullptr, stream2_get_prim_type(255));
  EXPECT_EQ(nullptr, stream2_get_container_type(255));
}

stream2_container_type_def container_def(uint8_t id, const char* name, uint8_t allocator) {
  stream2_container_type_def def;
  memset(&def, 0, sizeof def);
  def.id = id;
  // Copies at most one byte less than the array holds, so the zero from the memset stays as
  // terminator and a longer name is cut.
  strncpy(def.name, name, sizeof def.name - 1);
  def.allocator_index = allocator;
  return def;
}

TEST_F(registry_test, container_type_255_is_refused_and_a_reused_id_is_replaced) {
  // A copy of the last valid entry, to show that the refused id 255 did not spill over into its
  // neighbour.
  stream2_container_type before = *stream2_get_container_type(254);
  EXPECT_FALSE(stream2_register_container_type(container_def(255, "Too far", 1), nullptr));
  EXPECT_EQ(0, stream2_find_container_type("Too far"));
  EXPECT_STREQ(before.name, stream2_get_container_type(254)->name);

  const char* old_name = stream2_get_container_type(1)->name;
  ASSERT_TRUE(stream2_register_container_type(container_def(1, "Truck", 2), nullptr));
  EXPECT_EQ(1, stream2_find_container_type("truck"));
  EXPECT_EQ(0, stream2_find_container_type("Vehicle"));
  // The replaced type has its name at another address, so a name pointer fetched earlier does not
  // follow the new registration.
  EXPECT_NE(old_name, stream2_get_container_type(1)->name);
  EXPECT_EQ(2, stream2_get_container_type(1)->allocator_index);
}

// Creating an allocator does not go back and fill in the types that already name its index. Code
// that starts from a type should therefore look the allocator up by allocator_index, since the
// pointer may be null although the allocator exists by now.
TEST_F(registry_test, a_type_registered_before_its_allocator_keeps_the_index_but_no_pointer) {
  const stream2_container_type* items = stream2_get_container_type(4);
  EXPECT_EQ(7, items->allocator_index);
  EXPECT_EQ(nullptr, items->allocator);

  stream2_allocator_def def = stream2_allocator_def_make(7, "item preload");
  def.cpu_size = 0x100;
  stream2_allocator* allocator = stream2_create_compacting_texture_allocator(&def);
  ASSERT_NE(nullptr, allocator);
  EXPECT_EQ(nullptr, def.pool) << "the creation lends its pool only while it runs";
  EXPECT_EQ(7, stream2_find_allocator("ITEM PRELOAD"));
  EXPECT_EQ(allocator, stream2_get_allocator(items->allocator_index));
  EXPECT_EQ(nullptr, items->allocator);

  // Registered after the allocator, the pointer is copied.
  ASSERT_TRUE(stream2_register_container_type(container_def(4, "Items", 7), nullptr));
  EXPECT_EQ(allocator, stream2_get_container_type(4)->allocator);
}

TEST_F(registry_test, prim_alignments_below_one_become_one) {
  stream2_prim_type_def def;
  memset(&def, 0, sizeof def);
  def.id = 99;
  strcpy(def.name, "Odd");
  def.cpu_alignment = 0;
  // The definition holds signed values and the type unsigned ones. Without the clamp, -16 would
  // turn into a huge alignment.
  def.gpu_alignment = -16;
  ASSERT_TRUE(stream2_register_prim_type(def, nullptr));
  EXPECT_EQ(1u, stream2_get_prim_type(99)->cpu_alignment);
  EXPECT_EQ(1u, stream2_get_prim_type(99)->gpu_alignment);
  def.id = 255;
  EXPECT_FALSE(stream2_register_prim_type(def, nullptr));
}

// The two conditions are tried one at a time: first a valid index without a pool, then a pool with
// index 255. The existing allocator merely serves as a non-null argument.
TEST_F(registry_test, registering_an_allocator_needs_a_pool_and_an_index_in_the_table) {
  stream2_allocator_def def = stream2_allocator_def_make(20, "somewhere");
  stream2_allocator* existing = stream2_get_allocator(254);
  EXPECT_EQ(nullptr, stream2_register_allocator(existing, &def)) << "no pool";
  def.pool = stream2_allocator_object_pool();
  def.index = 255;
  EXPECT_EQ(nullptr, stream2_register_allocator(existing, &def));
}

TEST_F(registry_test, a_second_init_creates_nothing_new) {
  dynamic_mempool* pool = stream2_tools_pool();
  stream2_allocator* destub = stream2_get_allocator(254);
  ASSERT_NE(nullptr, pool);
  // The fixture already made the first call. Repeating it succeeds and keeps the pool and the
  // allocators, so pointers to them stay valid.
  EXPECT_TRUE(stream2_init(test_stream2_settings()));
  EXPECT_EQ(pool, stream2_tools_pool());
  EXPECT_EQ(destub, stream2_get_allocator(254));
  EXPECT_STREQ("stream2 tools", pool->get_name());
}

TEST_F(registry_test, the_destub_set_is_registered_as_described) {
  const stream2_prim_type* prim = stream2_get_prim_type(254);
  EXPECT_STREQ("GSP_DESTUB_PRIM", prim->name);
  EXPECT_STREQ(".asm_pc", prim->cpu_extension[0]);
  EXPECT_EQ(nullptr, prim->gpu_extension[0]);
  EXPECT_EQ(1u, prim->cpu_alignment);
  EXPECT_EQ(0x08, prim->flags);
  const stream2_prim_type* buffer = stream2_get_prim_type(253);
  EXPECT_EQ(nullptr, buffer->cpu_extension[0]);
  EXPECT_EQ(4u, buffer->gpu_alignment);
  EXPECT_EQ(0x04, buffer->flags);
  const stream2_container_type* container = stream2_get_container_type(254);
  EXPECT_EQ(254, container->allocator_index);
  EXPECT_NE(nullptr, container->allocator);
  EXPECT_EQ(stream2_destub_load, container->load_callback);
  EXPECT_EQ(stream2_destub_release_children, container->release_callback);
  EXPECT_EQ(nullptr, container->restore_callback);
  stream2_allocator* allocator = stream2_get_allocator(254);
  EXPECT_STREQ("GSA_DESTUB_ALLOCATOR", allocator->get_name());
  uint32_t cpu, gpu;
  allocator->get_max_sizes(&cpu, &gpu);
  // 0x20000 is 131,072 bytes, or 128 KiB.
  EXPECT_EQ(0x20000u, cpu);
  EXPECT_EQ(3, allocator->capabilities());
}

TEST_F(registry_test, a_destub_container_needs_its_two_primitives) {
  // A zeroed container has no entries. The load has to notice that, and a null container, and
  // return false before it reaches for a primitive.
  stream2_container container;
  memset(&container, 0, sizeof container);
  EXPECT_FALSE(stream2_destub_load(&container));
  EXPECT_FALSE(stream2_destub_load(nullptr));
}

// The lookups may still be called after a shutdown and then answer null or 0.
TEST_F(registry_test, shutdown_leaves_no_allocator_to_be_found) {
  stream2_shutdown();
  EXPECT_EQ(nullptr, stream2_get_allocator(254));
  EXPECT_EQ(0, stream2_find_allocator("GSA_DESTUB_ALLOCATOR"));
  EXPECT_FALSE(stream2_is_started());
  // Started again so that the fixture's TearDown has a running system to shut down. The test types
  // are not registered this time, so allocator 254 must come from stream2_init itself.
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  EXPECT_NE(nullptr, stream2_get_allocator(254));
}

// Global because the callback is a plain function without a context argument. The text is copied,
// so it can be checked after the call has returned.
std::string Last_callback_text;
int callback_text(const char* text) {
  Last_callback_text = text;
  return 0;
}

TEST(stream2_error_test, the_report_reaches_the_log_and_the_callback_cut_to_1024_bytes) {
  Suppress_errors = true;
  stream2_settings settings = test_stream2_settings();
  settings.error_callback = callback_text;
  ASSERT_TRUE(stream2_init(settings));
  recording_listener log;
  qlog_register_listener(&log);
  std::string longer(2000, 'x');
  stream2_error("%s", longer.c_str());
  stream2_error("about %s\n", "it");
  // Unregistered before the checks: a failing ASSERT returns early, and the listener is a local
  // that must not stay registered beyond this function.
  qlog_unregister_listener(&log);
  stream2_shutdown();
  Suppress_errors = false;
  EXPECT_EQ("about it\n", Last_callback_text);
  ASSERT_EQ(2u, log.lines.size());
  // The limit of 1024 includes the terminator, so 1023 of the 2000 characters remain, after the 3
  // characters of "E: ".
  EXPECT_EQ(3u + 1023u, log.lines[0].size());
  EXPECT_EQ("E: about it\n", log.lines[1]);
}

}  // namespace
