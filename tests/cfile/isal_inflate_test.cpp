// ISA-L's inflate against zlib's on the streams the readers meet, whole and damaged: driven
// the way the readers drive a decompressor, both must give the same bytes and refuse the same
// streams.
#include "qlib/cfile/isal_inflate_internal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/zlib_stream.h"
#include "support/test_support.h"

namespace {

typedef std::vector<uint8_t> bytes;

// What a reader is left with: the bytes given, and whether the stream was refused.
struct inflated {
  bytes data;
  bool refused;
  bool operator==(const inflated& other) const { return refused == other.refused && data == other.data; }
};

// Feeds the input in pieces, each step into an output of `capacity` bytes (0: dropped, as a
// skip does), and after the last piece steps without input while output keeps coming, as the
// chain reads do.
inflated inflate_all(qlib_compress& stream, const bytes& in, uint32_t piece, uint32_t capacity) {
  inflated r = {{}, false};
  if (!stream.begin_decompress(0, 0)) {
    r.refused = true;
    return r;
  }
  bytes out(std::max<uint32_t>(capacity, 1));
  uint8_t* to = capacity ? out.data() : nullptr;
  size_t at = 0;
  bool ended = false;
  while (!r.refused && !ended) {
    const bool last = in.size() - at <= piece;
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, in.size() - at));
    for (int idle = 0; idle < 2 && !r.refused;) {
      uint32_t produced = 0, consumed = 0;
      const int answer = stream.decompress(to, capacity, &produced, in.data() + at, length, &consumed);
      r.data.insert(r.data.end(), out.data(), out.data() + (to ? produced : 0));
      at += consumed;
      length -= consumed;
      r.refused = answer == DECOMP_ERROR;
      if (produced == 0 && consumed == 0) ++idle;
      if (answer == DECOMP_MORE) continue;
      if (length > 0) ended = true;  // the stream ended before its input
      if (!last || ended) break;
      if (produced == 0) break;
    }
    if (last) ended = true;
  }
  stream.end_decompress();
  return r;
}

