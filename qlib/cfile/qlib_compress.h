// The compression stream interface: the packfile writer compresses through it and the file
// layer inflates through it. An object holds one compression or decompression state at a
// time and is reused: begin, one or more calls, end. Byte counts cover one call only.
#pragma once

#include <cstdint>

// Answers of decompress.
enum : int {
  DECOMP_DONE = 0,   // the input given was used up; call again only with more input
  DECOMP_ERROR = 1,  // the stored data is corrupt, or no progress is possible
  DECOMP_MORE = 2,   // the output space ran out; call again with the rest of the input
};

// Receives, in order, the bytes a chain read inflates for destination `index` (several calls
// a destination); false stops the read, which then comes up short.
typedef bool (*cf_chain_sink)(uint32_t index, const void* bytes, uint32_t length, void* context);

class qlib_compress {
 public:
  virtual ~qlib_compress() {}

  // Starts a compression stream of the type (ZC_* of the packfile format); the two words are
  // not used. false when the type is not this stream's or the codec refuses.
  virtual bool begin_compress(uint32_t type, uint32_t unused_a, uint32_t unused_b) = 0;

  // Compresses input into output as far as both allow; final ends the input of this call so
  // that everything fed so far can be read back from the output produced. false when the
  // codec fails, or final is set and the output did not fit.
  virtual bool compress(void* out, uint32_t out_capacity, uint32_t* out_produced,
                        const void* in, uint32_t in_length, uint32_t* in_consumed,
                        bool final) = 0;

  // Ends the compression stream.
  virtual void end_compress() = 0;

  // Starts a decompression stream; the two words are not used. false when the codec cannot
  // be set up.
  virtual bool begin_decompress(uint32_t unused_a, uint32_t unused_b) = 0;

  // Decompresses input into output (null: decoded bytes are dropped and none are counted as
  // produced); answers DECOMP_DONE, DECOMP_ERROR or DECOMP_MORE.
  virtual int decompress(void* out, uint32_t out_capacity, uint32_t* out_produced,
                         const void* in, uint32_t in_length, uint32_t* in_consumed) = 0;

  // Ends the decompression stream.
  virtual void end_decompress() = 0;
};
