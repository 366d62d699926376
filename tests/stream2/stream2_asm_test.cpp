#include "qlib/stream2/stream2_asm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlib/cfile/packfile_format.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_destub_internal.h"
#include "stream2_test_support.h"
#include "support/library_pools.h"
#include "support/test_support.h"

namespace {

const uint8_t VEHICLE = TEST_CONTAINER_ONE_ALLOCATOR;
const uint8_t ITEMS = TEST_CONTAINER_ITEMS;
const uint8_t VEHICLES = TEST_PRIM_PAIR;
const uint8_t RIG = TEST_PRIM_SINGLE;
const uint8_t PEG = TEST_PRIM_PEG;

// Holds the two pools that building and loading share. Containers are placed in the dynamic pool,
// while scratch is working space that has to be back at offset 0 once a build or load is over.
class asm_test : public stream2_fixture {
 protected:
  void SetUp() override {
    stream2_fixture::SetUp();
    scratch_memory.resize(4 << 20);
    // The pool works directly in the vector's storage, so the vector must not be resized after
    // this call.
    scratch.init(scratch_memory.data(), scratch_memory.size(), "scratch", 4, 0);
  }
  void TearDown() override {
    // Registered containers live in this fixture's pool, so they are dropped before the base
    // fixture goes down and the members are destroyed.
    stream2_report_sets_clear();
    stream2_fixture::TearDown();
  }

  // A container of prepackaged primitives: (name, type, allocator, flags, variant, cpu, gpu, group).
  struct prim_spec {
    // The sizes are given here rather than read from disk, which lets a test name primitives that
    // have no file behind them.
    const char* name;
    uint8_t type, allocator, flags, variant;
    uint32_t cpu, gpu;
    uint8_t group;
  };
  // Builds and registers one container, or returns null if it cannot be started. With the default
  // for unfitted the container counts as not yet fitted; tests that don't want that pass 0. The
  // flags of each primitive go in twice, once as the entry's flags and once with the prepackaged
  // sizes.
  stream2_container* build(const char* name, uint8_t type, std::initializer_list<prim_spec> prims,
                           const std::string& blob = "", uint8_t unfitted = 1) {
    if (!stream2_container_start(name, &containers, &scratch, type, unfitted, 0, nullptr, 64)) return nullptr;
    for (const prim_spec& p : prims) {
      stream2_prepackaged sizes = {p.flags, p.variant, p.cpu, p.gpu};
      stream2_container_add_prim(p.name, p.type, p.allocator, p.group, p.flags, &sizes, nullptr);
    }
    // An empty blob is passed as null with size 0, not as a pointer to an empty string.
    return stream2_container_finish(false, blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(blob.size()));
  }

  // The four options are, in order: a file that cannot be opened is an error, verify against
  // existing containers, create stubs, and keep sizes. So {0, 1, 0, 0} is a verify load, and the
  // default is a plain load.
  bool load(const std::string& path, stream2_load_options options = {0, 0, 0, 0}) {
    return stream2_asm_load(nullptr, path.c_str(), &containers, &scratch, nullptr, &options);
  }

  // Each call overwrites the same made.asm_pc, which is the name the expected log messages carry.
  bool load_bytes(const std::string& bytes, stream2_load_options options = {0, 0, 0, 0}) {
    std::string path = folder.file("made.asm_pc");
    write_file(path, bytes);
    return load(path, options);
  }

  std::string asm_path(const char* name = "global.asm_pc") { return folder.file(name); }

  // The file's bytes after header and name tables, as the tool's registries write them.
  std::string front(uint16_t count) {
    // With no containers registered, the save writes only the header and the name tables. This
    // also drops whatever the test built before, so call front() first and build afterwards.
    stream2_report_sets_clear();
    std::string path = folder.file("front.asm_pc");
    EXPECT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
    std::string bytes = read_file(path);
    // The container count is a 16-bit value at offset 6, behind the 4-byte signature and the
    // 2-byte version, low byte first on PC. A count of 2 becomes 02 00, and the caller then
    // appends that many records.
    bytes[6] = static_cast<char>(count & 0xFF);
    bytes[7] = static_cast<char>(count >> 8);
    return bytes;
  }

  temp_folder folder;
  dynamic_mempool containers{"containers"};
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

TEST_F(asm_test, without_registries_a_file_is_its_header_and_three_empty_tables) {
  // Shutting down empties the type and allocator registries, which would otherwise fill the three
  // tables.
  stream2_shutdown();
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  bytes_builder expected;
  // Signature 4, version 2, container count 2 and three table counts of 4 each make 20 bytes in
  // total.
  expected.u32(ASM_SIGNATURE).u16(11).u16(0).u32(0).u32(0).u32(0);
  EXPECT_EQ(expected.data, read_file(path));
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PS3, nullptr));
  // On PS3 the same header is big-endian, so version 11 is 00 0B. The length 8 is given because
  // the literal holds zero bytes that would otherwise end the string early.
  EXPECT_EQ(std::string("\xBE\xEF\xFE\xED\x00\x0B\x00\x00", 8), read_file(path).substr(0, 8));
  EXPECT_EQ(PLATFORM_PC, data_platform) << "the data platform is restored";
}

