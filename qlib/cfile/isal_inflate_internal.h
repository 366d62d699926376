// ISA-L's inflate as a reader of zlib-type streams (types 1 and 9). Inflate is deterministic,
// so any correct inflater gives zlib's bytes: this one gives them faster, and the writer keeps
// deflating with zlib, whose bytes are the format.
//
// The stream is read as zlib reads it: the 2-byte header (and the dictionary id a header may
// announce) is checked here as zlib checks it, the deflate data after it goes to ISA-L, and a
// stream that does reach a final block must carry the right Adler-32 after it. The packfiles'
// streams end at a sync flush without a final block: all their input inflates, nothing is left
// pending. Damaged data is refused as zlib refuses it, with the bytes before the damage given.
//
// A build without ISA-L (QTOOL_ISAL off) has the same class, whose streams never begin: the
// readers then take zlib's.
#pragma once

#include <cstdint>

#include "qlib/cfile/qlib_compress.h"

struct isal_inflate_context;

// True when this build carries ISA-L's inflate.
bool isal_inflate_built();

class isal_inflate_stream : public qlib_compress {
 public:
  isal_inflate_stream();
  ~isal_inflate_stream() override;
  isal_inflate_stream(const isal_inflate_stream&) = delete;
  isal_inflate_stream& operator=(const isal_inflate_stream&) = delete;

  // Reading only: compression is refused.
  bool begin_compress(uint32_t type, uint32_t unused_a, uint32_t unused_b) override;
  bool compress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                uint32_t in_length, uint32_t* in_consumed, bool final) override;
  void end_compress() override;

  // Starts a zlib-format inflate stream; false without ISA-L or when its state cannot be had.
  bool begin_decompress(uint32_t unused_a, uint32_t unused_b) override;

  // One inflate step, answered as zlib's is: DECOMP_MORE when the output filled, DECOMP_ERROR
  // on damaged data (and from then on), else DECOMP_DONE. A null output drops what it decodes.
  int decompress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                 uint32_t in_length, uint32_t* in_consumed) override;

  // Ends the inflate stream; the state is kept for the next one.
  void end_decompress() override;

  // True when zlib's inflate might have come to another outcome from the input so far: the
  // stream was refused (zlib may refuse earlier or later), or its input stopped inside a
  // block's data (zlib decodes the last whole codes of a cut stream). False at a block's end
  // or inside a header, where both stand alike.
  bool left_undecided() const;

 private:
  isal_inflate_context* context_;  // made on the first begin
  bool open_;
};
