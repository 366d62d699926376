/*
 * Checks the packfile format from both ends: the arithmetic that places directory, names and entry
 * data, and the encoding of header, entries and edge blocks in either byte order. Expected bytes
 * are laid by a small local writer or spelled out as arrays, so an error shared by the encoder and
 * the decoder cannot cancel itself out. Most tests walk a table of cases, with limits tried on
 * both sides and sums chosen to pass 32 bits. Run-time fields are filled with junk before encoding
 * or decoding to show that they neither reach the file nor come from it.
 */
#include "qlib/cfile/packfile_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Lays a 32-bit value by hand, independently of the byte-order helpers under test.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    // For 0x01020304 the first byte comes from shift 24 in big-endian order, giving 0x01, and from
    // shift 0 in little-endian order, giving 0x04.
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[at + i] = static_cast<uint8_t>(v >> shift);
  }
}

// The default marks an entry without a stored size, as in a plain packfile.
q_packfile_entry entry_of(uint32_t size, uint32_t compressed_size = PACKFILE_NOT_COMPRESSED) {
  q_packfile_entry e = {};
  e.size = size;
  e.compressed_size = compressed_size;
  return e;
}

// ---- Layout arithmetic ----

struct layout_case {
  const char* what;
  uint32_t dir_size;
  uint32_t filename_size;
  uint64_t name_block_offset;
  uint64_t data_start;
};

// One 2048-byte sector holds the header, then the directory and the names are each rounded up to
// whole sectors. 85 entries take 2040 bytes and fit in one sector, so names start at 4096; 86 take
// 2064 and push them to 6144. In the last case both sizes round up to 0x100000000, which only
// 64-bit sums can hold.
TEST(packfile_layout, places_directory_names_and_data_on_sectors) {
  const layout_case cases[] = {
      {"empty packfile", 0, 0, 2048, 2048},
      {"one entry, 2048-byte names", 24, 2048, 4096, 6144},
      {"one entry, 2049-byte names", 24, 2049, 4096, 8192},
      {"two entries, one sector of names", 48, 2048, 4096, 6144},
      {"85 entries fill one directory sector", 85 * 24, 1, 4096, 6144},
      {"86 entries take two", 86 * 24, 1, 6144, 8192},
      {"largest fields do not wrap", 0xFFFFFFF0u, 0xFFFFFFFFu, 2048 + 0x100000000ull,
       2048 + 0x100000000ull + 0x100000000ull},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(packfile_name_block_offset(c.dir_size), c.name_block_offset);
    EXPECT_EQ(packfile_data_start(c.dir_size, c.filename_size), c.data_start);
    // The same sizes go in through a record as well, so both ways of asking for the data start
    // must agree.
    q_packfile p = {};
    p.dir_size = c.dir_size;
    p.filename_size = c.filename_size;
    EXPECT_EQ(packfile_get_data_start(p), c.data_start);
  }
}

// The three vectors run in parallel, one element per entry; data_size is the expected length of
// the whole data image.
struct offsets_case {
  const char* what;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> align;
  std::vector<uint32_t> offsets;
  uint32_t data_size;
};

// Each entry starts where the previous one ends, rounded up to its own alignment, and nothing is
// padded after the last. For the mixed case, 10 bytes end at 10 and round to 16, 5 more end at 21
// and round to 2048, and one byte ends the image at 2049.
TEST(packfile_layout, offsets_follow_sizes_and_alignments) {
  const offsets_case cases[] = {
      {"no entries", {}, {}, {}, 0},
      {"10 + 5000 bytes on sectors", {10, 5000}, {2048, 2048}, {0, 2048}, 7048},
      {"2049 bytes push the next entry two sectors on", {2049, 1}, {2048, 2048}, {0, 4096}, 4097},
      {"a zero-size entry shares the next one's offset", {10, 0, 5000}, {2048, 2048, 2048},
       {0, 2048, 2048}, 7048},
      {"condensed with alignment 1 has no gaps", {3, 5, 7}, {1, 1, 1}, {0, 3, 8}, 15},
      {"condensed default alignment", {10, 5}, {16, 16}, {0, 16}, 21},
      {"mixed alignments", {10, 5, 1}, {2048, 16, 2048}, {0, 16, 2048}, 2049},
  };
  for (const offsets_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<q_packfile_entry> entries;
    for (uint32_t s : c.sizes) entries.push_back(entry_of(s));
    // A start value other than zero shows that the size is written even when there are no entries.
    uint32_t data_size = 12345;
    ASSERT_TRUE(packfile_layout_offsets(entries.data(), c.align.data(),
                                        static_cast<uint32_t>(entries.size()), &data_size));
    EXPECT_EQ(data_size, c.data_size);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].offset, c.offsets[i]);
  }
}

