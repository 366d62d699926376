/*
 * Drives zlib_stream in both directions and checks the bytes it emits and the answers it gives.
 * Compressed output is decoded with plain zlib calls, so a mistake shared by both halves of
 * zlib_stream cannot hide itself. The decompression tests then feed compress_once's output back
 * through zlib_stream with varying output room and input splits. State carries over between a
 * begin and its end, while the counts cover a single call, so a test that continues a stream works
 * out the next positions itself.
 */
#include "qlib/cfile/zlib_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "qlib/base/qerror.h"
#include "qlib/cfile/packfile_format.h"
#include "support/test_support.h"

namespace {

typedef std::vector<uint8_t> bytes;

// An inflater of the test's own, independent of the stream under test. It answers what it
// decoded and whether the data carried a stream end (a final block, and in zlib format the
// Adler-32 trailer).
struct reference_result {
  // Stays true when the input merely runs out before a stream end, as it does for streams that are
  // flushed but not finished.
  bool ok;
  bool stream_end;
  bytes data;
};

// Window bits of -15 select raw deflate and 15 the zlib format with its header. The data decoded
// before an error is still returned.
reference_result reference_inflate(const bytes& in, bool raw) {
  reference_result r = {true, false, {}};
  z_stream s = {};
  EXPECT_EQ(inflateInit2(&s, raw ? -15 : 15), Z_OK);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  uint8_t chunk[4096];
  for (;;) {
    s.next_out = chunk;
    s.avail_out = sizeof(chunk);
    const int rc = inflate(&s, Z_SYNC_FLUSH);
    r.data.insert(r.data.end(), chunk, chunk + (sizeof(chunk) - s.avail_out));
    if (rc == Z_STREAM_END) r.stream_end = true;
    if (rc != Z_OK) {
      // Z_BUF_ERROR with no input left only means that the previous round filled the chunk
      // exactly. 65536 decoded bytes are 16 full chunks of 4096, so one more round is needed to
      // learn that nothing follows.
      r.ok = rc == Z_STREAM_END || (rc == Z_BUF_ERROR && s.avail_in == 0);
      break;
    }
    // Spare room in the chunk shows that no decoded bytes are waiting, so spent input ends the
    // loop here with ok still true.
    if (s.avail_in == 0 && s.avail_out != 0) break;
  }
  inflateEnd(&s);
  return r;
}

// One begin / compress with final / end, as the writer does for each entry.
bytes compress_once(uint32_t type, const bytes& input) {
  zlib_stream z;
  EXPECT_TRUE(z.begin_compress(type, 0, 0));
  // Random input does not shrink and the flush adds bytes of its own, so the room exceeds the
  // input: one byte gets 1 + 0 + 1024 = 1025.
  bytes out(input.size() + input.size() / 2 + 1024);
  uint32_t produced = 0, consumed = 0;
  EXPECT_TRUE(z.compress(out.data(), static_cast<uint32_t>(out.size()), &produced, input.data(),
                         static_cast<uint32_t>(input.size()), &consumed, true));
  EXPECT_EQ(consumed, input.size());
  z.end_compress();
  out.resize(produced);
  return out;
}

// A sync flush ends with an empty stored block, whose length 0 and its complement are the bytes 00
// 00 FF FF. The size test comes first so that the indexes cannot wrap on short data.
bool ends_with_sync_marker(const bytes& b) {
  return b.size() >= 4 && b[b.size() - 4] == 0x00 && b[b.size() - 3] == 0x00 &&
         b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xFF;
}

// The checks here are all EXPECT, so a failing one still reaches the line that sets
// Suppress_errors back for later tests.
TEST(zlib_stream, unknown_type_is_reported_and_refused) {
  Suppress_errors = true;
  debugger_capture capture;
  zlib_stream z;
  for (uint32_t type : {0u, 5u, 11u, 12u}) {
    SCOPED_TRACE(type);
    // Cleared each round, so the Q_ERROR text found below must come from this type.
    capture.clear();
    EXPECT_FALSE(z.begin_compress(type, 0, 0));
    EXPECT_STREQ(qerror_last_text(), "Unknown compression type!");
    EXPECT_STREQ(qerror_last_file(), "util\\zlib_qlib");
    EXPECT_NE(capture.text().find("Q_ERROR"), std::string::npos);
  }
  uint8_t out[64];
  // Starting at 1 shows that compress sets both counts to 0 even when no stream was begun.
  uint32_t produced = 1, consumed = 1;
  EXPECT_FALSE(z.compress(out, sizeof(out), &produced, "x", 1, &consumed, true));
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(consumed, 0u);
  Suppress_errors = false;
}

TEST(zlib_stream, zlib_types_end_with_a_sync_flush_and_no_trailer) {
  const bytes inputs[] = {bytes(1000, 0), text_bytes(70000), random_bytes(5000, 7), bytes(1, 'a')};
  struct type_case {
    uint32_t type;
    uint8_t second_header_byte;  // level marker of the zlib header
  };
  for (const type_case& t : {type_case{ZC_ZLIB_FAST, 0x01}, type_case{ZC_ZLIB_BEST, 0xDA}}) {
    for (const bytes& input : inputs) {
      SCOPED_TRACE(testing::Message() << "type " << t.type << ", " << input.size() << " bytes");
      const bytes out = compress_once(t.type, input);
      // Two header bytes and four marker bytes are the least there can be; stopping here also
      // keeps the reads of out[0] and out[1] in range.
      ASSERT_GE(out.size(), 6u);
      // The header read as a big-endian number must be a multiple of 31: 0x7801 is 31 * 991 and
      // 0x78DA is 31 * 998.
      EXPECT_EQ(out[0], 0x78);
      EXPECT_EQ(out[1], t.second_header_byte);
      EXPECT_TRUE(ends_with_sync_marker(out));
      const reference_result r = reference_inflate(out, false);
      EXPECT_TRUE(r.ok);
      EXPECT_FALSE(r.stream_end);  // never finished
      EXPECT_EQ(r.data, input);
    }
  }
}

TEST(zlib_stream, edge_type_is_raw_deflate) {
  for (const bytes& input : {bytes(1000, 0), random_bytes(65536, 3), text_bytes(65536)}) {
    SCOPED_TRACE(input.size());
    const bytes out = compress_once(ZC_ZLIB_EDGE, input);
    EXPECT_TRUE(ends_with_sync_marker(out));
    const reference_result raw = reference_inflate(out, true);
    EXPECT_TRUE(raw.ok);
    EXPECT_FALSE(raw.stream_end);
    EXPECT_EQ(raw.data, input);
  }
  // Without a zlib header the zlib-format reader refuses the bytes.
  EXPECT_FALSE(reference_inflate(compress_once(ZC_ZLIB_EDGE, bytes(1000, 0)), false).ok);
  // Each piece is its own stream: compressing it again gives the same bytes.
  EXPECT_EQ(compress_once(ZC_ZLIB_EDGE, text_bytes(3000)), compress_once(ZC_ZLIB_EDGE, text_bytes(3000)));
}

TEST(zlib_stream, one_stream_over_many_entries_is_readable_after_each_flush) {
  // A condensed packfile: begun once, one final call per entry, never finished.
  const bytes entries[] = {text_bytes(10), random_bytes(5000, 1), bytes(40000, 0), text_bytes(3)};
  // Begun outside the loop, so only the first piece carries a zlib header and later entries may
  // refer back to earlier ones. A later piece therefore cannot be read alone.
  zlib_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_ZLIB_BEST, 0, 0));
  bytes stream, fed;
  for (const bytes& e : entries) {
    bytes out(e.size() * 2 + 1024);
    uint32_t produced = 0, consumed = 0;
    ASSERT_TRUE(z.compress(out.data(), static_cast<uint32_t>(out.size()), &produced, e.data(),
                           static_cast<uint32_t>(e.size()), &consumed, true));
    EXPECT_EQ(consumed, e.size());
    out.resize(produced);
    EXPECT_TRUE(ends_with_sync_marker(out));
    stream = joined(stream, out);
    fed = joined(fed, e);
    // Everything fed so far reads back from what was written so far.
    EXPECT_EQ(reference_inflate(stream, false).data, fed);
  }
  z.end_compress();
  EXPECT_EQ(stream[0], 0x78);
}

