/*
 * Builds packfiles in memory, writes them to a temporary folder, mounts them, and checks what the
 * mount table, the entry lookup, the file layer and the stream walk make of them. Most tests
 * follow one path: make_packfile lays out the bytes, put writes them, packfile_mount reads the
 * directory, and read_through_layer fetches an entry back by name. The mount table, the record
 * stack, the source list and the last error report are shared by the whole process, so the fixture
 * restarts the file layer around each test and tests release what they mount. The mount table
 * tests run without the fixture and bring their own arrays. The last part damages one field or
 * length at a time and expects the mount to refuse the file and leave nothing behind.
 */
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_stream_walk.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qlib/base/byte_order.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_mount_table_internal.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/cfile/zlib_stream.h"
#include "qlib/memory/mempool.h"
#include "qlib/os/os_file.h"
#include "qlib/util/qlib_system.h"
#include "support/library_pools.h"
#include "support/test_support.h"

namespace {

// ---- Making packfiles with the format's encoders ----

struct test_entry {
  std::string name;
  std::string data;
  uint32_t align = 0;  // 0: the default of the layout
  bool unnamed = false;
};

// The defaults give a plain packfile with one entry per sector run. Compression alone gives each
// entry its own stream, while compression together with condensed gives one stream that runs
// through all entries. make_packfile branches on exactly these two fields when it builds the data
// area.
struct layout {
  uint32_t compression = ZC_NONE;
  bool condensed = false;
  bool aligned = false;  // entries carry their own alignment
  uint32_t version = PACKFILE_VERSION;
  bool big_endian = false;
};

// Takes the stream by reference so that a caller can feed several pieces through one stream, as
// the condensed layout does, or start a new stream for each piece. The returned string is cut to
// the bytes produced, so its size serves as the stored length.
std::string deflate_piece(zlib_stream& z, const std::string& input) {
  // Room for input that does not shrink: an eighth more than the input plus 1024 bytes. The random
  // data used below needs this, and an empty input still gets a buffer of 1024 bytes.
  std::string out(input.size() + input.size() / 8 + 1024, '\0');
  uint32_t produced = 0;
  uint32_t consumed = 0;
  EXPECT_TRUE(z.compress(&out[0], static_cast<uint32_t>(out.size()), &produced, input.data(),
                         static_cast<uint32_t>(input.size()), &consumed, true));
  out.resize(produced);
  return out;
}

// A packfile in the layout given; entries directory, names and data as the format lays them.
std::string make_packfile(const std::vector<test_entry>& entries, const layout& l) {
  const bool swap = l.big_endian;
  const bool compressed = l.compression != ZC_NONE;
  std::string names;
  std::vector<size_t> name_at;
  // Names that differ only in case share one string in the name block, spelled as the first one
  // was. With x.txt followed by X.TXT, both directory entries point at x.txt.
  std::map<std::string, size_t> stored_names;  // lower-cased name -> offset of its first spelling
  for (const test_entry& e : entries) {
    if (e.unnamed) {
      name_at.push_back(std::string::npos);
      continue;
    }
    std::string key = e.name;
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto found = stored_names.find(key);
    if (found == stored_names.end()) {
      found = stored_names.emplace(key, names.size()).first;
      names += e.name;
      names += '\0';
    }
    name_at.push_back(found->second);
  }
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::vector<q_packfile_entry> dir(count);
  std::vector<uint32_t> align(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The pointers are taken only now because names has stopped growing. A pointer taken in the
    // loop above could dangle after the string reallocates, which is why name_at holds offsets.
    dir[i].name = name_at[i] == std::string::npos ? nullptr : names.c_str() + name_at[i];
    dir[i].size = static_cast<uint32_t>(entries[i].data.size());
    // For a compressed layout the 0 is a placeholder until the entry has been deflated and its
    // real length is known. The uncompressed marker is final.
    dir[i].compressed_size = compressed ? 0 : PACKFILE_NOT_COMPRESSED;
    align[i] = packfile_entry_alignment(l.condensed, l.aligned, entries[i].align);
  }
  uint32_t data_size = 0;
  // Fills in the offsets of the entries and the size of the image, so it must run before the image
  // is allocated and filled. These offsets refer to the uncompressed image, also when the data is
  // stored compressed.
  EXPECT_TRUE(packfile_layout_offsets(dir.data(), align.data(), count, &data_size));
  std::string image(data_size, '\0');
  for (uint32_t i = 0; i < count; ++i) image.replace(dir[i].offset, dir[i].size, entries[i].data);

  std::string area;
  if (!compressed) {
    area = image;
  } else if (!l.condensed) {
    // One stream per entry, each starting on a sector. The reader finds an entry by adding up the
    // stored lengths of those before it, so the padding here must match that sum. The last piece
    // gets no padding, and the file ends with its last byte.
    for (uint32_t i = 0; i < count; ++i) {
      std::string piece;
      // An empty entry must store 0 bytes, so it never reaches the deflater. It then takes up no
      // sector, and the entry after it starts at the same place.
      if (dir[i].size > 0) {
        zlib_stream z;
        EXPECT_TRUE(z.begin_compress(l.compression, 0, 0));
        piece = deflate_piece(z, entries[i].data);
      }
      dir[i].compressed_size = static_cast<uint32_t>(piece.size());
      area += piece;
      if (i + 1 < count) area.resize(packfile_round_to_sector(area.size()), '\0');
    }
  } else {
    // One stream for the whole image, begun once outside the loop, so a later piece cannot be
    // inflated without those before it.
    zlib_stream z;
    EXPECT_TRUE(z.begin_compress(l.compression, 0, 0));
    for (uint32_t i = 0; i < count; ++i) {
      // A piece runs up to the next entry's offset and so includes the alignment gap. Entries of 1
      // and 2 bytes at offsets 0 and 16 each contribute 16 bytes to the stream. Inflating the
      // stream therefore gives back the image with its gaps, and the offsets stay valid.
      const uint32_t end = i + 1 < count ? dir[i + 1].offset : data_size;
      const std::string piece = deflate_piece(z, image.substr(dir[i].offset, end - dir[i].offset));
      dir[i].compressed_size = static_cast<uint32_t>(piece.size());
      area += piece;
    }
  }

  q_packfile header = {};
  header.signature = PACKFILE_SIGNATURE;
  header.version = l.version;
  header.flags = packfile_make_flags(l.compression, l.condensed, l.aligned);
  header.num_files = count;
  header.dir_size = count * PACKFILE_ENTRY_SIZE;
  header.filename_size = static_cast<uint32_t>(names.size());
  // This is the size of the inflated image. The length of the data area as stored goes into the
  // next field, or the marker for uncompressed data.
  header.data_size = data_size;
  header.compressed_data_size = compressed ? static_cast<uint32_t>(area.size()) : PACKFILE_NOT_COMPRESSED;
  const uint64_t data_start = packfile_data_start(header.dir_size, header.filename_size);
  header.file_size = static_cast<uint32_t>(data_start + area.size());

  std::string file(PACKFILE_SECTOR, '\0');
  packfile_header_block_encode(header, swap, reinterpret_cast<uint8_t*>(&file[0]));
  std::string raw_dir(header.dir_size, '\0');
  // The entries hold name pointers, and the start of the name block is passed along so that they
  // can be stored as offsets into it. The pointers must therefore point into this very string.
  packfile_entries_encode(dir.data(), count, names.c_str(), swap, reinterpret_cast<uint8_t*>(&raw_dir[0]));
  file += raw_dir;
  // The parts are padded and appended in file order, and the sizes already in the header depend on
  // it. Two entries give a directory of 48 bytes at 2048, names at 4096 and, if the names fit one
  // sector, data at 6144.
  file.resize(packfile_name_block_offset(header.dir_size), '\0');
  file += names;
  file.resize(data_start, '\0');
  file += area;
  return file;
}

// Overwrites four bytes in place without growing the string, so at + 4 must not pass its end. The
// damage tests use it to change one field of a finished file and leave the rest as encoded.
void put_u32(std::string& bytes, size_t at, uint32_t value, bool swap = false) {
  store_u32(&bytes[at], value, swap);
}

uint32_t get_u32(const std::string& bytes, size_t at) { return load_u32(&bytes[at], false); }

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937.
// Such data hardly shrinks when deflated, so entries built from it keep a stored length close to
// their size.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(generator());
  return s;
}

