#include "qlib/cfile/zlib_stream.h"

#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/cfile/packfile_format.h"

namespace {

const char* const MODULE = "util\\zlib_qlib";

constexpr int ZLIB_WINDOW_BITS = 15;
constexpr int ZLIB_MEM_LEVEL = 8;
constexpr uint32_t ZLIB_WINDOW_SIZE = 1u << ZLIB_WINDOW_BITS;
constexpr int EDGE_MEM_LEVEL = 9;
constexpr uint32_t DISCARD_SCRATCH_SIZE = 2048;

// Maps one inflate step onto the stream answers. A buffer error only means no progress was
// possible: harmless once the input is used up, a stall while input remains.
int decomp_answer(int rc, bool output_full, uInt input_left) {
  switch (rc) {
    case Z_OK:
      return output_full ? DECOMP_MORE : DECOMP_DONE;
    case Z_STREAM_END:
      return DECOMP_DONE;
    case Z_BUF_ERROR:
      return input_left == 0 ? DECOMP_DONE : DECOMP_ERROR;
    default:
      return DECOMP_ERROR;
  }
}

}  // namespace

zlib_stream::zlib_stream() : mode_(MODE_IDLE) { memset(&stream_, 0, sizeof(stream_)); }

zlib_stream::~zlib_stream() { end_any(); }

void zlib_stream::end_any() {
  if (mode_ == MODE_DEFLATE) deflateEnd(&stream_);
  if (mode_ == MODE_INFLATE) inflateEnd(&stream_);
  mode_ = MODE_IDLE;
}

bool zlib_stream::begin_compress(uint32_t type, uint32_t, uint32_t) {
  end_any();
  memset(&stream_, 0, sizeof(stream_));
  int rc;
  switch (type) {
    case ZC_ZLIB_FAST:
    case ZC_ZLIB_BEST:
      rc = deflateInit2(&stream_, static_cast<int>(type), Z_DEFLATED, ZLIB_WINDOW_BITS,
                        ZLIB_MEM_LEVEL, Z_DEFAULT_STRATEGY);
      break;
    case ZC_ZLIB_EDGE:
      rc = deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -ZLIB_WINDOW_BITS,
                        EDGE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
      break;
    default:
      Q_ERROR(MODULE, "Unknown compression type!");
      return false;
  }
  if (rc != Z_OK) return false;
  mode_ = MODE_DEFLATE;
  return true;
}

bool zlib_stream::begin_compress_after(uint32_t type, const uint8_t* history,
                                       uint32_t history_length) {
  // Level 1 leaves the strings inside long matches out of its hash chains, which a primed
  // window cannot reproduce; level 9 inserts every string.
  if (type != ZC_ZLIB_BEST) return false;
  end_any();
  memset(&stream_, 0, sizeof(stream_));
  if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -ZLIB_WINDOW_BITS, ZLIB_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  mode_ = MODE_DEFLATE;
  uint32_t window = history_length < ZLIB_WINDOW_SIZE ? history_length : ZLIB_WINDOW_SIZE;
  if (window == 0) return true;
  if (deflateSetDictionary(&stream_, history + history_length - window, window) == Z_OK) return true;
  end_any();
  return false;
}

bool zlib_stream::compress(void* out, uint32_t out_capacity, uint32_t* out_produced,
                           const void* in, uint32_t in_length, uint32_t* in_consumed,
                           bool final) {
  *out_produced = 0;
  *in_consumed = 0;
  if (mode_ != MODE_DEFLATE) return false;
  stream_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  stream_.avail_in = in_length;
  stream_.next_out = static_cast<Bytef*>(out);
  stream_.avail_out = out_capacity;
  const int rc = deflate(&stream_, final ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  *out_produced = out_capacity - stream_.avail_out;
  *in_consumed = in_length - stream_.avail_in;
  stream_.next_in = nullptr;
  stream_.next_out = nullptr;
  if (final && stream_.avail_out == 0) return false;
  if (rc == Z_OK) return true;
  // With no input and room to write, "no progress" means everything is already flushed.
  return rc == Z_BUF_ERROR && in_length == 0 && out_capacity != 0;
}

void zlib_stream::end_compress() {
  if (mode_ == MODE_DEFLATE) end_any();
}

bool zlib_stream::begin_decompress(uint32_t, uint32_t) {
  end_any();
  memset(&stream_, 0, sizeof(stream_));
  if (inflateInit2(&stream_, ZLIB_WINDOW_BITS) != Z_OK) return false;
  mode_ = MODE_INFLATE;
  return true;
}

int zlib_stream::decompress(void* out, uint32_t out_capacity, uint32_t* out_produced,
                            const void* in, uint32_t in_length, uint32_t* in_consumed) {
  *out_produced = 0;
  *in_consumed = 0;
  if (mode_ != MODE_INFLATE) return DECOMP_ERROR;
  stream_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  stream_.avail_in = in_length;
  int rc;
  bool output_full;
  if (out != nullptr) {
    stream_.next_out = static_cast<Bytef*>(out);
    stream_.avail_out = out_capacity;
    rc = inflate(&stream_, Z_SYNC_FLUSH);
    output_full = stream_.avail_out == 0;
    *out_produced = out_capacity - stream_.avail_out;
  } else {
    // Keep going while steps fill the scratch, even once the input is used up: inflate may
    // still hold decoded bytes, which a skip must not leave for the next real output.
    Bytef scratch[DISCARD_SCRATCH_SIZE];
    do {
      stream_.next_out = scratch;
      stream_.avail_out = DISCARD_SCRATCH_SIZE;
      rc = inflate(&stream_, Z_SYNC_FLUSH);
      output_full = stream_.avail_out == 0;
    } while (rc == Z_OK && output_full);
  }
  *in_consumed = in_length - stream_.avail_in;
  const int answer = decomp_answer(rc, output_full, stream_.avail_in);
  stream_.next_in = nullptr;
  stream_.next_out = nullptr;
  return answer;
}

void zlib_stream::end_decompress() {
  if (mode_ == MODE_INFLATE) end_any();
}