TEST(packfile_layout, offsets_refuse_an_image_beyond_32_bits) {
  // The first entry ends at 0xFFFFF000, already a multiple of 2048, so the second would end at
  // exactly 0x100000000, one more than a 32-bit size can hold. With a count of 1 the same array is
  // accepted.
  q_packfile_entry entries[2] = {entry_of(0xFFFFF000u), entry_of(0x1000)};
  const uint32_t align[2] = {2048, 2048};
  uint32_t data_size = 0;
  EXPECT_TRUE(packfile_layout_offsets(entries, align, 1, &data_size));
  EXPECT_FALSE(packfile_layout_offsets(entries, align, 2, &data_size));
}

TEST(packfile_layout, sectors_of_entries_compressed_one_by_one) {
  // Stored lengths 10, 0 and 5000 starting at sector 3: sectors 3, 4 and 4.
  q_packfile_entry compressed[3] = {entry_of(100, 10), entry_of(0, 0), entry_of(9000, 5000)};
  // Placement goes by the stored lengths, not by 100 and 9000. Ten bytes use up sector 3, and the
  // empty entry takes no room, so it shares sector 4 with the entry after it.
  ASSERT_TRUE(packfile_assign_sectors(compressed, 3, PF_COMPRESSED, 3 * 2048));
  EXPECT_EQ(compressed[0].sector, 3u);
  EXPECT_EQ(compressed[1].sector, 4u);
  EXPECT_EQ(compressed[2].sector, 4u);
  // Entries before the last count as whole sectors while the last counts its bare length, so the
  // total is 7048 and not a multiple of 2048.
  EXPECT_EQ(packfile_sectored_compressed_size(compressed, 3), 2048u + 0u + 5000u);

  // A plain packfile places by the uncompressed sizes.
  q_packfile_entry plain[2] = {entry_of(2049), entry_of(1)};
  // The start at 2048 is sector 1, and 2049 bytes take two sectors, which puts the next entry at
  // 3.
  ASSERT_TRUE(packfile_assign_sectors(plain, 2, 0, 2048));
  EXPECT_EQ(plain[0].sector, 1u);
  EXPECT_EQ(plain[1].sector, 3u);
  // These entries have no stored size to add up, and UINT64_MAX reports that instead of a total.
  EXPECT_EQ(packfile_sectored_compressed_size(plain, 2), UINT64_MAX);

  // Placement starts at sector 0xFFFFFFFF, the last number 32 bits can hold, so any entry after
  // the first would need a larger one.
  q_packfile_entry huge[2] = {entry_of(0xFFFFFFFFu), entry_of(1)};
  EXPECT_FALSE(packfile_assign_sectors(huge, 2, 0, 0xFFFFFFFFull * 2048));
}

