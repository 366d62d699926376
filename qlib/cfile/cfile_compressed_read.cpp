// Compressed reads: the decompressor set, the double-buffered read of stored bytes from a
// file record, and the whole and chain inflates over it and over memory. The handle-level
// reads that keep the handle's position and errors are the handle's own, in cfile.cpp.
#include "qlib/cfile/cfile_compressed_read.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/compression_codecs_internal.h"
#include "qlib/cfile/isal_inflate_internal.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/pc_cfile_internal.h"
#include "qlib/os/cs_wrapper.h"

namespace {

// The decompressor set is part of the operating-system side of the file layer: its reports
// name that module.
const char* const MODULE = "cfile\\pc_cfile";
const char* const NO_DECOMPRESSOR_TEXT =
    "Unable to allocate a free decompressor, we are attempting to decompress from too many "
    "threads at once.";

// The decompressor set: a small fixed number of each codec's objects bounds how many
// compressed reads run at once. The compression table tells which codec reads a type, so a
// type that nothing here reads gets no decompressor.
struct decompressor_set {
  compression_codec_set slots[CF_DECOMPRESSORS_PER_KIND];
  bool in_use[CF_DECOMPRESSORS_PER_KIND][COMPRESSION_CODEC_COUNT];
  cs_wrapper lock;
  decompressor_set() : in_use() {}
};

decompressor_set& decompressors() {
  static decompressor_set set;
  return set;
}

// The codec that reads the type; COMPRESSION_CODEC_NONE when nothing here can.
compression_codec decoder_of(uint32_t compression_type) {
  const compression_type_info* row = compression_type_find(compression_type);
  return row != nullptr ? row->decoder : COMPRESSION_CODEC_NONE;
}

// Which inflater reads zlib-format data; tests and QTOOL_ZLIB_INFLATE=1 ask for zlib's.
std::atomic<int> chosen_zlib_inflater{isal_inflate_built() ? CF_ZLIB_INFLATER_ISAL : CF_ZLIB_INFLATER_ZLIB};

// A decompressor of the type with its stream begun; null when none is free (reported) or
// the stream cannot begin.
qlib_compress* begin_inflate(uint32_t compression_type, cf_zlib_inflater inflater) {
  qlib_compress* decompressor = cf_acquire_decompressor_with(compression_type, inflater);
  if (decompressor == nullptr) {
    Q_ERROR(MODULE, "%s", NO_DECOMPRESSOR_TEXT);
    return nullptr;
  }
  if (!decompressor->begin_decompress(0, 0)) {
    cf_release_decompressor(decompressor);
    return nullptr;
  }
  return decompressor;
}

// Ends the stream and gives the decompressor back.
void end_inflate(qlib_compress* decompressor) {
  decompressor->end_decompress();
  cf_release_decompressor(decompressor);
}

// Inflates the input into the destination as far as room allows; false on corrupt data.
// A stream that ends early, or output that fills the room, stops the call.
bool inflate_into(qlib_compress* decompressor, const uint8_t* input, uint32_t length,
                  uint8_t** destination, uint32_t* room, uint32_t* count) {
  while (length > 0 && *room > 0) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    const int answer =
        decompressor->decompress(*destination, *room, &produced, input, length, &consumed);
    *destination += produced;
    *room -= produced;
    *count += produced;
    input += consumed;
    length -= consumed;
    if (answer == DECOMP_ERROR) return false;
    if (answer == DECOMP_DONE || (produced == 0 && consumed == 0)) break;
  }
  return true;
}

// Where the output of a chain read goes next: the destination being filled and its room.
struct chain_target {
  cf_chain_sink sink;
  void* context;
  const uint32_t* sizes;
  uint32_t count;
  uint32_t index;
  uint32_t room;
  bool filled;   // the last destination is full; further output is dropped
  bool refused;  // the sink stopped the read
};

void chain_target_start(chain_target* target, cf_chain_sink sink, void* context, const uint32_t* sizes,
                        uint32_t count) {
  target->sink = sink;
  target->context = context;
  target->sizes = sizes;
  target->count = count;
  target->index = 0;
  target->room = count > 0 ? sizes[0] : 0;
  target->filled = count == 0;
  target->refused = false;
}

