/*
 * Converts packfile headers, directory entries and Edge block headers between their records and
 * stored bytes, and works out where each block and entry lies. Flags become one layout record,
 * which the position, stored-length and check functions consult instead of testing bits
 * themselves. When reading, the header is decoded and checked first, then the entries are decoded
 * against the name block, and sectors are assigned afterwards because they are not stored. When
 * writing, offsets follow from the raw sizes, while sectors need the stored sizes. No state is
 * kept between calls, and sums are made in 64 bits before being compared or narrowed.
 */
#include "qlib/cfile/packfile_format.h"

#include <cstring>

#include "qlib/base/byte_order.h"

namespace {

// Byte positions inside the 380-byte header record.
enum : uint32_t {
  HDR_SIGNATURE = 0x000,
  HDR_VERSION = 0x004,
  HDR_SHORT_NAME = 0x008,
  HDR_FULL_NAME = 0x049,
  HDR_FLAGS = 0x14C,
  HDR_BASE_SECTOR = 0x150,
  HDR_NUM_FILES = 0x154,
  HDR_FILE_SIZE = 0x158,
  HDR_DIR_SIZE = 0x15C,
  HDR_FILENAME_SIZE = 0x160,
  HDR_DATA_SIZE = 0x164,
  HDR_COMPRESSED_DATA_SIZE = 0x168,
  // The encoder leaves this slot and the two after it zero, and the decoder does not read them.
  HDR_DIR = 0x16C,
  HDR_FILENAMES = 0x170,
  HDR_DATA = 0x174,
  HDR_RESERVED = 0x178,
};

// Byte positions inside a 24-byte directory entry.
enum : uint32_t {
  ENT_NAME = 0,
  ENT_SECTOR = 4,
  ENT_OFFSET = 8,
  ENT_SIZE = 12,
  ENT_COMPRESSED_SIZE = 16,
  ENT_PARENT = 20,
};

static_assert(HDR_RESERVED + 4 == PACKFILE_HEADER_SIZE, "header record is 380 bytes");
static_assert(HDR_SHORT_NAME + PACKFILE_SHORT_NAME_SIZE == HDR_FULL_NAME, "name fields adjoin");
static_assert(ENT_PARENT + 4 == PACKFILE_ENTRY_SIZE, "entry is 24 bytes");

// Largest value a 32-bit field can store; 64-bit sums are compared with it before they are
// narrowed.
constexpr uint64_t U32_LIMIT = 0xFFFFFFFFull;

}  // namespace

// Works for any alignment, not just powers of two: 10 aligned to 4 leaves a rest of 2 and gives
// 12. Alignments 0 and 1 return early, which also keeps the modulo from dividing by zero.
uint64_t packfile_align_up(uint64_t value, uint32_t alignment) {
  if (alignment <= 1) return value;
  const uint64_t rest = value % alignment;
  return rest == 0 ? value : value + (alignment - rest);
}

uint64_t packfile_name_block_offset(uint32_t dir_size) {
  return packfile_dir_offset() + packfile_round_to_sector(dir_size);
}

// Both sizes are the unpadded ones from the header; the rounding happens here. A 48-byte directory
// and 20 bytes of names still take one whole sector each.
uint64_t packfile_data_start(uint32_t dir_size, uint32_t filename_size) {
  return packfile_name_block_offset(dir_size) + packfile_round_to_sector(filename_size);
}

uint64_t packfile_get_data_start(const q_packfile& packfile) {
  return packfile_data_start(packfile.dir_size, packfile.filename_size);
}

// ZC_NONE leaves both the compressed bit and the type field clear. Any other type is masked to the
// width of its field, so it cannot spill into neighbouring flags.
uint32_t packfile_make_flags(uint32_t compression_type, bool condensed, bool aligned_entries) {
  uint32_t flags = 0;
  if (condensed) flags |= PF_CONDENSED;
  if (compression_type != ZC_NONE) {
    flags |= PF_COMPRESSED | ((compression_type & PF_COMPRESSION_MASK) << PF_COMPRESSION_SHIFT);
  }
  if (aligned_entries) flags |= PF_ALIGNED_ENTRIES;
  return flags;
}

