// The ISA-L inflate of a build made without ISA-L: its streams never begin, so every
// zlib-type read is served by zlib's inflate.
#include "qlib/cfile/isal_inflate_internal.h"

bool isal_inflate_built() { return false; }

isal_inflate_stream::isal_inflate_stream() : context_(nullptr), open_(false) {}

isal_inflate_stream::~isal_inflate_stream() {}

bool isal_inflate_stream::begin_compress(uint32_t, uint32_t, uint32_t) { return false; }

bool isal_inflate_stream::compress(void*, uint32_t, uint32_t* out_produced, const void*, uint32_t,
                                   uint32_t* in_consumed, bool) {
  *out_produced = 0;
  *in_consumed = 0;
  return false;
}

void isal_inflate_stream::end_compress() {}

bool isal_inflate_stream::begin_decompress(uint32_t, uint32_t) { return false; }

int isal_inflate_stream::decompress(void*, uint32_t, uint32_t* out_produced, const void*,
                                    uint32_t, uint32_t* in_consumed) {
  *out_produced = 0;
  *in_consumed = 0;
  return DECOMP_ERROR;
}

void isal_inflate_stream::end_decompress() {}

bool isal_inflate_stream::left_undecided() const { return false; }
