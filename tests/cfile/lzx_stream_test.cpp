/*
 * Checks the LZX stream in both directions. Compression gathers input into chunks of up to 32768
 * bytes and puts each behind four bytes holding its raw and stored lengths; decompression takes
 * these frames apart for any split of input and output. Both sides need a begin call first and
 * hold data back between calls, so the tests look at the counts of bytes produced and consumed as
 * well as at the data. Compressed output is also decoded by a separate parser that calls wimlib
 * directly, so an error made alike in both directions of the stream would still show.
 */
#include "qlib/cfile/lzx_stream_internal.h"

#include <gtest/gtest.h>
#include <wimlib.h>

#include <string>
#include <vector>

#include "qlib/cfile/packfile_format.h"
#include "support/test_support.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Compresses pieces one call each, the last with final, into ample output.
bytes compress_pieces(lzx_stream& z, const std::vector<bytes>& pieces,
                      std::vector<uint32_t>* produced_per_call = nullptr) {
  bytes stream;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bytes& p = pieces[i];
    // A call may emit chunks gathered from earlier pieces as well as its own, so the buffer is
    // larger than the piece needs. With this much room each call has to consume its whole piece.
    bytes out(p.size() * 2 + 2 * LZX_MAX_FRAME_SIZE);
    uint32_t produced = 0, consumed = 0;
    EXPECT_TRUE(z.compress(out.data(), static_cast<uint32_t>(out.size()), &produced, p.data(),
                           static_cast<uint32_t>(p.size()), &consumed, i + 1 == pieces.size()));
    EXPECT_EQ(consumed, p.size());
    if (produced_per_call) produced_per_call->push_back(produced);
    stream.insert(stream.end(), out.begin(), out.begin() + produced);
  }
  return stream;
}

// Compresses the input as a single stream, with final set on its only call.
bytes compress_all(const bytes& input) {
  lzx_stream z;
  EXPECT_TRUE(z.begin_compress(ZC_LZX, 0, 0));
  bytes out = compress_pieces(z, {input});
  z.end_compress();
  return out;
}

// Feeds the stored bytes in pieces of `in_step` into outputs of `out_step`, calling again
// with the rest while the answer is DECOMP_MORE, as the file layer does.
bytes decompress_stepwise(const bytes& stored, size_t in_step, uint32_t out_step, int* last) {
  lzx_stream z;
  EXPECT_TRUE(z.begin_decompress(0, 0));
  bytes got;
  bytes out(out_step);
  int answer = DECOMP_DONE;
  // Goes on after the input has run out as long as decoded bytes are held back; those calls pass a
  // length of 0. An empty stream never enters the loop and counts as done.
  for (size_t from = 0; from < stored.size() || answer == DECOMP_MORE;) {
    const uint32_t length = static_cast<uint32_t>(std::min(in_step, stored.size() - from));
    uint32_t produced = 0, consumed = 0;
    answer = z.decompress(out.data(), out_step, &produced, stored.data() + from, length, &consumed);
    got.insert(got.end(), out.begin(), out.begin() + produced);
    from += consumed;
    if (answer == DECOMP_ERROR) break;
    // Done promises that all input of the call was used. Leaving here also keeps the loop from
    // running forever if nothing is consumed.
    if (answer == DECOMP_DONE && consumed != length) {
      ADD_FAILURE() << "done with input left";
      break;
    }
  }
  z.end_decompress();
  *last = answer;
  return got;
}

// Reads the framing with the test's own parser and the codec directly, chunk by chunk.
bool reference_decode(const bytes& stored, bytes* out) {
  wimlib_decompressor* d = nullptr;
  if (wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, 32768, &d) != 0) return false;
  bool ok = true;
  size_t at = 0;
  while (ok && at < stored.size()) {
    if (stored.size() - at < 4) {
      ok = false;
      break;
    }
    // Both lengths are stored less one, low byte first, so that 1 to 65536 fit in two bytes: FF 7F
    // is 32767 and means 32768.
    const size_t raw = (stored[at] | (stored[at + 1] << 8)) + 1;
    const size_t kept = (stored[at + 2] | (stored[at + 3] << 8)) + 1;
    at += 4;
    // A chunk that did not shrink is kept raw, so a stored length above the raw one cannot be
    // valid. The body must also lie wholly within the stream.
    if (kept > raw || stored.size() - at < kept) {
      ok = false;
      break;
    }
    bytes chunk(raw);
    // Equal lengths are the only mark of a chunk kept raw; there is no separate flag.
    if (kept == raw) {
      std::copy(stored.begin() + at, stored.begin() + at + raw, chunk.begin());
    } else {
      ok = wimlib_decompress(stored.data() + at, kept, chunk.data(), raw, d) == 0;
    }
    out->insert(out->end(), chunk.begin(), chunk.end());
    at += kept;
  }
  wimlib_free_decompressor(d);
  return ok;
}