// The type counts only when the flags say compressed, so callers that need just the flag answers
// may pass ZC_NONE. For example, condensed and compressed LZX gives one_stream, one_compressor and
// chunks_run_on, and its entries are not readable_alone.
packfile_layout packfile_layout_of(uint32_t flags, uint32_t compression_type) {
  packfile_layout l = {};
  l.compressed = (flags & PF_COMPRESSED) != 0;
  l.condensed = (flags & PF_CONDENSED) != 0;
  l.aligned_entries = (flags & PF_ALIGNED_ENTRIES) != 0;
  l.flags = flags & PF_DISK_FLAGS;
  l.compression_type = l.compressed ? compression_type : ZC_NONE;
  l.one_stream = l.compressed && l.condensed;
  // An unknown type finds no row: the layout still says compressed, but with no stream kind and a
  // piece size of 0.
  const compression_type_info* row = l.compressed ? compression_type_find(compression_type) : nullptr;
  l.stream_kind = row != nullptr ? row->stream_kind : COMPRESSION_STREAM_NONE;
  l.edge_blocks = l.stream_kind == COMPRESSION_STREAM_EDGE_BLOCKS;
  l.one_compressor = l.one_stream && !l.edge_blocks;
  l.chunks_run_on = l.one_compressor && l.stream_kind == COMPRESSION_STREAM_CHUNKS;
  // Entries carrying their own alignment lie where the directory places them only when stored
  // as they are; a compressed entry's stored length is known only once written, so each
  // compressed entry that is not part of one stream starts on its own sector.
  l.at_sectors = !l.condensed && (!l.aligned_entries || l.compressed);
  // Unlike at_sectors, this does not depend on compression: a compressed packfile with aligned
  // entries has at_sectors true and this false.
  l.offsets_at_sectors = !l.condensed && !l.aligned_entries;
  l.readable_alone = !l.one_stream;
  l.seekable = !l.compressed;
  l.pads_stored = !l.one_stream;
  l.piece_size = row != nullptr ? row->piece_size : 0;
  // The combined case is tested first, since it would also match each of the two after it.
  l.name = l.one_stream ? "condensed compressed"
           : l.compressed ? "compressed"
           : l.condensed  ? "condensed"
                          : "plain";
  return l;
}

// Below PACKFILE_VERSION the type bits are not consulted and compressed data is taken as
// ZC_ZLIB_BEST.
packfile_layout packfile_record_layout(const q_packfile& packfile) {
  const uint32_t type = packfile.version >= PACKFILE_VERSION
                            ? packfile_flags_compression_type(packfile.flags)
                            : ZC_ZLIB_BEST;
  return packfile_layout_of(packfile.flags, type);
}

// A requested alignment is honoured only for condensed packfiles or aligned entries; otherwise it
// is ignored.
uint32_t packfile_entry_alignment(bool condensed, bool aligned_entries, uint32_t requested) {
  if (condensed) return requested != 0 ? requested : PACKFILE_CONDENSED_ALIGNMENT;
  if (aligned_entries) return requested != 0 ? requested : PACKFILE_DEFAULT_ALIGNMENT;
  return PACKFILE_DEFAULT_ALIGNMENT;
}

// Places entries by raw size. Sizes 10 and 5 with alignment 4 give offsets 0 and 12 and a data
// size of 17, with no padding after the last. On failure the data size is not written, but earlier
// entries already have their new offsets.
bool packfile_layout_offsets(q_packfile_entry* entries, const uint32_t* align, uint32_t count,
                             uint32_t* data_size) {
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = i == 0 ? 0 : packfile_align_up(end, align[i]);
    end = offset + entries[i].size;
    // The offset never exceeds the end, so this one test covers both narrowings.
    if (end > U32_LIMIT) return false;
    entries[i].offset = static_cast<uint32_t>(offset);
  }
  *data_size = static_cast<uint32_t>(end);
  return true;
}

