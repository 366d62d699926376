// The writer's output checked byte by byte with a decoder of the test's own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/lzx_codec_internal.h"
#include "qlib/cfile/lzx_stream_internal.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/os/os_file.h"
#include "support/test_support.h"

namespace {

// Builds packfiles from small files in a temporary folder and checks the result byte by byte,
// reading the header, directory and name block with its own decoder and unpacking zlib data with
// zlib directly. Most tests go through the fixture's build, which starts a build, adds the files,
// finishes it and returns the bytes of the output; decode then turns these into fields, and the
// test compares offsets, sizes and contents with its inputs. Tests about refusals, messages and
// the identity of the output drive the start, add, finish and release calls themselves. The build
// in progress is shared state outside the fixture, and a second start is refused while one is
// active, so each build has to be finished or released first.
uint32_t word(const std::string& bytes, size_t at, bool big = false) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

// Reads two bytes at the given position, which the caller keeps inside the string. Bytes 01 02
// give 258 when read big-endian and 513 when read little-endian.
uint16_t half(const std::string& bytes, size_t at, bool big = false) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

// Rounds up to a whole 2048-byte sector: 0 stays 0, 1 and 2048 give 2048, and 2049 gives 4096.
// That 0 takes no sector matters for empty packfiles and empty entries.
uint32_t round_sector(uint32_t n) { return (n + 2047) / 2048 * 2048; }

// What offset counts from depends on the layout: in an uncompressed packfile it is a position
// after data_start, in a condensed compressed one it is a position in the inflated image.
struct decoded_entry {
  std::string name;
  uint32_t offset, size, compressed_size;
};

// The header fields as stored, except data_start, which decode works out from the block sizes.
struct decoded {
  uint32_t signature, version, flags, num_files, file_size, dir_size, filename_size, data_size,
      compressed_data_size, data_start;
  std::vector<decoded_entry> entries;
};

// Takes the whole packfile; big selects the byte order of every number in the header and the
// directory alike.
decoded decode(const std::string& bytes, bool big = false) {
  decoded d;
  d.signature = word(bytes, 0, big);
  d.version = word(bytes, 4, big);
  d.flags = word(bytes, 0x14C, big);
  d.num_files = word(bytes, 0x154, big);
  d.file_size = word(bytes, 0x158, big);
  d.dir_size = word(bytes, 0x15C, big);
  d.filename_size = word(bytes, 0x160, big);
  d.data_size = word(bytes, 0x164, big);
  d.compressed_data_size = word(bytes, 0x168, big);
  // The header fills the first sector, then come the directory and the names, each padded to whole
  // sectors. Two entries with short names have a 48-byte directory, so names start at 4096 and
  // data at 6144.
  uint32_t names = 2048 + round_sector(d.dir_size);
  d.data_start = names + round_sector(d.filename_size);
  for (uint32_t i = 0; i < d.num_files; ++i) {
    // Directory entries are 24 bytes each and follow the header sector directly.
    size_t at = 2048 + 24 * i;
    uint32_t name = word(bytes, at, big);
    // The first word of an entry is an offset into the name block, and the name runs from there to
    // its zero byte. Two entries may therefore point at the same name.
    d.entries.push_back({bytes.c_str() + names + name, word(bytes, at + 8, big),
                         word(bytes, at + 12, big), word(bytes, at + 16, big)});
    EXPECT_EQ(word(bytes, at + 4, big), 0u);   // sector
    EXPECT_EQ(word(bytes, at + 20, big), 0u);  // parent
  }
  return d;
}

// Inflates a zlib stream that ends in a sync flush.
std::string inflate_all(const std::string& stored, bool raw = false) {
  z_stream z = {};
  // Negative window bits make zlib expect raw deflate data without the zlib header and checksum,
  // which is how the blocks of type 10 are stored.
  inflateInit2(&z, raw ? -15 : 15);
  // The 8 MiB buffer has to hold the whole result, since inflate is called only once. Larger test
  // inputs need a larger buffer here.
  std::string out(8 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_SYNC_FLUSH);
  // A stream that ends in a sync flush has no final block, so inflate reports Z_OK, or Z_BUF_ERROR
  // when it can make no progress. A properly finished stream would return Z_STREAM_END and fail
  // this check.
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
  // Input left over would mean that the recorded compressed size covers more than the stream, or
  // that the output did not fit.
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Makes repeatable bytes that differ by seed, so that swapped or shifted entries show up. Seed 1
// starts 7, 138, 13. The i >> 9 term shifts the pattern by one every 512 bytes, so sectors of one
// entry differ from each other as well.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// Resets the global settings around each test, so that no test sees what another has changed.
class packfile_write : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false); }
  void SetUp() override { Suppress_errors = true; }
  void TearDown() override {
    Suppress_errors = false;
    packfile_build_allow_shared_names(false);
    // A test that stops at a failed ASSERT may leave its build active, and the next test's start
    // would then be refused.
    if (packfile_build_active()) packfile_build_release();
  }
  std::string add(const std::string& name, const std::string& bytes) {
    write_file(folder.file(name), bytes);
    return folder.file(name);
  }
  // Builds a packfile of the files and answers its bytes ("" on failure).
  std::string build(const std::vector<std::string>& paths, bool condensed, uint32_t type,
                    uint32_t alignment = 16, int32_t platform = PLATFORM_PC) {
    // Every build of a test writes to this same name, so a later build replaces the packfile of an
    // earlier one.
    std::string out = folder.file("out.qpp");
    // The options begin as the platform's defaults, and only the fields under test are overridden.
    packfile_build_options options = packfile_build_options_for(platform);
    options.compression_type = type;
    options.condensed = condensed;
    options.quiet = true;
    if (!packfile_build_start(out.c_str(), options))
      return "";
    // A refused add marks the test as failed but the build goes on; gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    for (const std::string& p : paths) EXPECT_TRUE(packfile_build_add_file(p.c_str(), alignment)) << p;
    if (!packfile_build_finish(true)) return "";
    return read_file(out);
  }
  temp_folder folder;
};

}  // namespace

