// The compression table: every type is written and read back by the codecs it names, the
// layout takes its pieces from it, and the decompressor set hands out only what it names.
#include "qlib/cfile/compression_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/compression_codecs_internal.h"
#include "qlib/cfile/packfile_format.h"

namespace {

// The loops over this list demand a table row and an encoder for each type, so ZC_NONE has no
// place here.
const uint32_t FORMAT_TYPES[] = {ZC_ZLIB_FAST, ZC_ZLIB_BEST, ZC_ZLIB_EDGE, ZC_LZX};

std::string sample_bytes() {
  std::string bytes;
  // The text repeats every 977 entries, which is 9660 bytes (10 entries of 8, 90 of 9 and 877 of
  // 10), so it compresses well. At 100000 bytes or slightly more it also spans several pieces of
  // both 32768 and 65536 bytes.
  for (uint32_t i = 0; bytes.size() < 100000; ++i) bytes += "entry " + std::to_string(i % 977) + ";";
  return bytes;
}

// The stored bytes of one stream of the type, through the codec the table names to write it.
std::vector<uint8_t> compress_with(compression_codec_set& set, const compression_type_info& row,
                                   const std::string& input) {
  qlib_compress* stream = compression_codec_stream(set, row.encoder);
  // The 65536 spare bytes let one compress() call take the whole input even if the codec adds
  // framing; the check on consumed below confirms that nothing was left over.
  std::vector<uint8_t> out(input.size() + 65536);
  uint32_t produced = 0, consumed = 0;
  EXPECT_TRUE(stream->begin_compress(row.type, 0, 0));
  EXPECT_TRUE(stream->compress(out.data(), uint32_t(out.size()), &produced, input.data(),
                               uint32_t(input.size()), &consumed, true));
  stream->end_compress();
  EXPECT_EQ(consumed, input.size());
  out.resize(produced);
  return out;
}

}  // namespace

TEST(compression_types, each_type_reads_back_through_the_codec_named_to_read_it) {
  const std::string input = sample_bytes();
  for (uint32_t type : FORMAT_TYPES) {
    SCOPED_TRACE(type);
    const compression_type_info* row = compression_type_find(type);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->encoder, COMPRESSION_CODEC_NONE);
    // The encoder is asserted before this skip, so a type that has no decoder in the table, or
    // whose encoder is not ready in this build, is still checked for its row.
    if (row->decoder == COMPRESSION_CODEC_NONE || !compression_codec_ready(row->encoder)) continue;
    // Separate sets keep the reading side from leaning on any state the writing side left in its
    // codec.
    compression_codec_set writer, reader;
    std::vector<uint8_t> stored = compress_with(writer, *row, input);
    qlib_compress* stream = compression_codec_stream(reader, row->decoder);
    // The 16 spare bytes make room for a decoder that gives too much: after the resize to
    // produced, the extra bytes would make the strings differ.
    std::string back(input.size() + 16, '\0');
    uint32_t produced = 0, consumed = 0;
    ASSERT_TRUE(stream->begin_decompress(0, 0));
    EXPECT_EQ(stream->decompress(&back[0], uint32_t(back.size()), &produced, stored.data(),
                                 uint32_t(stored.size()), &consumed),
              DECOMP_DONE);
    stream->end_decompress();
    back.resize(produced);
    EXPECT_EQ(back, input);
  }
}

TEST(compression_types, the_layout_cuts_streams_as_the_table_says) {
  for (uint32_t type : FORMAT_TYPES) {
    const compression_type_info* row = compression_type_find(type);
    for (bool condensed : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (condensed ? " condensed" : ""));
      packfile_layout l = packfile_layout_of(packfile_make_flags(type, condensed, false), type);
      EXPECT_EQ(l.stream_kind, row->stream_kind);
      EXPECT_EQ(l.piece_size, row->piece_size);
      EXPECT_EQ(l.edge_blocks, row->stream_kind == COMPRESSION_STREAM_EDGE_BLOCKS);
      // Both conditions count: a chunked type that is not condensed, or a condensed type of
      // another stream kind, must not have chunks that run on.
      EXPECT_EQ(l.chunks_run_on, condensed && row->stream_kind == COMPRESSION_STREAM_CHUNKS);
    }
  }
  EXPECT_EQ(compression_type_find(ZC_ZLIB_EDGE)->piece_size, EDGE_BLOCK_PIECE);
  EXPECT_EQ(compression_type_find(ZC_LZX)->piece_size, LZX_CHUNK_SIZE);
  // The flags say uncompressed, so the type passed beside them must be ignored, leaving no stream
  // kind and no piece size.
  packfile_layout stored = packfile_layout_of(packfile_make_flags(ZC_NONE, true, false), ZC_LZX);
  EXPECT_EQ(stored.stream_kind, COMPRESSION_STREAM_NONE);
  EXPECT_EQ(stored.piece_size, 0u);
}

// What verify, mounts and extraction make of a packfile's type, and what the decompressor
// set gives for it: a type nothing here reads gets no decompressor of another kind.
TEST(compression_types, types_are_read_here_told_as_read_elsewhere_or_no_type) {
  // The three answers are independent: ZC_LZX is told as decoded elsewhere and still gets a
  // decompressor, while ZC_ZLIB_EDGE gets none. A null name marks a number without a table row;
  // ZC_NONE does have a row, although neither question is answered yes for it.
  struct row_case {
    uint32_t type;
    bool here, elsewhere, decompressor;
    const char* name;
  };
  const row_case cases[] = {
      {ZC_NONE, false, false, false, "none"},
      {ZC_ZLIB_FAST, true, false, true, "ZC_ZLIB_FAST"},
      {ZC_ZLIB_BEST, true, false, true, "ZC_ZLIB_BEST"},
      {ZC_ZLIB_EDGE, false, true, false, "ZC_ZLIB_EDGE"},
      {ZC_LZX, false, true, true, "ZC_LZX"},
      {5, false, false, false, nullptr},
      {15, false, false, false, nullptr},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(compression_type_decodable_here(c.type), c.here);
    EXPECT_EQ(compression_type_decoded_elsewhere(c.type), c.elsewhere);
    const compression_type_info* row = compression_type_find(c.type);
    if (c.name) {
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->name, c.name);
    } else {
      EXPECT_EQ(row, nullptr);
    }
    qlib_compress* decompressor = cf_acquire_decompressor(c.type);
    EXPECT_EQ(decompressor != nullptr, c.decompressor);
    // Slots are limited per kind, so one kept here would be missing for later tests in the same
    // process.
    if (decompressor) cf_release_decompressor(decompressor);
  }
}