uint32_t packfile_entry_stored_length(const q_packfile_entry& entry, uint32_t flags) {
  return packfile_layout_of(flags, ZC_NONE).compressed ? entry.compressed_size : entry.size;
}

uint64_t packfile_stored_data_size(const q_packfile& packfile) {
  return packfile_record_layout(packfile).compressed ? packfile.compressed_data_size
                                                                : packfile.data_size;
}

// Needs final stored sizes, so compressed entries must have their compressed_size set first. The
// start should be a multiple of the sector, as the division drops any remainder. An entry one byte
// longer than a sector takes two, so the next one starts two sectors on.
bool packfile_assign_sectors(q_packfile_entry* entries, uint32_t count, uint32_t flags,
                             uint64_t data_start) {
  uint64_t sector = data_start / PACKFILE_SECTOR;
  for (uint32_t i = 0; i < count; ++i) {
    if (sector > U32_LIMIT) return false;
    entries[i].sector = static_cast<uint32_t>(sector);
    sector += packfile_sectors_for(packfile_entry_stored_length(entries[i], flags));
  }
  return true;
}

// Gives UINT64_MAX for an entry inside a single stream, which has no position of its own. In
// layouts placed at sectors the answer rests on entry.sector, which decoding leaves at 0 until
// packfile_assign_sectors has run.
uint64_t packfile_entry_position(const q_packfile& packfile, const q_packfile_entry& entry) {
  const packfile_layout layout = packfile_record_layout(packfile);
  if (!layout.readable_alone) return UINT64_MAX;
  if (layout.at_sectors) return static_cast<uint64_t>(entry.sector) * PACKFILE_SECTOR;
  return packfile_get_data_start(packfile) + entry.offset;
}

uint64_t packfile_entry_data_offset(const q_packfile_entry& entry) {
  const q_packfile* packfile = entry.parent;
  if (packfile == nullptr) return entry.offset;
  const uint64_t position = packfile_entry_position(*packfile, entry);
  const uint64_t data_start = packfile_get_data_start(*packfile);
  // Falls back to the directory offset when there is no position or the sector is not yet
  // assigned; subtracting would otherwise wrap below zero.
  if (position == UINT64_MAX || position < data_start) return entry.offset;
  return position - data_start;
}

uint64_t packfile_sectored_compressed_size(const q_packfile_entry* entries, uint32_t count) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t stored = entries[i].compressed_size;
    if (stored == PACKFILE_NOT_COMPRESSED) return UINT64_MAX;
    // The last entry is counted without padding, since nothing has to start after it.
    total += i + 1 < count ? packfile_round_to_sector(stored) : stored;
  }
  return total;
}

// For compressed packfiles dir must already point to num_files entries; decoding a header leaves
// it null. Entries of one stream are summed without sector padding.
uint64_t packfile_accounted_data_size(const q_packfile& packfile) {
  const packfile_layout layout = packfile_record_layout(packfile);
  if (!layout.compressed) return packfile.data_size;
  if (!layout.one_stream) return packfile_sectored_compressed_size(packfile.dir, packfile.num_files);
  uint64_t total = 0;
  for (uint32_t i = 0; i < packfile.num_files; ++i) total += packfile.dir[i].compressed_size;
  return total;
}

uint64_t packfile_entry_stored_end(const q_packfile& packfile, const q_packfile_entry& entry) {
  const uint64_t position = packfile_entry_position(packfile, entry);
  if (position == UINT64_MAX) return UINT64_MAX;
  return position + packfile_entry_stored_length(entry, packfile.flags);
}

// Gives the bytes needed to reach the next piece boundary, or 0 when that is more than a block may
// carry. A block ending 20 bytes short gets 20 if the limit allows it.
uint32_t edge_block_padding(uint64_t bytes_before, uint32_t data_length) {
  const uint64_t end = bytes_before + data_length + EDGE_BLOCK_HEADER_SIZE;
  const uint64_t room = EDGE_BLOCK_PIECE - end % EDGE_BLOCK_PIECE;
  return room <= EDGE_BLOCK_MAX_PADDING ? static_cast<uint32_t>(room) : 0;
}