// The last argument is the requested alignment, with 0 asking for the default: 16 when condensed,
// 2048 for aligned entries. When neither mode is on, the request is ignored, so 16 still gives
// 2048.
TEST(packfile_layout, entry_alignment_rule) {
  EXPECT_EQ(packfile_entry_alignment(/*condensed=*/true, /*aligned_entries=*/false, 0), 16u);
  EXPECT_EQ(packfile_entry_alignment(/*condensed=*/true, /*aligned_entries=*/false, 1), 1u);
  EXPECT_EQ(packfile_entry_alignment(/*condensed=*/false, /*aligned_entries=*/true, 0), 2048u);
  EXPECT_EQ(packfile_entry_alignment(/*condensed=*/false, /*aligned_entries=*/true, 64), 64u);
  EXPECT_EQ(packfile_entry_alignment(/*condensed=*/false, /*aligned_entries=*/false, 16), 2048u);
  EXPECT_EQ(packfile_align_up(2049, 2048), 4096u);
  // An alignment of 0 leaves the value as it is instead of dividing by zero.
  EXPECT_EQ(packfile_align_up(7, 0), 7u);
}

// The type sits in the flags from bit 11 up. A condensed ZC_ZLIB_BEST gives 0x1 + 0x2 + 0x4800 =
// 0x4803, the flags word the hand-laid header below expects.
TEST(packfile_layout, flags_carry_the_compression_type) {
  EXPECT_EQ(packfile_make_flags(ZC_NONE, /*condensed=*/false, /*aligned_entries=*/false), 0u);
  EXPECT_EQ(packfile_make_flags(ZC_ZLIB_BEST, /*condensed=*/true, /*aligned_entries=*/false), 0x1u | 0x2u | (9u << 11));
  EXPECT_EQ(packfile_make_flags(ZC_LZX, /*condensed=*/false, /*aligned_entries=*/true), 0x1u | (11u << 11) | 0x10000u);
  EXPECT_EQ(
      packfile_flags_compression_type(packfile_make_flags(ZC_ZLIB_EDGE, /*condensed=*/true, /*aligned_entries=*/false)),
      10u);
  // With every bit set only the four type bits may come back, so the flags above them, such as
  // 0x10000, must be masked off.
  EXPECT_EQ(packfile_flags_compression_type(0xFFFFFFFFu), 15u);
}

// Here before is the number of bytes already laid ahead of the block, length is its payload
// without the 8-byte header, and padding is what must follow it.
struct padding_case {
  uint64_t before;
  uint32_t length;
  uint32_t padding;
};

// One row per mode of the format: where entries lie, what can be read alone, what pads.
TEST(packfile_layout, each_mode_answers_its_own_row) {
  // The fields not listed here are derived in the loop from type, condensed and aligned:
  // readable_alone, for one, must be the opposite of one_stream.
  struct row {
    uint32_t type;
    bool condensed, aligned;
    const char* name;
    bool one_stream, one_compressor, at_sectors, seekable, pads_stored, edge_blocks;
    uint32_t piece_size;
  };
  // Condensing and compressing together is what makes one stream; either alone leaves entries
  // readable by themselves. Edge blocks are the exception among condensed compressed types, as
  // they form one stream without sharing one compressor.
  const row rows[] = {
      {ZC_NONE, false, false, "plain", false, false, true, true, true, false, 0},
      {ZC_NONE, false, true, "plain", false, false, false, true, true, false, 0},
      {ZC_NONE, true, false, "condensed", false, false, false, true, true, false, 0},
      {ZC_ZLIB_BEST, false, false, "compressed", false, false, true, false, true, false, 0},
      {ZC_ZLIB_FAST, false, true, "compressed", false, false, true, false, true, false, 0},
      {ZC_ZLIB_EDGE, false, false, "compressed", false, false, true, false, true, true, EDGE_BLOCK_PIECE},
      {ZC_ZLIB_BEST, true, false, "condensed compressed", true, true, false, false, false, false, 0},
      {ZC_ZLIB_EDGE, true, false, "condensed compressed", true, false, false, false, false, true, EDGE_BLOCK_PIECE},
      {ZC_LZX, true, false, "condensed compressed", true, true, false, false, false, false, 32768},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " type " << r.type << (r.aligned ? " aligned" : ""));
    const packfile_layout l = packfile_layout_of(packfile_make_flags(r.type, r.condensed, r.aligned), r.type);
    EXPECT_STREQ(l.name, r.name);
    EXPECT_EQ(l.compressed, r.type != ZC_NONE);
    EXPECT_EQ(l.compression_type, r.type);
    EXPECT_EQ(l.condensed, r.condensed);
    EXPECT_EQ(l.one_stream, r.one_stream);
    EXPECT_EQ(l.readable_alone, !r.one_stream);
    EXPECT_EQ(l.one_compressor, r.one_compressor);
    EXPECT_EQ(l.at_sectors, r.at_sectors);
    // This differs from at_sectors: a compressed packfile with aligned entries still stores them
    // at sectors, although its offsets do not follow sectors.
    EXPECT_EQ(l.offsets_at_sectors, !r.condensed && !r.aligned);
    EXPECT_EQ(l.seekable, r.seekable);
    EXPECT_EQ(l.pads_stored, r.pads_stored);
    EXPECT_EQ(l.edge_blocks, r.edge_blocks);
    EXPECT_EQ(l.piece_size, r.piece_size);
  }
  // A type in the flags without PF_COMPRESSED is no compression; version 5 stores no type.
  EXPECT_EQ(packfile_layout_of(ZC_ZLIB_BEST << PF_COMPRESSION_SHIFT, ZC_ZLIB_BEST).compression_type, ZC_NONE);
  q_packfile old = {};
  old.version = 5;
  // The type bits are zero here, so the answer has to come from the version and PF_COMPRESSED
  // alone.
  old.flags = PF_COMPRESSED;
  EXPECT_EQ(packfile_record_layout(old).compression_type, ZC_ZLIB_BEST);
}