TEST_F(packfile_write, layout_table) {
  // Each entry starts on the sector after the previous one, and nothing is padded after the last.
  // Sizes 2049 and 1 give offsets 0 and 4096 and a data size of 4097. An empty first entry moves
  // nothing, while an empty last entry still counts the gap before it: 7 and 0 give 2048.
  struct {
    std::vector<size_t> sizes;
    std::vector<uint32_t> offsets;
    uint32_t data_size;
  } cases[] = {
      {{}, {}, 0},
      {{10, 5000}, {0, 2048}, 7048},
      {{2049, 1}, {0, 4096}, 4097},
      {{0, 7}, {0, 0}, 7},
      {{7, 0}, {0, 2048}, 2048},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      contents.push_back(pattern_bytes(c.sizes[i], unsigned(i)));
      paths.push_back(add("f" + std::to_string(n) + "_" + std::to_string(i) + ".bin", contents.back()));
    }
    ++n;
    std::string bytes = build(paths, false, 0);
    ASSERT_FALSE(bytes.empty());
    decoded d = decode(bytes);
    EXPECT_EQ(d.signature, 0x51890ACEu);
    EXPECT_EQ(d.version, 6u);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(d.num_files, c.sizes.size());
    EXPECT_EQ(d.dir_size, 24 * c.sizes.size());
    EXPECT_EQ(d.data_size, c.data_size);
    // Without compression, the total and every entry's compressed size hold this value rather than
    // 0, which a compressed packfile uses for an empty entry.
    EXPECT_EQ(d.compressed_data_size, 0xFFFFFFFFu);
    EXPECT_EQ(d.file_size, d.data_start + c.data_size);
    EXPECT_EQ(bytes.size(), d.file_size);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(d.entries[i].offset, c.offsets[i]);
      EXPECT_EQ(d.entries[i].size, c.sizes[i]);
      EXPECT_EQ(d.entries[i].compressed_size, 0xFFFFFFFFu);
      // For an empty last entry this position is the very end of the file, where substr returns an
      // empty string; past the end it would throw, so the gap before that entry must really have
      // been written.
      EXPECT_EQ(bytes.substr(d.data_start + c.offsets[i], c.sizes[i]), contents[i]);
    }
    // With no entries the directory and name blocks take no sectors, so the header sector is the
    // whole file.
    if (c.sizes.empty()) {
      EXPECT_EQ(bytes.size(), 2048u);
      EXPECT_EQ(bytes.substr(380), std::string(2048 - 380, '\0'));
    }
  }
}

