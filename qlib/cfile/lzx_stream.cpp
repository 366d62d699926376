/*
 * Turns a byte stream into LZX frames and back, in calls that may stop wherever input or output
 * runs out. A frame is two 16-bit words, the plain length and the stored length, each minus one,
 * followed by the stored bytes. Compression gathers input into chunks and seals each as a frame;
 * decompression gathers a header, then a body, and decodes it. Whatever does not fit the caller's
 * output is held in the object and delivered first by the next call. Each direction needs its
 * begin call first, and its end call drops held data but keeps the buffers and codec object for
 * reuse.
 */
#include "qlib/cfile/lzx_stream_internal.h"

#include <cstdlib>
#include <cstring>

#include "qlib/cfile/lzx_codec_internal.h"

namespace {

// The frame words are payload bytes: always little-endian, whatever the platform.
void put_frame_word(uint8_t* p, uint32_t value) {
  // Low byte first: 0x1234 is stored as 34 12.
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t get_frame_word(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A block of `size` bytes from the C heap, kept once made.
bool ensure_block(uint8_t** block, uint32_t size) {
  // The size counts only on the first call, so each pointer must be passed with the same size
  // every time.
  if (*block == nullptr) *block = static_cast<uint8_t*>(malloc(size));
  return *block != nullptr;
}

}  // namespace

// Nothing is allocated here; the begin calls create the codec objects and buffers on demand.
lzx_stream::lzx_stream()
    : compressor_(nullptr),
      chunk_(nullptr),
      chunk_length_(0),
      frame_(nullptr),
      frame_length_(0),
      frame_pos_(0),
      compressing_(false),
      decompressor_(nullptr),
      head_(),
      head_length_(0),
      raw_length_(0),
      stored_length_(0),
      body_(nullptr),
      body_length_(0),
      plain_(nullptr),
      plain_length_(0),
      plain_pos_(0),
      decompressing_(false),
      corrupt_(false) {}

lzx_stream::~lzx_stream() {
  lzx_codec_free_compressor(compressor_);
  lzx_codec_free_decompressor(decompressor_);
  free(chunk_);
  free(frame_);
  free(body_);
  free(plain_);
}

// ---- Compression ----

bool lzx_stream::begin_compress(uint32_t, uint32_t, uint32_t) {
  // Drops whatever an earlier stream left behind, so beginning again in mid-stream loses its held
  // bytes.
  end_compress();
  if (compressor_ == nullptr) compressor_ = lzx_codec_create_compressor(LZX_CHUNK_SIZE);
  if (compressor_ == nullptr) return false;
  if (!ensure_block(&chunk_, LZX_CHUNK_SIZE) || !ensure_block(&frame_, LZX_MAX_FRAME_SIZE)) {
    return false;
  }
  compressing_ = true;
  return true;
}

uint32_t lzx_stream::encode_frame(const uint8_t* chunk, uint32_t length, uint8_t* dst) {
  // Only output shorter than the chunk is worth keeping; the codec answers 0 otherwise.
  size_t stored = lzx_codec_compress(chunk, length, dst + LZX_FRAME_HEADER_SIZE, length - 1, compressor_);
  // A chunk that does not shrink is stored as it is, and equal lengths tell decode_frame so. A
  // chunk of 100 bytes packed into 60 gets the words 99 and 59; one that does not shrink gets 99
  // and 99.
  if (stored == 0 || stored >= length) {
    memcpy(dst + LZX_FRAME_HEADER_SIZE, chunk, length);
    stored = length;
  }
  put_frame_word(dst, length - 1);
  put_frame_word(dst + 2, static_cast<uint32_t>(stored) - 1);
  return LZX_FRAME_HEADER_SIZE + static_cast<uint32_t>(stored);
}

void lzx_stream::seal_chunk(const uint8_t* chunk, uint32_t length, uint8_t* out,
                            uint32_t out_capacity, uint32_t* out_pos) {
  // The test uses the largest size the frame can have, because the packed size is not known yet.
  // Otherwise the frame goes to frame_, which must be empty: compress drains it before each seal.
  if (out_capacity - *out_pos >= LZX_FRAME_HEADER_SIZE + length) {
    *out_pos += encode_frame(chunk, length, out + *out_pos);
  } else {
    frame_length_ = encode_frame(chunk, length, frame_);
    frame_pos_ = 0;
  }
}

bool lzx_stream::compress(void* out_bytes, uint32_t out_capacity, uint32_t* out_produced,
                          const void* in_bytes, uint32_t in_length, uint32_t* in_consumed,
                          bool final) {
  uint8_t* out = static_cast<uint8_t*>(out_bytes);
  const uint8_t* in = static_cast<const uint8_t*>(in_bytes);
  uint32_t out_pos = 0;
  uint32_t in_pos = 0;
  *out_produced = 0;
  *in_consumed = 0;
  if (!compressing_) return false;
  if (out == nullptr) out_capacity = 0;
  // A call without input works as a flush and seals a partly filled chunk.
  const bool seal_partial = final || in_length == 0;

  for (;;) {
    // A held frame goes out before anything new is sealed, which keeps the frames in order and
    // frame_ free.
    if (frame_pos_ < frame_length_) {
      const uint32_t n = min_u32(frame_length_ - frame_pos_, out_capacity - out_pos);
      if (n != 0) memcpy(out + out_pos, frame_ + frame_pos_, n);
      out_pos += n;
      frame_pos_ += n;
      if (frame_pos_ < frame_length_) break;  // output full
      frame_pos_ = frame_length_ = 0;
    }
    const uint32_t left = in_length - in_pos;
    // A full chunk is taken straight from the input only when chunk_ is empty; otherwise it would
    // overtake the bytes already gathered.
    if (left != 0 && chunk_length_ == 0 && left >= LZX_CHUNK_SIZE) {
      seal_chunk(in + in_pos, LZX_CHUNK_SIZE, out, out_capacity, &out_pos);
      in_pos += LZX_CHUNK_SIZE;
    } else if (left != 0) {
      const uint32_t n = min_u32(LZX_CHUNK_SIZE - chunk_length_, left);
      memcpy(chunk_ + chunk_length_, in + in_pos, n);
      chunk_length_ += n;
      in_pos += n;
      if (chunk_length_ == LZX_CHUNK_SIZE) {
        seal_chunk(chunk_, chunk_length_, out, out_capacity, &out_pos);
        chunk_length_ = 0;
      }
    } else if (seal_partial && chunk_length_ != 0) {
      // Reached only once all input is taken, so a short frame comes last in this call. The next
      // turn of the loop delivers it if it went to frame_.
      seal_chunk(chunk_, chunk_length_, out, out_capacity, &out_pos);
      chunk_length_ = 0;
    } else {
      break;
    }
  }

  *out_produced = out_pos;
  *in_consumed = in_pos;
  // Success here does not mean that all input was taken; the caller must go by in_consumed.
  if (!final) return true;
  // A final call must leave nothing behind: what did not fit stays held for the caller.
  return in_pos == in_length && frame_pos_ == frame_length_ && chunk_length_ == 0;
}

void lzx_stream::end_compress() {
  chunk_length_ = 0;
  frame_length_ = 0;
  frame_pos_ = 0;
  compressing_ = false;
}

// ---- Decompression ----

bool lzx_stream::begin_decompress(uint32_t, uint32_t) {
  // Also clears the corrupt mark, so a stream object that met bad data can be used again.
  end_decompress();
  if (decompressor_ == nullptr) decompressor_ = lzx_codec_create_decompressor(LZX_CHUNK_SIZE);
  if (decompressor_ == nullptr) return false;
  if (!ensure_block(&body_, LZX_CHUNK_SIZE) || !ensure_block(&plain_, LZX_CHUNK_SIZE)) {
    return false;
  }
  decompressing_ = true;
  return true;
}

bool lzx_stream::decode_frame(const uint8_t* body, uint8_t* dst) {
  if (stored_length_ == raw_length_) {
    memcpy(dst, body, raw_length_);
    return true;
  }
  return lzx_codec_decompress(body, stored_length_, dst, raw_length_, decompressor_);
}

int lzx_stream::decompress(void* out_bytes, uint32_t out_capacity, uint32_t* out_produced,
                           const void* in_bytes, uint32_t in_length, uint32_t* in_consumed) {
  uint8_t* out = static_cast<uint8_t*>(out_bytes);
  const uint8_t* in = static_cast<const uint8_t*>(in_bytes);
  uint32_t out_pos = 0;
  uint32_t in_pos = 0;
  *out_produced = 0;
  *in_consumed = 0;
  if (!decompressing_ || corrupt_) return DECOMP_ERROR;

  for (;;) {
    if (plain_pos_ < plain_length_) {
      const uint32_t held = plain_length_ - plain_pos_;
      // A null output skips data: held bytes are dropped as if delivered, and out_produced stays
      // 0.
      const uint32_t n = out == nullptr ? held : min_u32(held, out_capacity - out_pos);
      if (out != nullptr && n != 0) {
        memcpy(out + out_pos, plain_ + plain_pos_, n);
        out_pos += n;
      }
      plain_pos_ += n;
      if (plain_pos_ < plain_length_) break;  // output full
      plain_pos_ = plain_length_ = 0;
    }
    if (in_pos == in_length) break;

    if (head_length_ < LZX_FRAME_HEADER_SIZE) {
      // The header may be split between calls, so it is gathered in head_ first.
      const uint32_t n = min_u32(LZX_FRAME_HEADER_SIZE - head_length_, in_length - in_pos);
      memcpy(head_ + head_length_, in + in_pos, n);
      head_length_ += n;
      in_pos += n;
      if (head_length_ < LZX_FRAME_HEADER_SIZE) continue;
      // Undoes the minus one of the encoder: words 99 and 59 mean 100 plain bytes from 60 stored
      // ones.
      raw_length_ = get_frame_word(head_) + 1;
      stored_length_ = get_frame_word(head_ + 2) + 1;
      body_length_ = 0;
      // encode_frame falls back to the plain bytes, so a stored length above the plain one marks a
      // damaged header.
      if (stored_length_ > raw_length_) {
        corrupt_ = true;
        break;
      }
      continue;
    }

    const uint8_t* body;
    const uint32_t left = in_length - in_pos;
    // A body that lies whole in the input is decoded from there without a copy. Once part of it is
    // in body_, the rest must follow it there.
    if (body_length_ == 0 && left >= stored_length_) {
      body = in + in_pos;
      in_pos += stored_length_;
    } else {
      const uint32_t n = min_u32(stored_length_ - body_length_, left);
      memcpy(body_ + body_length_, in + in_pos, n);
      body_length_ += n;
      in_pos += n;
      if (body_length_ < stored_length_) continue;
      body = body_;
    }
    // With room for only 30 bytes of a 100-byte frame, all 100 are decoded into plain_; 30 go out
    // now and 70 wait for the next call.
    const bool direct = out != nullptr && out_capacity - out_pos >= raw_length_;
    if (!decode_frame(body, direct ? out + out_pos : plain_)) {
      corrupt_ = true;
      break;
    }
    if (direct) {
      out_pos += raw_length_;
    } else {
      plain_length_ = raw_length_;
      plain_pos_ = 0;
    }
    // The next input byte begins a new header, even while decoded bytes still wait in plain_.
    head_length_ = 0;
    body_length_ = 0;
  }

  *out_produced = out_pos;
  *in_consumed = in_pos;
  // The error stays until end_decompress or a new begin. Bytes of earlier good frames are still
  // counted in out_produced.
  if (corrupt_) return DECOMP_ERROR;
  // Done means only that the input is used up and no decoded bytes are held. It is also returned
  // when the input stops inside a frame, whose gathered part is kept for the next call.
  return in_pos < in_length || plain_pos_ < plain_length_ ? DECOMP_MORE : DECOMP_DONE;
}

void lzx_stream::end_decompress() {
  head_length_ = 0;
  body_length_ = 0;
  plain_length_ = 0;
  plain_pos_ = 0;
  decompressing_ = false;
  corrupt_ = false;
}