// Hands produced bytes to the destinations in order; the bytes placed (bytes past the last
// destination, or refused by the sink, are not).
uint32_t chain_distribute(chain_target* target, const uint8_t* bytes, uint32_t length) {
  uint32_t placed = 0;
  while (length > 0 && !target->filled) {
    if (target->room == 0) {
      if (target->index + 1 >= target->count) {
        target->filled = true;
        break;
      }
      ++target->index;
      target->room = target->sizes[target->index];
      continue;
    }
    const uint32_t take = std::min(length, target->room);
    if (!target->sink(target->index, bytes, take, target->context)) {
      target->refused = target->filled = true;
      break;
    }
    target->room -= take;
    bytes += take;
    length -= take;
    placed += take;
    if (target->room == 0 && target->index + 1 >= target->count) target->filled = true;
  }
  return placed;
}

// Inflates one piece of input through the scratch and distributes the output; the bytes
// placed, or -1 when the stream is corrupt.
int64_t chain_step(const uint8_t* input, uint32_t length, qlib_compress* decompressor,
                   chain_target* target, uint8_t* scratch, uint32_t scratch_size) {
  int64_t placed = 0;
  for (;;) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    const int answer =
        decompressor->decompress(scratch, scratch_size, &produced, input, length, &consumed);
    if (answer == DECOMP_ERROR) return -1;
    placed += chain_distribute(target, scratch, produced);
    input += consumed;
    length -= consumed;
    if (answer != DECOMP_MORE || (produced == 0 && consumed == 0)) break;
  }
  return placed;
}

// Runs the step over the last piece and then with no new input, until the total is reached
// or a step gives nothing more (or fails), so that corrupt data cannot hold the loop.
void chain_drain(const uint8_t* input, uint32_t length, qlib_compress* decompressor,
                 chain_target* target, uint8_t* scratch, uint32_t scratch_size, uint32_t total,
                 uint32_t* count) {
  bool first = true;
  while (*count < total && !target->filled) {
    const int64_t placed = chain_step(first ? input : nullptr, first ? length : 0, decompressor,
                                      target, scratch, scratch_size);
    first = false;
    if (placed <= 0) break;
    *count += static_cast<uint32_t>(placed);
  }
}

// What a read came to: the bytes handed over, whether its sink stopped it, and whether zlib's
// inflate might have come to another outcome.
struct read_outcome {
  uint32_t produced;
  bool stopped;
  bool undecided;
};

// The sink of a read run again with zlib's inflater: the bytes the first run handed over are
// not handed over twice.
struct skipping_sink {
  cf_chain_sink sink;
  void* context;
  uint64_t skip;
};

bool skip_then_forward(uint32_t index, const void* bytes, uint32_t length, void* context) {
  skipping_sink* s = static_cast<skipping_sink*>(context);
  if (s->skip >= length) {
    s->skip -= length;
    return true;
  }
  const uint32_t skipped = static_cast<uint32_t>(s->skip);
  s->skip = 0;
  return s->sink(index, static_cast<const uint8_t*>(bytes) + skipped, length - skipped, s->context);
}

// What a double-buffered read does with the pieces it reads: every piece but the last is
// handed over while the next one is being read, the last once the stored bytes are all in.
struct piece_consumer {
  bool (*piece)(void* context, const uint8_t* bytes, uint32_t length);  // false: stop
  void (*last)(void* context, const uint8_t* bytes, uint32_t length);
  bool (*full)(const void* context);  // nothing more is wanted
  void* context;
};

// Reads one piece into a buffer. With `direct`, an asynchronous record's piece goes straight
// to the file, the last one rounded to whole sectors: the sectors past the stored bytes are
// padding (or the end of the file) and are not needed.
bool read_piece(os_file_record* record, uint8_t* buffer, uint32_t bytes, uint64_t offset,
                bool direct, bool last) {
  if (!direct || !cf_os_record_async(record)) {
    return cf_os_read(record, buffer, bytes, offset, false) == bytes;
  }
  const uint32_t length = last ? static_cast<uint32_t>(cf_os_round_to_sectors(bytes)) : bytes;
  return cf_os_issue_read(record, length, buffer, offset, length - bytes) == length;
}