void packfile_header_encode(const q_packfile& packfile, bool swap,
                            uint8_t out[PACKFILE_HEADER_SIZE]) {
  // Clearing first makes the names, base sector, pointer slots and reserved word zero, as none of
  // them is stored below.
  memset(out, 0, PACKFILE_HEADER_SIZE);
  store_u32(out + HDR_SIGNATURE, packfile.signature, swap);
  store_u32(out + HDR_VERSION, packfile.version, swap);
  store_u32(out + HDR_FLAGS, packfile.flags & PF_DISK_FLAGS, swap);
  store_u32(out + HDR_NUM_FILES, packfile.num_files, swap);
  store_u32(out + HDR_FILE_SIZE, packfile.file_size, swap);
  store_u32(out + HDR_DIR_SIZE, packfile.dir_size, swap);
  store_u32(out + HDR_FILENAME_SIZE, packfile.filename_size, swap);
  store_u32(out + HDR_DATA_SIZE, packfile.data_size, swap);
  store_u32(out + HDR_COMPRESSED_DATA_SIZE, packfile.compressed_data_size, swap);
}

void packfile_header_block_encode(const q_packfile& packfile, bool swap,
                                  uint8_t out[PACKFILE_SECTOR]) {
  packfile_header_encode(packfile, swap, out);
  memset(out + PACKFILE_HEADER_SIZE, 0, PACKFILE_SECTOR - PACKFILE_HEADER_SIZE);
}

bool packfile_header_decode(const void* bytes, size_t size, bool swap, q_packfile* out) {
  if (bytes == nullptr || size < PACKFILE_HEADER_SIZE) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  // Fields not loaded below, the directory pointer among them, start out zero. The signature is
  // not judged here; that is left to packfile_header_is_packfile.
  memset(out, 0, sizeof(*out));
  out->signature = load_u32(in + HDR_SIGNATURE, swap);
  out->version = load_u32(in + HDR_VERSION, swap);
  out->flags = load_u32(in + HDR_FLAGS, swap);
  out->num_files = load_u32(in + HDR_NUM_FILES, swap);
  out->file_size = load_u32(in + HDR_FILE_SIZE, swap);
  out->dir_size = load_u32(in + HDR_DIR_SIZE, swap);
  out->filename_size = load_u32(in + HDR_FILENAME_SIZE, swap);
  out->data_size = load_u32(in + HDR_DATA_SIZE, swap);
  out->compressed_data_size = load_u32(in + HDR_COMPRESSED_DATA_SIZE, swap);
  return true;
}

bool packfile_header_is_packfile(const q_packfile& packfile) {
  return packfile.signature == PACKFILE_SIGNATURE && packfile.version >= PACKFILE_MIN_VERSION &&
         packfile.version <= PACKFILE_VERSION;
}

bool packfile_header_check(const q_packfile& packfile, uint64_t file_length) {
  if (!packfile_header_is_packfile(packfile)) return false;
  // The product is made in 64 bits: 178956971 entries of 24 bytes would wrap to 8 in 32 bits and
  // could match a tiny directory.
  if (static_cast<uint64_t>(packfile.num_files) * PACKFILE_ENTRY_SIZE != packfile.dir_size) {
    return false;
  }
  const uint64_t data_start = packfile_get_data_start(packfile);
  // Must come before the subtraction below, which would wrap if the data started past the end of
  // the file.
  if (data_start > file_length) return false;
  return packfile_stored_data_size(packfile) <= file_length - data_start;
}

// The name is stored as its distance from names, so it must point into that same block; a null
// name becomes PACKFILE_NO_NAME.
void packfile_entry_encode(const q_packfile_entry& entry, const char* names, bool swap,
                           uint8_t out[PACKFILE_ENTRY_SIZE]) {
  const uint32_t name_offset =
      entry.name == nullptr ? PACKFILE_NO_NAME : static_cast<uint32_t>(entry.name - names);
  store_u32(out + ENT_NAME, name_offset, swap);
  store_u32(out + ENT_SECTOR, 0, swap);
  store_u32(out + ENT_OFFSET, entry.offset, swap);
  store_u32(out + ENT_SIZE, entry.size, swap);
  store_u32(out + ENT_COMPRESSED_SIZE, entry.compressed_size, swap);
  store_u32(out + ENT_PARENT, 0, swap);
}