// Byte offsets of header fields. The header block is the start of the file, so these index the
// file's bytes directly.
const size_t HDR_FLAGS = 0x14C;
const size_t HDR_NUM_FILES = 0x154;
const size_t HDR_DIR_SIZE = 0x15C;
const size_t HDR_FILENAME_SIZE = 0x160;
const size_t HDR_DATA_SIZE = 0x164;
const size_t HDR_VERSION = 0x4;


// ---- Fixture ----

class packfile_read : public ::testing::Test {
 protected:
  // The library is started once and kept for later suites, hence the check. The file layer is left
  // out here because start brings it up with settings that vary by test.
  static void SetUpTestSuite() {
    if (!qlib_system_is_initialised()) {
      qlib_system_settings settings;
      settings.main_pool_size = TEST_MAIN_POOL_SIZE;
      ASSERT_TRUE(qlib_system_init(nullptr, /*start_file_layer=*/false, &settings));
    }
  }
  void SetUp() override { start(small_packfile_settings()); }
  // Suppress_errors is a global, so it is cleared here or it would stay set for tests outside this
  // fixture.
  void TearDown() override {
    Suppress_errors = false;
    cf_shutdown();
  }
  // The tool's start: loose files first, then mounted packfiles.
  void start(const packfile_settings& settings) {
    // Shutting down first lets a test call start again with other settings, as the limit tests do.
    // Mounts made under the old settings do not carry over.
    cf_shutdown();
    ASSERT_TRUE(cf_init(nullptr, &settings, 0, /*qdir_setup=*/true));
    ASSERT_TRUE(packfile_system_is_initialised());
    ASSERT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, 0, false));
    // The last argument puts a source in front of those already there. The disk is added second
    // but asked first, and a loose file hides a packed one of the same name until a test changes
    // the order.
    ASSERT_TRUE(cf_add_source(CF_SOURCE_STANDARD, 0, true));
    // Set only after the start has succeeded. Tests that expect a refusal still read what was
    // reported through qerror_last_text.
    Suppress_errors = true;
  }
  // Returns the full path, which mounts need because a bare name is looked up differently. Loops
  // reuse one name and rely on the new bytes replacing the old file.
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = folder_.file(name);
    write_file(path, bytes);
    return path;
  }
  // Keeps two failures apart: a name that no source can open gives the marker text, while a file
  // that opens but yields no bytes gives an empty string. Asking for more than the entry holds is
  // fine, since the result is cut to the bytes read.
  std::string read_through_layer(const char* name, uint32_t bytes) {
    cfile* file = cf_open(name, "rb");
    if (file == nullptr) return "<not found>";
    std::string out(bytes, '\0');
    const uint32_t got = cf_read(&out[0], bytes, file);
    out.resize(got);
    cf_close(file);
    return out;
  }
  temp_folder folder_;
};

// ---- Hash and table ----

TEST(packfile_name_hash, folds_case_rotates_and_sign_extends) {
  struct hash_case {
    const char* name;
    uint32_t hash;
  };
  // Each step rotates the hash left by 6 bits and xors in the lower-cased character. For ab that
  // is 0x61 << 6 = 0x1840, then 0x1840 ^ 0x62 = 0x1822. A character above 0x7F is sign-extended
  // first, so 0x80 alone gives 0xFFFFFF80.
  const hash_case cases[] = {
      {"", 0},
      {"a", 0x61},
      {"A", 0x61},
      {"ab", (0x61u << 6) ^ 0x62u},
      {"Ab", (0x61u << 6) ^ 0x62u},
      {"\x80", 0xFFFFFF80u},
      {"abcdefg", 0},  // filled in below: rotation keeps high bits
  };
  for (const hash_case& c : cases) {
    if (strcmp(c.name, "abcdefg") == 0) continue;
    EXPECT_EQ(packfile_name_hash(c.name), c.hash) << c.name;
  }
  // Seven letters are enough to tell a rotation from a plain shift: the first letter is moved 6
  // times by 6 bits, 36 in all, so its bits come round again at the bottom. The expected value is
  // built from lower case and compared with the hash of the upper-case name, which checks the
  // folding too.
  uint32_t expected = 0;
  for (const char* p = "abcdefg"; *p; ++p) expected = ((expected << 6) | (expected >> 26)) ^ uint32_t(*p);
  EXPECT_EQ(packfile_name_hash("ABCDEFG"), expected);
  EXPECT_EQ(packfile_name_hash(nullptr), 0xFFFFFFFFu);
}

TEST(packfile_mount_table, probes_forward_and_finds_the_last_registered_name) {
  std::vector<packfile_info> infos(8);
  std::vector<packfile_info*> slots(packfile_mount_table_slots_for(8));  // 124 slots, modulus 21
  packfile_mount_table_init(infos.data(), 8, slots.data(), static_cast<uint32_t>(slots.size()));
  q_packfile owner = {};
  // "a" and "V" share a home: 0x61 % 21 = 13 and 0x76 % 21 = 13.
  ASSERT_EQ(packfile_mount_table_home(packfile_name_hash("a")), 13u);
  ASSERT_EQ(packfile_mount_table_home(packfile_name_hash("V")), 13u);
  q_packfile_entry first = {"a", 0, 0, 1, 0, &owner};
  q_packfile_entry other = {"V", 0, 0, 2, 0, &owner};
  q_packfile_entry second = {"A", 0, 0, 3, 0, &owner};
  // The order of these calls decides the slots. The first name takes its home, 13, the second
  // finds it occupied and moves to 14, and the third passes both to reach 15. A search for a must
  // go on past its first match at 13 to return the one at 15.
  ASSERT_TRUE(packfile_mount_table_register(&first));
  ASSERT_TRUE(packfile_mount_table_register(&other));
  ASSERT_TRUE(packfile_mount_table_register(&second));
  EXPECT_EQ(packfile_mount_table_slot_of(&first), 13);
  EXPECT_EQ(packfile_mount_table_slot_of(&other), 14);
  EXPECT_EQ(packfile_mount_table_slot_of(&second), 15);
  EXPECT_EQ(packfile_mount_table_find("a"), &second) << "among equal names the last wins";
  EXPECT_EQ(packfile_mount_table_find("v"), &other);
  EXPECT_EQ(packfile_mount_table_find("b"), nullptr);
  // Keeps the first two registrations and drops the later one, after which the older entry of the
  // same name answers again. Because the newest goes first, no gap opens inside a probe run:
  // entries registered before it never had to step over its slot.
  packfile_mount_table_release_to(2);
  EXPECT_EQ(packfile_mount_table_find("A"), &first);
  EXPECT_EQ(packfile_mount_table_slot_of(&second), -1);
  packfile_mount_table_release_to(0);
  EXPECT_EQ(packfile_mount_table_find("a"), nullptr);
  EXPECT_EQ(packfile_infos_in_use(), 0u);
  // The table is global and still points at this test's local arrays, so it must let go of them
  // before they are destroyed.
  packfile_mount_table_shutdown();
}