TEST(lzx_stream, frames_chunks_of_the_window_size) {
  // A whole window of zeros: one LZX chunk, raw length 32 768 stored as 0x7FFF.
  const bytes zeros = compress_all(bytes(32768, 0));
  ASSERT_GT(zeros.size(), 4u);
  EXPECT_EQ(zeros[0], 0xFF);
  EXPECT_EQ(zeros[1], 0x7F);
  // The stored length covers everything behind the four bytes, which shows that there is exactly
  // one frame.
  EXPECT_EQ(static_cast<size_t>(zeros[2] | (zeros[3] << 8)) + 1, zeros.size() - 4);

  // Data that does not shrink is kept as it is behind its frame.
  const bytes noise = random_bytes(100, 4);
  const bytes kept = compress_all(noise);
  // 100 raw bytes behind a four-byte frame; both lengths are stored as 99.
  ASSERT_EQ(kept.size(), 104u);
  EXPECT_EQ(kept[0], 99);
  EXPECT_EQ(kept[1], 0);
  EXPECT_EQ(kept[2], 99);
  EXPECT_EQ(kept[3], 0);
  EXPECT_EQ(bytes(kept.begin() + 4, kept.end()), noise);

  // Nothing in, nothing out.
  EXPECT_TRUE(compress_all(bytes()).empty());
}

TEST(lzx_stream, round_trips_across_chunk_boundaries) {
  // Sizes on both sides of the 32768-byte chunk: 32769 leaves a single byte for a second chunk,
  // and 200001 makes six full chunks and one of 3393.
  const size_t sizes[] = {1, 2, 100, 32767, 32768, 32769, 65536, 200001};
  for (size_t n : sizes) {
    for (const bytes& input : {text_bytes(n), random_bytes(n, static_cast<uint32_t>(n))}) {
      SCOPED_TRACE(n);
      const bytes stored = compress_all(input);
      bytes reference;
      ASSERT_TRUE(reference_decode(stored, &reference));
      EXPECT_EQ(reference, input);
      int last = -1;
      EXPECT_EQ(decompress_stepwise(stored, stored.size(), static_cast<uint32_t>(n), &last), input);
      EXPECT_EQ(last, DECOMP_DONE);
    }
  }
  const bytes text = text_bytes(200000);
  EXPECT_LT(compress_all(text).size(), text.size() / 4);
}

TEST(lzx_stream, output_held_back_across_calls_belongs_to_the_call_that_emits_it) {
  // A condensed packfile: no final until the last entry.
  const std::vector<bytes> entries = {text_bytes(10), text_bytes(5000), random_bytes(40000, 2),
                                      text_bytes(3), bytes(70000, 7), text_bytes(1)};
  lzx_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_LZX, 0, 0));
  std::vector<uint32_t> produced;
  const bytes stored = compress_pieces(z, entries, &produced);
  z.end_compress();
  // The raw bytes add up across calls: 10, then 5010, both short of a chunk. The third entry
  // brings them to 45010, which fills one chunk and leaves 12242 waiting. Three more bytes again
  // emit nothing, and final seals what is left.
  EXPECT_EQ(produced[0], 0u);  // 10 bytes wait for the chunk to fill
  EXPECT_EQ(produced[1], 0u);
  EXPECT_GT(produced[2], 0u);  // the first chunk fills here
  EXPECT_EQ(produced[3], 0u);
  EXPECT_GT(produced[5], 0u);  // final emits the rest

  bytes fed;
  // The stream knows no borders between entries, so it decodes to all of them joined.
  for (const bytes& e : entries) fed = joined(fed, e);
  bytes reference;
  ASSERT_TRUE(reference_decode(stored, &reference));
  EXPECT_EQ(reference, fed);
}