// Reads `stored` bytes at the offset in pieces of piece_size, alternately into the two
// halves, and hands them to the consumer so that inflating one piece overlaps reading the
// next. False when a read failed or a cancel was asked for; true when the consumer had all
// it wanted or the stored bytes were all handed over.
bool read_double_buffered(os_file_record* record, uint64_t offset, uint32_t stored,
                          uint32_t piece_size, uint8_t* const halves[2], bool direct,
                          const piece_consumer& consumer) {
  const uint32_t first = std::min(piece_size, stored);
  if (cf_os_read(record, halves[0], first, offset, false) != first) return false;
  uint32_t previous_length = first;
  uint32_t done = first;
  int current = 0;
  for (;;) {
    if (consumer.full(consumer.context)) return true;
    if (done >= stored) {
      if (!cf_os_wait(record)) return false;
      consumer.last(consumer.context, halves[current], previous_length);
      return true;
    }
    if (cf_os_cancel_requested(record) || !cf_os_wait(record)) return false;
    const uint32_t next = std::min(piece_size, stored - done);
    if (!read_piece(record, halves[1 - current], next, offset + done, direct,
                    done + next >= stored)) {
      return false;
    }
    if (cf_os_cancel_requested(record)) return false;
    if (!consumer.piece(consumer.context, halves[current], previous_length)) return true;
    previous_length = next;
    done += next;
    current = 1 - current;
  }
}

// ---- The whole inflate as a consumer of pieces ----

struct whole_inflate {
  qlib_compress* decompressor;
  uint8_t* to;
  uint32_t room;
  uint32_t count;
};

bool whole_piece(void* context, const uint8_t* bytes, uint32_t length) {
  whole_inflate* w = static_cast<whole_inflate*>(context);
  return inflate_into(w->decompressor, bytes, length, &w->to, &w->room, &w->count);
}

void whole_last(void* context, const uint8_t* bytes, uint32_t length) {
  whole_piece(context, bytes, length);
}

bool whole_full(const void* context) { return static_cast<const whole_inflate*>(context)->room == 0; }

// ---- The chain inflate as a consumer of pieces ----

struct chain_inflate {
  qlib_compress* decompressor;
  chain_target target;
  uint8_t* scratch;
  uint32_t total;
  uint32_t produced;
};

bool chain_piece(void* context, const uint8_t* bytes, uint32_t length) {
  chain_inflate* c = static_cast<chain_inflate*>(context);
  const int64_t placed =
      chain_step(bytes, length, c->decompressor, &c->target, c->scratch, CF_CHAIN_SCRATCH_SIZE);
  if (placed < 0) return false;
  c->produced += static_cast<uint32_t>(placed);
  return true;
}

void chain_last(void* context, const uint8_t* bytes, uint32_t length) {
  chain_inflate* c = static_cast<chain_inflate*>(context);
  chain_drain(bytes, length, c->decompressor, &c->target, c->scratch, CF_CHAIN_SCRATCH_SIZE,
              c->total, &c->produced);
}

// Every destination is full: the rest of the stored bytes is not wanted.
bool chain_full(const void* context) {
  return static_cast<const chain_inflate*>(context)->target.filled;
}

}  // namespace

// ---- Decompressors ----

void cf_set_zlib_inflater(cf_zlib_inflater inflater) {
  if (!isal_inflate_built()) inflater = CF_ZLIB_INFLATER_ZLIB;
  chosen_zlib_inflater.store(inflater);
}

cf_zlib_inflater cf_get_zlib_inflater() {
  return static_cast<cf_zlib_inflater>(chosen_zlib_inflater.load());
}

bool cf_inflate_left_undecided(const qlib_compress* decompressor) {
  const isal_inflate_stream* isal = dynamic_cast<const isal_inflate_stream*>(decompressor);
  return isal != nullptr && isal->left_undecided();
}