TEST(packfile_mount_table, an_unnamed_entry_with_the_same_hash_ends_the_search) {
  std::vector<packfile_info> infos(4);
  std::vector<packfile_info*> slots(packfile_mount_table_slots_for(4));
  packfile_mount_table_init(infos.data(), 4, slots.data(), static_cast<uint32_t>(slots.size()));
  q_packfile owner = {};
  // An entry without a name gets the hash of a null name, 0xFFFFFFFF, and is stored at that hash's
  // home slot. A search for a null name arrives at the same slot, and the expected answer is null,
  // not the entry.
  q_packfile_entry unnamed = {nullptr, 0, 0, 1, 0, &owner};
  ASSERT_TRUE(packfile_mount_table_register(&unnamed));
  // A name whose hash is that of no name at all: 0xFFFFFFFF.
  EXPECT_EQ(packfile_mount_table_find(nullptr), nullptr);
  EXPECT_EQ(packfile_mount_table_slot_of(&unnamed),
            static_cast<int64_t>(packfile_mount_table_home(0xFFFFFFFFu)));
  packfile_mount_table_shutdown();
}

TEST(packfile_mount_table, probes_never_wrap_past_the_end) {
  const uint32_t max_infos = 200;  // 700 slots, homes below 597
  std::vector<packfile_info> infos(max_infos);
  std::vector<packfile_info*> slots(packfile_mount_table_slots_for(max_infos));
  packfile_mount_table_init(infos.data(), max_infos, slots.data(), static_cast<uint32_t>(slots.size()));
  // Names that all start probing at the last home slot.
  std::vector<std::string> names;
  // Tries n0, n1 and so on, and keeps the names that land on the last home. If the hash spreads
  // evenly, about one in 597 fits, so collecting 110 takes some 65,000 tries.
  for (uint32_t i = 0; names.size() < 110; ++i) {
    const std::string name = "n" + std::to_string(i);
    if (packfile_mount_table_home(packfile_name_hash(name.c_str())) == 596) names.push_back(name);
  }
  q_packfile owner = {};
  std::vector<q_packfile_entry> entries(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The entries point into the strings of names, so that vector must not change from here until
    // the table is shut down.
    entries[i] = {names[i].c_str(), 0, 0, static_cast<uint32_t>(i), 0, &owner};
    // Registering succeeds even for a name that finds no free slot. Such an entry uses up an info
    // but has slot -1 and cannot be found, as the checks on entry 104 show. Entry i lands at 596 +
    // i, so entry 103 takes the last slot, 699.
    ASSERT_TRUE(packfile_mount_table_register(&entries[i]));
  }
  // 596 to 699 hold 104 of them; the rest find no slot and are not inserted.
  EXPECT_EQ(packfile_mount_table_slot_of(&entries[103]), 699);
  EXPECT_EQ(packfile_mount_table_slot_of(&entries[104]), -1);
  EXPECT_EQ(packfile_mount_table_find(names[104].c_str()), nullptr);
  EXPECT_EQ(packfile_mount_table_find(names[103].c_str()), &entries[103])
      << "a probe that reaches the end still answers what it found on the way";
  EXPECT_EQ(packfile_mount_table_find(names[0].c_str()), &entries[0]);
  packfile_mount_table_release_to(0);
  // Releasing must also cope with the entries that never got a slot, and must leave no pointer
  // behind in the array.
  for (packfile_info* slot : slots) EXPECT_EQ(slot, nullptr);
  packfile_mount_table_shutdown();
}

// ---- Mounting ----

TEST_F(packfile_read, mount_table_rules) {
  const std::string a_path = put("a.qpp_pc", make_packfile({{"x.txt", "first"}, {"only_a.txt", "A"}}, {}));
  const std::string b_path = put("b.qpp_pc", make_packfile({{"X.TXT", "second!"}}, {}));

  // Same bare name twice: the second mount reads nothing (no such file is in the current
  // folder, yet it succeeds because a.qpp_pc is mounted).
  ASSERT_TRUE(packfile_mount(a_path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_temp_count(), 1u);
  EXPECT_TRUE(packfile_mount("A.QPP_PC", nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_temp_count(), 1u);
  // A path with a directory reads it again as a second record.
  ASSERT_TRUE(packfile_mount(a_path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_temp_count(), 2u);
  EXPECT_EQ(packfile_lookup("a.qpp_pc"), packfile_temp_at(0)) << "the lowest record answers";
  // One call takes off only the newest record, in spite of the name. The first mount of a.qpp_pc
  // stays, and its two entries together with the one of b.qpp_pc make the three infos counted
  // below. Two more calls are then needed to empty the stack.
  packfile_unmount_all();

  // Two packfiles with the same entry: the later one answers until it is released.
  ASSERT_TRUE(packfile_mount(b_path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_infos_in_use(), 3u);
  const q_packfile_entry* x = packfile_find_entry("x.txt", device_mask(0));
  ASSERT_NE(x, nullptr);
  // The comparison is with the record of the later packfile. Its entry is spelled X.TXT, so the
  // search also has to ignore case.
  EXPECT_EQ(x->parent, packfile_lookup("b.qpp_pc"));
  EXPECT_STREQ(x->parent->short_name, "b.qpp_pc");
  EXPECT_STREQ(x->parent->full_name, b_path.c_str());
  EXPECT_EQ(read_through_layer("x.txt", 100), "second!");
  EXPECT_EQ(read_through_layer("some/dir\\X.txt", 100), "second!") << "by its file-name part";
  EXPECT_EQ(packfile_find_entry("x.txt", device_mask(1)), nullptr) << "not mounted from device 1";
  EXPECT_EQ(packfile_find_entry("x.txt", device_mask(6)), nullptr) << "not memory resident";
  packfile_unmount_all();
  EXPECT_EQ(packfile_infos_in_use(), 2u);
  EXPECT_EQ(read_through_layer("x.txt", 100), "first");
  packfile_unmount_all();
  EXPECT_EQ(packfile_temp_count(), 0u);
  EXPECT_EQ(packfile_find_entry("x.txt", device_mask(0)), nullptr);
  packfile_unmount_all();  // an empty stack is harmless
}

TEST_F(packfile_read, accepts_versions_5_and_6_only) {
  // The type is checked only for versions that mount. Version 5 answers with ZC_ZLIB_BEST for a
  // compressed packfile whatever type its flags were made with, while version 6 gives back the
  // type that was stored.
  struct version_case {
    uint32_t version;
    uint32_t compression;
    bool mounts;
    uint32_t type;
  };
  const version_case cases[] = {
      {4, ZC_NONE, false, 0}, {5, ZC_NONE, true, ZC_NONE},          {5, ZC_ZLIB_FAST, true, ZC_ZLIB_BEST},
      {6, ZC_NONE, true, 0},  {6, ZC_ZLIB_FAST, true, ZC_ZLIB_FAST}, {7, ZC_NONE, false, 0},
  };
  for (const version_case& c : cases) {
    SCOPED_TRACE(c.version);
    layout l;
    l.version = c.version;
    l.compression = c.compression;
    const std::string path = put("v.qpp_pc", make_packfile({{"v.txt", "version"}}, l));
    EXPECT_EQ(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false), c.mounts);
    if (!c.mounts) {
      EXPECT_EQ(packfile_temp_count(), 0u);
      EXPECT_EQ(cf_handles_in_use(), 0u) << "the file is closed";
      continue;
    }
    EXPECT_EQ(packfile_get_compression_type(*packfile_lookup("v.qpp_pc")), c.type);
    packfile_unmount_all();
  }

  // Version 5 with bit 0x80: a type 9 answer after the report.
  layout l;
  l.version = 5;
  l.compression = ZC_ZLIB_BEST;
  std::string bytes = make_packfile({{"v.txt", "version"}}, l);
  // The bit is set in the finished bytes, on top of the flags that make_packfile encoded, so the
  // rest of the file stays valid and the mount succeeds.
  put_u32(bytes, HDR_FLAGS, get_u32(bytes, HDR_FLAGS) | 0x80);
  const std::string path = put("v5.qpp_pc", bytes);
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_get_compression_type(*packfile_lookup("v5.qpp_pc")), ZC_ZLIB_BEST);
  EXPECT_STREQ(qerror_last_text(), "This means you had a PC packfile compressed with edge or lzx. You crazy.");
  EXPECT_STREQ(qerror_last_file(), "cfile\\packfile");
  packfile_unmount_all();
}

TEST_F(packfile_read, reads_both_byte_orders_under_their_platform) {
  layout big;
  big.big_endian = true;
  const std::string path = put("big.qpp_ps3", make_packfile({{"one.bin", "1"}, {"three.bin", "333"}}, big));
  EXPECT_FALSE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false))
      << "in pc byte order the signature reads wrong";
  // The platform decides the byte order used for reading, so the same file that was refused above
  // now mounts. The scope lasts to the end of the test and covers the lookups and the read.
  platform_scope ps3(PLATFORM_PS3);
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  const q_packfile* packfile = packfile_lookup("big.qpp_ps3");
  ASSERT_NE(packfile, nullptr);
  EXPECT_EQ(packfile->num_files, 2u);
  EXPECT_EQ(packfile->version, 6u);
  EXPECT_EQ(packfile->flags, 0x8u) << "only the device bit is added";
  const q_packfile_entry* three = packfile_find_entry("three.bin", device_mask(0));
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->size, 3u);
  // Header, directory and names take sectors 0, 1 and 2. The single byte of one.bin occupies
  // sector 3, which leaves sector 4 for this entry.
  EXPECT_EQ(three->sector, 4u);
  EXPECT_EQ(read_through_layer("three.bin", 3), "333");
  packfile_unmount_all();
}

