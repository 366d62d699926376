// The LZX compression stream (ZC_LZX) over wimlib's LZX codec, window 32 768 bytes.
//
// The codec compresses blocks, not streams, so a stream is framed as a run of chunks. The
// input is cut into chunks of 32 768 bytes; each chunk is compressed by itself and stored as
//
//   bytes 0-1   raw length - 1      (little-endian; raw length 1 to 32 768)
//   bytes 2-3   stored length - 1   (little-endian)
//   then        stored-length bytes: LZX data when the stored length is shorter than the raw
//               length, otherwise the chunk's own bytes (data that does not shrink)
//
// The frame words are payload, never swapped for the platform. A stored length above the raw
// length is corrupt.
//
// Compressing holds a partial chunk back across calls until it fills, and holds back the
// framed chunk that did not fit the output yet; a call with no input, or with final, seals the
// partial chunk, and final emits everything so that the next input starts a new stream.
// Decompressing accepts the stored bytes in pieces of any length, split anywhere, and holds
// back decoded bytes that did not fit the output.
//
// The codec objects and chunk buffers are made on first use and kept until the stream object
// goes away, so that packing entry by entry does not rebuild them.
#pragma once

#include <cstdint>

#include "qlib/cfile/qlib_compress.h"

struct wimlib_compressor;
struct wimlib_decompressor;

constexpr uint32_t LZX_WINDOW_SIZE = 32768;
constexpr uint32_t LZX_CHUNK_SIZE = LZX_WINDOW_SIZE;
constexpr uint32_t LZX_FRAME_HEADER_SIZE = 4;
constexpr uint32_t LZX_MAX_FRAME_SIZE = LZX_FRAME_HEADER_SIZE + LZX_CHUNK_SIZE;

class lzx_stream : public qlib_compress {
 public:
  lzx_stream();
  ~lzx_stream() override;
  lzx_stream(const lzx_stream&) = delete;
  lzx_stream& operator=(const lzx_stream&) = delete;

  // Starts a stream (the type is not looked at); false when the codec or its buffers cannot
  // be had.
  bool begin_compress(uint32_t type, uint32_t unused_a, uint32_t unused_b) override;

  // Takes input and emits framed chunks as far as the capacities allow. false when no stream
  // was begun, or final is set and the input or held-back output did not fit; the held-back
  // output then stays for another call.
  bool compress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                uint32_t in_length, uint32_t* in_consumed, bool final) override;

  // Ends the stream; anything still held back is dropped.
  void end_compress() override;

  // Starts a stream; false when the codec or its buffers cannot be had.
  bool begin_decompress(uint32_t unused_a, uint32_t unused_b) override;

  // DECOMP_MORE when input was left unconsumed or decoded bytes are still held back,
  // DECOMP_ERROR on a corrupt chunk (and from then on), else DECOMP_DONE.
  int decompress(void* out, uint32_t out_capacity, uint32_t* out_produced, const void* in,
                 uint32_t in_length, uint32_t* in_consumed) override;

  // Ends the stream; anything still held back is dropped.
  void end_decompress() override;

 private:
  // Compresses one chunk into a frame at dst (room for LZX_MAX_FRAME_SIZE); the frame length.
  uint32_t encode_frame(const uint8_t* chunk, uint32_t length, uint8_t* dst);

  // Frames a chunk straight into the output when it surely fits, else into the held frame.
  void seal_chunk(const uint8_t* chunk, uint32_t length, uint8_t* out, uint32_t out_capacity,
                  uint32_t* out_pos);

  // Decodes the collected chunk body into dst (room for the raw length); false when corrupt.
  bool decode_frame(const uint8_t* body, uint8_t* dst);

  wimlib_compressor* compressor_;
  uint8_t* chunk_;  // raw input of the chunk being filled
  uint32_t chunk_length_;
  uint8_t* frame_;  // a framed chunk waiting for output space
  uint32_t frame_length_;
  uint32_t frame_pos_;
  bool compressing_;

  wimlib_decompressor* decompressor_;
  uint8_t head_[LZX_FRAME_HEADER_SIZE];  // frame header, which may arrive split across calls
  uint32_t head_length_;
  uint32_t raw_length_;
  uint32_t stored_length_;
  uint8_t* body_;  // stored bytes of the current frame when split across calls
  uint32_t body_length_;
  uint8_t* plain_;  // decoded bytes waiting for output space
  uint32_t plain_length_;
  uint32_t plain_pos_;
  bool decompressing_;
  bool corrupt_;
};