// The block ends at before + 8 + length, and when 1 to 7 bytes remain up to the next multiple of
// 65536, they become padding because a header would not fit in them. For 100 and 65423 the end is
// 65531, leaving 5 to pad. A full piece of 65536 ends at 65544, far from the next boundary, and
// needs none.
TEST(packfile_layout, edge_blocks_never_start_in_the_last_seven_bytes) {
  const padding_case cases[] = {
      {0, 65536 - 8 - 5, 5},        // ends 5 bytes before the boundary
      {0, 65536 - 8, 0},            // ends on the boundary
      {0, 65536 - 8 - 7, 7},
      {0, 65536 - 8 - 8, 0},        // eight bytes left: room for a header
      {0, 65536 - 8 - 1, 1},
      {65536, 65536 - 8 - 5, 5},    // counted modulo 64 KiB
      {100, 65536 - 8 - 5 - 100, 5},
      {0, 65536, 0},                // a stored full piece
      {0, 10, 0},
  };
  for (const padding_case& c : cases) {
    SCOPED_TRACE(c.before + c.length);
    EXPECT_EQ(edge_block_padding(c.before, c.length), c.padding);
  }
}

// ---- Header record ----

q_packfile sample_header() {
  // Several values have four different bytes, so a swapped or shifted field shows up. This record
  // and hand_laid_header() describe the same header and must be changed together.
  q_packfile p = {};
  p.signature = PACKFILE_SIGNATURE;
  p.version = PACKFILE_VERSION;
  p.flags = packfile_make_flags(ZC_ZLIB_BEST, /*condensed=*/true, /*aligned_entries=*/false);
  p.num_files = 3;
  p.file_size = 0x01020304;
  p.dir_size = 72;
  p.filename_size = 17;
  p.data_size = 0x00A0B0C0;
  p.compressed_data_size = 0x11223344;
  return p;
}

// The same record laid out by hand as it must appear in the file.
std::vector<uint8_t> hand_laid_header(bool big_endian) {
  // The zero fill is part of the expectation: words not set below hold run-time values in memory
  // and must be zero in the file.
  std::vector<uint8_t> b(PACKFILE_HEADER_SIZE, 0);
  put32(b, 0x000, 0x51890ACE, big_endian);
  put32(b, 0x004, 6, big_endian);
  put32(b, 0x14C, 0x4803, big_endian);
  put32(b, 0x154, 3, big_endian);
  put32(b, 0x158, 0x01020304, big_endian);
  put32(b, 0x15C, 72, big_endian);
  put32(b, 0x160, 17, big_endian);
  put32(b, 0x164, 0x00A0B0C0, big_endian);
  put32(b, 0x168, 0x11223344, big_endian);
  return b;
}

