// The LZX codec (wimlib's general compressor interface, window 32 768), loaded the first
// time a stream needs it: most runs never touch LZX data and start without the codec's
// libraries.
#pragma once

#include <cstddef>

struct wimlib_compressor;
struct wimlib_decompressor;

// True once the codec is loaded; loads it on the first call. false when it cannot be.
bool lzx_codec_ready();

// Codec objects for chunks of at most max_block bytes; null when the codec is missing.
wimlib_compressor* lzx_codec_create_compressor(size_t max_block);
wimlib_decompressor* lzx_codec_create_decompressor(size_t max_block);
void lzx_codec_free_compressor(wimlib_compressor* compressor);
void lzx_codec_free_decompressor(wimlib_decompressor* decompressor);

// Compressed bytes written (0: the output did not fit in capacity).
size_t lzx_codec_compress(const void* in, size_t in_length, void* out, size_t capacity,
                          wimlib_compressor* compressor);

// True when the stored bytes decode to exactly out_length bytes.
bool lzx_codec_decompress(const void* in, size_t in_length, void* out, size_t out_length,
                          wimlib_decompressor* decompressor);
