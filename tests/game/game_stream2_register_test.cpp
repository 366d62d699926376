/*
 * Checks what game_stream2_register leaves in the streaming system's type tables. The fixture
 * starts the system and registers the game's types before each test, so the test bodies only read.
 * Two tests walk the game's own arrays, look each id up in the live tables and compare the entry,
 * written as one line of text, with a literal row; a match proves both the place in the array and
 * the stored fields. The last test scans the whole id range instead, so it also counts entries the
 * arrays do not name.
 */
#include "game/gamewide/game_stream2_register.h"

#include <gtest/gtest.h>

#include <string>

#include "qlib/base/qerror.h"
#include "qlib/stream2/stream2.h"
#include "support/library_pools.h"

namespace {

class game_register_test : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so
  // stream2_shutdown can follow a stream2_init that failed.
  void SetUp() override {
    Suppress_errors = true;
    ASSERT_TRUE(stream2_init(test_stream2_settings()));
    ASSERT_TRUE(game_stream2_register(nullptr));
  }
  // Shutdown runs while Suppress_errors is still true. The flag then goes to false, whatever it
  // was before SetUp.
  void TearDown() override {
    stream2_shutdown();
    Suppress_errors = false;
  }
};

// The quotes keep an empty string apart from a null pointer, which comes out as a bare dash.
std::string text(const char* s) { return s ? std::string("'") + s + "'" : "-"; }

// "id name | cpu0 cpu1 | gpu0 gpu1 | cpu align gpu align flags", null extensions as "-".
std::string describe_prim(int id) {
  // The entry is read without a null check, so id must be one the table has an entry for. A null
  // name prints as "?", which matches no expected row.
  const stream2_prim_type* t = stream2_get_prim_type(id);
  return std::to_string(id) + " " + (t->name ? t->name : "?") + " | " + text(t->cpu_extension[0]) + " " +
         text(t->cpu_extension[1]) + " | " + text(t->gpu_extension[0]) + " " + text(t->gpu_extension[1]) + " | " +
         std::to_string(t->cpu_alignment) + " " + std::to_string(t->gpu_alignment) + " " + std::to_string(t->flags);
}

TEST_F(game_register_test, primitive_types_in_registration_order_with_every_field) {
  // Rows follow the order of Game_prim_types, not the ids: 35 stands between 4 and 5, and 15 comes
  // after 20. Reordering the array fails the test even when the same types are registered.
  const char* expected[] = {
      "1 Vehicles | '.ccar_pc' - | '.gcar_pc' - | 16 16 0",
      "2 Vehicle cqtf | '.cqtf_pc' - | - - | 4 4 0",
      "3 Vehicle PEG | '.cpeg_pc' '.cqbm_pc' | '.gpeg_pc' '.gqbm_pc' | 8 16 0",
      "4 Vehicle VFX | '.cefct_pc' - | '.gefct_pc' - | 16 16 0",
      "35 Material Library | - - | - - | 16 1 0",
      "5 Character mesh | '.ccmesh_pc' - | '.gcmesh_pc' - | 16 128 2",
      "7 Character morph | '.cmorph_pc' - | - - | 16 16 0",
      "8 Character cqtf | '.cqtf_pc' - | - - | 4 4 0",
      "9 Pcust mesh | '.ccmesh_pc' - | '.gcmesh_pc' - | 16 128 2",
      "10 Pcust peg | '.cpeg_pc' - | '.gpeg_pc' - | 8 16 2",
      "11 Pcust morph | '.cmorph_pc' - | - - | 16 16 0",
      "12 Pcust creation morph | '.cmorph_pc' - | - - | 16 16 0",
      "13 Customization Rig | '.rig_pc' - | - - | 16 16 0",
      "14 Pcust logo peg | '.cqbm_pc' - | '.gqbm_pc' - | 8 16 2",
      "16 Peg | '.cpeg_pc' '.cqbm_pc' | '.gpeg_pc' '.gqbm_pc' | 8 16 2",
      "17 Low Mips | '.cqbm_pc' '.cqbm_pc' | '.gqbm_pc' '.gqbm_pc' | 8 16 18",
      "18 AL peg | '.cpeg_pc' - | '.gpeg_pc' - | 8 16 18",
      "19 Static Mesh | '.csmesh_pc' - | '.gsmesh_pc' - | 16 128 2",
      "20 Rig | '.rig_pc' - | - - | 16 16 0",
      "15 VFX | '.cefct_pc' - | '.gefct_pc' - | 16 16 2",
      "21 Anim File | '.anim_pc' - | - - | 16 16 0",
      "22 Material | 'matlib_pc' - | - - | 16 1 0",
      "23 Cutscene File | '.xtbl' - | - - | 4 4 0",
      "24 Cutscene Camera Script | '.csc_pc' - | - - | 4 4 0",
      "25 Lightset | - - | - - | 4 4 0",
      "26 QINT doc | - - | - - | 4 4 0",
      "27 Qint LUA script | - - | - - | 4 4 0",
      "32 Mission LUA script | - - | - - | 4 4 0",
      "33 Mission override table | - - | - - | 4 4 0",
      "34 Activity table file | - - | - - | 4 4 0",
      "29 Zone (fast) | '.czn_pc' - | '.gzn_pc' - | 16 16 2",
      "30 Zone (slow) | '.czn_pc' - | '.gzn_pc' - | 16 16 2",
      "31 Level Mesh | '.clmesh_pc' - | '.glmesh_pc' - | 128 128 2",
      "36 Tree | '.csrt_pc' - | '.gsrt_pc' - | 16 16 2",
      "37 Foliage Mesh | '.cfmesh_pc' - | - - | 16 1 0",
      "38 Light Curve | - - | - - | 4 1 0",
      "39 Buffer | '' - | '' - | 16 16 4",
      "40 Level Mesh Collision | '.clmesh_pc' - | - - | 128 1 0",
      "41 Animation file | '.anim_pc' - | - - | 16 1 0",
      "42 Mission Conversation | '.ctdg_pc' - | - - | 4 1 0",
      "43 Vehicle customization camera | - - | - - | 4 4 0",
      "44 Zone header (fast) | - - | - - | 4 1 8",
      "45 Zone header (slow) | - - | - - | 4 1 8",
  };
  // A mismatch has to end the test here: the loop takes its bound from GAME_PRIM_TYPE_COUNT, and a
  // count above the 43 rows would read past the end of expected.
  ASSERT_EQ(static_cast<size_t>(GAME_PRIM_TYPE_COUNT), sizeof expected / sizeof expected[0]);
  for (int i = 0; i < GAME_PRIM_TYPE_COUNT; ++i) {
    // Only the id comes from the game's array; the fields are read back from the streaming system.
    // An id listed twice would fail a row, because each row starts with a different id.
    EXPECT_EQ(expected[i], describe_prim(Game_prim_types[i].id)) << "row " << i;
  }
  // Between 1 and 45, ids 6 and 28 are the only ones without a row, and their slots must stay
  // free.
  EXPECT_FALSE(stream2_prim_type_in_use(6));
  EXPECT_FALSE(stream2_prim_type_in_use(28));
}