TEST(packfile_header, encodes_byte_exact_in_both_orders) {
  q_packfile p = sample_header();
  // Run-time values must never reach the file.
  strcpy(p.short_name, "a.qpp_pc");
  strcpy(p.full_name, "c:\\data\\a.qpp_pc");
  p.base_sector = 77;
  // None of these added bits may be written: the expected flags word stays 0x4803.
  p.flags |= PF_MEMORY_RESIDENT | PF_MARKER_0400 | 0x8;
  q_packfile_entry dir[1] = {};
  char names[4] = "abc";
  uint8_t data[4] = {};
  p.dir = dir;
  p.filenames = names;
  p.data = data;
  p.reserved = 9;

  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // The 0xEE fill exposes bytes the encoder leaves untouched, as the expected header has zeros
    // where it has no value.
    std::vector<uint8_t> out(PACKFILE_HEADER_SIZE, 0xEE);
    packfile_header_encode(p, big, out.data());
    EXPECT_EQ(out, hand_laid_header(big));
  }
  std::vector<uint8_t> block(PACKFILE_SECTOR, 0xEE);
  packfile_header_block_encode(p, false, block.data());
  const uint8_t signature_le[4] = {0xCE, 0x0A, 0x89, 0x51};
  EXPECT_EQ(memcmp(block.data(), signature_le, 4), 0);
  // The header block fills a whole sector, so the rest after the record must be cleared, not left
  // as it was.
  for (size_t i = PACKFILE_HEADER_SIZE; i < PACKFILE_SECTOR; ++i) ASSERT_EQ(block[i], 0) << i;
  packfile_header_block_encode(p, true, block.data());
  const uint8_t signature_be[4] = {0x51, 0x89, 0x0A, 0xCE};
  const uint8_t count_be[4] = {0, 0, 0, 3};
  EXPECT_EQ(memcmp(block.data(), signature_be, 4), 0);
  // Offset 0x154 holds num_files, which is 3 in the sample.
  EXPECT_EQ(memcmp(block.data() + 0x154, count_be, 4), 0);
}

TEST(packfile_header, decodes_what_was_laid_and_ignores_run_time_words) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    std::vector<uint8_t> bytes = hand_laid_header(big);
    // A hostile file may fill the run-time words; they must not be adopted.
    memset(bytes.data() + 0x008, 'x', 0x14C - 0x008);
    // These are the remaining run-time words, scattered between and after the stored fields. A
    // decoder copying the record as a whole would pick them up, and the pointers among them would
    // not be null.
    for (size_t at : {0x150, 0x16C, 0x170, 0x174, 0x178}) put32(bytes, at, 0xDEADBEEF, big);
    q_packfile p;
    // Starting from a non-zero pattern shows that the decoder sets each checked field itself,
    // including the ones it must clear.
    memset(&p, 0x5A, sizeof(p));
    ASSERT_TRUE(packfile_header_decode(bytes.data(), bytes.size(), big, &p));
    const q_packfile want = sample_header();
    EXPECT_EQ(p.signature, want.signature);
    EXPECT_EQ(p.version, want.version);
    EXPECT_EQ(p.flags, want.flags);
    EXPECT_EQ(p.num_files, want.num_files);
    EXPECT_EQ(p.file_size, want.file_size);
    EXPECT_EQ(p.dir_size, want.dir_size);
    EXPECT_EQ(p.filename_size, want.filename_size);
    EXPECT_EQ(p.data_size, want.data_size);
    EXPECT_EQ(p.compressed_data_size, want.compressed_data_size);
    EXPECT_EQ(p.short_name[0], 0);
    EXPECT_EQ(p.full_name[0], 0);
    EXPECT_EQ(p.base_sector, 0u);
    EXPECT_EQ(p.dir, nullptr);
    EXPECT_EQ(p.filenames, nullptr);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.reserved, 0u);

    // Encoding the result again must give the clean header, so none of the junk in the input
    // survives a read and write.
    std::vector<uint8_t> again(PACKFILE_HEADER_SIZE);
    packfile_header_encode(p, big, again.data());
    EXPECT_EQ(again, hand_laid_header(big));
  }
  q_packfile p;
  std::vector<uint8_t> bytes = hand_laid_header(false);
  // One byte less than the record is refused, and so is a null buffer of length 0.
  EXPECT_FALSE(packfile_header_decode(bytes.data(), PACKFILE_HEADER_SIZE - 1, false, &p));
  EXPECT_FALSE(packfile_header_decode(nullptr, 0, false, &p));
}