qlib_compress* cf_acquire_decompressor(uint32_t compression_type) {
  return cf_acquire_decompressor_with(compression_type, cf_get_zlib_inflater());
}

qlib_compress* cf_acquire_decompressor_with(uint32_t compression_type, cf_zlib_inflater inflater) {
  compression_codec codec = decoder_of(compression_type);
  if (codec == COMPRESSION_CODEC_NONE) return nullptr;
  // The one choice of inflater: zlib-format data is read by ISA-L's where the build has it,
  // unless zlib's is asked for; both give the same bytes.
  if (codec == COMPRESSION_CODEC_ZLIB && inflater == CF_ZLIB_INFLATER_ISAL && isal_inflate_built()) {
    codec = COMPRESSION_CODEC_ISAL;
  }
  decompressor_set& set = decompressors();
  cs_scope hold(&set.lock);
  for (uint32_t i = 0; i < CF_DECOMPRESSORS_PER_KIND; ++i) {
    if (set.in_use[i][codec]) continue;
    set.in_use[i][codec] = true;
    return compression_codec_stream(set.slots[i], codec);
  }
  return nullptr;
}

void cf_release_decompressor(qlib_compress* decompressor) {
  decompressor_set& set = decompressors();
  cs_scope hold(&set.lock);
  for (uint32_t i = 0; i < CF_DECOMPRESSORS_PER_KIND; ++i) {
    for (uint32_t codec = 0; codec < COMPRESSION_CODEC_COUNT; ++codec) {
      const compression_codec c = static_cast<compression_codec>(codec);
      if (decompressor == compression_codec_stream(set.slots[i], c)) set.in_use[i][codec] = false;
    }
  }
}

// ---- Compressed reads ----

namespace {

read_outcome inflate_whole_with(cf_zlib_inflater inflater, void* destination, uint32_t capacity,
                                uint32_t stored, os_file_record* record, uint64_t offset) {
  qlib_compress* decompressor = begin_inflate(ZC_ZLIB_BEST, inflater);
  if (decompressor == nullptr) return {0, false, false};
  whole_inflate whole = {decompressor, static_cast<uint8_t*>(destination),
                         std::min(capacity, CF_INFLATE_OUTPUT_LIMIT), 0};
  cf_scratch_pool buffers("cf inflate read", 2 * CF_READ_PIECE);
  uint8_t* const halves[2] = {buffers.take(CF_READ_PIECE), buffers.take(CF_READ_PIECE)};
  if (halves[0] != nullptr && halves[1] != nullptr) {
    const piece_consumer consumer = {whole_piece, whole_last, whole_full, &whole};
    read_double_buffered(record, offset, stored, CF_READ_PIECE, halves, false, consumer);
    if (cf_os_cancel_requested(record)) whole.count = 0;
  }
  cf_os_wait(record);
  const bool undecided = cf_inflate_left_undecided(decompressor);
  end_inflate(decompressor);
  return {whole.count, false, undecided};
}

read_outcome inflate_memory_with(cf_zlib_inflater inflater, void* destination, uint32_t capacity,
                                 const void* input, uint32_t stored) {
  qlib_compress* decompressor = begin_inflate(ZC_ZLIB_BEST, inflater);
  if (decompressor == nullptr) return {0, false, false};
  uint32_t count = 0;
  uint8_t* to = static_cast<uint8_t*>(destination);
  uint32_t room = std::min(capacity, CF_INFLATE_OUTPUT_LIMIT);
  inflate_into(decompressor, static_cast<const uint8_t*>(input), stored, &to, &room, &count);
  const bool undecided = cf_inflate_left_undecided(decompressor);
  end_inflate(decompressor);
  return {count, false, undecided};
}

// Whether a read is made again with zlib's inflater: it came up short of what was wanted, not
// stopped by its sink, with a stream whose outcome zlib might not share.
bool read_retries(const read_outcome& outcome, uint32_t wanted) {
  return outcome.produced < wanted && !outcome.stopped && outcome.undecided;
}

}  // namespace