TEST_F(packfile_write, plain_gap_is_zero_and_names_are_shared) {
  packfile_build_allow_shared_names(true);  // as packfiles of other writers hold them
  std::string a = add("A.TXT", "0123456789");
  ASSERT_TRUE(file_exists(a));
  // The second file needs its own folder, because on a file system that ignores case the two names
  // would be one file.
  temp_folder other;
  write_file(other.file("a.txt"), std::string(5000, 'x'));
  std::string bytes = build({a, other.file("a.txt")}, false, 0);
  decoded d = decode(bytes);
  EXPECT_EQ(d.filename_size, 6u);  // "A.TXT" once, first spelling kept
  EXPECT_EQ(d.entries[0].name, "A.TXT");
  EXPECT_EQ(d.entries[1].name, "A.TXT");
  // One sector each for header, directory and names: 3 * 2048.
  EXPECT_EQ(d.data_start, 6144u);
  EXPECT_EQ(bytes.substr(d.data_start + 10, 2038), std::string(2038, '\0'));
  // The second entry starts at 2048 and has 5000 bytes, which makes 7048 bytes of data.
  EXPECT_EQ(bytes.size(), 6144u + 7048u);
}

// Checks both sides of a sector boundary in the name block: 2048 bytes of names fill one sector
// exactly, and one byte more takes a second.
TEST_F(packfile_write, name_blocks_of_2048_and_2049_bytes) {
  for (size_t total : {2048u, 2049u}) {
    temp_folder f;
    std::vector<std::string> paths;
    size_t used = 0;
    int i = 0;
    while (used < total) {
      size_t left = total - used;
      // A name costs its length plus a zero byte. Ten names of 200 letters use 2010 bytes, which
      // leaves 38 or 39, so the last name gets 37 or 38 letters. Another total must also leave
      // enough room for the number that starts the last name.
      size_t name_length = left > 201 ? 200 : left - 1;
      std::string name = std::to_string(i++);
      name += std::string(name_length - name.size(), 'n');
      write_file(f.file(name), "x");
      paths.push_back(f.file(name));
      used += name_length + 1;
    }
    std::string bytes = build(paths, false, 0);
    decoded d = decode(bytes);
    EXPECT_EQ(d.filename_size, total);
    EXPECT_EQ(d.data_start, 2048u + round_sector(d.dir_size) + (total == 2048 ? 2048u : 4096u));
  }
}

TEST_F(packfile_write, condensed_alignment_one_has_no_gaps) {
  std::string a = pattern_bytes(13, 1), b = pattern_bytes(7, 2);
  std::string bytes = build({add("a", a), add("b", b)}, true, 0, 1);
  decoded d = decode(bytes);
  EXPECT_EQ(d.flags, 0x2u);
  EXPECT_EQ(d.entries[1].offset, 13u);
  // Comparing everything up to the end of the file also shows that nothing follows the last entry.
  EXPECT_EQ(bytes.substr(d.data_start), a + b);
}

TEST_F(packfile_write, compressed_entries_start_on_sectors) {
  std::string a = pattern_bytes(5000, 3), b = pattern_bytes(300000, 4);
  std::string bytes = build({add("a", a), add("empty", ""), add("b", b)}, false, 9);
  ASSERT_FALSE(bytes.empty());
  decoded d = decode(bytes);
  // The compression type sits in the flags from bit 11 up, so type 9 with the compressed bit gives
  // 0x4801.
  EXPECT_EQ(d.flags, 0x1u | (9u << 11));
  EXPECT_EQ(d.entries[1].compressed_size, 0u);
  uint32_t a_at = d.data_start;
  // The empty entry between the two takes no sector, so the third entry follows the first one's
  // padding directly.
  uint32_t b_at = a_at + round_sector(d.entries[0].compressed_size);
  EXPECT_EQ(inflate_all(bytes.substr(a_at, d.entries[0].compressed_size)), a);
  EXPECT_EQ(inflate_all(bytes.substr(b_at, d.entries[2].compressed_size)), b);
  // Padding counts in the total only between entries; the last entry ends the file unpadded.
  EXPECT_EQ(d.compressed_data_size, round_sector(d.entries[0].compressed_size) + d.entries[2].compressed_size);
  EXPECT_EQ(d.file_size, d.data_start + d.compressed_data_size);
  EXPECT_EQ(bytes.size(), d.file_size);
}