TEST(zlib_stream, unflushed_calls_then_a_final_one) {
  zlib_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_ZLIB_FAST, 0, 0));
  const bytes input = text_bytes(100000);
  bytes stream(200000);
  uint32_t at = 0, pos = 0;
  for (int piece = 0; piece < 4; ++piece) {
    // Three pieces of 20000 bytes, then the remaining 40000 with the final flag. Calls without the
    // flag may hold output back, so only consumed is checked for each piece.
    const uint32_t length = piece < 3 ? 20000 : static_cast<uint32_t>(input.size()) - pos;
    uint32_t produced = 0, consumed = 0;
    ASSERT_TRUE(z.compress(stream.data() + at, static_cast<uint32_t>(stream.size()) - at, &produced,
                           input.data() + pos, length, &consumed, piece == 3));
    EXPECT_EQ(consumed, length);
    at += produced;
    pos += consumed;
  }
  // A further call with nothing to give is not a failure.
  uint32_t produced = 0, consumed = 0;
  EXPECT_TRUE(z.compress(stream.data() + at, 100, &produced, nullptr, 0, &consumed, true));
  // Whatever the extra call wrote is kept, so the decode below also proves that it did no harm to
  // the stream.
  at += produced;
  stream.resize(at);
  EXPECT_EQ(reference_inflate(stream, false).data, input);
}

