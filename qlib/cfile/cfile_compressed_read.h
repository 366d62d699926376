// The decompressor set and the compressed reads: stored bytes of a file record or of a memory
// block inflated on the way in, into one destination or a chain of destinations (or a sink
// that takes each destination's bytes as they come). The handle-level reads are
// cf_read_compressed and friends in cfile.h.
#pragma once

#include <cstdint>

#include "qlib/cfile/qlib_compress.h"

struct os_file_record;

const uint32_t CF_DECOMPRESSORS_PER_KIND = 3;
const uint32_t CF_READ_POOL_SIZE = 786432;   // two input pieces and the chain scratch
const uint32_t CF_CHAIN_SCRATCH_SIZE = 524288;
const uint32_t CF_CHAIN_SMALL_STORED = 4096;  // below this a chain read is one read and one step
const uint32_t CF_INFLATE_OUTPUT_LIMIT = 104857600;
const uint32_t CF_MEMORY_CHAIN_POOL_SIZE = 262144;

// ---- Decompressors ----

// The inflaters of zlib-type data: ISA-L's and zlib's give the same bytes and the same
// refusals, ISA-L's faster. The default is ISA-L's where the build has it.
enum cf_zlib_inflater { CF_ZLIB_INFLATER_ISAL, CF_ZLIB_INFLATER_ZLIB };
// Chooses the inflater of the zlib-type reads that begin from now on; ISA-L's stays zlib's in
// a build without it.
void cf_set_zlib_inflater(cf_zlib_inflater inflater);
// The inflater that zlib-type reads begin with now.
cf_zlib_inflater cf_get_zlib_inflater();

// Whether zlib's inflate might have come to another outcome than the decompressor's stream
// so far: ISA-L's leaves the last bits of a stream cut inside a block undecoded, and reads on
// through some damaged block headers that zlib refuses at once. A read that came up short
// with such a stream is made again with zlib's, so that its outcome is zlib's.
bool cf_inflate_left_undecided(const qlib_compress* decompressor);

// A free decompressor for the compression type (10 and 11 take an LZX stream, every other
// type the chosen zlib-type inflater), now in use; null when all of that kind are taken.
qlib_compress* cf_acquire_decompressor(uint32_t compression_type);
// The same with the zlib-type inflater named.
qlib_compress* cf_acquire_decompressor_with(uint32_t compression_type, cf_zlib_inflater inflater);
// Gives a decompressor back.
void cf_release_decompressor(qlib_compress* decompressor);

// ---- Compressed reads ----

// Reads `stored` zlib bytes at the offset and inflates them into the destination, which holds
// `capacity` bytes; double-buffered above one piece. The bytes produced, 0 on cancel or when
// no decompressor is free.
uint32_t cf_inflate_whole(void* destination, uint32_t capacity, uint32_t stored,
                          os_file_record* record, uint64_t offset);

// Inflates `stored` bytes of one memory block into the destination (zlib); the bytes produced.
uint32_t cf_inflate_memory(void* destination, uint32_t capacity, const void* input,
                           uint32_t stored);

// The sink that fills destination buffers one after another, each from its start (a null
// destination drops its bytes): what the buffer forms of the chain reads hand their output to.
struct cf_chain_buffers {
  void** destinations;
  uint32_t index;
  uint8_t* at;
};
cf_chain_buffers cf_chain_buffers_for(void** destinations);
bool cf_chain_copy_to_buffers(uint32_t index, const void* bytes, uint32_t length, void* context);

// Reads `stored` bytes at the offset and inflates them as one stream, filling the
// destinations one after another, each with its size (a null destination drops its bytes);
// stops at `total` or when the stream gives nothing more. Types 1 and 9 only.
uint32_t cf_inflate_chain(void** destinations, uint32_t stored, uint32_t total,
                          const uint32_t* sizes, uint32_t count, os_file_record* record,
                          int32_t device, uint64_t offset, uint32_t compression_type);
// The same, handing each destination's bytes to the sink as they are inflated instead of
// filling buffers: memory stays that of the read pieces whatever the sizes.
uint32_t cf_inflate_chain_to(cf_chain_sink sink, void* context, uint32_t stored, uint32_t total,
                             const uint32_t* sizes, uint32_t count, os_file_record* record,
                             int32_t device, uint64_t offset, uint32_t compression_type);

// The same over stored bytes already in memory; types 1, 9 and 11.
uint32_t cf_inflate_chain_memory(void** destinations, const void* input, uint32_t stored,
                                 uint32_t total, const uint32_t* sizes, uint32_t count,
                                 uint32_t compression_type);
uint32_t cf_inflate_chain_memory_to(cf_chain_sink sink, void* context, const void* input,
                                    uint32_t stored, uint32_t total, const uint32_t* sizes,
                                    uint32_t count, uint32_t compression_type);