TEST(packfile_header, check_refuses_what_cannot_be_laid_out) {
  // A plain packfile of one 5-byte entry with a 6-byte name block.
  q_packfile good = {};
  good.signature = PACKFILE_SIGNATURE;
  good.version = 6;
  good.num_files = 1;
  good.dir_size = 24;
  good.filename_size = 6;
  good.data_size = 5;
  good.compressed_data_size = PACKFILE_NOT_COMPRESSED;
  // Header, directory and names take a sector each, and the 5 data bytes follow without padding,
  // so this is the shortest length that fits.
  const uint64_t length = 3 * 2048 + 5;
  EXPECT_TRUE(packfile_header_is_packfile(good));
  EXPECT_TRUE(packfile_header_check(good, length));

  // Each case alters one copy of the good header, its length or both; an empty spoil function
  // means that only the length differs.
  struct bad_case {
    const char* what;
    void (*spoil)(q_packfile&);
    uint64_t length;
  };
  // The signature case is the right value with its bytes reversed. In the wrapping case 0x0AAAAAAB
  // entries of 24 bytes make 0x100000008, which cut to 32 bits equals the directory size of 8, so
  // the product must be taken in 64 bits. The compressed case keeps PACKFILE_NOT_COMPRESSED as its
  // total, which contradicts its flags.
  const bad_case cases[] = {
      {"signature", [](q_packfile& p) { p.signature = 0xCE0A8951; }, length},
      {"version 4", [](q_packfile& p) { p.version = 4; }, length},
      {"version 7", [](q_packfile& p) { p.version = 7; }, length},
      {"directory size", [](q_packfile& p) { p.dir_size = 25; }, length},
      {"entry count wraps", [](q_packfile& p) { p.num_files = 0x0AAAAAAB; p.dir_size = 8; }, length},
      {"data beyond the file", [](q_packfile&) {}, length - 1},
      {"names beyond the file", [](q_packfile& p) { p.filename_size = 0xFFFFFFFF; }, length},
      {"compressed without a size",
       [](q_packfile& p) { p.flags = PF_COMPRESSED | (9u << 11); }, length},
      {"header block alone is short", [](q_packfile&) {}, 1000},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one change from hiding whether the next is refused for its
    // own reason.
    q_packfile p = good;
    c.spoil(p);
    EXPECT_FALSE(packfile_header_check(p, c.length));
  }
  q_packfile v5 = good;
  v5.version = 5;
  EXPECT_TRUE(packfile_header_check(v5, length));

  // Without entries there is neither directory, name block nor data, so the header sector alone is
  // a complete packfile.
  q_packfile empty = {};
  empty.signature = PACKFILE_SIGNATURE;
  empty.version = 6;
  empty.compressed_data_size = PACKFILE_NOT_COMPRESSED;
  EXPECT_TRUE(packfile_header_check(empty, 2048));
}

// ---- Directory entries ----