TEST_F(packfile_write, condensed_compressed_stream_carries_the_image) {
  std::string a = pattern_bytes(1000, 5), b = pattern_bytes(70000, 6), c = pattern_bytes(3, 7);
  for (uint32_t alignment : {1u, 16u}) {
    std::string bytes = build({add("a", a), add("b", b), add("c", c)}, true, 1, alignment);
    ASSERT_FALSE(bytes.empty());
    decoded d = decode(bytes);
    EXPECT_EQ(d.compressed_data_size, d.file_size - d.data_start);
    // The whole data block is one zlib stream, so it is inflated once and the entries are cut out
    // of the result.
    std::string image = inflate_all(bytes.substr(d.data_start));
    ASSERT_EQ(image.size(), d.data_size);
    EXPECT_EQ(image.substr(d.entries[0].offset, a.size()), a);
    EXPECT_EQ(image.substr(d.entries[1].offset, b.size()), b);
    EXPECT_EQ(image.substr(d.entries[2].offset, c.size()), c);
    uint32_t sum = 0;
    for (const auto& e : d.entries) sum += e.compressed_size;
    // The entries' compressed sizes must add up to the whole stream, so bytes that come from the
    // gaps between entries have to be counted for some entry too.
    EXPECT_EQ(sum, d.compressed_data_size);
  }
}

TEST_F(packfile_write, edge_blocks_in_big_endian) {
  platform_scope big(PLATFORM_PS3);
  // Exactly one piece of 65536 bytes, filled with the high byte of a simple generator so that
  // deflate cannot shrink it.
  std::string random_bytes(65536, '\0');
  uint32_t x = 12345;
  for (char& ch : random_bytes) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  std::string text(100000, 'e');
  std::string bytes = build({add("r", random_bytes), add("t", text)}, false, 10, 16, PLATFORM_PS3);
  ASSERT_FALSE(bytes.empty());
  decoded d = decode(bytes, true);
  EXPECT_EQ(d.num_files, 2u);
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // at the first.
  EXPECT_EQ(bytes.substr(0x154, 4), std::string("\0\0\0\2", 4));
  // A piece that does not shrink is stored behind a header of compressed length 0.
  EXPECT_EQ(bytes.substr(d.data_start, 8), std::string("\0\0\0\0\0\1\0\0", 8));
  // The eight bytes before this are the block header: stored length 0, padding 0 and raw length
  // 0x00010000, which is 65536.
  EXPECT_EQ(bytes.substr(d.data_start + 8, 65536), random_bytes);
  // The second entry: two blocks of raw deflate, each behind its header.
  uint32_t at = d.data_start + round_sector(d.entries[0].compressed_size);
  std::string unpacked;
  // A piece holds at most 65536 bytes, so the text comes as blocks of 65536 and 34464 bytes.
  while (unpacked.size() < text.size()) {
    uint16_t stored = half(bytes, at, true), padding = half(bytes, at + 2, true);
    uint32_t raw = word(bytes, at + 4, true);
    // A stored length of 0 would mean a piece kept uncompressed, which this loop does not unpack;
    // a run of one letter has to shrink.
    ASSERT_GT(stored, 0);
    std::string piece = inflate_all(bytes.substr(at + 8, stored), true);
    EXPECT_EQ(piece.size(), raw);
    unpacked += piece;
    // The padding lies behind the stored bytes and must be skipped to reach the next header.
    at += 8 + stored + padding;
  }
  EXPECT_EQ(unpacked, text);
}