TEST_F(packfile_read, sectors_follow_the_stored_lengths) {
  // A compressed packfile whose entries store 10, 0 and 5 000 bytes, starting at sector 3.
  std::vector<q_packfile_entry> dir(3);
  // Each name is one letter and its terminator, so name i starts at 2 * i. The literal adds the
  // last terminator, which makes the block 6 bytes long.
  const char names[] = "a\0b\0c";
  const uint32_t stored[3] = {10, 0, 5000};
  const uint32_t sizes[3] = {100, 0, 9000};
  std::string area;
  for (uint32_t i = 0; i < 3; ++i) {
    dir[i].name = names + 2 * i;
    dir[i].size = sizes[i];
    dir[i].compressed_size = stored[i];
    // Offsets in the uncompressed image: 100 bytes round up to 2048, and the empty entry adds
    // nothing, so the third one starts at 2048 as well. They do not place the stored bytes; the
    // lengths in stored do.
    dir[i].offset = i == 0 ? 0 : 2048;
    area += std::string(stored[i], 'z');
    if (i < 2) area.resize(packfile_round_to_sector(area.size()), '\0');
  }
  q_packfile header = {};
  header.signature = PACKFILE_SIGNATURE;
  header.version = 6;
  header.flags = packfile_make_flags(ZC_ZLIB_BEST, /*condensed=*/false, /*aligned_entries=*/false);
  header.num_files = 3;
  // Three entries of 24 bytes. The file_size field is left at 0, and the mount below is still
  // expected to succeed.
  header.dir_size = 72;
  header.filename_size = sizeof(names);
  header.data_size = 2048 + 9000;
  header.compressed_data_size = static_cast<uint32_t>(area.size());
  std::string file(PACKFILE_SECTOR, '\0');
  packfile_header_block_encode(header, false, reinterpret_cast<uint8_t*>(&file[0]));
  std::string raw(72, '\0');
  packfile_entries_encode(dir.data(), 3, names, false, reinterpret_cast<uint8_t*>(&raw[0]));
  file += raw;
  file.resize(4096, '\0');
  file.append(names, sizeof(names));
  file.resize(6144, '\0');
  file += area;
  const std::string path = put("sectors.qpp_pc", file);
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  const q_packfile* packfile = packfile_lookup("sectors.qpp_pc");
  ASSERT_NE(packfile, nullptr);
  EXPECT_EQ(packfile_get_data_start(*packfile), 6144u);
  // The 10 stored bytes fill sector 3, so the second entry gets sector 4. It stores nothing, and
  // the third starts at sector 4 too. That is 4 * 2048 = 8192 in the file, or 2048 past the data
  // start at 6144.
  EXPECT_EQ(packfile->dir[0].sector, 3u);
  EXPECT_EQ(packfile->dir[1].sector, 4u);
  EXPECT_EQ(packfile->dir[2].sector, 4u);
  EXPECT_EQ(packfile_entry_file_offset(packfile->dir[2]), 8192u);
  EXPECT_EQ(packfile_entry_data_offset(packfile->dir[2]), 2048u);
  packfile_unmount_all();

  // A name block of exactly one sector must not be rounded up to two: 2048 for the header, 48
  // rounded up to 2048, and 2048 for the names make 6144.
  q_packfile sized = {};
  sized.dir_size = 48;
  sized.filename_size = 2048;
  EXPECT_EQ(packfile_get_data_start(sized), 6144u);
}

TEST_F(packfile_read, searches_use_at_most_63_characters) {
  // One entry lies above the limit and one exactly on it. The long name can be mounted but not
  // found, even when it is asked for in full.
  const std::string long_name(70, 'L');
  const std::string at_limit(63, 'M');
  const std::string path = put("names.qpp_pc", make_packfile({{long_name, "long"}, {at_limit, "limit"}}, {}));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_find_entry(long_name.c_str(), device_mask(0)), nullptr);
  EXPECT_NE(packfile_find_entry(at_limit.c_str(), device_mask(0)), nullptr);
  EXPECT_EQ(packfile_find_entry((at_limit + "X").c_str(), device_mask(0)), nullptr)
      << "a longer name is not taken for the entry that shares its first 63 characters";
  // The folder part is dropped before the limit applies. The whole string has 67 characters, yet
  // its file-name part has 63 and is found.
  EXPECT_EQ(read_through_layer(("dir/" + at_limit).c_str(), 10), "limit");
  packfile_unmount_all();
}