TEST(packfile_entry, encodes_byte_exact_and_decodes_in_both_orders) {
  const char names[] = "A.TXT\0b.bin";  // two names, 12 bytes with both NULs
  const uint32_t names_size = sizeof(names);
  q_packfile parent = {};
  q_packfile_entry entries[2] = {};
  // "A.TXT" and its NUL take 6 bytes, so this name is stored as offset 6 into the block.
  entries[0].name = names + 6;
  entries[0].sector = 99;  // run-time only
  entries[0].offset = 0x800;
  entries[0].size = 0x1234;
  entries[0].compressed_size = PACKFILE_NOT_COMPRESSED;
  entries[0].parent = &parent;
  // An entry without a name is stored as offset 0xFFFFFFFF and must come back as null.
  entries[1].name = nullptr;
  entries[1].offset = 0x2000;
  entries[1].size = 0;
  entries[1].compressed_size = 0;

  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // Each 24-byte entry holds the name offset at 0, the data offset at 8, the size at 12 and the
    // stored size at 16. The words at 4 and 20 stay zero, so neither sector 99 nor the parent
    // pointer reaches the file.
    std::vector<uint8_t> want(2 * PACKFILE_ENTRY_SIZE, 0);
    put32(want, 0, 6, big);
    put32(want, 8, 0x800, big);
    put32(want, 12, 0x1234, big);
    put32(want, 16, 0xFFFFFFFF, big);
    put32(want, 24 + 0, 0xFFFFFFFF, big);
    put32(want, 24 + 8, 0x2000, big);
    std::vector<uint8_t> out(2 * PACKFILE_ENTRY_SIZE, 0xEE);
    packfile_entries_encode(entries, 2, names, big, out.data());
    EXPECT_EQ(out, want);

    q_packfile_entry back[2];
    ASSERT_TRUE(packfile_entries_decode(out.data(), out.size(), 2, big, names, names_size, back));
    // The pointer itself is compared: decoded names point into the caller's block and are not
    // copied, so that block must outlive the entries.
    EXPECT_EQ(back[0].name, names + 6);
    EXPECT_STREQ(back[0].name, "b.bin");
    EXPECT_EQ(back[0].sector, 0u);
    EXPECT_EQ(back[0].offset, 0x800u);
    EXPECT_EQ(back[0].size, 0x1234u);
    EXPECT_EQ(back[0].compressed_size, PACKFILE_NOT_COMPRESSED);
    EXPECT_EQ(back[0].parent, nullptr);
    EXPECT_EQ(back[1].name, nullptr);
    EXPECT_EQ(back[1].offset, 0x2000u);
  }
}

TEST(packfile_entry, decode_refuses_names_outside_the_block) {
  const char names[6] = {'a', 0, 'b', 'c', 'd', 'e'};  // last name is not terminated
  struct name_case {
    uint32_t offset;
    bool accepted;
  };
  // Offset 1 is the NUL of the first name and gives an empty name. Offsets 2 and 5 lie inside the
  // block but reach its end without a NUL, and 6 is just past it. 0xFFFFFFFF is accepted because
  // it means no name.
  const name_case cases[] = {{0, true}, {1, true}, {2, false}, {5, false}, {6, false},
                             {0x7FFFFFFF, false}, {0xFFFFFFFE, false}, {0xFFFFFFFF, true}};
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> bytes(PACKFILE_ENTRY_SIZE, 0);
    put32(bytes, 0, c.offset, false);
    q_packfile_entry e;
    EXPECT_EQ(packfile_entry_decode(bytes.data(), bytes.size(), false, names, 6, &e), c.accepted);
  }
  // Zeroed entries have name offset 0, which is valid in this block, so the first three refusals
  // below come from the sizes and the count alone.
  std::vector<uint8_t> bytes(2 * PACKFILE_ENTRY_SIZE, 0);
  q_packfile_entry e[2];
  EXPECT_FALSE(packfile_entry_decode(bytes.data(), PACKFILE_ENTRY_SIZE - 1, false, names, 6, e));
  EXPECT_FALSE(packfile_entries_decode(bytes.data(), bytes.size() - 1, 2, false, names, 6, e));
  // 0x80000000 entries of 24 bytes come to a multiple of 2^32, so a 32-bit product would be 0 and
  // seem to fit the buffer, and decoding would run far past both arrays.
  EXPECT_FALSE(packfile_entries_decode(bytes.data(), bytes.size(), 0x80000000u, false, names, 6, e));
  // A name offset with no name block at all.
  EXPECT_FALSE(packfile_entry_decode(bytes.data(), PACKFILE_ENTRY_SIZE, false, nullptr, 0, e));
}