// zlib-format deflate of the pieces, each ended with a sync flush; with `finish` a final
// block and the Adler-32 trailer follow.
bytes deflate_pieces(const std::vector<bytes>& pieces, int level, bool finish) {
  z_stream z = {};
  EXPECT_EQ(deflateInit(&z, level), Z_OK);
  bytes stream;
  uint8_t chunk[65536];
  for (size_t i = 0; i < pieces.size(); ++i) {
    z.next_in = const_cast<Bytef*>(pieces[i].data());
    z.avail_in = static_cast<uInt>(pieces[i].size());
    const int flush = finish && i + 1 == pieces.size() ? Z_FINISH : Z_SYNC_FLUSH;
    do {
      z.next_out = chunk;
      z.avail_out = sizeof(chunk);
      deflate(&z, flush);
      stream.insert(stream.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return stream;
}

bytes concatenated(const std::vector<bytes>& pieces) {
  bytes all;
  for (const bytes& p : pieces) all = joined(all, p);
  return all;
}

class isal_inflate : public testing::Test {
 protected:
  void SetUp() override {
    if (!isal_inflate_built()) GTEST_SKIP() << "built without ISA-L";
  }

  // Both inflaters over the same stream in the same steps; what they give must agree.
  void expect_same(const bytes& stream, uint32_t piece, uint32_t capacity, const char* what) {
    SCOPED_TRACE(testing::Message() << what << ", " << stream.size() << " stored bytes, pieces of " << piece
                                    << ", output of " << capacity);
    zlib_stream zlib;
    isal_inflate_stream isal;
    const inflated expected = inflate_all(zlib, stream, piece, capacity);
    const inflated got = inflate_all(isal, stream, piece, capacity);
    EXPECT_EQ(got.refused, expected.refused);
    EXPECT_EQ(got.data.size(), expected.data.size());
    EXPECT_TRUE(got.data == expected.data);
  }

  // The step sizes of the readers: one byte at a time up to whole pieces, outputs from a byte
  // to more than the stream gives.
  void expect_same_in_all_steps(const bytes& stream, const char* what) {
    const uint32_t pieces[] = {1, 7, 4096, 131072, UINT32_MAX};
    const uint32_t capacities[] = {1, 13, 2048, 524288, 0};
    for (uint32_t piece : pieces) {
      for (uint32_t capacity : capacities) {
        if ((piece == 1 || capacity == 1) && stream.size() > 70000) continue;  // slow, and no news
        expect_same(stream, piece, capacity, what);
      }
    }
  }
};

// The entries of a condensed stream: text, incompressible bytes, long runs, one byte, none.
std::vector<bytes> entry_set() {
  return {text_bytes(30000), random_bytes(70000, 5), bytes(300000, 'x'), bytes(1, 'q'), bytes(),
          text_bytes(200000)};
}

TEST_F(isal_inflate, the_packfiles_streams_inflate_to_zlibs_bytes) {
  for (int level : {1, 9}) {
    const bytes condensed = deflate_pieces(entry_set(), level, false);
    const bytes expected = concatenated(entry_set());
    zlib_stream zlib;
    ASSERT_TRUE(inflate_all(zlib, condensed, UINT32_MAX, 524288) == (inflated{expected, false}));
    expect_same_in_all_steps(condensed, level == 1 ? "condensed, level 1" : "condensed, level 9");
    for (const bytes& entry : entry_set()) expect_same_in_all_steps(deflate_pieces({entry}, level, false), "entry");
  }
  expect_same_in_all_steps(bytes(), "no stored bytes");
}

TEST_F(isal_inflate, finished_streams_end_where_zlib_ends_them) {
  const bytes finished = deflate_pieces({text_bytes(50000), random_bytes(1000, 2)}, 9, true);
  expect_same_in_all_steps(finished, "finished");
  // What follows a finished stream is left unread.
  expect_same_in_all_steps(joined(finished, text_bytes(100)), "finished, then more bytes");
  bytes wrong_check = finished;
  wrong_check.back() ^= 0x01;
  expect_same_in_all_steps(wrong_check, "wrong Adler-32");
  for (size_t cut = 1; cut <= 4; ++cut) {
    expect_same_in_all_steps(bytes(finished.begin(), finished.end() - static_cast<std::ptrdiff_t>(cut)),
                             "trailer cut short");
  }
}

TEST_F(isal_inflate, damaged_headers_are_refused_as_zlib_refuses_them) {
  const bytes body = deflate_pieces({text_bytes(5000)}, 9, false);
  struct header_case {
    uint8_t cmf, flg;
    const char* what;
  } cases[] = {
      {0x78, 0xDB, "failed check"},      {0x79, 0xD7, "another method"},
      {0x88, 0x98, "window too large"},  {0x08, 0x1D, "smallest window"},
      {0x78, 0xBB, "preset dictionary"}, {0x78, 0x01, "fast level mark"},
  };
  for (const header_case& c : cases) {
    bytes stream = body;
    stream[0] = c.cmf;
    stream[1] = c.flg;
    expect_same_in_all_steps(stream, c.what);
    for (size_t length = 1; length <= 6; ++length) expect_same(bytes(stream.begin(), stream.begin() + length), 1, 64, c.what);
  }
}

// The damaged streams of the tests below: a condensed stream cut anywhere (and cut short of
// its last flush), and with a byte changed anywhere (bad codes and code sets, distances too
// far back, bad stored lengths).
std::vector<bytes> damaged_streams() {
  const bytes stream = deflate_pieces({text_bytes(20000), random_bytes(3000, 11), text_bytes(9000)}, 9, false);
  std::vector<bytes> damaged;
  for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) damaged.push_back(bytes(stream.begin(), stream.begin() + cut));
  for (size_t cut = 1; cut <= 12; ++cut) damaged.push_back(bytes(stream.begin(), stream.end() - cut));
  for (size_t at = 2; at < stream.size(); at += 1 + at / 24) {
    for (uint8_t mask : {0x01, 0x10, 0xFF}) {
      bytes changed = stream;
      changed[at] ^= mask;
      damaged.push_back(changed);
    }
  }
  // A fixed-code block whose first code copies from before the start; a block of the reserved
  // type.
  damaged.push_back({0x78, 0x9C, 0x03, 0x02, 0x00});
  damaged.push_back({0x78, 0x9C, 0x07, 0x00});
  return damaged;
}

TEST_F(isal_inflate, damaged_streams_are_refused_alike_and_cut_ones_give_no_more_than_zlib) {
  // The stream itself: ISA-L refuses what zlib refuses; of a stream cut inside a block it may
  // leave the last bits undecoded, and before a refusal it may have read on. The readers run
  // such reads again with zlib's (below).
  for (const bytes& stream : damaged_streams()) {
    SCOPED_TRACE(testing::Message() << stream.size() << " stored bytes");
    zlib_stream zlib;
    isal_inflate_stream isal;
    const inflated expected = inflate_all(zlib, stream, 4096, 2048);
    const inflated got = inflate_all(isal, stream, 4096, 2048);
    ASSERT_EQ(got.refused, expected.refused);
    if (got.refused) continue;
    ASSERT_LE(got.data.size(), expected.data.size());
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), expected.data.begin()));
  }
}