TEST(zlib_stream, final_call_whose_output_does_not_fit_fails) {
  const bytes input = random_bytes(10000, 9);
  zlib_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_ZLIB_BEST, 0, 0));
  bytes out(5000);
  uint32_t produced = 0, consumed = 0;
  // 10000 random bytes cannot shrink into 5000, so the call fails with the buffer filled to its
  // end.
  EXPECT_FALSE(z.compress(out.data(), static_cast<uint32_t>(out.size()), &produced, input.data(),
                          static_cast<uint32_t>(input.size()), &consumed, true));
  EXPECT_EQ(produced, out.size());
  z.end_compress();
  // Beginning again without an end is safe (no state is leaked).
  ASSERT_TRUE(z.begin_compress(ZC_ZLIB_FAST, 0, 0));
  // One compression replaces another here, and the next line changes direction with a compression
  // still open.
  ASSERT_TRUE(z.begin_compress(ZC_ZLIB_EDGE, 0, 0));
  ASSERT_TRUE(z.begin_decompress(0, 0));
}

// ---- Decompression ----

struct decomp_result {
  int answer;
  uint32_t produced;
  uint32_t consumed;
};

// Offers everything after from in one call. from must not exceed the input's size, or the
// subtraction wraps.
decomp_result decompress_into(zlib_stream& z, uint8_t* out, uint32_t capacity, const bytes& in,
                              size_t from = 0) {
  decomp_result r = {-1, 0, 0};
  r.answer = z.decompress(out, capacity, &r.produced, in.data() + from,
                          static_cast<uint32_t>(in.size() - from), &r.consumed);
  return r;
}

