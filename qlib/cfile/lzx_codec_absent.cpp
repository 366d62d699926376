// The LZX codec of a build made without the codec library: every LZX stream is refused, and
// the first refusal says why.
#include "qlib/cfile/lzx_codec_internal.h"

#include <atomic>

#include "qlib/util/diagnostic.h"

namespace {

std::atomic<bool> reported{false};

}  // namespace

bool lzx_codec_ready() {
  if (!reported.exchange(true)) {
    diagnostic("LZX data cannot be read or written: this build was made without the LZX codec "
               "library %s (QTOOL_LZX)",
               QTOOL_LZX_LIBRARY);
  }
  return false;
}

wimlib_compressor* lzx_codec_create_compressor(size_t) {
  lzx_codec_ready();
  return nullptr;
}

wimlib_decompressor* lzx_codec_create_decompressor(size_t) {
  lzx_codec_ready();
  return nullptr;
}

void lzx_codec_free_compressor(wimlib_compressor*) {}

void lzx_codec_free_decompressor(wimlib_decompressor*) {}

size_t lzx_codec_compress(const void*, size_t, void*, size_t, wimlib_compressor*) { return 0; }

bool lzx_codec_decompress(const void*, size_t, void*, size_t, wimlib_decompressor*) {
  return false;
}