// Collects what a chain read hands over.
bool collect(uint32_t, const void* data, uint32_t length, void* context) {
  bytes* to = static_cast<bytes*>(context);
  to->insert(to->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return true;
}

// What the readers make of a stream with the inflater chosen: a whole read into a buffer and a
// chain read of two destinations into a sink.
struct read_outcome {
  uint32_t whole_count;
  bytes whole;
  uint32_t chain_count;
  bytes chain;
};

read_outcome read_with(cf_zlib_inflater inflater, const bytes& stream, uint32_t size) {
  cf_set_zlib_inflater(inflater);
  read_outcome r = {0, bytes(size + 1), 0, {}};
  r.whole_count = cf_inflate_memory(r.whole.data(), size, stream.data(), static_cast<uint32_t>(stream.size()));
  r.whole.resize(r.whole_count);
  const uint32_t sizes[2] = {size / 3, size - size / 3};
  r.chain_count = cf_inflate_chain_memory_to(collect, &r.chain, stream.data(), static_cast<uint32_t>(stream.size()),
                                             size, sizes, 2, ZC_ZLIB_BEST);
  cf_set_zlib_inflater(CF_ZLIB_INFLATER_ISAL);
  return r;
}

TEST_F(isal_inflate, only_streams_stopped_inside_a_block_or_refused_are_left_undecided) {
  const bytes stream = deflate_pieces({text_bytes(30000), random_bytes(2000, 4)}, 9, false);
  struct cut_case {
    size_t cut;
    bool undecided;
  } cases[] = {{0, false}, {2, false}, {4, false}, {40, true}, {stream.size() / 2, true}};
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.cut);
    isal_inflate_stream isal;
    inflate_all(isal, bytes(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(c.cut)), 4096, 2048);
    EXPECT_EQ(isal.left_undecided(), c.undecided);
  }
  const bytes far_back = {0x78, 0x9C, 0x03, 0x02, 0x00};  // a copy from before the start
  isal_inflate_stream isal;
  ASSERT_TRUE(inflate_all(isal, far_back, 4096, 2048).refused);
  EXPECT_TRUE(isal.left_undecided());
  // zlib's own stream never asks for a second read.
  zlib_stream zlib;
  inflate_all(zlib, bytes(stream.begin(), stream.begin() + 40), 4096, 2048);
  EXPECT_FALSE(cf_inflate_left_undecided(&zlib));
}

TEST_F(isal_inflate, the_readers_come_to_zlibs_outcome_on_damaged_streams) {
  const uint32_t size = 32000;
  for (const bytes& stream : damaged_streams()) {
    SCOPED_TRACE(testing::Message() << stream.size() << " stored bytes");
    const read_outcome expected = read_with(CF_ZLIB_INFLATER_ZLIB, stream, size);
    const read_outcome got = read_with(CF_ZLIB_INFLATER_ISAL, stream, size);
    ASSERT_EQ(got.whole_count, expected.whole_count);
    EXPECT_TRUE(got.whole == expected.whole);
    ASSERT_EQ(got.chain_count, expected.chain_count);
    // The sink is never handed a byte twice: up to the count it holds zlib's bytes. Past a
    // refusal it may hold more, where ISA-L read on through a block that zlib refuses.
    ASSERT_GE(got.chain.size(), got.chain_count);
    EXPECT_TRUE(std::equal(expected.chain.begin(), expected.chain.begin() + expected.chain_count, got.chain.begin()));
    if (got.chain_count == size) {
      EXPECT_TRUE(got.chain == expected.chain);
    }
  }
}

TEST_F(isal_inflate, the_readers_take_the_chosen_inflater) {
  const cf_zlib_inflater before = cf_get_zlib_inflater();
  EXPECT_EQ(before, CF_ZLIB_INFLATER_ISAL);  // the default where the build has it
  cf_set_zlib_inflater(CF_ZLIB_INFLATER_ZLIB);
  qlib_compress* zlib = cf_acquire_decompressor(ZC_ZLIB_BEST);
  EXPECT_NE(dynamic_cast<zlib_stream*>(zlib), nullptr);
  cf_set_zlib_inflater(CF_ZLIB_INFLATER_ISAL);
  qlib_compress* isal = cf_acquire_decompressor(ZC_ZLIB_FAST);
  EXPECT_NE(dynamic_cast<isal_inflate_stream*>(isal), nullptr);
  cf_release_decompressor(zlib);
  cf_release_decompressor(isal);
  // Released slots are free again whichever inflater held them.
  std::vector<qlib_compress*> taken;
  for (uint32_t i = 0; i < CF_DECOMPRESSORS_PER_KIND; ++i) taken.push_back(cf_acquire_decompressor(ZC_ZLIB_BEST));
  for (qlib_compress* d : taken) EXPECT_NE(d, nullptr);
  EXPECT_EQ(cf_acquire_decompressor(ZC_ZLIB_BEST), nullptr);
  for (qlib_compress* d : taken) cf_release_decompressor(d);
  cf_set_zlib_inflater(before);
}

}  // namespace