TEST_F(packfile_read, runs_out_of_infos_records_and_pool_with_their_reports) {
  // Every case lets the first packfile in and makes the second hit one limit. A null report means
  // that the expected text contains the two paths, which are known only inside the loop.
  struct limit_case {
    const char* what;
    packfile_settings settings;
    uint32_t entries_first;
    const char* report;
  };
  packfile_settings few_infos = small_packfile_settings();
  // The first packfile has four entries and uses up the four infos, so the single entry of the
  // second has none left.
  few_infos.max_infos = 4;
  packfile_settings few_records = small_packfile_settings();
  few_records.max_temp_packfiles = 1;
  packfile_settings small_pool = small_packfile_settings();
  // The second packfile has 200 entries in this case. At 24 bytes each, the directory alone is
  // 4800 bytes as stored, more than the pool's 4096.
  small_pool.temp_pool_size = 4096;
  const limit_case cases[] = {
      {"mount table full", few_infos, 4, "Out of packfile infos! Need to increase maximum from 4!!\n"},
      {"stack full", few_records, 1, nullptr},
      {"pool too small", small_pool, 1, "Out of space in temp packfile. size: 4096\n"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.settings);
    std::vector<test_entry> first_entries;
    for (uint32_t i = 0; i < c.entries_first; ++i) first_entries.push_back({"f" + std::to_string(i), "x"});
    const std::string first = put("first.qpp_pc", make_packfile(first_entries, {}));
    std::vector<test_entry> many;
    for (int i = 0; i < 200; ++i) many.push_back({"many_entries_" + std::to_string(i) + ".txt", "y"});
    const std::string second =
        put("second.qpp_pc", make_packfile(strcmp(c.what, "pool too small") == 0 ? many
                                                                                 : std::vector<test_entry>{{"s", "y"}},
                                           {}));
    ASSERT_TRUE(packfile_mount(first.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
    EXPECT_FALSE(packfile_mount(second.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
    if (c.report != nullptr) {
      EXPECT_STREQ(qerror_last_text(), c.report);
    } else {
      EXPECT_EQ(std::string(qerror_last_text()),
                "out of temp packfiles, can't read " + second + " while " + first + " is still open");
    }
    EXPECT_EQ(packfile_temp_count(), 1u) << "the failed mount leaves nothing behind";
    EXPECT_EQ(packfile_infos_in_use(), c.entries_first);
    EXPECT_EQ(cf_handles_in_use(), 0u);
    // A refused mount must not disturb the packfile already there, so its entry still has to be
    // readable.
    EXPECT_EQ(read_through_layer("f0", 1), "x");
    packfile_unmount_all();
  }
}

TEST_F(packfile_read, the_tools_settings_hold_65536_infos) {
  packfile_settings tool = {65536, 1024, 8388608, 1024, 8388608, 1};
  start(tool);
  // This is 3 * 65536 + 100. The other slot counts in these tests follow the same sum: 124 for 8
  // infos and 700 for 200.
  EXPECT_EQ(packfile_mount_table_slot_count(), 196708u);
  std::vector<test_entry> entries(65536);
  // Empty entries keep the file down to its directory and names, while each still takes one info.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = {"e" + std::to_string(i), ""};
  const std::string full = put("full.qpp_pc", make_packfile(entries, {}));
  const std::string one = put("one.qpp_pc", make_packfile({{"one", "1"}}, {}));
  ASSERT_TRUE(packfile_mount(full.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_infos_in_use(), 65536u);
  EXPECT_NE(packfile_find_entry("e65535", device_mask(0)), nullptr);
  EXPECT_FALSE(packfile_mount(one.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_STREQ(qerror_last_text(), "Out of packfile infos! Need to increase maximum from 65536!!\n");
  // Releasing the full packfile gives back its infos, so the small one that was just refused can
  // now be mounted.
  packfile_unmount_all();
  EXPECT_TRUE(packfile_mount(one.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  packfile_unmount_all();
}

// ---- Reading entries through the file layer ----

TEST_F(packfile_read, the_lookup_order_decides_between_a_loose_file_and_an_entry) {
  const std::string loose = put("both.txt", "loose");
  const std::string path = put("order.qpp_pc", make_packfile({{"both.txt", "packed"}}, {}));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(read_through_layer(loose.c_str(), 100), "loose");
  // Adding the source again with the last argument true moves it ahead of the disk. The same full
  // path then finds the entry, because packfiles are searched by the file-name part alone.
  ASSERT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, 0, true));
  EXPECT_EQ(read_through_layer(loose.c_str(), 100), "packed");
  cf_find_info info;
  ASSERT_TRUE(cf_find_file(&info, loose.c_str()));
  EXPECT_EQ(info.found_in, CF_SOURCE_PACKFILE);
  // The size shows which one was found: packed has 6 characters and loose has 5. The full path in
  // the result is still the one that was asked for.
  EXPECT_EQ(info.size, 6u);
  EXPECT_STREQ(info.full_path, loose.c_str());
  {
    stdout_capture capture;
    EXPECT_EQ(cf_refresh_file_size(loose.c_str(), false), 6u);
    EXPECT_EQ(capture.stop(),
              "Tried to do a cf_refresh_file_size on a file in a packfile. This is currently "
              "unsupported. Talk to NARV if this is a problem.\n");
  }
  packfile_unmount_all();
}

// A read asks the disk first by opening the name; whatever the disk cannot give as a file
// (a folder there, nothing there, the disk switched off) goes to the next source as before.
TEST_F(packfile_read, a_read_the_disk_cannot_serve_goes_to_the_packfile) {
  const std::string path = put("p.qpp_pc", make_packfile({{"dir.txt", "packed dir"}, {"gone.txt", "packed gone"},
                                                          {"off.txt", "packed off"}}, {}));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  // A folder with the entry's name: the path exists on disk, but it cannot be read as a file.
  ASSERT_TRUE(os_create_directory(folder_.file("dir.txt").c_str(), nullptr));
  const std::string off = put("off.txt", "loose off");
  EXPECT_EQ(read_through_layer(folder_.file("dir.txt").c_str(), 100), "packed dir");
  EXPECT_EQ(read_through_layer(folder_.file("gone.txt").c_str(), 100), "packed gone");
  EXPECT_EQ(read_through_layer(off.c_str(), 100), "loose off");
  {
    // The disk is switched off only within these braces. The check after them shows that it is
    // back and that the loose file answers again.
    cf_source_scope disk_off(CF_SOURCE_STANDARD, DEVICE_DISK, /*enable=*/false);
    EXPECT_EQ(read_through_layer(off.c_str(), 100), "packed off");
  }
  EXPECT_EQ(read_through_layer(off.c_str(), 100), "loose off");
  packfile_unmount_all();
}

TEST_F(packfile_read, plain_entries_read_and_seek_like_files) {
  const std::string big = random_bytes(5000, 1);
  const std::string path = put("plain.qpp_pc", make_packfile({{"ten.bin", "0123456789"}, {"big.bin", big}}, {}));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  for (int asynchronous : {0, 1}) {
    SCOPED_TRACE(asynchronous);
    cfile* file = cf_open("big.bin", "rb", 0, asynchronous);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->kind, CF_KIND_PACKFILE);
    EXPECT_EQ(cf_size(file), 5000u);
    std::string out(5000, '\0');
    // The first read is one full sector, so the second starts on a sector boundary as asynchronous
    // reads require. Together they cover 2048 + 2952 = 5000 bytes.
    EXPECT_EQ(cf_read(&out[0], 2048, file), 2048u);
    EXPECT_EQ(cf_read(&out[2048], 2952, file), 2952u);
    // An asynchronous read may still be filling the buffer, so its contents are looked at only
    // after the wait.
    cf_wait_async(file);
    EXPECT_EQ(out, big);
    ASSERT_TRUE(cf_seek(file, 1024, 0));
    EXPECT_EQ(cf_read(&out[0], 10, file), 10u);
    cf_wait_async(file);
    EXPECT_EQ(out.substr(0, 10), big.substr(1024, 10));
    // The rest, cut at the entry's end; unbuffered reads must start on a disk sector.
    EXPECT_EQ(cf_read(&out[0], 10000, file), asynchronous ? 0u : 3966u);
    EXPECT_EQ(cf_error(file), CF_ERROR_READ);
    cf_close(file);
  }
  EXPECT_EQ(read_through_layer("ten.bin", 100), "0123456789");
  const q_packfile_entry* ten = packfile_find_entry("ten.bin", device_mask(0));
  const q_packfile_entry* big_entry = packfile_find_entry("big.bin", device_mask(0));
  EXPECT_EQ(packfile_entry_stored_position(*ten), packfile_entry_file_offset(*ten));
  EXPECT_EQ(packfile_entry_stored_position(*big_entry), packfile_entry_file_offset(*big_entry));
  EXPECT_EQ(cf_entry_readers_in_use(), 0u);
  packfile_unmount_all();
}

TEST_F(packfile_read, compressed_entries_read_only_whole) {
  const std::string text(9000, 'q');
  layout l;
  l.compression = ZC_ZLIB_BEST;
  const std::string path = put("z.qpp_pc", make_packfile({{"empty.txt", ""}, {"q.txt", text}}, l));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_find_entry("q.txt", device_mask(0))->sector,
            packfile_find_entry("empty.txt", device_mask(0))->sector)
      << "an empty entry stores nothing";
  EXPECT_EQ(read_through_layer("q.txt", 9000), text);
  cfile* file = cf_open("q.txt", "rb");
  std::string half(4500, '\0');
  // A read of less than the whole entry delivers nothing, not the first half, and leaves an error
  // on the handle. The seek below is tried on a newly opened handle that carries no such error.
  EXPECT_EQ(cf_read(&half[0], 4500, file), 0u);
  EXPECT_EQ(cf_error(file), CF_ERROR_READ);
  cf_close(file);
  cfile* again = cf_open("q.txt", "rb");
  EXPECT_FALSE(cf_seek(again, 10, 0)) << "a compressed entry cannot seek";
  cf_close(again);
  packfile_unmount_all();
}

TEST_F(packfile_read, condensed_entries_are_found_at_the_data_start_plus_their_offset) {
  layout l;
  l.condensed = true;
  const std::string path =
      put("c.qpp_pc", make_packfile({{"one.bin", "1"}, {"two.bin", "22"}, {"odd.bin", "333", 16}}, l));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  const q_packfile* packfile = packfile_lookup("c.qpp_pc");
  const q_packfile_entry* odd = packfile_find_entry("odd.bin", device_mask(0));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->sector, 0u) << "condensed packfiles get no sectors";
  // Entries of 1 and 2 bytes at offsets 0 and 16 put the third at 32.
  EXPECT_EQ(odd->offset, 32u) << "alignment 16 throughout";
  const uint64_t at = packfile_entry_stored_position(*odd);
  EXPECT_EQ(at, packfile_get_data_start(*packfile) + 32);
  EXPECT_EQ(packfile_entry_data_offset(*odd), 32u);
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(at, 3), "333");
  EXPECT_EQ(read_through_layer("odd.bin", 3), "") << "nothing is read from a condensed packfile";
  packfile_unmount_all();

  // The condensed flag is still set, so this packfile is a single stream. No entry then has a
  // place of its own to seek to, and UINT64_MAX says so.
  l.compression = ZC_ZLIB_BEST;
  const std::string zpath = put("cz.qpp_pc", make_packfile({{"one.bin", "1"}}, l));
  ASSERT_TRUE(packfile_mount(zpath.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  EXPECT_EQ(packfile_entry_stored_position(*packfile_find_entry("one.bin", device_mask(0))), UINT64_MAX);
  packfile_unmount_all();
}

// Every way of finding an entry's bytes (the file layer, the stored position the commands
// seek to, the loaded data area) lands on the entry's own bytes: at data start + offset when
// entries are stored as they are with their own alignment, at the sector the stored lengths give otherwise, even
// when a damaged directory's offset points at another entry.
TEST_F(packfile_read, entries_are_read_where_the_layout_places_them) {
  const std::string big = random_bytes(3000, 7);
  const std::vector<test_entry> entries = {{"a.bin", "1"}, {"b.bin", "22", 16}, {"c.bin", big, 512}};
  layout aligned;
  aligned.aligned = true;
  std::string pointed_back = make_packfile(entries, {});
  // The offset field lies 8 bytes into an entry, so this changes file position 2048 + 48 + 8 =
  // 2104. Reading by offset would now return the bytes of a.bin, so the case passes only if the
  // sector is used.
  put_u32(pointed_back, PACKFILE_SECTOR + 2 * PACKFILE_ENTRY_SIZE + 8, 0);  // c.bin's offset: a.bin's bytes
  struct placement_case {
    const char* what;
    std::string bytes;
    // True for the uncompressed packfiles made with the aligned flag. The plain one is placed by
    // sector, which is also what makes its damaged offset harmless.
    bool at_offset;  // data start + offset, else the sector
  };
  const placement_case cases[] = {
      {"aligned entries below a sector", make_packfile(entries, aligned), true},
      {"aligned entries at the default", make_packfile({{"a.bin", "1"}, {"b.bin", "22"}, {"c.bin", big}}, aligned),
       true},
      {"a plain directory whose offset points at another entry", pointed_back, false},
  };
  mempool preload("preload");
  std::vector<uint8_t> block(65536 + 16);
  preload.init(block.data(), block.size(), "preload", 16, 0);
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("placed.qpp_pc", c.bytes);
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(in_memory ? "preloaded" : "on disk");
      ASSERT_TRUE(packfile_mount(path.c_str(), in_memory ? &preload : nullptr, 0, /*marker_0400=*/false,
                                 /*marker_8000=*/false));
      // A preloaded packfile is found only through the memory device, so that source has to be
      // added and enabled first. It is disabled again before the packfile is released, because the
      // next pass reads from disk.
      if (in_memory) {
        ASSERT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY, false));
        ASSERT_TRUE(cf_enable_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY));
      }
      const q_packfile* packfile = packfile_lookup("placed.qpp_pc");
      ASSERT_NE(packfile, nullptr);
      for (uint32_t i = 0; i < packfile->num_files; ++i) {
        const q_packfile_entry& entry = packfile->dir[i];
        // The cases differ in alignment and placement but hold the same data in the same order, so
        // one list serves as the expected result for each of them.
        const std::string& data = entries[i].data;
        SCOPED_TRACE(entry.name);
        const uint64_t at = packfile_entry_stored_position(entry);
        EXPECT_EQ(at, c.at_offset ? packfile_get_data_start(*packfile) + entry.offset
                                  : packfile_entry_file_offset(entry));
        EXPECT_EQ(c.bytes.substr(at, data.size()), data);
        EXPECT_EQ(packfile_entry_data_offset(entry), at - packfile_get_data_start(*packfile));
        EXPECT_EQ(read_through_layer(entry.name, 4000), data);
      }
      if (in_memory) {
        ASSERT_TRUE(cf_disable_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY));
      }
      packfile_unmount_all();
      // The preloaded data lives in this pool, so it is cleared only after the packfile that uses
      // it has been released. Clearing makes room for the next case.
      preload.private_clear(QLIB_SRC);
    }
  }
}