TEST_F(asm_test, a_saved_file_reads_back_every_field) {
  // Follow the entry count through this test: four are built, and the first save drops off.rig_pc,
  // which was disabled when it was added, leaving three. paint.cqbm_pc is written but reads back
  // as a disabled entry, so the second save drops it too and leaves two.
  stream2_container* car = build("car", VEHICLE,
                                 {{"body.ccar_pc", VEHICLES, 0, PRIM_PAIR | PRIM_NON_CRITICAL, 0, 1000, 2000, 0},
                                  {"paint.cqbm_pc", PEG, 254, PRIM_PAIR, 1, 30, 40, 3},
                                  {"shared.rig_pc", RIG, 0, 0, 0, 77, 0, STREAM2_SHARED_SIZE_GROUP},
                                  {"off.rig_pc", RIG, 0, PRIM_DISABLED, 0, 5, 0, 0}},
                                 std::string("blob\0bytes", 10));
  ASSERT_NE(nullptr, car);
  car->flags |= CONTAINER_PACKED;
  car->packed_offset = 4096;
  car->packed_size = 123456;
  stream2_prim* fitted_out = stream2_entry_prim(car->entries[1]);
  // This sets the flag on the primitive after the build, so unlike off.rig_pc the entry is still
  // written.
  fitted_out->flags |= PRIM_DISABLED;  // as a fit leaves it
  ASSERT_NE(nullptr, build("crate", ITEMS, {}, "", 0));
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));

  // The load must create new containers here; with the old ones still registered the checks below
  // would only look at what build() made.
  ASSERT_TRUE(stream2_report_sets_clear());
  ASSERT_TRUE(load(path));
  EXPECT_EQ(2, stream2_registered_container_count());
  stream2_container* back = stream2_find_container("car");
  ASSERT_NE(nullptr, back);
  EXPECT_NE(car, back);
  EXPECT_EQ(VEHICLE, back->type->id);
  // The flags are compared as a whole, so a flag that the round trip adds or loses fails the test.
  EXPECT_EQ(CONTAINER_NOT_FITTED | CONTAINER_NOT_PACKED | CONTAINER_PACKED, back->flags);
  EXPECT_EQ(4096u, back->packed_offset);
  EXPECT_EQ(123456u, back->packed_size);
  ASSERT_EQ(10u, back->blob_size);
  EXPECT_EQ(0, memcmp("blob\0bytes", back->blob, 10));
  // The container is packed and holds a shared primitive, but the recorded size of 77 still agrees
  // with the registered one, so no override entry is needed.
  EXPECT_EQ(0, back->override_count);
  ASSERT_EQ(3, back->entry_count) << "the disabled entry is not written";

  const stream2_prim* body = stream2_entry_prim(back->entries[0]);
  EXPECT_TRUE(stream2_entry_enabled(back->entries[0]));
  EXPECT_STREQ("body.ccar_pc", body->name);
  EXPECT_EQ(VEHICLES, body->type);
  EXPECT_EQ(0, body->allocator);
  EXPECT_EQ(PRIM_PAIR | PRIM_NON_CRITICAL, body->flags);
  EXPECT_EQ(1000u, body->cpu_size);
  EXPECT_EQ(2000u, body->gpu_size);
  const stream2_prim* paint = stream2_entry_prim(back->entries[1]);
  EXPECT_FALSE(stream2_entry_enabled(back->entries[1])) << "disabled by the fit, read back disabled";
  // The disabled state comes back on the entry; the primitive's own flags are just PRIM_PAIR
  // again.
  EXPECT_EQ(PRIM_PAIR, paint->flags);
  EXPECT_EQ(1, stream2_prim_variant(paint));
  EXPECT_EQ(254, paint->allocator) << "through the allocator table";
  EXPECT_EQ(3, paint->size_group);
  const stream2_prim* shared = stream2_entry_prim(back->entries[2]);
  EXPECT_EQ(STREAM2_SHARED_SIZE_GROUP, shared->size_group);
  EXPECT_EQ(77u, shared->cpu_size);

  // Written again, the disabled entry is left out.
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  ASSERT_TRUE(stream2_report_sets_clear());
  ASSERT_TRUE(load(path));
  EXPECT_EQ(2, stream2_find_container("car")->entry_count);
  EXPECT_EQ(0, stream2_find_container("crate")->entry_count);
}

TEST_F(asm_test, big_endian_files_read_back_under_their_platform) {
  // Each byte of the two sizes is different, so a missed swap shows up: 0x01020304 would come back
  // as 0x04030201.
  build("car", VEHICLE, {{"body.ccar_pc", VEHICLES, 0, PRIM_PAIR, 0, 0x01020304, 0x0A0B0C0D, 0}});
  std::string path = asm_path("car.asm_ps3");
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PS3, nullptr));
  ASSERT_TRUE(stream2_report_sets_clear());
  {
    // PS3 is the data platform for this block only, so the load sees big-endian data and the lines
    // after it run under PC again.
    platform_scope ps3(PLATFORM_PS3);
    ASSERT_TRUE(load(path));
  }
  const stream2_prim* body = stream2_entry_prim(stream2_find_container("car")->entries[0]);
  EXPECT_EQ(0x01020304u, body->cpu_size);
  EXPECT_EQ(0x0A0B0C0Du, body->gpu_size);
}