TEST_F(packfile_write, refused_types_leave_no_file) {
  struct {
    int32_t platform;
    uint32_t type;
    const char* message;
  } cases[] = {
      {PLATFORM_PC, 11, "Cannot use ZC_LZX for PC targets. The only valid settings are ZC_ZLIB_FAST and ZC_ZLIB_BEST (recommended)"},
      {PLATFORM_PC, 10, "Cannot use ZC_ZLIB_EDGE for PC targets. The only valid settings are ZC_ZLIB_FAST and ZC_ZLIB_BEST (recommended)"},
      {PLATFORM_PS3, 11, "Cannot use ZC_LZX for PS3 targets. The only valid settings are ZC_ZLIB_EDGE (recommended), ZC_ZLIB_FAST and ZC_ZLIB_BEST"},
      {PLATFORM_XBOX2, 10, "Cannot use ZC_ZLIB_EDGE for 360 targets. The only valid settings are ZC_LZX (recommended), ZC_ZLIB_FAST and ZC_ZLIB_BEST"},
      {PLATFORM_PC, 3, "Unknown compression mode!"},
  };
  std::string input = add("in", "data");
  for (const auto& c : cases) {
    // A capture for each case keeps one case's message from satisfying the next.
    debugger_capture capture;
    EXPECT_EQ(build({input}, false, c.type, 16, c.platform), "");
    EXPECT_NE(capture.text().find(std::string("): Q_ERROR: ") + c.message + "\n"), std::string::npos)
        << capture.text();
    // The folder is new for this test, so a file found here could only come from a refused build.
    EXPECT_FALSE(file_exists(folder.file("out.qpp")));
  }
}

TEST_F(packfile_write, lzx_condensed_stream_is_complete_after_an_empty_last_entry) {
  if (!lzx_codec_ready()) GTEST_SKIP() << "this build or machine has no LZX codec library";
  std::string a = pattern_bytes(40000, 8);
  std::string bytes = build({add("a", a), add("b", "")}, true, 11, 1, PLATFORM_XBOX2);
  ASSERT_FALSE(bytes.empty());
  decoded d = decode(bytes);
  EXPECT_EQ(d.entries[1].compressed_size, 0u);  // the flush belongs to no entry's input
  EXPECT_EQ(d.file_size, bytes.size());
  lzx_stream reader;
  ASSERT_TRUE(reader.begin_decompress(0, 0));
  // The reader is asked for all 40000 bytes. The entry after them is empty, so if the closing
  // flush were missing from the file, the tail of the data could not be produced.
  std::string image(a.size(), '\0');
  std::string stored = bytes.substr(d.data_start);
  uint32_t produced = 0, consumed = 0;
  reader.decompress(image.data(), uint32_t(image.size()), &produced, stored.data(),
                    uint32_t(stored.size()), &consumed);
  reader.end_decompress();
  EXPECT_EQ(produced, a.size());
  EXPECT_EQ(image, a);
}

TEST_F(packfile_write, adds_end_marker_duplicates_and_missing_files) {
  std::string out = folder.file("p.qpp");
  std::string a = add("x.txt", "abc");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  EXPECT_FALSE(file_exists(out));  // the output stays under its temporary name until finished
  // The end marker is accepted as an add but makes no entry.
  EXPECT_TRUE(packfile_build_add_file("#END", 16));
  EXPECT_EQ(packfile_build_entry_count(), 0u);
  EXPECT_TRUE(packfile_build_add_file(a.c_str(), 16));
  std::string upper = a;
  upper.replace(upper.size() - 5, 5, "X.TXT");
  EXPECT_FALSE(packfile_build_add_file(upper.c_str(), 16));  // the same path in other letters
  EXPECT_FALSE(packfile_build_add_file(folder.file("missing").c_str(), 16));
  EXPECT_EQ(packfile_build_entry_count(), 1u);
  EXPECT_FALSE(packfile_build_start(out.c_str(), options));
  // Without this release the next start would be refused for the active build, and the message
  // checked below would not be about opening the file.
  packfile_build_release();
  EXPECT_FALSE(packfile_build_start((folder.path() + "/no/such/dir/p.qpp").c_str(), options));
  EXPECT_NE(std::string(packfile_build_message()).find("Error opening packfile ("), std::string::npos);
}