// A packfile compressed entry by entry keeps every entry on its own sector whether or not the
// entries carry their own alignment: its compressed lengths, not its image offsets, place them.
TEST_F(packfile_read, compressed_entries_are_read_at_their_sectors_whatever_their_alignment) {
  // The random bytes do not shrink, so b.bin needs five sectors. With the data starting at sector
  // 3, a.bin gets 3, b.bin gets 4, and both e.bin and c.bin get 9. The alignments of 16 and 512
  // change the image offsets but not these sectors.
  const std::string big = random_bytes(9000, 3);
  const std::vector<test_entry> entries = {{"a.bin", "1"}, {"b.bin", big, 16}, {"e.bin", ""}, {"c.bin", "333", 512}};
  for (bool aligned : {false, true}) {
    SCOPED_TRACE(aligned ? "aligned entries" : "default alignment");
    layout l;
    l.compression = ZC_ZLIB_BEST;
    l.aligned = aligned;
    const std::string path = put("z.qpp_pc", make_packfile(entries, l));
    ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
    const q_packfile* packfile = packfile_lookup("z.qpp_pc");
    ASSERT_NE(packfile, nullptr);
    for (uint32_t i = 0; i < packfile->num_files; ++i) {
      const q_packfile_entry& entry = packfile->dir[i];
      SCOPED_TRACE(entry.name);
      EXPECT_EQ(packfile_entry_stored_position(entry), packfile_entry_file_offset(entry));
      if (!entries[i].data.empty()) {
        EXPECT_EQ(read_through_layer(entry.name, 10000), entries[i].data);
      }
    }
    packfile_unmount_all();
  }
}