// The order is again the array's: 3 follows 4, and 38 sits between 17 and 18. Types may share an
// allocator index, as 3, 4 and 5 do with 7.
TEST_F(game_register_test, container_types_in_registration_order_with_their_allocators) {
  // id name | allocator secondary flags parameter
  const char* expected[] = {
      "1 Vehicle | 1 0 0 0",
      "2 Vehicle Fully Customizable | 2 0 0 0",
      "7 Character | 3 0 0 0",
      "8 Character High Res | 4 0 0 0",
      "9 Player | 6 0 0 0",
      "10 Cust Component | 10 0 0 0",
      "12 Cust Composite | 12 0 0 0",
      "13 Cust Shaderball | 13 0 0 0",
      "11 Cust Logo | 11 0 0 0",
      "4 Items | 7 0 0 0",
      "3 Items Preload Mempool | 7 0 0 0",
      "5 Items Preload | 7 0 0 0",
      "6 Weapon High Res | 17 0 0 0",
      "14 Small static mesh | 15 0 0 0",
      "15 Large static mesh | 16 0 0 0",
      "16 Environmental item | 32 0 0 0",
      "17 Skybox | 18 0 0 0",
      "38 Mission_Skybox | 18 0 0 0",
      "18 Cutscene | 8 0 0 0",
      "19 Zscene | 9 0 0 0",
      "21 UI | 20 0 0 0",
      "22 UI peg | 21 0 0 0",
      "23 Effects Preload | 22 0 0 0",
      "24 Effects (Vehicle) | 0 0 0 0",
      "25 Environment Effects | 0 0 0 0",
      "26 Decal | 23 0 0 0",
      "27 Level Always Loaded | 26 0 0 0",
      "28 Level Always Loaded Peg | 25 0 0 0",
      "29 Zone | 28 38 3 750",
      "30 Zone (High LOD) | 29 38 0 0",
      "31 Interior zone | 31 38 3 750",
      "32 Large interior zone | 28 38 3 750",
      "33 mission | 32 0 0 0",
      "34 large mission | 33 0 0 0",
      "39 mission model data | 32 0 0 0",
      "40 large mission model data | 33 0 0 0",
      "35 activity_type | 32 0 0 0",
      "37 level mesh for precache | 0 0 0 0",
      "41 Vehicle customization camera | 39 0 0 0",
      "42 LUT | 41 0 0 0",
  };
  ASSERT_EQ(static_cast<size_t>(GAME_CONTAINER_TYPE_COUNT), sizeof expected / sizeof expected[0]);
  for (int i = 0; i < GAME_CONTAINER_TYPE_COUNT; ++i) {
    // The name is appended to a std::string below, which must not be given a null pointer, so each
    // id in the array has to be registered by now.
    const stream2_container_type* t = stream2_get_container_type(Game_container_types[i].id);
    std::string row = std::to_string(t->id) + " " + t->name + " | " + std::to_string(t->allocator_index) + " " +
                      std::to_string(t->secondary_allocator_index) + " " + std::to_string(t->flags) + " " +
                      std::to_string(t->parameter);
    EXPECT_EQ(expected[i], row) << "row " << i;
    // The game's allocators come after the types: no pointer was there to copy.
    EXPECT_EQ(nullptr, t->allocator);
    // This holds for the zone rows too: their secondary index is 38 while the pointer stays null.
    EXPECT_EQ(nullptr, t->secondary_allocator);
    EXPECT_EQ(nullptr, t->restore_callback);
  }
  // A slot with no type still yields an entry to read; its null name is what marks it as free.
  EXPECT_EQ(nullptr, stream2_get_container_type(20)->name);
  EXPECT_EQ(nullptr, stream2_get_container_type(36)->name);
}

// The totals exceed the rows above: 45 primitive types against 43, and 41 container types against
// 40. The extra entries are in use without being in the game's arrays, so adding a type to an
// array means raising the total here as well.
TEST_F(game_register_test, with_the_destub_set_the_tables_hold_45_prim_and_41_container_types) {
  int prims = 0, containers = 0;
  for (int id = 0; id < STREAM2_TABLE_SIZE; ++id) {
    prims += stream2_prim_type_in_use(id) ? 1 : 0;
    containers += stream2_get_container_type(id)->name ? 1 : 0;
  }
  EXPECT_EQ(45, prims);
  EXPECT_EQ(41, containers);
}

}  // namespace