// DECOMP_DONE does not mean that a stream end was seen, since compress_once writes none; it means
// that output room was left over.
TEST(zlib_stream, decompress_answers_done_or_more_by_the_output_space) {
  const bytes packed = compress_once(ZC_ZLIB_BEST, bytes(1000, 0));
  zlib_stream z;
  bytes out(2000, 0xEE);

  ASSERT_TRUE(z.begin_decompress(0, 0));
  decomp_result r = decompress_into(z, out.data(), 2000, packed);
  EXPECT_EQ(r.answer, DECOMP_DONE);
  EXPECT_EQ(r.produced, 1000u);
  EXPECT_EQ(r.consumed, packed.size());
  EXPECT_EQ(bytes(out.begin(), out.begin() + 1000), bytes(1000, 0));
  z.end_decompress();

  // Exactly the data's size: the output is full, so more may follow.
  ASSERT_TRUE(z.begin_decompress(0, 0));
  r = decompress_into(z, out.data(), 1000, packed);
  EXPECT_EQ(r.answer, DECOMP_MORE);
  EXPECT_EQ(r.produced, 1000u);
  // r.consumed is read as an argument before the new result overwrites r, so it still holds the
  // first call's count.
  r = decompress_into(z, out.data(), 2000, packed, r.consumed);
  EXPECT_EQ(r.answer, DECOMP_DONE);
  EXPECT_EQ(r.produced, 0u);
  z.end_decompress();
}

TEST(zlib_stream, decompress_continues_with_the_rest_of_the_input) {
  const bytes input = text_bytes(50000);
  const bytes packed = compress_once(ZC_ZLIB_FAST, input);
  zlib_stream z;
  ASSERT_TRUE(z.begin_decompress(0, 0));
  bytes got;
  size_t from = 0;
  int answer;
  int calls = 0;
  do {
    uint8_t out[3000];
    const decomp_result r = decompress_into(z, out, sizeof(out), packed, from);
    answer = r.answer;
    got.insert(got.end(), out, out + r.produced);
    from += r.consumed;
    // 50000 bytes through a 3000-byte buffer take 17 calls, 16 full and one of 2000. The bound
    // stops a stream that answers DECOMP_MORE without end.
    ASSERT_LT(++calls, 1000);
  } while (answer == DECOMP_MORE);
  EXPECT_EQ(answer, DECOMP_DONE);
  EXPECT_EQ(got, input);
  z.end_decompress();
}

TEST(zlib_stream, input_exhausted_mid_stream_is_done_and_resumes) {
  const bytes input = random_bytes(20000, 5);
  const bytes packed = compress_once(ZC_ZLIB_BEST, input);
  const size_t half = packed.size() / 2;
  zlib_stream z;
  ASSERT_TRUE(z.begin_decompress(0, 0));
  bytes out(30000);
  // A separate copy, so the first call is given nothing past the cut.
  const bytes first(packed.begin(), packed.begin() + half);
  decomp_result r = decompress_into(z, out.data(), 30000, first);
  // Half the data also answers DECOMP_DONE, so a caller has to compare the produced total with the
  // size it expects.
  EXPECT_EQ(r.answer, DECOMP_DONE);
  EXPECT_EQ(r.consumed, half);
  EXPECT_LT(r.produced, input.size());
  const uint32_t before = r.produced;
  r = decompress_into(z, out.data() + before, 30000 - before, packed, half);
  EXPECT_EQ(r.answer, DECOMP_DONE);
  EXPECT_EQ(before + r.produced, input.size());
  out.resize(input.size());
  EXPECT_EQ(out, input);
  z.end_decompress();
}