uint32_t cf_inflate_whole(void* destination, uint32_t capacity, uint32_t stored,
                          os_file_record* record, uint64_t offset) {
  if (destination == nullptr || !cf_os_record_open(record)) return 0;
  const int64_t mark = cf_os_read_mark(record);
  const read_outcome first = inflate_whole_with(cf_get_zlib_inflater(), destination, capacity, stored, record, offset);
  if (!read_retries(first, std::min(capacity, CF_INFLATE_OUTPUT_LIMIT)) || cf_os_cancel_requested(record)) {
    return first.produced;
  }
  cf_os_return_to(record, mark);
  return inflate_whole_with(CF_ZLIB_INFLATER_ZLIB, destination, capacity, stored, record, offset).produced;
}

uint32_t cf_inflate_memory(void* destination, uint32_t capacity, const void* input,
                           uint32_t stored) {
  if (destination == nullptr || input == nullptr) return 0;
  const read_outcome first = inflate_memory_with(cf_get_zlib_inflater(), destination, capacity, input, stored);
  if (!read_retries(first, std::min(capacity, CF_INFLATE_OUTPUT_LIMIT))) return first.produced;
  return inflate_memory_with(CF_ZLIB_INFLATER_ZLIB, destination, capacity, input, stored).produced;
}

cf_chain_buffers cf_chain_buffers_for(void** destinations) { return cf_chain_buffers{destinations, UINT32_MAX, nullptr}; }

bool cf_chain_copy_to_buffers(uint32_t index, const void* bytes, uint32_t length, void* context) {
  cf_chain_buffers* buffers = static_cast<cf_chain_buffers*>(context);
  if (index != buffers->index) {
    buffers->index = index;
    buffers->at = static_cast<uint8_t*>(buffers->destinations[index]);
  }
  if (buffers->at != nullptr) {
    memcpy(buffers->at, bytes, length);
    buffers->at += length;
  }
  return true;
}

uint32_t cf_inflate_chain(void** destinations, uint32_t stored, uint32_t total,
                          const uint32_t* sizes, uint32_t count, os_file_record* record,
                          int32_t device, uint64_t offset, uint32_t compression_type) {
  if (destinations == nullptr) return 0;
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_inflate_chain_to(cf_chain_copy_to_buffers, &buffers, stored, total, sizes, count, record, device, offset,
                             compression_type);
}

namespace {

read_outcome inflate_chain_with(cf_zlib_inflater inflater, cf_chain_sink sink, void* context,
                                 uint32_t stored, uint32_t total, const uint32_t* sizes, uint32_t count,
                                 os_file_record* record, uint64_t offset, uint32_t compression_type) {
  cf_scratch_pool pool("cf_read_pool", CF_READ_POOL_SIZE);
  uint8_t* const buffers[2] = {pool.take(CF_READ_PIECE), pool.take(CF_READ_PIECE)};
  uint8_t* scratch = pool.take(CF_CHAIN_SCRATCH_SIZE);
  if (buffers[0] == nullptr || buffers[1] == nullptr || scratch == nullptr) return {0, false, false};
  qlib_compress* decompressor = begin_inflate(compression_type, inflater);
  if (decompressor == nullptr) return {0, false, false};
  chain_inflate chain = {decompressor, {}, scratch, total, 0};
  chain_target_start(&chain.target, sink, context, sizes, count);

  if (stored < CF_CHAIN_SMALL_STORED) {
    if (cf_os_read(record, buffers[0], stored, offset, false) == stored && cf_os_wait(record)) {
      const int64_t placed = chain_step(buffers[0], stored, decompressor, &chain.target, scratch,
                                        CF_CHAIN_SCRATCH_SIZE);
      if (placed > 0) chain.produced = static_cast<uint32_t>(placed);
    }
  } else {
    const uint32_t sector = cf_disk_sector_size();
    uint32_t piece_size = CF_READ_PIECE;
    if (stored < 2 * CF_READ_PIECE) piece_size = ((stored / 2 + sector - 1) / sector) * sector;
    const piece_consumer consumer = {chain_piece, chain_last, chain_full, &chain};
    const bool ok =
        read_double_buffered(record, offset, stored, piece_size, buffers, true, consumer);
    if (!ok && cf_os_cancel_requested(record)) chain.produced = 0;
  }
  cf_os_wait(record);
  const bool undecided = cf_inflate_left_undecided(decompressor);
  end_inflate(decompressor);
  return {chain.produced, chain.target.refused, undecided};
}

read_outcome inflate_chain_memory_with(cf_zlib_inflater inflater, cf_chain_sink sink, void* context,
                                        const uint8_t* input, uint32_t stored, uint32_t total,
                                        const uint32_t* sizes, uint32_t count, uint32_t compression_type) {
  cf_scratch_pool pool("cf_read_compressed_chain_memory_pool", CF_MEMORY_CHAIN_POOL_SIZE);
  uint8_t* scratch = pool.take(CF_MEMORY_CHAIN_POOL_SIZE);
  if (scratch == nullptr) return {0, false, false};
  qlib_compress* decompressor = begin_inflate(compression_type, inflater);
  if (decompressor == nullptr) return {0, false, false};
  uint32_t produced = 0;
  chain_target target;
  chain_target_start(&target, sink, context, sizes, count);
  chain_drain(input, stored, decompressor, &target, scratch, CF_MEMORY_CHAIN_POOL_SIZE, total, &produced);
  const bool undecided = cf_inflate_left_undecided(decompressor);
  end_inflate(decompressor);
  return {produced, target.refused, undecided};
}

}  // namespace