// The file stores ids together with a table of their names, and the loader looks each name up in
// the running program. Here id 1 is given to other names before the load, so primitive id 1 must
// become 90 and container id 1 must become 91.
TEST_F(asm_test, type_ids_are_mapped_through_the_name_tables) {
  build("car", VEHICLE, {{"body.ccar_pc", VEHICLES, 0, PRIM_PAIR, 0, 10, 20, 0}});
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  stream2_report_sets_clear();

  // A program whose "Vehicles" and "Vehicle" have other ids.
  stream2_prim_type_def prim;
  memset(&prim, 0, sizeof prim);
  prim.id = 1;
  strcpy(prim.name, "Something else");
  ASSERT_TRUE(stream2_register_prim_type(prim, nullptr));
  prim.id = 90;
  // The case differs from the name in the file on purpose, since names are matched without regard
  // to case.
  strcpy(prim.name, "VEHICLES");
  ASSERT_TRUE(stream2_register_prim_type(prim, nullptr));
  stream2_container_type_def container;
  memset(&container, 0, sizeof container);
  container.id = 1;
  strcpy(container.name, "Old vehicle");
  ASSERT_TRUE(stream2_register_container_type(container, nullptr));
  container.id = 91;
  strcpy(container.name, "vehicle");
  ASSERT_TRUE(stream2_register_container_type(container, nullptr));

  ASSERT_TRUE(load(path));
  stream2_container* car = stream2_find_container("car");
  ASSERT_NE(nullptr, car);
  EXPECT_EQ(91, car->type->id);
  EXPECT_EQ(90, stream2_entry_prim(car->entries[0])->type);
}

TEST_F(asm_test, an_unknown_allocator_name_fails_before_any_container_is_read) {
  stream2_allocator_def def = stream2_allocator_def_make(9, "renamed later");
  ASSERT_NE(nullptr, stream2_create_compacting_texture_allocator(&def));
  build("car", VEHICLE, {});
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));

  stream2_shutdown();
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  ASSERT_TRUE(stream2_test_types_register());
  EXPECT_FALSE(load(path));
  EXPECT_EQ(0, stream2_registered_container_count());
  EXPECT_EQ(1, log.count("E: Encountered an unrecognized streaming allocator (renamed later) in prepackaged streaming "
                         "data (global.asm_pc). If you see this it means someone probably renamed a stream allocator "
                         "without recrunching data.\n"));
}

TEST_F(asm_test, unknown_type_names_fail_the_same_way) {
  // The tables come in the order allocators, primitive types, container types, each as a count
  // followed by name and id byte. This file has its one bad entry in the second table, the next
  // file in the third.
  bytes_builder file;
  file.u32(ASM_SIGNATURE).u16(11).u16(0).u32(0).u32(1).str("No such prim").u8(3).u32(0);
  EXPECT_FALSE(load_bytes(file.data));
  EXPECT_EQ(1, log.count("E: Encountered an unrecognized prim type (No such prim) in prepackaged streaming data "
                         "(made.asm_pc). If you see this it means someone probably renamed a stream primitive type "
                         "without recrunching data.\n"));
  // This local hides the fixture's pool of the same name; load_bytes() still uses the pool.
  bytes_builder containers;
  containers.u32(ASM_SIGNATURE).u16(11).u16(0).u32(0).u32(0).u32(1).str("No such container").u8(3);
  EXPECT_FALSE(load_bytes(containers.data));
  EXPECT_EQ(1, log.count("E: Encountered an unrecognized container type (No such container) in prepackaged streaming "
                         "data (made.asm_pc). If you see this it means someone probably renamed a stream container "
                         "type without recrunching data.\n"));
}

TEST_F(asm_test, loading_a_file_twice_creates_each_container_once) {
  build("car", VEHICLE, {{"a.rig_pc", RIG, 0, 0, 0, 1, 0, 0}});
  build("bike", VEHICLE, {{"b.rig_pc", RIG, 0, 0, 0, 2, 0, 0}});
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  stream2_report_sets_clear();
  ASSERT_TRUE(load(path));
  stream2_container* car = stream2_find_container("car");
  // The statistics are taken after the first load, so the second load must leave them exactly
  // where they are.
  uint32_t containers_before = Stream2_stats.containers;
  ASSERT_TRUE(load(path));
  EXPECT_EQ(car, stream2_find_container("car"));
  EXPECT_EQ(2, stream2_registered_container_count());
  EXPECT_EQ(containers_before, Stream2_stats.containers);
  EXPECT_EQ(0u, scratch.get_offset()) << "the scratch pool is rolled back";
}

TEST_F(asm_test, a_packed_container_whose_shared_primitive_grew_gets_an_override_entry) {
  // The file records shared.rig_pc with 100 bytes. Since level is marked as packed, that number
  // describes its packed data and must survive even if the primitive is registered with another
  // size later.
  stream2_container* level = build("level", VEHICLE,
                                   {{"shared.rig_pc", RIG, 0, 0, 0, 100, 0, STREAM2_SHARED_SIZE_GROUP},
                                    {"own.rig_pc", RIG, 0, 0, 0, 8, 0, 0}});
  level->flags |= CONTAINER_PACKED;
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  stream2_report_sets_clear();

  // Registers the shared primitive with 160 bytes before level is loaded. Level then refers to
  // this same primitive, and its override entry keeps the recorded 100. own.rig_pc is unchanged at
  // 8 bytes and gets no override, hence a count of 1.
  stream2_prim* grown = stream2_entry_prim(
      build("other", VEHICLE, {{"shared.rig_pc", RIG, 0, 0, 0, 160, 0, STREAM2_SHARED_SIZE_GROUP}})->entries[0]);
  ASSERT_TRUE(load(path));
  stream2_container* back = stream2_find_container("level");
  EXPECT_EQ(CONTAINER_HAS_OVERRIDES | CONTAINER_PACKED, back->flags & (CONTAINER_HAS_OVERRIDES | CONTAINER_PACKED));
  ASSERT_EQ(1, back->override_count);
  EXPECT_EQ(grown, back->override_entries[0].prim);
  EXPECT_EQ(100u, back->override_entries[0].cpu_size);
  EXPECT_EQ(1u, Stream2_stats.override_entries);
  EXPECT_EQ(12u, Stream2_stats.override_entry_bytes);

  // With keep sizes an existing container gets none.
  back->override_count = 0;
  back->flags &= ~CONTAINER_HAS_OVERRIDES;
  ASSERT_TRUE(load(path, {0, 0, 0, 1}));
  EXPECT_EQ(0, back->override_count);
  ASSERT_TRUE(load(path));
  EXPECT_EQ(1, back->override_count);
}