TEST(zlib_stream, corrupt_data_is_an_error_and_stays_one) {
  bytes packed = compress_once(ZC_ZLIB_BEST, text_bytes(5000));
  struct corrupt_case {
    const char* what;
    bytes data;
  };
  bytes bad_block = packed;
  // Bytes 0 and 1 are the header, so byte 2 opens the first block: its lowest bit is the final
  // flag and the next two are the type.
  bad_block[2] = 0xFF;  // block type 3 does not exist
  // The first case fails the header's multiple-of-31 rule, as 0x7800 is 30720, one short of 31 *
  // 991.
  const corrupt_case cases[] = {
      {"header check", bytes{0x78, 0x00, 0x01, 0x02}},
      {"raw deflate has no zlib header", compress_once(ZC_ZLIB_EDGE, text_bytes(5000))},
      {"reserved block type", bad_block},
  };
  for (const corrupt_case& c : cases) {
    SCOPED_TRACE(c.what);
    zlib_stream z;
    ASSERT_TRUE(z.begin_decompress(0, 0));
    uint8_t out[10000];
    EXPECT_EQ(decompress_into(z, out, sizeof(out), c.data).answer, DECOMP_ERROR);
    // Sound data from its very start does not revive the stream, because it is not begun again in
    // between.
    EXPECT_EQ(decompress_into(z, out, sizeof(out), packed).answer, DECOMP_ERROR);
    z.end_decompress();
  }
}

TEST(zlib_stream, decompress_without_room_stalls_into_an_error_not_a_loop) {
  const bytes packed = compress_once(ZC_ZLIB_BEST, bytes(1000, 0));
  zlib_stream z;
  uint8_t out[1];
  // Without a stream begun there is nothing to answer with.
  EXPECT_EQ(decompress_into(z, out, 1, packed).answer, DECOMP_ERROR);
  // A caller that keeps offering no room while input remains gets an error once inflate
  // can make no more progress, rather than "more" for ever.
  ASSERT_TRUE(z.begin_decompress(0, 0));
  size_t from = 0;
  int answer = DECOMP_MORE;
  int calls = 0;
  // The cap of 10 turns an endless DECOMP_MORE into a failed check below instead of a hang.
  while (answer == DECOMP_MORE && calls < 10) {
    const decomp_result r = decompress_into(z, out, 0, packed, from);
    answer = r.answer;
    from += r.consumed;
    ++calls;
  }
  EXPECT_EQ(answer, DECOMP_ERROR);
  z.end_decompress();
}

TEST(zlib_stream, null_output_consumes_the_input_and_shows_nothing) {
  const bytes input = text_bytes(100000);
  const bytes packed = compress_once(ZC_ZLIB_BEST, input);
  zlib_stream z;
  ASSERT_TRUE(z.begin_decompress(0, 0));
  // A null output asks to skip, unlike the real pointer with capacity 0 in the test above, which
  // ends in an error.
  decomp_result r = decompress_into(z, nullptr, 0, packed);
  EXPECT_NE(r.answer, DECOMP_ERROR);
  EXPECT_EQ(r.consumed, packed.size());
  EXPECT_EQ(r.produced, 0u);
  z.end_decompress();

  // A stream that is skipped over partly still decodes the rest in place.
  const bytes second = text_bytes(10);
  zlib_stream c;
  ASSERT_TRUE(c.begin_compress(ZC_ZLIB_BEST, 0, 0));
  bytes stream(200000);
  uint32_t p1 = 0, p2 = 0, used = 0;
  // Both pieces belong to one stream, so the second may refer back into the first. Skipping must
  // still decode the bytes it does not show.
  ASSERT_TRUE(c.compress(stream.data(), 200000, &p1, input.data(), 100000, &used, true));
  ASSERT_TRUE(c.compress(stream.data() + p1, 200000 - p1, &p2, second.data(), 10, &used, true));
  c.end_compress();
  stream.resize(p1 + p2);
  ASSERT_TRUE(z.begin_decompress(0, 0));
  // The final flush ends on a byte boundary, so p1 is exactly where the second piece starts and
  // the skip can stop there.
  const bytes head(stream.begin(), stream.begin() + p1);
  EXPECT_NE(decompress_into(z, nullptr, 0, head).answer, DECOMP_ERROR);
  uint8_t out[100];
  r = decompress_into(z, out, sizeof(out), stream, p1);
  EXPECT_EQ(r.answer, DECOMP_DONE);
  EXPECT_EQ(bytes(out, out + r.produced), second);
  z.end_decompress();
}

}  // namespace