void packfile_entries_encode(const q_packfile_entry* entries, uint32_t count, const char* names,
                             bool swap, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) {
    packfile_entry_encode(entries[i], names, swap, out + static_cast<size_t>(i) * PACKFILE_ENTRY_SIZE);
  }
}

bool packfile_entry_decode(const void* bytes, size_t size, bool swap, const char* names,
                           uint32_t names_size, q_packfile_entry* out) {
  if (bytes == nullptr || size < PACKFILE_ENTRY_SIZE) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  const uint32_t name_offset = load_u32(in + ENT_NAME, swap);
  const char* name = nullptr;
  if (name_offset != PACKFILE_NO_NAME) {
    if (names == nullptr || name_offset >= names_size) return false;
    // A terminator must lie within the block, so that reading the name as a string cannot run past
    // its end.
    if (memchr(names + name_offset, 0, names_size - name_offset) == nullptr) return false;
    name = names + name_offset;
  }
  // The name points into the caller's block and is not copied, so that block must outlive the
  // entry.
  out->name = name;
  out->sector = 0;
  out->offset = load_u32(in + ENT_OFFSET, swap);
  out->size = load_u32(in + ENT_SIZE, swap);
  out->compressed_size = load_u32(in + ENT_COMPRESSED_SIZE, swap);
  out->parent = nullptr;
  return true;
}

bool packfile_entries_decode(const void* bytes, size_t size, uint32_t count, bool swap,
                             const char* names, uint32_t names_size, q_packfile_entry* out) {
  // Checked in 64 bits before any entry is read. If a later entry is refused, those before it have
  // already been written to out.
  if (static_cast<uint64_t>(count) * PACKFILE_ENTRY_SIZE > size) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < count; ++i) {
    if (!packfile_entry_decode(in + static_cast<size_t>(i) * PACKFILE_ENTRY_SIZE,
                               PACKFILE_ENTRY_SIZE, swap, names, names_size, &out[i])) {
      return false;
    }
  }
  return true;
}

bool packfile_entry_check(const q_packfile& packfile, const q_packfile_entry& entry) {
  // Offset and size are in raw, uncompressed bytes, so they are held against data_size even when
  // the packfile is compressed.
  if (static_cast<uint64_t>(entry.offset) + entry.size > packfile.data_size) return false;
  if (!packfile_record_layout(packfile).compressed) return true;
  return entry.compressed_size != PACKFILE_NOT_COMPRESSED &&
         entry.compressed_size <= packfile.compressed_data_size;
}

void edge_block_header_encode(const edge_block_header& header, bool swap,
                              uint8_t out[EDGE_BLOCK_HEADER_SIZE]) {
  store_u16(out, header.compressed_length, swap);
  store_u16(out + 2, header.padding_length, swap);
  store_u32(out + 4, header.raw_length, swap);
}

bool edge_block_header_decode(const void* bytes, size_t size, bool swap, edge_block_header* out) {
  if (bytes == nullptr || size < EDGE_BLOCK_HEADER_SIZE) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  edge_block_header header;
  header.compressed_length = load_u16(in, swap);
  header.padding_length = load_u16(in + 2, swap);
  header.raw_length = load_u32(in + 4, swap);
  if (header.raw_length == 0 || header.raw_length > EDGE_BLOCK_PIECE) return false;
  if (header.padding_length > EDGE_BLOCK_MAX_PADDING) return false;
  // A block must be shorter than its raw data: 99 bytes for 100 pass, 100 for 100 are refused. The
  // output is written only after every test has passed.
  if (header.compressed_length >= header.raw_length) return false;
  *out = header;
  return true;
}
