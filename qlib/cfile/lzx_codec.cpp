/*
 * Loads the wimlib library at run time and forwards LZX work to six functions looked up in it. The
 * first call of lzx_codec_ready does the loading, and both create functions go through it. The
 * other calls do not check the load themselves: a non-null compressor or decompressor can only
 * come from a create function that succeeded, so it proves that the function table is filled. The
 * outcome of the load, good or bad, stands for the rest of the run.
 */
#include "qlib/cfile/lzx_codec_internal.h"

#include <wimlib.h>

#include <atomic>
#include <mutex>

#include "qlib/os/os_library.h"
#include "qlib/util/diagnostic.h"

namespace {

// The codec library's file name on this platform, chosen by the build.
const char WIMLIB_FILE[] = QTOOL_LZX_LIBRARY;

// The pointer types are taken from wimlib's own declarations, so they follow its header. decltype
// does not evaluate its operand, so this needs no link to the library.
struct codec_functions {
  decltype(&wimlib_create_compressor) create_compressor;
  decltype(&wimlib_compress) compress;
  decltype(&wimlib_free_compressor) free_compressor;
  decltype(&wimlib_create_decompressor) create_decompressor;
  decltype(&wimlib_decompress) decompress;
  decltype(&wimlib_free_decompressor) free_decompressor;
};

// The codec's functions once its library is loaded, and whether it was.
struct lzx_codec_state {
  codec_functions codec = {};
  std::atomic<bool> loaded{false};
  std::once_flag load_once;
};
lzx_codec_state state;

template <typename Function>
bool bind(os_library* library, const char* name, Function* out) {
  *out = reinterpret_cast<Function>(os_library_symbol(library, name));
  return *out != nullptr;
}

void load_codec() {
  os_library* library = os_library_load(WIMLIB_FILE);
  codec_functions found = {};
  // The chain stops at the first missing piece, and a library that failed to load is not searched
  // for symbols.
  bool complete = library && bind(library, "wimlib_create_compressor", &found.create_compressor) &&
                  bind(library, "wimlib_compress", &found.compress) &&
                  bind(library, "wimlib_free_compressor", &found.free_compressor) &&
                  bind(library, "wimlib_create_decompressor", &found.create_decompressor) &&
                  bind(library, "wimlib_decompress", &found.decompress) &&
                  bind(library, "wimlib_free_decompressor", &found.free_decompressor);
  if (!complete) {
    diagnostic("LZX data cannot be read or written: the LZX codec library %s could not be loaded",
               WIMLIB_FILE);
    return;
  }
  // The table is filled before the flag is set, so a thread that sees loaded as true also sees all
  // six pointers.
  state.codec = found;
  state.loaded.store(true);
}

}  // namespace

bool lzx_codec_ready() {
  // Concurrent first callers wait until the load has ended. A failed load returns normally, so it
  // counts as done: it is not retried and its message appears once.
  std::call_once(state.load_once, load_codec);
  return state.loaded.load();
}

wimlib_compressor* lzx_codec_create_compressor(size_t max_block) {
  wimlib_compressor* compressor = nullptr;
  // The readiness test must come first, because the pointers are null until the load succeeds.
  // wimlib returns 0 for success, and level 0 selects its default.
  if (!lzx_codec_ready() || state.codec.create_compressor(WIMLIB_COMPRESSION_TYPE_LZX, max_block, 0, &compressor) != 0) {
    return nullptr;
  }
  return compressor;
}

wimlib_decompressor* lzx_codec_create_decompressor(size_t max_block) {
  wimlib_decompressor* decompressor = nullptr;
  if (!lzx_codec_ready() || state.codec.create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, max_block, &decompressor) != 0) {
    return nullptr;
  }
  return decompressor;
}

void lzx_codec_free_compressor(wimlib_compressor* compressor) {
  // Without a loaded codec the function pointer is null, so a null object must not reach it.
  if (compressor) state.codec.free_compressor(compressor);
}

void lzx_codec_free_decompressor(wimlib_decompressor* decompressor) {
  if (decompressor) state.codec.free_decompressor(decompressor);
}

size_t lzx_codec_compress(const void* in, size_t in_length, void* out, size_t capacity,
                          wimlib_compressor* compressor) {
  // A null compressor gives 0, the same answer as output that does not fit.
  return compressor ? state.codec.compress(in, in_length, out, capacity, compressor) : 0;
}

bool lzx_codec_decompress(const void* in, size_t in_length, void* out, size_t out_length,
                          wimlib_decompressor* decompressor) {
  return decompressor && state.codec.decompress(in, in_length, out, out_length, decompressor) == 0;
}
