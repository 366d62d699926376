// -verify_packfile over every layout the writer makes, whole and damaged.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "support/test_support.h"

namespace {

// The name also forms the source folder and the packfile's file name, so it must be unique among
// layouts built in one folder. An initialiser with three values leaves aligned false.
struct layout {
  const char* name;
  bool condensed;
  uint32_t compression;
  bool aligned = false;  // entries carry their own alignment
};

// The order matters: the compression type test picks elements 2 and 4 by index. The damage cases
// look layouts up by name, so renaming one means changing them too.
const layout LAYOUTS[] = {
    {"plain", false, ZC_NONE},
    {"condensed", true, ZC_NONE},
    {"compressed", false, ZC_ZLIB_BEST},
    {"fast", false, ZC_ZLIB_FAST},
    {"stream", true, ZC_ZLIB_FAST},
    {"aligned", false, ZC_NONE, true},
    {"aligned_compressed", false, ZC_ZLIB_BEST, true},
};

// A vector of pairs keeps the order in which files are added, and the tests count on that order
// when they address directory entries by position.
typedef std::vector<std::pair<std::string, std::vector<uint8_t>>> file_list;

// Three entries (one empty) of bytes that compress.
file_list three_files() {
  // two.bin is 5000 + 3000 = 8000 bytes, the number behind the "7999 bytes" message expected once
  // its size is lowered by one. The empty entry sits in the middle, so two.bin is the third
  // directory entry.
  return {{"one.bin", text_bytes(90000)}, {"empty.bin", {}}, {"two.bin", joined(random_bytes(5000, 7), text_bytes(3000))}};
}

// The files as a packfile of the layout, written by the library's writer.
std::string packfile_of(const temp_folder& folder, const layout& kind, const file_list& files = three_files()) {
  // The static runs cf_init once per process, however many packfiles are made, while its result is
  // checked on each call.
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  EXPECT_TRUE(layer_ready);
  std::string sources = folder.file(std::string("src_") + kind.name);
  std::filesystem::create_directories(sources);
  std::string path = folder.file(std::string(kind.name) + ".qpp_pc");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = kind.compression;
  options.condensed = kind.condensed;
  options.aligned_entries = kind.aligned;
  options.quiet = true;
  EXPECT_TRUE(packfile_build_start(path.c_str(), options));
  // Aligned entries take 16 bytes stored as they are; compressed, each keeps its own sector.
  const uint32_t alignment = !kind.aligned ? 1 : kind.compression == ZC_NONE ? 16 : 0;
  for (const auto& file : files) {
    // The source has to be on disk before the next line hands its path to the writer.
    write_file(sources + "/" + file.first, std::string(file.second.begin(), file.second.end()));
    EXPECT_TRUE(packfile_build_add_file((sources + "/" + file.first).c_str(), alignment));
  }
  EXPECT_TRUE(packfile_build_finish(true));
  return path;
}

// Copying with memcpy allows an offset of any alignment. The value is taken in the host's byte
// order, and the caller must make sure that four bytes exist at the offset.
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Overwrites four bytes in place and never lengthens the string, so the field must already lie
// inside it.
void set_u32(std::string* bytes, size_t at, uint32_t value) { memcpy(&(*bytes)[at], &value, 4); }

// The *_FIELD constants are byte offsets from the start of the file.
const size_t FILE_SIZE_FIELD = 0x158;
const size_t DATA_SIZE_FIELD = 0x164;
const size_t DIRECTORY = 2048;
// These offsets are relative to one directory entry. Entries are 24 bytes apart, so the third,
// two.bin in three_files(), starts at DIRECTORY + 48.
const size_t ENTRY_OFFSET = 8, ENTRY_SIZE = 12, ENTRY_COMPRESSED_SIZE = 16;
const size_t FLAGS_FIELD = 0x14C;

size_t data_start_of(const std::string& bytes) {
  // The data follows one header sector and two blocks, each rounded up to whole sectors of 2048.
  // With block sizes of 72 and 26 this gives 2048 * (1 + 1 + 1) = 6144; a block of size 0 would
  // take no sector.
  return 2048 * (1 + (u32_at(bytes, 0x15C) + 2047) / 2048 + (u32_at(bytes, 0x160) + 2047) / 2048);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(verify_packfile, every_layout_verifies_whole) {
  temp_folder folder;
  for (const layout& kind : LAYOUTS) {
    std::string path = packfile_of(folder, kind);
    std::string name = std::string(kind.name) + ".qpp_pc";
    // Here -strict follows the command, while other tests put it first; both places must work.
    run_result r = run_program(QTOOL_PATH, {"-verify_packfile", name, "-strict"}, folder.path());
    EXPECT_TRUE(contains(r.output, "Packfile " + name + ": 3 entries verified, 0 problems\n")) << r.output;
    EXPECT_EQ(r.status, 0) << kind.name;
  }
}

// Padding follows every compressed entry but the last, also when the last is empty; and every
// layout of entries that end with an empty one verifies and extracts whole.
TEST(verify_packfile, a_last_empty_entry_is_whole_in_every_layout) {
  temp_folder folder;
  const file_list files = {{"one.bin", text_bytes(5000)}, {"two.bin", random_bytes(3000, 2)}, {"empty.bin", {}}};
  for (const layout& kind : LAYOUTS) {
    SCOPED_TRACE(kind.name);
    const std::string name = std::string(kind.name) + ".qpp_pc";
    packfile_of(folder, kind, files);
    // A separate folder for each layout keeps files extracted from an earlier one from satisfying
    // the comparison below.
    const std::string out = std::string("x_") + kind.name;
    // Both commands go in a single run, so status 0 under -strict covers verification and
    // extraction together.
    run_result r = run_program(QTOOL_PATH, {"-strict", "-verify_packfile", name, "-working_dir", out, "-extract_packfile", name},
                               folder.path());
    EXPECT_TRUE(contains(r.output, "Packfile " + name + ": 3 entries verified, 0 problems\n")) << r.output;
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    for (const auto& file : files) {
      EXPECT_EQ(read_file(folder.file(out + "/" + file.first)), std::string(file.second.begin(), file.second.end()));
    }
  }
}

// Each case edits a whole packfile in memory and names the message it must cause. The leftover
// counts follow from one.bin's 90000 bytes. In the plain layout it fills 44 sectors, 90112 bytes,
// so a size of 89900 leaves 212 bytes, the first 100 of them old data. In the condensed layout
// nothing pads it, so 89995 leaves exactly 5.
TEST(verify_packfile, damage_is_told_at_the_entry_and_fails_the_run) {
  temp_folder folder;
  struct {
    const char* layout;
    std::function<void(std::string*)> damage;
    const char* told;
  } cases[] = {
      {"plain", [](std::string* b) { b->resize(3000); }, "unable to open packfile"},
      {"plain", [](std::string* b) { set_u32(b, FILE_SIZE_FIELD, u32_at(*b, FILE_SIZE_FIELD) - 1); },
       "the header gives a file size of"},
      {"plain", [](std::string* b) { set_u32(b, DIRECTORY + ENTRY_OFFSET, 16); }, "entry one.bin: offset 16"},
      {"compressed", [](std::string* b) { set_u32(b, DATA_SIZE_FIELD, u32_at(*b, DATA_SIZE_FIELD) + 1); },
       "the data image is"},
      {"condensed", [](std::string* b) { set_u32(b, DIRECTORY + 48 + ENTRY_OFFSET, 10); }, "entry two.bin: offset 10"},
      {"compressed", [](std::string* b) { memset(&(*b)[data_start_of(*b) + 40], 0x55, 64); }, "entry one.bin: decodes to"},
      {"compressed", [](std::string* b) { set_u32(b, DIRECTORY + 48 + ENTRY_SIZE, u32_at(*b, DIRECTORY + 48 + ENTRY_SIZE) - 1); },
       "entry two.bin: decodes to more than its 7999 bytes"},
      {"stream", [](std::string* b) { memset(&(*b)[b->size() - 200], 0x55, 100); }, "entry two.bin: the data stream ends"},
      {"stream", [](std::string* b) { memset(&(*b)[data_start_of(*b) + 100], 0xAA, 64); }, "entry one.bin: the data stream ends"},
      // The whole stream still inflates to the image, but an entry's slice does not hold its
      // part: the directory's stored sizes are wrong, and so is every read of one entry.
      {"stream",
       [](std::string* b) {
         // Takes 40 bytes from the first entry's stored size and the next line gives them to the
         // third, so the sum of the stored sizes is unchanged and only the boundaries between
         // entries are wrong.
         set_u32(b, DIRECTORY + ENTRY_COMPRESSED_SIZE, u32_at(*b, DIRECTORY + ENTRY_COMPRESSED_SIZE) - 40);
         set_u32(b, DIRECTORY + 48 + ENTRY_COMPRESSED_SIZE, u32_at(*b, DIRECTORY + 48 + ENTRY_COMPRESSED_SIZE) + 40);
       },
       "entry one.bin: the data stream ends after "},
      // A size made smaller leaves bytes that no entry owns, which extraction would drop.
      {"plain", [](std::string* b) { set_u32(b, DIRECTORY + ENTRY_SIZE, 89900); },
       "entry one.bin: the 212 bytes after its data hold bytes that are not zero"},
      {"condensed", [](std::string* b) { set_u32(b, DIRECTORY + ENTRY_SIZE, 89995); },
       "entry one.bin: the 5 bytes after its data hold bytes that are not zero"},
      {"stream", [](std::string* b) { set_u32(b, DIRECTORY + ENTRY_SIZE, 89997); },
       "entry one.bin: the gap after its data holds bytes that are not zero"},
      {"compressed", [](std::string* b) { (*b)[data_start_of(*b) + u32_at(*b, DIRECTORY + ENTRY_COMPRESSED_SIZE)] = 1; },
       "bytes after its data hold bytes that are not zero"},
  };
  for (const auto& c : cases) {
    // The loop fills this in by name. A case must therefore name a layout from LAYOUTS, or name
    // stays null when packfile_of builds paths from it.
    layout kind = {};
    for (const layout& l : LAYOUTS) {
      if (std::string(l.name) == c.layout) kind = l;
    }
    // The packfile is built anew for each case and the damaged bytes go to another file, so no
    // damage carries over to the next case.
    std::string path = packfile_of(folder, kind);
    std::string bytes = read_file(path);
    c.damage(&bytes);
    write_file(folder.file("damaged.qpp_pc"), bytes);
    run_result r = run_program(QTOOL_PATH, {"-strict", "-verify_packfile", "damaged.qpp_pc"}, folder.path());
    EXPECT_TRUE(contains(r.output, c.told)) << c.told << "\n" << r.output;
    EXPECT_TRUE(contains(r.output, "Packfile damaged.qpp_pc: ")) << r.output;
    // The number of problems may differ from case to case, so the test only demands that it is not
    // zero.
    EXPECT_FALSE(contains(r.output, ", 0 problems")) << c.told;
    EXPECT_EQ(r.status, 2) << c.told;
    // The same damage without -strict ends with status 0: problems are always printed here, but
    // they reach the exit status only in strict runs.
    EXPECT_EQ(run_program(QTOOL_PATH, {"-verify_packfile", "damaged.qpp_pc"}, folder.path()).status, 0);
  }
}

// Edge and LZX exist in the format but cannot be followed here (skipped); any other type in
// the flags of a compressed packfile is damage.
TEST(verify_packfile, compression_types_outside_the_format_are_problems) {
  temp_folder folder;
  // Elements 2 and 4 are "compressed" and "stream", so the type is checked for entries compressed
  // one by one and for a condensed stream.
  for (const layout& kind : {LAYOUTS[2], LAYOUTS[4]}) {
    std::string bytes = read_file(packfile_of(folder, kind));
    for (uint32_t type : {0u, 2u, 5u, 8u, 10u, 11u, 12u, 15u}) {
      std::string damaged = bytes;
      uint32_t flags = u32_at(damaged, FLAGS_FIELD);
      // The old type bits are cleared before the new ones go in; otherwise an old 1 and a new 2
      // would combine to 3. The other flags stay as they were.
      set_u32(&damaged, FLAGS_FIELD, (flags & ~(PF_COMPRESSION_MASK << PF_COMPRESSION_SHIFT)) | (type << PF_COMPRESSION_SHIFT));
      write_file(folder.file("typed.qpp_pc"), damaged);
      run_result r = run_program(QTOOL_PATH, {"-strict", "-verify_packfile", "typed.qpp_pc"}, folder.path());
      bool known = type == ZC_ZLIB_EDGE || type == ZC_LZX;
      std::string told = known ? "cannot be decompressed here" : "compression type " + std::to_string(type) + " is no type";
      EXPECT_TRUE(contains(r.output, told)) << kind.name << " " << type << "\n" << r.output;
      EXPECT_EQ(contains(r.output, ", 0 problems"), known) << kind.name << " " << type;
      // A type that is known but cannot be decompressed adds no problem, yet a strict run reports
      // it with status 1, distinct from the 2 for damage.
      EXPECT_EQ(r.status, known ? 1 : 2) << kind.name << " " << type;
    }
  }
}

TEST(verify_packfile, operand_and_platform_rules_of_the_listing) {
  temp_folder folder;
  // No such file is created, so the platform message has to come from the extension alone. It
  // counts as one problem with no entries verified.
  run_result r = run_program(QTOOL_PATH, {"-verify_packfile", "x.qpp_mac", "-strict"}, folder.path());
  EXPECT_TRUE(contains(r.output, "Unknown platform based on packfile extension (.qpp_mac)\n"));
  EXPECT_TRUE(contains(r.output, "Packfile x.qpp_mac: 0 entries verified, 1 problems\n"));
  EXPECT_EQ(r.status, 2);
  r = run_program(QTOOL_PATH, {"-verify_packfile"}, folder.path());
  EXPECT_TRUE(contains(r.output, "USAGE: "));
}