// 2048 + 5000 ends exactly at the data size of 7048, and one byte further is refused. From
// 0xFFFFFFFF a 32-bit sum would wrap to 4999 and look valid.
TEST(packfile_entry, check_keeps_entries_inside_the_data) {
  q_packfile p = {};
  p.data_size = 7048;
  p.compressed_data_size = PACKFILE_NOT_COMPRESSED;
  q_packfile_entry e = entry_of(5000);
  e.offset = 2048;
  EXPECT_TRUE(packfile_entry_check(p, e));
  e.offset = 2049;
  EXPECT_FALSE(packfile_entry_check(p, e));
  e.offset = 0xFFFFFFFF;  // offset + size wraps in 32 bits
  EXPECT_FALSE(packfile_entry_check(p, e));

  p.flags = PF_COMPRESSED;
  p.compressed_data_size = 3000;
  // The offset counts in uncompressed data, so it is not added to the stored size: 3000 stored
  // bytes are accepted against a total of 3000 even at offset 2048.
  e.offset = 2048;
  e.compressed_size = 3000;
  EXPECT_TRUE(packfile_entry_check(p, e));
  e.compressed_size = 3001;
  EXPECT_FALSE(packfile_entry_check(p, e));
  // In a compressed packfile each entry needs a real stored size, so the marker for none is
  // refused.
  e.compressed_size = PACKFILE_NOT_COMPRESSED;
  EXPECT_FALSE(packfile_entry_check(p, e));
}

// ---- Edge block header ----

TEST(edge_block_header_format, stored_piece_reads_back_in_both_orders) {
  // A compressed length of 0 marks a piece stored as it is. The raw length of 65536 does not fit
  // in 16 bits, which is why that field takes four bytes while the other two take two each.
  const edge_block_header stored = {0, 0, 65536};
  uint8_t out[EDGE_BLOCK_HEADER_SIZE];
  edge_block_header_encode(stored, true, out);
  const uint8_t want_be[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(memcmp(out, want_be, 8), 0);

  const edge_block_header packed = {0x1234, 5, 0x5678};
  edge_block_header_encode(packed, false, out);
  const uint8_t want_le[8] = {0x34, 0x12, 0x05, 0x00, 0x78, 0x56, 0x00, 0x00};
  EXPECT_EQ(memcmp(out, want_le, 8), 0);
  for (bool big : {false, true}) {
    edge_block_header_encode(packed, big, out);
    edge_block_header back = {};
    ASSERT_TRUE(edge_block_header_decode(out, sizeof(out), big, &back));
    EXPECT_EQ(back.compressed_length, 0x1234);
    EXPECT_EQ(back.padding_length, 5);
    EXPECT_EQ(back.raw_length, 0x5678u);
  }
}

TEST(edge_block_header_format, decode_refuses_impossible_blocks) {
  const edge_block_header bad[] = {
      {0, 0, 0},          // empty piece
      {0, 0, 65537},      // larger than a piece
      {0, 8, 100},        // padding never reaches 8
      {100, 0, 100},      // compressed data is always shorter than the piece
  };
  uint8_t out[EDGE_BLOCK_HEADER_SIZE];
  for (const edge_block_header& h : bad) {
    // The encoder writes such values without complaint, so the refusal tested here is the
    // decoder's own.
    edge_block_header_encode(h, false, out);
    edge_block_header back;
    EXPECT_FALSE(edge_block_header_decode(out, sizeof(out), false, &back));
  }
  // One raw byte is the smallest piece accepted; the same header cut by one byte is refused.
  edge_block_header_encode({0, 0, 1}, false, out);
  edge_block_header back;
  EXPECT_TRUE(edge_block_header_decode(out, sizeof(out), false, &back));
  EXPECT_FALSE(edge_block_header_decode(out, sizeof(out) - 1, false, &back));
}

}  // namespace