TEST_F(packfile_write, progress_lines_unless_quiet) {
  std::string out = folder.file("loud.qpp");
  std::string empty = add("empty.bin", "");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  ASSERT_TRUE(packfile_build_add_file(empty.c_str(), 16));
  // Capturing begins after the add, so only the lines printed by the finish are compared.
  stdout_capture capture;
  ASSERT_TRUE(packfile_build_finish(true));
  // The empty entry is named as the packfile stores it, without its folder.
  EXPECT_EQ(capture.stop(), "WRITING PACKFILE HEADER...\n\nWRITING PACKFILE DIRECTORY BLOCK...\n\nempty.bin\n");
}

TEST_F(packfile_write, a_file_that_changed_since_it_was_added_fails_the_build) {
  std::string out = folder.file("p.qpp");
  std::string a = add("grow.bin", "abc");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  ASSERT_TRUE(packfile_build_add_file(a.c_str(), 16));
  // The file grows from 3 to 6 bytes after its size was taken by the add, so the directory would
  // no longer match the data.
  write_file(a, "abcdef");
  EXPECT_FALSE(packfile_build_finish(true));
  EXPECT_FALSE(file_exists(out));
}

// Anything that varies between runs, such as a time or padding that was never set, would show as a
// difference here.
TEST_F(packfile_write, output_is_identical_from_run_to_run) {
  std::vector<std::string> paths = {add("a", pattern_bytes(9000, 1)), add("b", pattern_bytes(100, 2))};
  for (uint32_t type : {0u, 9u}) {
    EXPECT_EQ(build(paths, true, type), build(paths, true, type));
    EXPECT_EQ(build(paths, false, type), build(paths, false, type));
  }
}

// The old packfile's identity counts only while its name still holds it: after another run
// has replaced the packfile, that identity may belong to any new file (here the old file
// itself, moved, stands for an identity given again).
TEST_F(packfile_write, an_old_packfile_identity_counts_only_while_its_name_holds_it) {
  std::string out = folder.file("p.qpp");
  write_file(out, "an earlier packfile");
  write_file(folder.file("other.txt"), "other");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  EXPECT_TRUE(packfile_build_is_own_output(out.c_str()));
  EXPECT_FALSE(packfile_build_is_own_output(folder.file("other.txt").c_str()));
  // A rename keeps the file's identity and changes only its name, so the moved file is still the
  // one that stood at the output's name when the build began.
  ASSERT_EQ(rename(out.c_str(), folder.file("moved.asm_pc").c_str()), 0);
  write_file(out, "another run's packfile");
  EXPECT_FALSE(packfile_build_is_own_output(folder.file("moved.asm_pc").c_str()));
  packfile_build_release();
}

// Small stored entries are gathered and written many at a time; a large entry between them,
// the gathering filling up and the pass's end must leave every byte where a write per entry
// put it, gaps zero, in both plain and condensed layouts.
TEST_F(packfile_write, gathered_small_entries_keep_their_places) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 300; ++i) sizes.push_back(1 + (i * 977) % 6000);  // ~0.9 MiB: several gatherings
  sizes.insert(sizes.begin() + 150, 300000);                               // copied, not gathered
  sizes.push_back(0);
  std::vector<std::string> paths, contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(pattern_bytes(sizes[i], unsigned(i)));
    paths.push_back(add("g" + std::to_string(i) + ".bin", contents.back()));
  }
  for (bool condensed : {false, true}) {
    std::string bytes = build(paths, condensed, 0);
    ASSERT_FALSE(bytes.empty());
    decoded d = decode(bytes);
    // The loop below indexes the decoded entries by input, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(d.num_files, sizes.size());
    EXPECT_EQ(bytes.size(), d.file_size);
    // The expected image starts as zeros and receives each entry at its offset; comparing it whole
    // then finds any stray byte in a gap.
    std::string image(d.data_size, '\0');
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(bytes.substr(d.data_start + d.entries[i].offset, sizes[i]), contents[i]) << i;
      image.replace(d.entries[i].offset, sizes[i], contents[i]);
    }
    // A plain comparison is used so that a failure does not print both images, which are over a
    // megabyte.
    EXPECT_TRUE(bytes.substr(d.data_start, d.data_size) == image) << "a gap is not zero";
  }
}