// What a walk of a condensed stream handed over, entry by entry, and where it was told to stop.
struct walk_record {
  std::vector<std::string> bytes;  // of each entry begun
  std::string events;              // b<i> e<i> in the order they came
  uint32_t stop_at = UINT32_MAX;   // the entry whose bytes stop the walk
};

bool walk_begins(uint32_t index, void* context) {
  walk_record& r = *static_cast<walk_record*>(context);
  r.events += "b" + std::to_string(index) + " ";
  // Room is made when an entry begins, so the vector ends with the last entry begun, and an empty
  // entry still gets its own empty string.
  if (r.bytes.size() <= index) r.bytes.resize(index + 1);
  return true;
}
// An entry's bytes may come in several pieces, so they are appended. The index is used unchecked,
// which relies on the walk calling walk_begins for an entry first. Returning false ends the walk.
bool walk_bytes(uint32_t index, const void* bytes, uint32_t length, void* context) {
  walk_record& r = *static_cast<walk_record*>(context);
  r.bytes[index].append(static_cast<const char*>(bytes), length);
  return index != r.stop_at;
}
bool walk_ends(uint32_t index, void* context) {
  static_cast<walk_record*>(context)->events += "e" + std::to_string(index) + " ";
  return true;
}

// The walk hands every entry its own bytes and none of the gaps, begins and ends empty
// entries in their place, and stops where the caller says, reporting the walk unfinished.
TEST_F(packfile_read, a_condensed_stream_is_walked_entry_by_entry) {
  const std::string big = random_bytes(200000, 3);
  const std::vector<test_entry> entries = {
      {"empty_first.bin", ""}, {"a.bin", "aaa"}, {"big.bin", big, 64}, {"empty.bin", ""}, {"z.bin", "zz", 2048}};
  layout l;
  l.condensed = true;
  l.compression = ZC_ZLIB_BEST;
  const std::string path = put("walk.str2_pc", make_packfile(entries, l));
  ASSERT_TRUE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  const q_packfile* packfile = packfile_lookup("walk.str2_pc");
  ASSERT_TRUE(packfile_stream_is_laid_out(*packfile));
  // UINT32_MAX matches no entry and lets the walk run to its end. The value 2 stops it at big.bin,
  // on the first bytes delivered for it.
  for (uint32_t stop_at : {UINT32_MAX, 2u}) {
    SCOPED_TRACE(stop_at);
    walk_record r;
    r.stop_at = stop_at;
    // The mounted record supplies the directory, and this handle supplies the bytes. The walk
    // needs both, so the packfile stays mounted until the loop is over.
    cfile* file = cf_open(path.c_str(), "rb", 0, 0, DEVICE_ANY);
    ASSERT_NE(file, nullptr);
    const packfile_stream_visitor visitor = {&r, walk_begins, walk_bytes, walk_ends};
    EXPECT_EQ(packfile_walk_stream(*packfile, file, visitor), stop_at == UINT32_MAX);
    cf_close(file);
    if (stop_at == UINT32_MAX) {
      EXPECT_EQ(r.events, "b0 e0 b1 e1 b2 e2 b3 e3 b4 e4 ");
      ASSERT_EQ(r.bytes.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(r.bytes[i], entries[i].data) << i;
    } else {
      EXPECT_EQ(r.events, "b0 e0 b1 e1 b2 ") << "the stopped entry is begun and not ended";
      // How much of the entry arrived before the stop depends on the size of the pieces, so only
      // the upper bound is checked.
      EXPECT_LE(r.bytes[2].size(), big.size());
    }
  }
  packfile_unmount_all();

  q_packfile overlapping = {};
  // The first entry covers bytes 0 to 9 and the second starts at 5. A walk moves through the
  // stream once from front to back and could not give both their bytes, so such a directory is
  // refused beforehand.
  std::vector<q_packfile_entry> dir = {{nullptr, 0, 0, 10, 0, nullptr}, {nullptr, 0, 5, 10, 0, nullptr}};
  overlapping.dir = dir.data();
  overlapping.num_files = 2;
  EXPECT_FALSE(packfile_stream_is_laid_out(overlapping));
}

TEST_F(packfile_read, preloaded_packfiles_are_read_through_memory) {
  mempool preload("preload");
  std::vector<uint8_t> block(65536 + 16);
  preload.init(block.data(), block.size(), "preload", 16, 0);
  const std::string big = random_bytes(3000, 2);
  // Both passes expect the same plain bytes from memory, whether the data area was stored as it is
  // or deflated.
  for (uint32_t compression : {ZC_NONE, ZC_ZLIB_FAST}) {
    SCOPED_TRACE(compression);
    layout l;
    l.compression = compression;
    const std::string path = put("mem.qpp_pc", make_packfile({{"a.bin", "aaaa"}, {"b.bin", big}}, l));
    ASSERT_TRUE(packfile_mount(path.c_str(), &preload, 0, /*marker_0400=*/false, /*marker_8000=*/false));
    const q_packfile* packfile = packfile_lookup("mem.qpp_pc");
    EXPECT_TRUE(packfile->flags & PF_MEMORY_RESIDENT);
    EXPECT_NE(packfile->data, nullptr);
    EXPECT_EQ(read_through_layer("b.bin", 3000), "<not found>") << "no memory source yet";
    ASSERT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY, false));
    ASSERT_TRUE(cf_enable_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY));
    cfile* file = cf_open("b.bin", "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->kind, CF_KIND_MEMORY);
    std::string out(3000, '\0');
    EXPECT_EQ(cf_read(&out[0], 3000, file), 3000u);
    EXPECT_EQ(out, big);
    cf_close(file);
    EXPECT_EQ(read_through_layer("a.bin", 4), "aaaa");
    // The next pass again expects the entry not to be found before the memory source is enabled,
    // so the source has to go off here. The packfile is then released, and last the pool that held
    // its data is cleared.
    ASSERT_TRUE(cf_disable_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY));
    packfile_unmount_all();
    preload.private_clear(QLIB_SRC);
  }
}