TEST_F(asm_test, version_8_old_size_words_give_the_recorded_sizes) {
  // Version 8: name tables, the old word count, no stub parent, old words only when packed.
  std::string tables = front(0).substr(8);
  bytes_builder file;
  file.u32(ASM_SIGNATURE).u16(8).u16(1);
  file.data += tables;
  // After the name come type, flags, entry count 2, packed offset 2048, blob size 0, old word
  // count 3 and packed size 99.
  file.str("old").u8(VEHICLE).u16(CONTAINER_PACKED).u16(2).u32(2048).u32(0).u32(3).u32(99);
  file.u32(11).u32(12).u32(13);  // pair cpu, pair gpu, then the single file's cpu
  // The old words are handed out in entry order, two for a pair and one for a single file. The
  // pair has 11 and 12 against 11 and 20 here, and the single file has 13 against 14. Both differ,
  // so both get an override holding the old size.
  file.prim("pair.ccar_pc", VEHICLES, 0, PRIM_PAIR, 0, 11, 20, 0);
  file.prim("single.rig_pc", RIG, 0, 0, 0, 14, 0, 0);
  ASSERT_TRUE(load_bytes(file.data));
  stream2_container* old = stream2_find_container("old");
  ASSERT_NE(nullptr, old);
  EXPECT_EQ(2048u, old->packed_offset);
  EXPECT_EQ(99u, old->packed_size);
  ASSERT_EQ(2, old->override_count);
  EXPECT_EQ(12u, old->override_entries[0].gpu_size);
  EXPECT_EQ(13u, old->override_entries[1].cpu_size);
}

TEST_F(asm_test, version_7_uses_the_ids_as_they_stand) {
  bytes_builder file;
  // Version 7 has no name tables, so the first record follows the 8-byte header directly.
  file.u32(ASM_SIGNATURE).u16(7).u16(1);
  // The blob's three characters are appended raw behind its size; the two words after them are the
  // old word count and the packed size.
  file.str("seven").u8(ITEMS).u16(0).u16(1).u32(0).u32(3).data += "abc";
  file.u32(0).u32(0);
  file.prim("a.rig_pc", RIG, 7, 0, 0, 5, 0, 0);
  ASSERT_TRUE(load_bytes(file.data));
  stream2_container* seven = stream2_find_container("seven");
  ASSERT_NE(nullptr, seven);
  EXPECT_EQ(ITEMS, seven->type->id);
  EXPECT_EQ(3u, seven->blob_size);
  EXPECT_EQ(7, stream2_entry_prim(seven->entries[0])->allocator);

  bytes_builder beyond;
  beyond.u32(ASM_SIGNATURE).u16(7).u16(1).str("far").u8(255).u16(0).u16(0).u32(0).u32(0).u32(0).u32(0);
  EXPECT_FALSE(load_bytes(beyond.data)) << "id 255 names no table entry";
}

TEST_F(asm_test, verify_mode_matches_records_against_existing_containers) {
  // Verify needs the containers to be registered already, so the first check reads the file
  // against the very container it was saved from, with no clear in between.
  build("car", VEHICLE, {{"a.rig_pc", RIG, 0, 0, 0, 5, 0, 0}, {"b.cpeg_pc", 3, 0, PRIM_PAIR, 0, 6, 7, 0}});
  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  EXPECT_TRUE(load(path, {0, 1, 0, 0}));
  EXPECT_FALSE(load(path, {0, 1, 1, 0})) << "verify and stub mode exclude each other";
  stream2_report_sets_clear();
  EXPECT_FALSE(load(path, {0, 1, 0, 0})) << "nothing to verify against";
  // A container whose second primitive is now a peg of another type still matches: the
  // record is of type 3, not a peg type, so it must match exactly.
  build("car", VEHICLE, {{"a.rig_pc", RIG, 0, 0, 0, 5, 0, 0}, {"b.cpeg_pc", PEG, 0, PRIM_PAIR, 0, 6, 7, 0}});
  EXPECT_FALSE(load(path, {0, 1, 0, 0}));
}

