// The zlib compression stream: zlib-format deflate at levels 1 and 9 (ZC_ZLIB_FAST,
// ZC_ZLIB_BEST), raw deflate at level 9 for Edge blocks (ZC_ZLIB_EDGE), and zlib-format
// inflate for reading compressed packfile data.
//
// Compressed input always ends with a sync flush and the stream is never finished: there is
// no final block and no Adler-32 trailer, so a packfile can hand each entry's output to the
// file at once and a reader inflates up to the flush point. Readers therefore see the end of
// their input, not a stream end.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "qlib/cfile/qlib_compress.h"

class zlib_stream : public qlib_compress {
 public:
  zlib_stream();
  ~zlib_stream() override;
  zlib_stream(const zlib_stream&) = delete;
  zlib_stream& operator=(const zlib_stream&) = delete;

  // Types 1 and 9: zlib-format deflate at that level; type 10: raw deflate, level 9, memory
  // level 9. Any other type is reported as "Unknown compression type!" and refused.
  bool begin_compress(uint32_t type, uint32_t unused_a, uint32_t unused_b) override;

  // Starts a raw deflate stream of type 9 that continues, byte for byte, a type-9 stream
  // which has just been sync-flushed after taking `history` (its last 32 KiB are enough):
  // deflate after a sync flush keeps nothing but its window. false for other types or when
  // zlib refuses.
  bool begin_compress_after(uint32_t type, const uint8_t* history, uint32_t history_length);

  // One deflate step, with a sync flush when final is set. false when deflate fails, or when
  // final is set and the output space was used up (the flushed data may not have fitted).
  bool compress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                uint32_t in_length, uint32_t* in_consumed, bool final) override;

  // Ends the deflate stream.
  void end_compress() override;

  // Starts a zlib-format inflate stream.
  bool begin_decompress(uint32_t unused_a, uint32_t unused_b) override;

  // One inflate step with sync flush; with a null output, steps into a scratch sector that is
  // thrown away for as long as they fill it, so that nothing decoded is left pending.
  int decompress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                 uint32_t in_length, uint32_t* in_consumed) override;

  // Ends the inflate stream.
  void end_decompress() override;

 private:
  enum stream_mode { MODE_IDLE, MODE_DEFLATE, MODE_INFLATE };

  // Ends whichever stream is open so that a new begin never leaks zlib's state.
  void end_any();

  z_stream stream_;
  stream_mode mode_;
};