// No lookup reaches an entry stored under an earlier entry's name in other letters, and
// extraction writes the two over each other: the later add is refused, naming the earlier file.
TEST_F(packfile_write, an_entry_whose_stored_name_is_taken_is_refused) {
  // Separate folders let files with equal names, or names that differ only in case, exist side by
  // side; the packfile stores names without their folder.
  std::filesystem::create_directories(folder.file("a"));
  std::filesystem::create_directories(folder.file("b"));
  std::string x = add("a/x.txt", "1"), upper = add("b/X.TXT", "22"), same = add("b/x.txt", "333"),
              other = add("b/y.txt", "4444");
  struct {
    std::string second;
    bool added;
    std::string reason;
  } cases[] = {
      {upper, false, "its name is stored already for " + x},
      {same, false, "its name is stored already for " + x},
      {x, false, "already added"},  // a repeated path keeps its own reason
      {other, true, ""},
  };
  std::string out = folder.file("p.qpp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.quiet = true;
    // Each case gets its own build, so the second add meets only the first file.
    ASSERT_TRUE(packfile_build_start(out.c_str(), options));
    ASSERT_TRUE(packfile_build_add_file(x.c_str(), 16));
    EXPECT_EQ(packfile_build_add_file(c.second.c_str(), 16), c.added);
    if (!c.added) {
      EXPECT_EQ(std::string(packfile_build_add_failure()), c.reason);
    }
    EXPECT_EQ(packfile_build_entry_count(), c.added ? 2u : 1u);
    packfile_build_release();
  }
  // With shared names allowed the same pair is packed, and both entries carry the first spelling.
  packfile_build_allow_shared_names(true);
  std::string bytes = build({x, upper}, false, 0);
  EXPECT_EQ(packfile_entry_names(bytes), (std::vector<std::string>{"x.txt", "x.txt"}));
}

// The own output is whatever the search finds at the packfile's name in its folder, in any
// letters, before a file stands there and after another run has put one there, and any other
// name of that file; a temporary name is this run's only when this process made it.
TEST_F(packfile_write, the_own_output_is_known_by_its_place_and_by_what_stands_there) {
  std::string out = folder.file("p.qpp");
  temp_folder other;
  write_file(other.file("p.qpp"), "same name, another folder");
  std::string unrelated = add("q.qpp", "another file");
  std::string own_temporary = add(".qtool-" + std::to_string(os_process_id()) + "-77.tmp", "x");
  // This name carries another process number, so it must not be taken for this run's temporary
  // file.
  std::string foreign_temporary = add(".qtool-1-0.tmp", "x");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  // The output is still under its temporary name, so nothing stands at its final place yet and the
  // first three paths can be recognised only by folder and name.
  struct {
    std::string path;
    bool own;
  } before[] = {
      {out, true},
      {folder.path() + "/P.QPP", true},
      {folder.path() + "/./p.qpp", true},
      {other.file("p.qpp"), false},
      {unrelated, false},
      {own_temporary, true},
      {foreign_temporary, false},
  };
  for (const auto& c : before) EXPECT_EQ(packfile_build_is_own_output(c.path.c_str()), c.own) << c.path;
  // Another run's packfile put in place by rename, and a second name of it.
  write_file(folder.file("theirs.tmp"), "another run's packfile");
  ASSERT_EQ(rename(folder.file("theirs.tmp").c_str(), out.c_str()), 0);
  // A hard link shares the file's identity under an unrelated name, so only a check of what now
  // stands at the output's place can recognise it.
  std::filesystem::create_hard_link(out, folder.file("link.bin"));
  EXPECT_TRUE(packfile_build_is_own_output(out.c_str()));
  EXPECT_TRUE(packfile_build_is_own_output(folder.file("link.bin").c_str()));
  // Creating symbolic links on Windows usually needs a special privilege, so this part runs only
  // elsewhere. The link's relative target resolves within the same folder.
  if (!on_windows()) {
    std::filesystem::create_symlink("p.qpp", folder.file("symbolic.bin"));
    EXPECT_TRUE(packfile_build_is_own_output(folder.file("symbolic.bin").c_str()));
  }
  EXPECT_FALSE(packfile_build_is_own_output(unrelated.c_str()));
  packfile_build_release();
}