// In stub mode a container is left released and empty if its type has a secondary allocator, as
// Zone does here. Containers of other types in the same file are loaded in full.
TEST_F(asm_test, stub_mode_releases_containers_of_types_with_a_secondary_allocator) {
  stream2_allocator_def def = stream2_allocator_def_make(38, "level container cache");
  ASSERT_NE(nullptr, stream2_create_compacting_texture_allocator(&def));
  stream2_container_type_def zone;
  memset(&zone, 0, sizeof zone);
  zone.id = 29;
  strcpy(zone.name, "Zone");
  zone.allocator_index = 28;
  zone.secondary_allocator_index = 38;
  ASSERT_TRUE(stream2_register_container_type(zone, nullptr));
  build("zone_a", 29, {{"a.rig_pc", RIG, 0, 0, 0, 5, 0, 0}});
  build("plain", VEHICLE, {{"b.rig_pc", RIG, 0, 0, 0, 5, 0, 0}});
  std::string path = asm_path("level.asm_pc");
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  stream2_report_sets_clear();

  ASSERT_TRUE(load(path, {0, 0, 1, 0}));
  stream2_container* stub = stream2_find_container("zone_a");
  ASSERT_NE(nullptr, stub);
  EXPECT_EQ(CONTAINER_RELEASED, stub->flags & CONTAINER_RELEASED);
  EXPECT_EQ(0, stub->entry_count);
  // The stub remembers the asm file it came from by file name without the folder, which is how it
  // is found when that parent goes away.
  EXPECT_STREQ("level.asm_pc", stub->stub_parent_name);
  EXPECT_EQ(1, stream2_find_container("plain")->entry_count);
  EXPECT_FALSE(load(path, {0, 0, 1, 0})) << "stub mode refuses names that exist";

  // Unloading the parent releases every container whose stub parent it is.
  stream2_container* child = build("child", VEHICLE, {{"c.rig_pc", RIG, 0, 0, 0, 5, 0, 0}});
  // The capital L checks that parent names are compared without regard to case when the children
  // are released.
  ASSERT_TRUE(stream2_container_set_stub_parent(child, "Level.asm_pc", &containers));
  // A zeroed container with just a name is enough here, because the children are found by the
  // parent's name.
  stream2_container holder;
  memset(&holder, 0, sizeof holder);
  holder.name = "level.asm_pc";
  stream2_destub_release_children(&holder);
  EXPECT_EQ(CONTAINER_RELEASED, child->flags & CONTAINER_RELEASED);
  EXPECT_EQ(0, stream2_find_container("plain")->flags & CONTAINER_RELEASED);
  // "level.asm_pc" has 12 characters plus the terminator, 13 bytes, counted once for zone_a and
  // once for child. plain has no stub parent and adds nothing.
  EXPECT_EQ(13u + 13u, Stream2_stats.stub_parent_name_bytes);
}

void record_notify(const char* path, int value);
// Shared by the whole program because the save takes a plain function that cannot carry state, so
// a test clears it before use.
std::vector<std::string> Notified;
void record_notify(const char* path, int value) { Notified.push_back(std::string(path) + " " + std::to_string(value)); }

TEST_F(asm_test, str2_packfiles_are_named_after_the_container_beside_the_asm_file) {
  struct name_case {
    const char* asm_path;
    const char* container;
    target_platform platform;
    const char* expected;  // null: refused
  };
  // The folder is whatever stands before the last slash of either kind and is kept as written. The
  // container's own extension is replaced, so car.x gives car.str2_pc. Names that are empty, are
  // "..", or contain a slash or backslash are refused, since the result could end up outside the
  // asm file's folder.
  const name_case cases[] = {
      {"out/global.asm_pc", "car", PLATFORM_PC, "out/car.str2_pc"},
      {"out\\global.asm_pc", "car.x", PLATFORM_PC, "out\\car.str2_pc"},
      {"global.asm_ps3", "truck", PLATFORM_PS3, "truck.str2_ps3"},
      {"a/b/global.asm_xbox2", "van.bin", PLATFORM_XBOX2, "a/b/van.str2_xbox2"},
      {"out/global.asm_pc", "../escape", PLATFORM_PC, nullptr},
      {"out/global.asm_pc", "sub\\car", PLATFORM_PC, nullptr},
      {"out/global.asm_pc", "..", PLATFORM_PC, nullptr},
      {"out/global.asm_pc", "", PLATFORM_PC, nullptr},
  };
  for (const name_case& c : cases) {
    char out[256];
    bool made = stream2_str2_path(c.asm_path, c.container, c.platform, out, sizeof out);
    EXPECT_EQ(c.expected != nullptr, made) << c.container;
    // The buffer is looked at only after a success; for a refused name its contents mean nothing.
    if (c.expected) {
      EXPECT_STREQ(c.expected, out);
    }
  }
}