// Whatever the layout, the result is the uncompressed image: entry data starts at record->data
// plus the entry's offset. One check therefore fits all four cases, with no regard to sectors or
// stored lengths.
TEST_F(packfile_read, read_whole_inflates_every_layout_into_one_image) {
  mempool image_pool("image pool");
  std::vector<uint8_t> block(1 << 20);
  image_pool.init(block.data(), block.size(), "image pool", 16, 0);
  const std::string big = random_bytes(5000, 3);
  const std::vector<test_entry> entries = {{"a.bin", "alpha"}, {"b.bin", big, 16}, {"c.bin", ""}};
  struct whole_case {
    const char* what;
    layout l;
  };
  layout plain;
  layout compressed;
  compressed.compression = ZC_ZLIB_BEST;
  layout condensed;
  condensed.condensed = true;
  layout both;
  both.condensed = true;
  both.compression = ZC_ZLIB_FAST;
  const whole_case cases[] = {
      {"plain", plain}, {"compressed", compressed}, {"condensed", condensed}, {"condensed and compressed", both}};
  for (const whole_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = put("whole.qpp_pc", make_packfile(entries, c.l));
    q_packfile* record = nullptr;
    ASSERT_TRUE(packfile_read_whole(path.c_str(), &image_pool, &record, false));
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->data, nullptr);
    EXPECT_EQ(packfile_temp_count(), 1u) << "it stays mounted";
    for (uint32_t i = 0; i < record->num_files; ++i) {
      const q_packfile_entry& e = record->dir[i];
      EXPECT_EQ(std::string(reinterpret_cast<char*>(record->data) + e.offset, e.size), entries[i].data) << i;
    }
    // The record stays mounted after a successful call, so the caller has to release it, and does
    // so before clearing the pool its data points into.
    packfile_unmount_all();
    image_pool.private_clear(QLIB_SRC);
  }

  // Refusals release what they mounted.
  mempool tiny("tiny");
  uint8_t tiny_block[64];
  tiny.init(tiny_block, sizeof(tiny_block), "tiny", 16, 0);
  const std::string path = put("whole.qpp_pc", make_packfile(entries, plain));
  EXPECT_FALSE(packfile_read_whole(path.c_str(), &tiny, nullptr, false));
  const std::string bytes = read_file(path);
  // The size in the message is the image size from the header, so the expected text takes it from
  // the file. The image holds over 5000 bytes and cannot fit into 64.
  EXPECT_EQ(std::string(qerror_last_text()),
            "Temp packfile '" + path + "' read mempool too small: " +
                std::to_string(get_u32(bytes, HDR_DATA_SIZE)) + " (align 16) vs 64 bytes!!\n");
  EXPECT_EQ(packfile_temp_count(), 0u);
  layout lzx;
  lzx.compression = ZC_ZLIB_BEST;
  std::string lzx_bytes = make_packfile(entries, lzx);
  // The data is valid zlib and only the flags claim another type, so the refusal comes from the
  // type. The packfile mounted along the way must be released and its file closed.
  put_u32(lzx_bytes, HDR_FLAGS, packfile_make_flags(ZC_LZX, /*condensed=*/false, /*aligned_entries=*/false));
  const std::string lzx_path = put("lzx.qpp_pc", lzx_bytes);
  EXPECT_FALSE(packfile_read_whole(lzx_path.c_str(), &image_pool, nullptr, false));
  EXPECT_EQ(packfile_temp_count(), 0u);
  EXPECT_EQ(cf_handles_in_use(), 0u);
}

// ---- Damaged packfiles ----

TEST_F(packfile_read, damaged_packfiles_are_refused_without_reading_out_of_bounds) {
  const std::string good = make_packfile({{"one.txt", "1111"}, {"two.txt", std::string(3000, '2')}}, {});
  struct damage_case {
    const char* what;
    std::string bytes;
    // When false, only the refusal and the cleanup are checked. When true, the report must also
    // name the file as damaged.
    bool reported;
  };
  std::vector<damage_case> cases;
  cases.push_back({"an empty file", "", false});
  cases.push_back({"shorter than the header block", good.substr(0, 1000), false});
  cases.push_back({"cut in the directory", good.substr(0, 2100), true});
  cases.push_back({"cut in the data", good.substr(0, good.size() - 10), true});
  std::string count = good;
  // The directory size still says 48 bytes, which is two entries.
  put_u32(count, HDR_NUM_FILES, 3);
  cases.push_back({"a count that disagrees with the directory size", count, true});
  std::string huge = good;
  put_u32(huge, HDR_NUM_FILES, 0x0AAAAAAA);
  // The product is 0xFFFFFFF0, which just fits 32 bits, so count and directory size agree and only
  // the file's real length can expose them. Rounding that size up to a sector in 32 bits would
  // wrap to 0, so a check made on such a sum would pass.
  put_u32(huge, HDR_DIR_SIZE, 0x0AAAAAAA * 24u);
  cases.push_back({"a directory larger than the file", huge, true});
  std::string names = good;
  put_u32(names, HDR_FILENAME_SIZE, 0x7FFFFFFF);
  cases.push_back({"a name block larger than the file", names, true});
  std::string name_offset = good;
  // The name offset is the first field of an entry, and 24 bytes into the directory is the second
  // entry. The name block has only 16 bytes, so 5000 points far outside it.
  put_u32(name_offset, PACKFILE_SECTOR + 24, 5000);
  cases.push_back({"a name offset outside the name block", name_offset, true});
  std::string unterminated = good;
  // The names one.txt and two.txt with their terminators take 16 bytes from 4096 on, so the final
  // one is at 4096 + 15.
  unterminated[4096 + 15] = 'x';  // the last name's terminator
  cases.push_back({"a name block that does not end its last name", unterminated, true});
  std::string past_image = good;
  // The size field lies 12 bytes into an entry. The image holds 2048 + 3000 = 5048 bytes, far
  // fewer than the 100000 claimed.
  put_u32(past_image, PACKFILE_SECTOR + 24 + 12, 100000);
  cases.push_back({"an entry larger than the data image", past_image, true});
  std::string past_file = good;
  // The size of one.txt goes from 4 to 2049, still inside the image but now two sectors long. That
  // moves two.txt from sector 4 to 5, and 10240 + 3000 passes the end of the file at 11192.
  put_u32(past_file, PACKFILE_SECTOR + 12, 2049);  // pushes the next entry's sector past the file
  cases.push_back({"an entry whose data lies past the end", past_file, true});
  std::string bad_version = good;
  put_u32(bad_version, HDR_VERSION, 0xFFFFFFFF);
  cases.push_back({"a version out of range", bad_version, false});

  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the last report, so that a case cannot pass on the text left by the one before it.
    qerror_report("test", 0, "-");
    const std::string path = put("damaged.qpp_pc", c.bytes);
    EXPECT_FALSE(packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
    EXPECT_EQ(packfile_temp_count(), 0u);
    EXPECT_EQ(packfile_infos_in_use(), 0u);
    EXPECT_EQ(cf_handles_in_use(), 0u);
    EXPECT_EQ(packfile_find_entry("one.txt", device_mask(0)), nullptr);
    if (c.reported) {
      EXPECT_STREQ(qerror_last_file(), "cfile\\packfile");
      EXPECT_NE(std::string(qerror_last_text()).find("damaged.qpp_pc is damaged"), std::string::npos)
          << qerror_last_text();
    }
  }
  // After the whole series of refusals an undamaged file must still mount, which shows that the
  // shared tables were left in working order.
  EXPECT_TRUE(
      packfile_mount(put("good.qpp_pc", good).c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  packfile_unmount_all();
}

}  // namespace
