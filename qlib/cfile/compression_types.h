// The compression types of the packfile format in one table: what each is called, how its
// stream is cut, whether this build reads its packfiles back, whether its condensed form may
// be compressed by several threads, and which codec objects write and read it. The layout,
// the reader, the writer and its threaded pass, the decompressor set, the listing and verify
// ask the table instead of telling types apart themselves, so that a new type is its codec
// file, a row here and a line of the CMake list.
//
// A type names the codec that writes it and the codec that reads it apart: a faster inflater
// may serve the reads of a type whose writer stays the same.
#pragma once

#include <cstdint>

// How a type's compressed bytes are cut.
enum compression_stream_kind : uint8_t {
  COMPRESSION_STREAM_NONE,         // stored as they are, or no type of the format
  COMPRESSION_STREAM_ZLIB,         // a zlib-format stream per entry, or one over a condensed image
  COMPRESSION_STREAM_EDGE_BLOCKS,  // raw deflate pieces, each behind an Edge block header
  COMPRESSION_STREAM_CHUNKS,       // pieces compressed alone; condensed, they run on across entries
};

// The codec objects of this build (see compression_codecs_internal.h).
enum compression_codec : uint8_t {
  COMPRESSION_CODEC_NONE,
  COMPRESSION_CODEC_ZLIB,
  COMPRESSION_CODEC_LZX,
  COMPRESSION_CODEC_ISAL,  // reads zlib-format data only, faster; the decompressor set's choice
  COMPRESSION_CODEC_COUNT,
};

// One row of the table.
struct compression_type_info {
  uint32_t type;  // the ZC_* value stored in the flags
  const char* name;  // as the listings print it
  compression_stream_kind stream_kind;
  bool decodable_here;      // extraction, verify and mounts inflate its packfiles on this machine
  bool condensed_threaded;  // its condensed form may go through the threaded pass
  uint32_t piece_size;      // the compressor's input piece; 0 when it takes any length
  compression_codec encoder;  // writes it; COMPRESSION_CODEC_NONE when nothing here can
  compression_codec decoder;  // reads it; COMPRESSION_CODEC_NONE when nothing here can
};

// The row of a type; null for a number that is no type of the format.
const compression_type_info* compression_type_find(uint32_t type);

// True when packfiles of the type are inflated here.
bool compression_type_decodable_here(uint32_t type);

// True when the type is one of the format's compressions that this machine does not inflate
// from packfiles: they exist, and are told rather than read.
bool compression_type_decoded_elsewhere(uint32_t type);