TEST_F(asm_test, writing_with_str2_packs_each_container_and_records_where_its_data_starts) {
  // These primitives are added without prepackaged sizes, so the files must exist before the
  // container is built. The .gcar_pc file is the second half of the pair and is found from the
  // name of the first.
  write_file(folder.file("body.ccar_pc"), std::string(3000, 'c'));
  write_file(folder.file("body.gcar_pc"), std::string(5000, 'g'));
  write_file(folder.file("frame.rig_pc"), std::string(100, 'r'));
  ASSERT_TRUE(stream2_container_start("car.x", &containers, &scratch, VEHICLE, 0, 0, nullptr, 8));
  stream2_container_add_prim(folder.file("body.ccar_pc").c_str(), VEHICLES, 0, 0, 0, nullptr, nullptr);
  stream2_container_add_prim(folder.file("frame.rig_pc").c_str(), RIG, 0, 0, PRIM_DISABLED, nullptr, nullptr);
  stream2_container* car = stream2_container_finish(false, nullptr, 0);
  // This container must go into the asm file without a str2 packfile of its own, and so without a
  // notification.
  ASSERT_TRUE(stream2_container_start("unpacked", &containers, &scratch, VEHICLE, 0, 1, nullptr, 8));
  stream2_container_finish(true, nullptr, 0);
  Notified.clear();

  std::string path = asm_path();
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/true, PLATFORM_PC, record_notify));
  std::string str2 = folder.file("car.str2_pc");
  ASSERT_TRUE(file_exists(str2));
  EXPECT_FALSE(file_exists(folder.file("unpacked.str2_pc")));
  ASSERT_EQ(1u, Notified.size());
  EXPECT_EQ(str2 + " 1", Notified[0]);
  EXPECT_EQ(CONTAINER_PACKED, car->flags & CONTAINER_PACKED);

  std::string packfile = read_file(str2);
  // The size is checked first so that the decoder has a complete header to read.
  ASSERT_GE(packfile.size(), PACKFILE_HEADER_SIZE);
  q_packfile header;
  ASSERT_TRUE(packfile_header_decode(packfile.data(), packfile.size(), false, &header));
  EXPECT_EQ(2u, header.num_files) << "both files of the pair; the disabled entry is not packed";
  EXPECT_EQ(PF_CONDENSED | PF_COMPRESSED, header.flags & (PF_CONDENSED | PF_COMPRESSED));
  EXPECT_EQ(ZC_ZLIB_BEST, packfile_flags_compression_type(header.flags));
  // The container records where the file data begins inside its packfile, behind header and
  // directory, and how long the compressed data is, so it can be read without decoding the header
  // again.
  EXPECT_EQ(packfile_get_data_start(header), car->packed_offset);
  EXPECT_EQ(header.compressed_data_size, car->packed_size);
}

TEST_F(asm_test, a_missing_pair_file_fails_the_str2_write) {
  write_file(folder.file("body.ccar_pc"), std::string(30, 'c'));
  write_file(folder.file("body.gcar_pc"), std::string(50, 'g'));
  ASSERT_TRUE(stream2_container_start("car", &containers, &scratch, VEHICLE, 0, 0, nullptr, 8));
  stream2_container_add_prim(folder.file("body.ccar_pc").c_str(), VEHICLES, 0, 0, 0, nullptr, nullptr);
  stream2_container_finish(false, nullptr, 0);
  // Both files are there while the container is built, and one is removed only now, so the failure
  // comes from the packing step and not from adding the primitive.
  remove(folder.file("body.gcar_pc").c_str());
  EXPECT_FALSE(stream2_asm_save(asm_path().c_str(), /*write_str2=*/true, PLATFORM_PC, nullptr));
  EXPECT_EQ(1, log.count("E: Unable to find file '" + folder.file("body.gcar_pc") + "'!"));
  // The save switches the data platform while it writes and must put it back on the failure path
  // as well.
  EXPECT_EQ(PLATFORM_PC, data_platform);
}

TEST_F(asm_test, str2_packing_for_xbox_is_refused_but_plain_writing_is_not) {
  build("car", VEHICLE, {}, "", 0);
  // Catches the error text so that it can be compared below.
  debugger_capture errors;
  EXPECT_FALSE(stream2_asm_save(asm_path("car.asm_xbox").c_str(), /*write_str2=*/true, PLATFORM_XBOX, nullptr));
  EXPECT_NE(std::string::npos, errors.text().find("Bogus platform specified. Cannot select compression type!"));
  EXPECT_EQ(PLATFORM_PC, data_platform);
  // Without packfiles no compression type has to be chosen, so the same platform is accepted.
  EXPECT_TRUE(stream2_asm_save(asm_path("car.asm_xbox").c_str(), /*write_str2=*/false, PLATFORM_XBOX, nullptr));
}

// Open files form a stack: containers go to the file opened last, and ending it returns to the one
// before along with its platform. Here c gets two containers, b gets one and a gets none.
TEST_F(asm_test, three_files_can_be_open_at_once_and_each_ends_with_its_own_count) {
  stream2_container* car = build("car", VEHICLE, {});
  ASSERT_TRUE(stream2_asm_write_begin(asm_path("a.asm_pc").c_str(), PLATFORM_PC));
  ASSERT_TRUE(stream2_asm_write_begin(asm_path("b.asm_ps3").c_str(), PLATFORM_PS3));
  ASSERT_TRUE(stream2_asm_write_begin(asm_path("c.asm_pc").c_str(), PLATFORM_PC));
  // Three is the limit, so the fourth is refused and must not disturb the open ones.
  EXPECT_FALSE(stream2_asm_write_begin(asm_path("d.asm_pc").c_str(), PLATFORM_PC));
  EXPECT_TRUE(stream2_asm_write_container(car, false, nullptr));
  EXPECT_TRUE(stream2_asm_write_container(car, false, nullptr));
  EXPECT_TRUE(stream2_asm_write_end());
  EXPECT_EQ(PLATFORM_PS3, data_platform);
  EXPECT_TRUE(stream2_asm_write_container(car, false, nullptr));
  EXPECT_TRUE(stream2_asm_write_end());
  EXPECT_TRUE(stream2_asm_write_end());
  EXPECT_FALSE(stream2_asm_write_end());
  EXPECT_FALSE(stream2_asm_write_container(car, false, nullptr));
  EXPECT_EQ(PLATFORM_PC, data_platform);
  EXPECT_EQ(2, read_file(asm_path("c.asm_pc"))[6]);
  // The count is big-endian in the PS3 file, so its low byte is at offset 7 rather than 6.
  EXPECT_EQ(1, read_file(asm_path("b.asm_ps3"))[7]);
  EXPECT_EQ(0, read_file(asm_path("a.asm_pc"))[6]);
}

