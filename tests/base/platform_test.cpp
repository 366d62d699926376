/*
 * Pins down the platform numbers, the byte-order switch and the path helpers with small tables of
 * inputs and expected results. data_platform and swap_bytes are shared state: a platform_scope
 * changes them, the load_platform and store_platform calls follow them, and the end of the scope
 * puts them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlib/base/byte_order.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"

TEST(platform, names_extensions_and_byte_order) {
  // Case does not matter, but the whole name must match: "ps" and "xbox3" give -1 rather than a
  // near neighbour.
  struct {
    const char* text;
    target_platform platform;
  } names[] = {{"pc", 0}, {"PS2", 1}, {"ps3", 2}, {"Xbox", 3}, {"xbox2", 4},
               {"", -1},  {"ps", -1}, {"xbox3", -1}};
  for (const auto& n : names) EXPECT_EQ(platform_from_name(n.text), n.platform) << n.text;

  // Only the file's own extension counts, so the folder dir_pc.d says nothing, and a doubled
  // suffix such as _pc_pc is refused.
  struct {
    const char* path;
    target_platform platform;
  } paths[] = {{"a.qpp_pc", 0},          {"dir.x\\b.QPP_XBOX2", 4}, {"c.str2_ps3", 2},
               {"noext", -1},            {"x.qpp", -1},             {"x.qpp_pc_pc", -1},
               {"dir_pc.d/file", -1},    {"x.asm_ps2", 1}};
  for (const auto& p : paths) EXPECT_EQ(platform_from_path(p.path), p.platform) << p.path;

  // Indexed by platform number; a platform added to NUM_PLATFORMS needs an entry here, or the loop
  // reads past the array.
  int little[] = {1, 1, 0, 1, 0};
  for (target_platform p = 0; p < NUM_PLATFORMS; ++p) {
    EXPECT_EQ(platform_is_little_endian(p), little[p]);
  }
  char ext[16];
  ASSERT_TRUE(platform_extension(".asm", PLATFORM_XBOX2, ext, sizeof ext));
  EXPECT_STREQ(ext, ".asm_xbox2");
  // The text .asm_xbox2 has 10 characters and needs 11 bytes with its zero.
  EXPECT_FALSE(platform_extension(".asm", PLATFORM_XBOX2, ext, 10));
}

TEST(platform, scope_sets_and_restores_the_swap_flag) {
  ASSERT_EQ(data_platform, PLATFORM_PC);
  EXPECT_FALSE(swap_bytes);
  {
    platform_scope big(PLATFORM_PS3);
    EXPECT_TRUE(swap_bytes);
    {
      platform_scope little(PLATFORM_XBOX);
      EXPECT_FALSE(swap_bytes);
    }
    EXPECT_EQ(data_platform, PLATFORM_PS3);
    unsigned char bytes[4];
    store_platform_u32(bytes, 0x11223344u);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(load_platform_u32(bytes), 0x11223344u);
    // Read without a swap on a little-endian host, the bytes 11 22 33 44 come out reversed.
    EXPECT_EQ(load_u32(bytes, false), 0x44332211u);
    store_platform_u16(bytes, 0x3854);
    EXPECT_EQ(bytes[0], 0x38);
  }
  EXPECT_EQ(data_platform, PLATFORM_PC);
  EXPECT_FALSE(swap_bytes);
}

TEST(path_helpers, table_of_paths) {
  struct {
    const char* path;
    const char* name;
    const char* extension;
    const char* stripped;
  } cases[] = {
      {"dir\\sub/file.tga", "file.tga", ".tga", "dir\\sub/file"},
      {"file", "file", "", "file"},
      {"dir.v2\\file", "file", "", "dir.v2\\file"},
      {"dir.v2/file", "file", "", "dir.v2/file"},
      {"a.b.c", "a.b.c", ".c", "a.b"},
      {"trailing/", "", "", "trailing/"},
      {".hidden", ".hidden", ".hidden", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    file_name_part(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.path;
    // Folder and name split the path with nothing lost or shared, so the folder length includes
    // its last separator.
    EXPECT_EQ(folder_part_length(c.path) + strlen(c.name), strlen(c.path)) << c.path;
    get_extension(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.extension) << c.path;
    strip_extension(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.stripped) << c.path;
  }
}

TEST(path_helpers, change_extension_and_small_buffers) {
  char out[16];
  EXPECT_TRUE(change_extension("car.asm", ".str2_pc", out, sizeof out));
  EXPECT_STREQ(out, "car.str2_pc");
  EXPECT_TRUE(change_extension("dir.x\\car", "peg", out, sizeof out));
  EXPECT_STREQ(out, "dir.x\\car.peg");
  // The 11 + 7 characters and the zero need 19 bytes where there are 16. This helper then fails
  // and empties the buffer, while the ones below cut the text to fit.
  EXPECT_FALSE(change_extension("a_long_name.txt", ".longer", out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(change_extension("abcdefghij.x", ".yyyy", out, sizeof out));  // 15 characters fit
  EXPECT_STREQ(out, "abcdefghij.yyyy");

  char tiny[4];
  file_name_part("dir/abcdef", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "abc");
  get_extension("x.abcdef", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, ".ab");
  strip_extension("abcdef.x", tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "abc");
  char none[1] = {'z'};
  // With a size of 0 not even the closing zero may be written.
  file_name_part("abc", none, 0);
  EXPECT_EQ(none[0], 'z');
}

TEST(path_helpers, comparisons_ignore_case) {
  EXPECT_EQ(compare_no_case("-WORKING_DIR", "-working_dir"), 0);
  EXPECT_LT(compare_no_case("a", "B"), 0);
  EXPECT_NE(compare_no_case("-working_di", "-working_dir"), 0);
  EXPECT_EQ(compare_no_case_n("TOOLNAME:x", "toolname:y", 9), 0);
}