TEST(lzx_stream, final_into_small_output_keeps_what_did_not_fit) {
  const bytes input = joined(random_bytes(50000, 8), text_bytes(30000));
  lzx_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_LZX, 0, 0));
  bytes stored;
  uint32_t pos = 0;
  int calls = 0;
  bool done = false;
  while (!done) {
    uint8_t out[1000];
    uint32_t produced = 0, consumed = 0;
    // False here means that output is still waiting, not that the call failed. The caller repeats
    // it with final set and only the input not yet consumed, until everything has come out.
    done = z.compress(out, sizeof(out), &produced, input.data() + pos,
                      static_cast<uint32_t>(input.size()) - pos, &consumed, true);
    stored.insert(stored.end(), out, out + produced);
    pos += consumed;
    // Bounds the loop, so a stream that never finishes fails the test instead of hanging it.
    ASSERT_LT(++calls, 1000);
  }
  z.end_compress();
  EXPECT_GT(calls, 2);
  EXPECT_EQ(pos, input.size());
  bytes reference;
  ASSERT_TRUE(reference_decode(stored, &reference));
  EXPECT_EQ(reference, input);
}

TEST(lzx_stream, final_resets_so_the_next_input_starts_a_new_stream) {
  const bytes first = text_bytes(1000), second = text_bytes(50000);
  lzx_stream z;
  ASSERT_TRUE(z.begin_compress(ZC_LZX, 0, 0));
  const bytes a = compress_pieces(z, {first});
  std::vector<uint32_t> produced;
  // Uses the same stream without another begin: final alone has made it ready for new input.
  const bytes b = compress_pieces(z, {bytes(10, 1), second}, &produced);
  z.end_compress();
  EXPECT_EQ(produced[0], 0u);  // nothing of the first stream is left to come out here
  EXPECT_EQ(a, compress_all(first));
  EXPECT_EQ(b, compress_all(joined(bytes(10, 1), second)));
  bytes reference;
  // Each frame carries its own lengths, so two streams placed one after the other decode as one.
  ASSERT_TRUE(reference_decode(joined(a, b), &reference));
  EXPECT_EQ(reference, joined(first, joined(bytes(10, 1), second)));

  // A call with no input seals a partial chunk even without final.
  ASSERT_TRUE(z.begin_compress(ZC_LZX, 0, 0));
  bytes out(LZX_MAX_FRAME_SIZE);
  uint32_t p = 0, c = 0;
  ASSERT_TRUE(z.compress(out.data(), LZX_MAX_FRAME_SIZE, &p, first.data(), 1000, &c, false));
  EXPECT_EQ(p, 0u);
  // The 1000 bytes held back come out now, and they match what final would have made of them.
  ASSERT_TRUE(z.compress(out.data(), LZX_MAX_FRAME_SIZE, &p, nullptr, 0, &c, false));
  out.resize(p);
  EXPECT_EQ(out, a);
  z.end_compress();
}

TEST(lzx_stream, decompress_accepts_any_split_of_input_and_output) {
  const bytes input = joined(text_bytes(70000), random_bytes(33000, 6));
  const bytes stored = compress_all(input);
  struct split_case {
    size_t in_step;
    uint32_t out_step;
  };
  // A step of one byte splits the frame's own length fields across calls. An output of one byte
  // forces an answer of DECOMP_MORE over and over while a chunk is held back.
  const split_case cases[] = {{1, 100000}, {3, 1}, {7, 999}, {4096, 32768}, {100000, 5000}};
  for (const split_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_step << " in, " << c.out_step << " out");
    int last = -1;
    EXPECT_EQ(decompress_stepwise(stored, c.in_step, c.out_step, &last), input);
    EXPECT_EQ(last, DECOMP_DONE);
  }
}