TEST_F(asm_test, a_file_that_cannot_be_opened_is_not_an_error_unless_asked) {
  EXPECT_TRUE(load(folder.file("missing.asm_pc")));
  EXPECT_FALSE(load(folder.file("missing.asm_pc"), {1, 0, 0, 0}));
}

TEST_F(asm_test, a_destub_container_loads_the_asm_image_its_primitives_hold) {
  build("child", VEHICLE, {{"a.rig_pc", RIG, 0, 0, 0, 5, 0, 0}});
  std::string path = asm_path("image.asm_pc");
  ASSERT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  stream2_report_sets_clear();
  std::string image = read_file(path);
  // This buffer plays the pool that the second primitive would bring into memory; 0x4000 is 16384
  // bytes.
  std::vector<uint8_t> pool_bytes(0x4000);

  ASSERT_TRUE(stream2_container_start("destub", &containers, &scratch, STREAM2_DESTUB_CONTAINER, 1, 1, nullptr, 4));
  // The fields are flags, variant, cpu size and gpu size; the cpu size tells the loader how long
  // the image is.
  stream2_prepackaged image_sizes = {0, 0, static_cast<uint32_t>(image.size()), 0};
  stream2_prim* image_prim =
      stream2_container_add_prim("image.asm_pc", STREAM2_DESTUB_PRIM, 0, 0, 0, &image_sizes, nullptr);
  stream2_prepackaged pool_sizes = {0, 0, static_cast<uint32_t>(pool_bytes.size()), 0};
  stream2_prim* pool_prim = stream2_container_add_prim("buffer", STREAM2_DESTUB_PRIM_BUF, 0, 0, 0, &pool_sizes, nullptr);
  stream2_container* destub = stream2_container_finish(false, nullptr, 0);
  ASSERT_NE(nullptr, image_prim);
  ASSERT_NE(nullptr, pool_prim);
  EXPECT_FALSE(destub->type->load_callback(destub)) << "nothing loaded yet";
  // Word 0 of each primitive holds the address of its loaded data. Setting both by hand stands for
  // a finished load, after which the same callback that failed above succeeds.
  image_prim->runtime_words[0] = reinterpret_cast<uintptr_t>(image.data());
  pool_prim->runtime_words[0] = reinterpret_cast<uintptr_t>(pool_bytes.data());
  ASSERT_TRUE(destub->type->load_callback(destub));
  stream2_container* child = stream2_find_container("child");
  ASSERT_NE(nullptr, child);
  uint8_t* start = pool_bytes.data();
  // The end is exclusive, so the container must start inside the buffer and not merely at its end.
  EXPECT_TRUE(reinterpret_cast<uint8_t*>(child) >= start &&
              reinterpret_cast<uint8_t*>(child) < start + pool_bytes.size())
      << "created in the destub container pool";
}

// ---- Bad input ----

class asm_bad_input_test : public asm_test {
 protected:
  // A file of two containers with strings, a blob, a size table and primitives.
  std::string good_file() {
    stream2_container* car = build("car", VEHICLE,
                                   {{"body.ccar_pc", VEHICLES, 0, PRIM_PAIR, 0, 10, 20, 0},
                                    {"frame.rig_pc", RIG, 0, 0, 0, 30, 0, 0}},
                                   "blob!");
    car->flags |= CONTAINER_PACKED;
    build("bike", VEHICLE, {{"wheel.rig_pc", RIG, 0, 0, 0, 4, 0, 0}});
    std::string path = asm_path("good.asm_pc");
    EXPECT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
    // Clears what was just built, so that a later load has to create containers and a refused one
    // can be recognised by a count of 0.
    stream2_report_sets_clear();
    return read_file(path);
  }

