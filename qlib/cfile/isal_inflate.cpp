#include <isa-l/igzip_lib.h>

#include <new>

#include "qlib/cfile/isal_inflate_internal.h"

namespace {

constexpr uint32_t ZLIB_HEADER_SIZE = 2;
constexpr uint32_t ZLIB_DICTIONARY_ID_SIZE = 4;
constexpr uint32_t ZLIB_DEFLATED = 8;
constexpr uint32_t ZLIB_MAX_WINDOW_BITS = 15;
constexpr uint32_t ZLIB_PRESET_DICTIONARY = 0x20;
constexpr uint32_t DISCARD_SCRATCH_SIZE = 16384;

enum header_state { HEADER_PENDING, HEADER_BAD, HEADER_READ };

}  // namespace

// ISA-L's state and what this stream keeps around it: the zlib header gathered across calls,
// and whether the stream has ended or failed (both are final until the next begin).
struct isal_inflate_context {
  inflate_state state;
  uint8_t header[ZLIB_HEADER_SIZE];
  uint32_t header_have;
  uint32_t header_need;
  bool finished;
  bool failed;
  uint8_t scratch[DISCARD_SCRATCH_SIZE];
};

namespace {

// What zlib refuses in a header: a check that fails, another method, a window above 32 KiB.
// A preset dictionary is refused too, but only once its id has been read, as zlib does.
bool header_acceptable(const uint8_t header[ZLIB_HEADER_SIZE]) {
  const uint32_t cmf = header[0];
  const uint32_t flg = header[1];
  if (((cmf << 8) | flg) % 31 != 0) return false;
  if ((cmf & 0x0f) != ZLIB_DEFLATED) return false;
  return (cmf >> 4) + 8 <= ZLIB_MAX_WINDOW_BITS;
}

// Takes header bytes from the input as far as they are still wanted.
header_state take_header(isal_inflate_context* c, const uint8_t** input, uint32_t* left) {
  while (c->header_have < c->header_need && *left > 0) {
    if (c->header_have < ZLIB_HEADER_SIZE) c->header[c->header_have] = **input;
    ++c->header_have;
    ++*input;
    --*left;
    if (c->header_have != ZLIB_HEADER_SIZE) continue;
    if (!header_acceptable(c->header)) return HEADER_BAD;
    if (c->header[1] & ZLIB_PRESET_DICTIONARY) c->header_need += ZLIB_DICTIONARY_ID_SIZE;
  }
  if (c->header_have < c->header_need) return HEADER_PENDING;
  return c->header_need == ZLIB_HEADER_SIZE ? HEADER_READ : HEADER_BAD;
}

// One call of ISA-L into the output; with a null output, calls into the scratch for as long
// as they fill it, so that nothing decoded is left pending for the next real output.
int inflate_step(isal_inflate_context* c, void* out, uint32_t out_capacity, uint32_t* out_produced) {
  inflate_state& s = c->state;
  if (out != nullptr) {
    s.next_out = static_cast<uint8_t*>(out);
    s.avail_out = out_capacity;
    const int rc = isal_inflate(&s);
    *out_produced = out_capacity - s.avail_out;
    return rc;
  }
  int rc;
  do {
    s.next_out = c->scratch;
    s.avail_out = DISCARD_SCRATCH_SIZE;
    rc = isal_inflate(&s);
  } while (rc == ISAL_DECOMP_OK && s.avail_out == 0 && s.block_state != ISAL_BLOCK_FINISH);
  s.avail_out = 1;  // dropped output never counts as a full output
  return rc;
}

}  // namespace

bool isal_inflate_built() { return true; }

isal_inflate_stream::isal_inflate_stream() : context_(nullptr), open_(false) {}

isal_inflate_stream::~isal_inflate_stream() { delete context_; }

bool isal_inflate_stream::begin_compress(uint32_t, uint32_t, uint32_t) { return false; }

bool isal_inflate_stream::compress(void*, uint32_t, uint32_t* out_produced, const void*, uint32_t,
                                   uint32_t* in_consumed, bool) {
  *out_produced = 0;
  *in_consumed = 0;
  return false;
}

void isal_inflate_stream::end_compress() {}

bool isal_inflate_stream::begin_decompress(uint32_t, uint32_t) {
  open_ = false;
  if (context_ == nullptr) context_ = new (std::nothrow) isal_inflate_context;
  if (context_ == nullptr) return false;
  isal_inflate_init(&context_->state);
  // Raw deflate after the header this stream reads itself; an Adler-32 checked after a
  // final block, as zlib checks it.
  context_->state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
  context_->state.hist_bits = 0;
  context_->header_have = 0;
  context_->header_need = ZLIB_HEADER_SIZE;
  context_->finished = false;
  context_->failed = false;
  open_ = true;
  return true;
}

int isal_inflate_stream::decompress(void* out, uint32_t out_capacity, uint32_t* out_produced,
                                    const void* in, uint32_t in_length, uint32_t* in_consumed) {
  *out_produced = 0;
  *in_consumed = 0;
  if (!open_ || context_->failed) return DECOMP_ERROR;
  isal_inflate_context* c = context_;
  const uint8_t* input = static_cast<const uint8_t*>(in);
  uint32_t left = in_length;
  const header_state header = take_header(c, &input, &left);
  *in_consumed = in_length - left;
  if (header == HEADER_BAD) {
    c->failed = true;
    return DECOMP_ERROR;
  }
  // Once the stream has ended, what follows it is left unread, as zlib leaves it. A call
  // without input still runs: output that did not fit the last call comes out now.
  if (header == HEADER_PENDING || c->finished) return DECOMP_DONE;
  c->state.next_in = const_cast<uint8_t*>(input);
  c->state.avail_in = left;
  const int rc = inflate_step(c, out, out_capacity, out_produced);
  *in_consumed = in_length - c->state.avail_in;
  const bool output_full = c->state.avail_out == 0;
  c->state.next_in = nullptr;
  c->state.next_out = nullptr;
  if (rc != ISAL_DECOMP_OK) {
    c->failed = true;
    return DECOMP_ERROR;
  }
  if (c->state.block_state == ISAL_BLOCK_FINISH) {
    c->finished = true;
    return DECOMP_DONE;
  }
  return output_full ? DECOMP_MORE : DECOMP_DONE;
}

void isal_inflate_stream::end_decompress() { open_ = false; }

bool isal_inflate_stream::left_undecided() const {
  if (context_ == nullptr) return false;
  const isal_inflate_context* c = context_;
  if (c->failed) return true;
  if (c->finished || c->header_have < c->header_need) return false;
  // Inside a block header neither inflater has anything to give; inside a block's data zlib
  // may have decoded further.
  const bool in_block = c->state.block_state == ISAL_BLOCK_TYPE0 || c->state.block_state == ISAL_BLOCK_CODED;
  return in_block || c->state.tmp_out_valid > c->state.tmp_out_processed;
}