uint32_t cf_inflate_chain_to(cf_chain_sink sink, void* context, uint32_t stored, uint32_t total,
                             const uint32_t* sizes, uint32_t count, os_file_record* record,
                             int32_t device, uint64_t offset, uint32_t compression_type) {
  if (!cf_device_has_records(device)) return 0;
  if (!compression_type_decodable_here(compression_type)) return 0;
  if (sink == nullptr || sizes == nullptr || !cf_os_record_open(record)) return 0;
  const int64_t mark = cf_os_read_mark(record);
  const read_outcome first = inflate_chain_with(cf_get_zlib_inflater(), sink, context, stored, total, sizes, count,
                                                record, offset, compression_type);
  if (!read_retries(first, total) || cf_os_cancel_requested(record)) return first.produced;
  skipping_sink again = {sink, context, first.produced};
  cf_os_return_to(record, mark);
  return inflate_chain_with(CF_ZLIB_INFLATER_ZLIB, skip_then_forward, &again, stored, total, sizes, count, record,
                            offset, compression_type)
      .produced;
}

uint32_t cf_inflate_chain_memory(void** destinations, const void* input, uint32_t stored,
                                 uint32_t total, const uint32_t* sizes, uint32_t count,
                                 uint32_t compression_type) {
  if (destinations == nullptr) return 0;
  cf_chain_buffers buffers = cf_chain_buffers_for(destinations);
  return cf_inflate_chain_memory_to(cf_chain_copy_to_buffers, &buffers, input, stored, total, sizes, count,
                                    compression_type);
}

uint32_t cf_inflate_chain_memory_to(cf_chain_sink sink, void* context, const void* input,
                                    uint32_t stored, uint32_t total, const uint32_t* sizes,
                                    uint32_t count, uint32_t compression_type) {
  if (decoder_of(compression_type) == COMPRESSION_CODEC_NONE) return 0;
  if (sink == nullptr || sizes == nullptr || input == nullptr) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(input);
  const read_outcome first = inflate_chain_memory_with(cf_get_zlib_inflater(), sink, context, bytes, stored, total,
                                                       sizes, count, compression_type);
  if (!read_retries(first, total)) return first.produced;
  skipping_sink again = {sink, context, first.produced};
  return inflate_chain_memory_with(CF_ZLIB_INFLATER_ZLIB, skip_then_forward, &again, bytes, stored, total, sizes,
                                   count, compression_type)
      .produced;
}