  // After a refused file nothing is registered, no build is open and a save still works.
  void expect_clean() {
    EXPECT_EQ(0, stream2_registered_container_count());
    EXPECT_EQ(0, stream2_open_build_count());
    EXPECT_EQ(0u, scratch.get_offset());
    EXPECT_TRUE(stream2_asm_save(asm_path("after.asm_pc").c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  }
};

TEST_F(asm_bad_input_test, every_truncation_is_refused_whole) {
  std::string good = good_file();
  // Shows that the full file loads, so each refusal below is due to the cut alone.
  ASSERT_TRUE(load_bytes(good));
  ASSERT_EQ(2, stream2_registered_container_count());
  stream2_report_sets_clear();
  uint32_t containers_before = Stream2_stats.containers;
  // Some cuts fall after the first record is complete. Those must register nothing either, so the
  // file has to be checked to its end before the first container is created.
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_FALSE(load_bytes(good.substr(0, length))) << length;
    ASSERT_EQ(0, stream2_registered_container_count()) << length;
  }
  EXPECT_EQ(containers_before, Stream2_stats.containers);
  expect_clean();
}

TEST_F(asm_bad_input_test, counts_larger_than_the_data_are_refused) {
  std::string good = good_file();
  // The registries are the same as when the good file was saved, so header and tables have the
  // same length and the first record starts right here.
  size_t first = front(0).size();
  // Offsets in the first record, behind its name.
  size_t name_end = first + 2 + static_cast<uint8_t>(good[first]);
  // Steps over the type byte and the 16-bit flags.
  size_t entry_count = name_end + 1 + 2;
  // Steps over the 16-bit entry count, the 32-bit packed offset and the stub parent, which is
  // empty and takes up just its 2-byte length.
  size_t blob_size = entry_count + 2 + 4 + 2;
  struct patch {
    const char* what;
    size_t offset;
    std::string bytes;
  };
  // Numbers are low byte first: 01 04 00 00 is 1025, one above the blob limit, and 00 04 00 00 is
  // 1024, allowed but more than the file has left. The last primitive is 27 bytes long: 2 for the
  // length, 12 for its name, 4 single bytes, two 4-byte sizes and the group byte.
  const patch patches[] = {
      {"container count", 6, std::string("\xFF\xFF", 2)},
      {"allocator table count", 8, std::string("\xFF\xFF\xFF\x7F", 4)},
      {"name length", first, std::string("\xF0\xFF", 2)},
      {"entry count", entry_count, std::string("\xFF\xFF", 2)},
      {"blob size 1025", blob_size, std::string("\x01\x04\x00\x00", 4)},
      {"blob size past the end", blob_size, std::string("\x00\x04\x00\x00", 4)},
      {"last primitive name length", good.size() - 27, std::string("\xFF\x00", 2)},
  };
  for (const patch& p : patches) {
    std::string bad = good;
    bad.replace(p.offset, p.bytes.size(), p.bytes);
    EXPECT_FALSE(load_bytes(bad)) << p.what;
    EXPECT_EQ(0, stream2_registered_container_count()) << p.what;
  }
  // One message for each of the seven patches, so each was refused as malformed data and not for
  // some other reason.
  EXPECT_EQ(7, log.count("is truncated or malformed and was not loaded"));
  expect_clean();
}

TEST_F(asm_bad_input_test, a_blob_of_1024_bytes_is_read_and_one_above_is_refused) {
  std::string tables = front(0).substr(8);
  for (uint32_t size : {1024u, 1025u}) {
    bytes_builder file;
    file.u32(ASM_SIGNATURE).u16(11).u16(1);
    file.data += tables;
    // No entries and an empty stub parent, so the blob is followed only by the packed size.
    file.str("blobby").u8(VEHICLE).u16(0).u16(0).u32(0).str("").u32(size);
    file.data += std::string(size, 'b');
    file.u32(0);
    EXPECT_EQ(size == 1024, load_bytes(file.data)) << size;
    stream2_container* blobby = stream2_find_container("blobby");
    if (size == 1024) {
      ASSERT_NE(nullptr, blobby);
      EXPECT_EQ(1024u, blobby->blob_size);
    } else {
      EXPECT_EQ(nullptr, blobby);
    }
    // Removes the container of the first round; otherwise the second would find it by name
    // although its own file was refused.
    stream2_report_sets_clear();
  }
}

TEST_F(asm_bad_input_test, a_container_that_fails_midway_leaves_the_earlier_ones_whole) {
  // The second record names an existing released container that its type cannot refill.
  std::string tables = front(0).substr(8);
  // Both records are well formed, so the check of the whole file passes and the failure comes only
  // while containers are being created. That is why the first one stays, unlike with a truncated
  // file.
  bytes_builder file;
  file.u32(ASM_SIGNATURE).u16(11).u16(2);
  file.data += tables;
  file.str("first").u8(VEHICLE).u16(0).u16(1).u32(0).str("").u32(0).u32(0).u32(4).u32(0);
  file.prim("a.rig_pc", RIG, 0, 0, 0, 4, 0, 0);
  file.str("stubbed").u8(VEHICLE).u16(0).u16(1).u32(0).str("").u32(0).u32(0).u32(4).u32(0);
  file.prim("b.rig_pc", RIG, 0, 0, 0, 4, 0, 0);
  // This has to come after front(), which clears the registered containers.
  stream2_container_release(build("stubbed", VEHICLE, {}));
  EXPECT_FALSE(load_bytes(file.data));
  EXPECT_EQ(0, stream2_open_build_count());
  EXPECT_NE(nullptr, stream2_find_container("first"));
  EXPECT_TRUE(stream2_asm_save(asm_path("after.asm_pc").c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
}

TEST_F(asm_bad_input_test, long_strings_are_cut_to_63_characters) {
  std::string tables = front(0).substr(8);
  // The container name, the stub parent and the primitive name are all too long. The reader keeps
  // 63 characters but must still step over the full length in the file, or the fields that follow
  // would be read from the middle of the string.
  std::string long_name(200, 'n');
  bytes_builder file;
  file.u32(ASM_SIGNATURE).u16(11).u16(1);
  file.data += tables;
  file.str(long_name).u8(VEHICLE).u16(0).u16(1).u32(0).str(std::string(300, 'p')).u32(0).u32(0).u32(1).u32(0);
  file.prim(std::string(100, 'q') + ".rig_pc", RIG, 0, 0, 0, 1, 0, 0);
  ASSERT_TRUE(load_bytes(file.data));
  stream2_container* cut = stream2_find_container(std::string(63, 'n').c_str());
  ASSERT_NE(nullptr, cut);
  // The cut falls within the run of q's, so the extension is lost as well.
  EXPECT_EQ(std::string(63, 'q'), stream2_entry_prim(cut->entries[0])->name);
}

}  // namespace
