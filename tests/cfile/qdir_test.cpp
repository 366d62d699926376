/*
 * Checks loading directory files into banks and looking names up in them, using images the tests
 * encode themselves. A list of entry values goes into a qdir_image, build turns it into string
 * blocks and records, and encode makes the bytes that are written to a temporary folder.
 * qdir_restore then loads that file, and the lookups show which records became usable. The banks
 * are global state, so the fixture shuts the directory down before and after each test. Later
 * tests go through the file layer, which can use the directory as a source and load it at
 * start-up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/qdir.h"
#include "qlib/cfile/qdir_format.h"
#include "support/test_support.h"

namespace {

// One file of a qdir image, by its strings.
struct entry {
  std::string directory;  // "" for none
  std::string name;       // "" for a record without a name
  std::string extension;  // "" for none
  uint32_t size;
  uint32_t time;
};

// Encodes a qdir file: header, the three string blocks, the record table.
struct qdir_image {
  uint32_t version = 4;
  uint32_t header_length = QDIR_HEADER_SIZE;
  uint32_t header_option = 0;
  std::string extra_header;  // bytes after the first 32 (versions 5 and up)
  std::vector<entry> entries;
  bool swap = false;

  // Directories, names and extensions, in the order the file stores them. The offsets in a record
  // count from the start of their own block.
  std::string strings[3];
  std::vector<qdir_record> records;

  // Returns the text's offset in its block, or QDIR_NONE for an empty text, which adds nothing.
  // With the directories of GAME_FILES, data\vehicles goes to 0, data to 14 and data\textures to
  // 19, each with a terminating zero.
  static int32_t add(std::string& block, const std::string& text) {
    if (text.empty()) return QDIR_NONE;
    const int32_t at = static_cast<int32_t>(block.size());
    block += text;
    block += '\0';
    return at;
  }

  // The records the entries make; tests may change them before encoding.
  void build() {
    for (std::string& block : strings) block.clear();
    records.clear();
    for (const entry& e : entries) {
      qdir_record r = {};
      r.next = 0x5A5A5A5A;  // ignored on disk
      r.size = e.size;
      r.time = e.time;
      r.directory = add(strings[0], e.directory);
      r.name = add(strings[1], e.name);
      r.extension = add(strings[2], e.extension);
      records.push_back(r);
    }
  }

  // Takes the sizes from the blocks and records as they stand, so the header agrees with the
  // contents even after a test has changed them.
  std::string encode() const {
    qdir_file_header header = {};
    header.version = version;
    header.header_length = header_length;
    header.header_option = header_option;
    header.directory_bytes = static_cast<uint32_t>(strings[0].size());
    header.name_bytes = static_cast<uint32_t>(strings[1].size());
    header.extension_bytes = static_cast<uint32_t>(strings[2].size());
    header.record_bytes = static_cast<uint32_t>(records.size() * QDIR_RECORD_SIZE);
    return encode_with(header);
  }

  // Writes the header as given without comparing it with the contents, which lets a test claim
  // wrong sizes. Only header and records depend on swap; strings are plain bytes.
  std::string encode_with(const qdir_file_header& header) const {
    std::string bytes(QDIR_HEADER_SIZE, '\0');
    qdir_header_encode(header, swap, reinterpret_cast<uint8_t*>(&bytes[0]));
    bytes += extra_header;
    for (const std::string& block : strings) bytes += block;
    for (const qdir_record& r : records) {
      uint8_t raw[QDIR_RECORD_SIZE];
      qdir_record_encode(r, swap, raw);
      bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    return bytes;
  }
};

const std::vector<entry> GAME_FILES = {
    {"data\\vehicles", "truck", "asm_pc", 1234, 7},
    {"", "readme", "txt", 10, 1},
    {"data", "noext", "", 5, 2},
    {"data\\textures", "Truck_Body", "cpeg_pc", 4096, 3},
};

class qdir : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
    // Shutting down before qdir_init makes each test start without banks, which the tests that
    // count banks and records depend on.
    qdir_shutdown();
    ASSERT_TRUE(qdir_init(nullptr));
  }
  void TearDown() override {
    qdir_shutdown();
    cf_shutdown();
    // The data platform is global too, so it is set back in case a test left it changed.
    set_data_platform(PLATFORM_PC);
  }
  std::string put(const std::string& name, const qdir_image& image) {
    const std::string path = folder_.file(name);
    write_file(path, image.encode());
    return path;
  }
  static qdir_image image_of(const std::vector<entry>& entries) {
    qdir_image image;
    image.entries = entries;
    image.build();
    return image;
  }
  // Turns a failed lookup into a text that no path in these tests equals, so found and missing
  // names can be compared in the same way.
  static std::string resolved(const char* name, bool no_root = false) {
    char path[256];
    if (!qdir_find(path, sizeof path, name, nullptr, no_root, nullptr)) return "<not found>";
    return path;
  }
  temp_folder folder_;
};

TEST_F(qdir, resolves_names_through_root_and_directory) {
  const std::string path = put("qdir_a", image_of(GAME_FILES));
  ASSERT_TRUE(qdir_restore(path.c_str(), PLATFORM_PC, false, "root\\"));
  EXPECT_EQ(resolved("truck.asm_pc"), "root\\data\\vehicles\\truck.asm_pc");
  EXPECT_EQ(resolved("readme.txt"), "root\\readme.txt") << "no directory: root and name";
  EXPECT_EQ(resolved("noext"), "root\\data\\noext");
  EXPECT_EQ(resolved("some\\where/TRUCK_BODY.CPEG_PC"), "root\\data\\textures\\Truck_Body.cpeg_pc")
      << "by file-name part, without regard to case";
  EXPECT_EQ(resolved("truck.asm_pc", true), "data\\vehicles\\truck.asm_pc");
  EXPECT_EQ(resolved("truck"), "<not found>");
  EXPECT_EQ(resolved("missing.txt"), "<not found>");

  uint32_t size = 0;
  uint64_t time = 0;
  // A null path buffer of size 0 is allowed when only size and time are wanted. The stored time
  // comes back shifted left by 25 bits, so 7 becomes 234881024.
  EXPECT_TRUE(qdir_find(nullptr, 0, "Truck.asm_pc", &size, false, &time));
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(time, 7ull << 25);

  // The path root\data\vehicles\truck.asm_pc has 31 characters and needs 32 bytes with its
  // terminator. The buffer exact also has 16 bytes, but root\readme.txt needs just those 16.
  char small[16];
  EXPECT_FALSE(qdir_find(small, sizeof small, "truck.asm_pc", nullptr, false, nullptr))
      << "the whole path must fit";
  char exact[sizeof "root\\readme.txt"];
  EXPECT_TRUE(qdir_find(exact, sizeof exact, "readme.txt", nullptr, false, nullptr));
}

TEST_F(qdir, header_versions) {
  struct step {
    uint32_t version;
    uint32_t header_length;
    uint32_t option;
    size_t extra;
    bool accepted;
  };
  // From version 5 on, the length must be at least the fixed 32 bytes and lie within the file, and
  // option 4 loads while 5 does not. In the rows that load, extra is the length minus 32, as in
  // 300 - 32 = 268, except for version 4, which ignores the length.
  const step steps[] = {
      {0, 32, 0, 0, false}, {3, 32, 0, 0, false}, {4, 32, 0, 0, true},
      {4, 0, 99, 0, true},  // version 4 does not read the two fields
      {5, 40, 4, 8, true},  {5, 32, 0, 0, true},  {6, 300, 0, 268, true},
      {5, 31, 0, 0, false}, {5, 40, 5, 8, false}, {5, 0x7FFFFFFF, 0, 8, false},
  };
  for (const step& s : steps) {
    qdir_image image = image_of(GAME_FILES);
    image.version = s.version;
    image.header_length = s.header_length;
    image.header_option = s.option;
    image.extra_header = std::string(s.extra, '\xEE');
    const std::string path = put("qdir_v", image);
    EXPECT_EQ(qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr), s.accepted)
        << "version " << s.version << " length " << s.header_length << " option " << s.option;
    // All steps write to the same path and so share a bank. A refused step that follows an
    // accepted one therefore also shows that the old records are gone.
    EXPECT_EQ(resolved("readme.txt") == "readme.txt", s.accepted)
        << "version " << s.version << ": the extra header bytes are skipped";
  }
}

TEST_F(qdir, restoring_the_same_path_reuses_its_bank) {
  const std::string path = put("qdir_same", image_of(GAME_FILES));
  ASSERT_TRUE(qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr));
  EXPECT_EQ(qdir_bank_count(), 1) << "the first file goes into bank 0";
  write_file(path, image_of({{"new", "other", "txt", 1, 1}}).encode());
  std::string upper = path;
  // Replaces the last four letters, same, so that the path differs from the first one in case
  // only.
  upper.replace(upper.size() - 4, 4, "SAME");
  ASSERT_TRUE(qdir_restore(upper.c_str(), PLATFORM_PC, false, nullptr)) << "paths compare without case";
  EXPECT_EQ(qdir_bank_count(), 1);
  EXPECT_EQ(resolved("other.txt"), "new\\other.txt");
  EXPECT_EQ(resolved("readme.txt"), "<not found>") << "the reload dropped the old records";
  EXPECT_EQ(qdir_record_count(), 1u);
}

TEST_F(qdir, the_eleventh_bank_is_refused) {
  std::vector<std::string> paths;
  // Makes one file more than there are banks, each with a name of its own, so every lookup below
  // can be traced to one bank.
  for (int i = 0; i < QDIR_MAX_BANKS + 1; ++i) {
    paths.push_back(put("qdir_" + std::to_string(i), image_of({{"d" + std::to_string(i), "f" + std::to_string(i), "txt", 1, 1}})));
  }
  for (int i = 0; i < QDIR_MAX_BANKS; ++i) {
    ASSERT_TRUE(qdir_restore(paths[i].c_str(), PLATFORM_PC, false, nullptr)) << i;
  }
  EXPECT_EQ(qdir_bank_count(), QDIR_MAX_BANKS);
  EXPECT_FALSE(qdir_restore(paths[QDIR_MAX_BANKS].c_str(), PLATFORM_PC, false, nullptr));
  // With all banks taken, a path that already has one needs no new bank. The loop after this shows
  // that neither the refusal nor the reload disturbed the others.
  EXPECT_TRUE(qdir_restore(paths[3].c_str(), PLATFORM_PC, false, nullptr)) << "a known path still reloads";
  for (int i = 0; i < QDIR_MAX_BANKS; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(resolved(name.c_str()), "d" + std::to_string(i) + "\\" + name);
  }
  EXPECT_EQ(resolved("f10.txt"), "<not found>");
}

TEST_F(qdir, a_later_bank_wins_for_a_name_both_know) {
  ASSERT_TRUE(qdir_restore(put("qdir_first", image_of({{"one", "same", "txt", 1, 1}})).c_str(), PLATFORM_PC, false,
                           nullptr));
  ASSERT_TRUE(qdir_restore(put("qdir_second", image_of({{"two", "SAME", "TXT", 2, 2}})).c_str(), PLATFORM_PC,
                           false, "r\\"));
  EXPECT_EQ(resolved("same.txt"), "r\\two\\SAME.TXT") << "names hash without case";
}

TEST_F(qdir, a_big_endian_file_loads_for_its_platform) {
  qdir_image image = image_of(GAME_FILES);
  image.swap = true;
  const std::string path = put("qdir_ps3", image);
  // Read in pc order, the version 4 of the swapped header would be 0x04000000.
  EXPECT_FALSE(qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr)) << "in pc order the sizes are nonsense";
  ASSERT_TRUE(qdir_restore(path.c_str(), PLATFORM_PS3, false, nullptr));
  EXPECT_EQ(data_platform, PLATFORM_PC) << "the data platform is put back";
  uint32_t size = 0;
  EXPECT_TRUE(qdir_find(nullptr, 0, "truck_body.cpeg_pc", &size, false, nullptr));
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(resolved("truck.asm_pc"), "data\\vehicles\\truck.asm_pc");
}

TEST_F(qdir, a_record_without_a_name_ends_the_usable_records) {
  std::vector<entry> entries = GAME_FILES;
  // The nameless record goes in at index 2, behind truck and readme. The load succeeds, but noext
  // and Truck_Body after the gap are lost, which leaves 2 records.
  entries.insert(entries.begin() + 2, {"x", "", "txt", 1, 1});
  ASSERT_TRUE(qdir_restore(put("qdir_gap", image_of(entries)).c_str(), PLATFORM_PC, false, nullptr));
  EXPECT_EQ(resolved("readme.txt"), "readme.txt");
  EXPECT_EQ(resolved("noext"), "<not found>");
  EXPECT_EQ(qdir_record_count(), 2u);
}

TEST_F(qdir, bad_files_are_refused_and_leave_the_bank_empty) {
  struct damage {
    const char* what;
    // Either changes the image and encodes it, or encodes first and then alters the bytes or the
    // header. The string bytes is empty on entry.
    void (*apply)(qdir_image& image, std::string& bytes);
  };
  const damage cases[] = {
      {"name offset past its block",
       [](qdir_image& image, std::string& bytes) {
         // An offset equal to the block's size is the first one outside it.
         image.records[1].name = static_cast<int32_t>(image.strings[1].size());
         bytes = image.encode();
       }},
      {"negative directory offset",
       [](qdir_image& image, std::string& bytes) {
         // Negative offsets other than QDIR_NONE are errors, not another way to say that there is
         // no directory.
         image.records[0].directory = -2;
         bytes = image.encode();
       }},
      {"extension not terminated inside its block",
       [](qdir_image& image, std::string& bytes) {
         // Removes the terminator of the last extension, cpeg_pc, so reading it would run on into
         // the record table.
         image.strings[2].pop_back();
         bytes = image.encode();
       }},
      {"record table not a whole number of records",
       [](qdir_image& image, std::string& bytes) {
         bytes = image.encode();
         qdir_file_header header;
         qdir_header_decode(bytes.data(), bytes.size(), false, &header);
         header.record_bytes -= 4;
         bytes = image.encode_with(header);
       }},
      {"record table larger than the record block",
       [](qdir_image& image, std::string& bytes) {
         // The added records are copies of a good one, so the size of the table is the only thing
         // wrong.
         image.records.resize(31457280 / QDIR_RECORD_SIZE + 1, image.records[0]);
         bytes = image.encode();
       }},
      {"string block larger than its pool",
       [](qdir_image& image, std::string& bytes) {
         image.strings[2].append(1048576, 'e');
         bytes = image.encode();
       }},
      {"file shorter than its header says",
       [](qdir_image& image, std::string& bytes) {
         bytes = image.encode();
         bytes.resize(bytes.size() - 1);
       }},
      {"file shorter than its header", [](qdir_image&, std::string& bytes) { bytes.resize(20); }},
      {"sizes that wrap 32 bits",
       [](qdir_image& image, std::string& bytes) {
         bytes = image.encode();
         qdir_file_header header;
         qdir_header_decode(bytes.data(), bytes.size(), false, &header);
         // Added up in 32 bits, this size would wrap to a small sum: 0xFFFFFFF0 + 32 gives 16.
         // Such a sum could pass a check against the file's length.
         header.directory_bytes = 0xFFFFFFF0u;
         bytes = image.encode_with(header);
       }},
  };
  for (const damage& d : cases) {
    // A good file fills the bank first, and the damaged one is written over the same path. The
    // refused reload must empty the bank, not leave the good records in place.
    ASSERT_TRUE(qdir_restore(put("qdir_good", image_of(GAME_FILES)).c_str(), PLATFORM_PC, false, nullptr));
    qdir_image image = image_of(GAME_FILES);
    std::string bytes;
    d.apply(image, bytes);
    write_file(folder_.file("qdir_good"), bytes);
    EXPECT_FALSE(qdir_restore(folder_.file("qdir_good").c_str(), PLATFORM_PC, false, nullptr)) << d.what;
    EXPECT_EQ(resolved("readme.txt"), "<not found>") << d.what;
    EXPECT_EQ(qdir_record_count(), 0u) << d.what;
  }
}

TEST_F(qdir, a_missing_file_is_reported) {
  const std::string path = folder_.file("qdir_none");
  stdout_capture capture;
  EXPECT_FALSE(qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr));
  EXPECT_EQ(capture.stop(), "qdir_restore: Qdir file '" + path + "' not found!.\n");
}

TEST_F(qdir, paths_lose_their_parent_steps) {
  std::filesystem::create_directories(folder_.file("sub"));
  const std::string path = put("qdir_up", image_of(GAME_FILES));
  const std::string roundabout = folder_.file("sub\\..\\qdir_up");
  ASSERT_TRUE(qdir_restore(roundabout.c_str(), PLATFORM_PC, false, "base\\..\\top\\"));
  EXPECT_EQ(resolved("readme.txt"), "top\\readme.txt");
  ASSERT_TRUE(qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr));
  EXPECT_EQ(qdir_bank_count(), 1) << "the normalised path names the same bank";
}

TEST_F(qdir, set_size_and_listing_by_extension) {
  ASSERT_TRUE(qdir_restore(put("qdir_a", image_of(GAME_FILES)).c_str(), PLATFORM_PC, false, nullptr));
  ASSERT_TRUE(qdir_restore(put("qdir_b", image_of({{"", "more", "ASM_PC", 1, 1}})).c_str(), PLATFORM_PC, false,
                           nullptr));
  // The directory in front of the name plays no part in finding the record, and the new size is
  // what later lookups report.
  EXPECT_TRUE(qdir_set_size("data\\vehicles\\truck.asm_pc", 99));
  uint32_t size = 0;
  EXPECT_TRUE(qdir_find(nullptr, 0, "truck.asm_pc", &size, false, nullptr));
  EXPECT_EQ(size, 99u);
  EXPECT_FALSE(qdir_set_size("nothing.here", 1));

  std::vector<std::string> names;
  // The iterator starts at 0, runs through the records of both banks in load order and ends at -1,
  // where further calls keep returning false. The extension may have a leading dot and matches
  // without regard to case.
  int32_t iterator = 0;
  char name[65];
  while (qdir_next_match(&iterator, ".asm_pc", name, sizeof name)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"truck.asm_pc", "more.ASM_PC"}));
  EXPECT_EQ(iterator, -1);
  EXPECT_FALSE(qdir_next_match(&iterator, "asm_pc", name, sizeof name));

  iterator = 0;
  names.clear();
  while (qdir_next_match(&iterator, "", name, sizeof name)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"noext"}));

  iterator = 0;
  char tiny[4];
  // The name readme.txt needs 11 bytes. The iterator stays at 1, the index of its record, so the
  // caller can try again with a larger buffer.
  EXPECT_FALSE(qdir_next_match(&iterator, "txt", tiny, sizeof tiny));
  EXPECT_EQ(iterator, 1) << "a name that does not fit stays next";
}

TEST_F(qdir, the_file_layer_finds_and_opens_through_the_directory) {
  write_file(folder_.file("payload.bin"), "0123456789");
  // The root is the temporary folder and the record has no directory, so root and name together
  // give the real path of payload.bin.
  ASSERT_TRUE(qdir_restore(put("qdir_a", image_of({{"", "payload", "bin", 10, 5}})).c_str(), PLATFORM_PC, false,
                           (folder_.path() + "/").c_str()));
  ASSERT_TRUE(cf_add_source(CF_SOURCE_QDIR, DEVICE_DISK, true));
  cf_find_info info;
  ASSERT_TRUE(cf_find_file(&info, "elsewhere\\payload.bin"));
  EXPECT_EQ(info.found_in, CF_SOURCE_QDIR);
  EXPECT_EQ(info.device, DEVICE_DISK);
  EXPECT_EQ(std::string(info.full_path), folder_.path() + "/payload.bin");
  EXPECT_EQ(info.size, 10u);
  // The time is the shifted value from the directory record, not the time of the file on disk.
  EXPECT_EQ(info.time, 5ull << 25);

  cfile* file = cf_open("payload.bin", "rb");
  ASSERT_NE(file, nullptr);
  char bytes[10];
  EXPECT_EQ(cf_read(bytes, sizeof bytes, file), 10u);
  EXPECT_EQ(std::string(bytes, 10), "0123456789");
  cf_close(file);
}

TEST_F(qdir, start_up_restores_the_platforms_file_from_the_current_folder) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  // Undoes what SetUp started, so that the cf_init calls below go through a full start-up with the
  // directory switched on.
  qdir_shutdown();
  cf_shutdown();
  {
    stdout_capture capture;
    EXPECT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true)) << "a missing file does not stop the file layer";
    EXPECT_EQ(capture.stop(), "qdir_restore: Qdir file 'qdir_pc' not found!.\n");
  }
  EXPECT_EQ(resolved("readme.txt"), "<not found>");

  qdir_shutdown();
  cf_shutdown();
  write_file(folder_.file("qdir_pc"), image_of(GAME_FILES).encode());
  {
    stdout_capture capture;
    EXPECT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
    EXPECT_EQ(capture.stop(), "");
  }
  EXPECT_EQ(resolved("readme.txt"), "readme.txt");
  // Put back before the temporary folder is destroyed, and so that later tests start from the
  // usual folder.
  std::filesystem::current_path(saved);
}

TEST(qdir_name_hash, follows_the_directory_rule) {
  EXPECT_EQ(qdir_name_hash("", 32768), 0u);
  EXPECT_EQ(qdir_name_hash("a", 32768), (97u * 127u) & 32767u);
  // Each byte is added first, then the sum is multiplied by 127 and masked with the table size
  // minus 1. For ab this gives 12319 after a, then (12319 + 98) * 127 = 1576959, which masks to
  // 4095.
  EXPECT_EQ(qdir_name_hash("ab", 32768), (((97u * 127u) & 32767u) + 98u) * 127u & 32767u);
  // The table of 1 << 20 entries is large enough that the mask leaves 255 * 127 = 32385 alone. A
  // signed byte would count as -1 and give a different value.
  EXPECT_EQ(qdir_name_hash("\xff", 1u << 20), 255u * 127u) << "bytes count unsigned";
}

}  // namespace