TEST(lzx_stream, decompress_answers) {
  const bytes input = text_bytes(40000);
  const bytes stored = compress_all(input);
  lzx_stream z;
  bytes out(50000);
  uint32_t produced = 0, consumed = 0;
  EXPECT_EQ(z.decompress(out.data(), 50000, &produced, stored.data(), 4, &consumed), DECOMP_ERROR)
      << "no stream begun";

  // Output full with decoded bytes held back: more, even with the input used up.
  ASSERT_TRUE(z.begin_decompress(0, 0));
  // The four length bytes and the stored body of the first chunk, which decodes to 32768 of the
  // 40000 bytes.
  const uint32_t first_frame = 4 + (stored[2] | (stored[3] << 8)) + 1;
  EXPECT_EQ(z.decompress(out.data(), 100, &produced, stored.data(), first_frame, &consumed),
            DECOMP_MORE);
  EXPECT_EQ(produced, 100u);
  EXPECT_EQ(consumed, first_frame);
  // No new input is needed to drain the chunk: 100 bytes are out, and the other 32668 follow.
  EXPECT_EQ(z.decompress(out.data() + 100, 50000 - 100, &produced, nullptr, 0, &consumed),
            DECOMP_DONE);
  EXPECT_EQ(produced, 32768u - 100u);

  // Input exhausted in the middle of a frame: done, and the rest completes it.
  const uint32_t rest = static_cast<uint32_t>(stored.size()) - first_frame;
  EXPECT_EQ(z.decompress(out.data() + 32768, 50000, &produced, stored.data() + first_frame, 3,
                         &consumed),
            DECOMP_DONE);
  // Three bytes do not even complete the four length bytes of the frame, so nothing can be decoded
  // yet. They are kept for the next call, which passes only what follows them.
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(z.decompress(out.data() + 32768, 50000 - 32768, &produced,
                         stored.data() + first_frame + 3, rest - 3, &consumed),
            DECOMP_DONE);
  // The second chunk holds 40000 - 32768 = 7232 bytes.
  EXPECT_EQ(produced, input.size() - 32768);
  out.resize(input.size());
  EXPECT_EQ(out, input);
  z.end_decompress();

  // A null output drops what is decoded.
  ASSERT_TRUE(z.begin_decompress(0, 0));
  // Without an output nothing is held back either, so the answer is done and not more, with all
  // input consumed.
  EXPECT_EQ(z.decompress(nullptr, 0, &produced, stored.data(),
                         static_cast<uint32_t>(stored.size()), &consumed),
            DECOMP_DONE);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(consumed, stored.size());
  z.end_decompress();
}

TEST(lzx_stream, corrupt_frames_are_errors_and_stay_errors) {
  const bytes good = compress_all(text_bytes(20000));
  bytes truncated_body = good;  // a frame that claims fewer stored bytes than its LZX data
  // The 20000 bytes make a single chunk. Writing half of its stored length back, again less one,
  // makes the decoder see only the first half of the LZX data.
  const uint32_t kept = (good[2] | (good[3] << 8)) + 1;
  truncated_body[2] = static_cast<uint8_t>((kept / 2 - 1) & 0xFF);
  truncated_body[3] = static_cast<uint8_t>((kept / 2 - 1) >> 8);
  bytes garbage = {0xE7, 0x03, 0xF3, 0x01};  // 1000 raw bytes from 500 stored
  garbage.resize(4 + 500, 0xFF);
  struct corrupt_case {
    const char* what;
    bytes data;
  };
  // The first case claims two stored bytes for one raw byte, which the framing alone rules out;
  // the other two have plausible lengths and fail in the LZX data itself.
  const corrupt_case cases[] = {
      {"stored longer than raw", bytes{0x00, 0x00, 0x01, 0x00, 0xAA, 0xBB}},
      {"body cut short", truncated_body},
      {"not LZX data", garbage},
  };
  for (const corrupt_case& c : cases) {
    SCOPED_TRACE(c.what);
    lzx_stream z;
    ASSERT_TRUE(z.begin_decompress(0, 0));
    bytes out(40000);
    uint32_t produced = 0, consumed = 0;
    EXPECT_EQ(z.decompress(out.data(), 40000, &produced, c.data.data(),
                           static_cast<uint32_t>(c.data.size()), &consumed),
              DECOMP_ERROR);
    // Intact data is refused as well: after an error the place of the next frame is unknown, so
    // only a new begin makes the stream usable.
    EXPECT_EQ(z.decompress(out.data(), 40000, &produced, good.data(),
                           static_cast<uint32_t>(good.size()), &consumed),
              DECOMP_ERROR);
    z.end_decompress();
    // A new stream starts clean.
    ASSERT_TRUE(z.begin_decompress(0, 0));
    EXPECT_EQ(z.decompress(out.data(), 40000, &produced, good.data(),
                           static_cast<uint32_t>(good.size()), &consumed),
              DECOMP_DONE);
    EXPECT_EQ(produced, 20000u);
    z.end_decompress();
  }
}

TEST(lzx_stream, compress_without_a_stream_fails) {
  lzx_stream z;
  uint8_t out[100];
  // Both counts start at 1 to show that a failing call sets them to zero and does not leave them
  // untouched.
  uint32_t produced = 1, consumed = 1;
  EXPECT_FALSE(z.compress(out, sizeof(out), &produced, "abc", 3, &consumed, true));
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(consumed, 0u);
}

}  // namespace
