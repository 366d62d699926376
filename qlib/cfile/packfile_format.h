// Packfile on-disk layout: the header block, the directory entries, the name block and the
// Edge block headers, with the arithmetic that places them in the file.
//
// In memory every record holds host-order values and real pointers; byte order is applied
// only by the encode/decode functions below, which take the swap flag in effect for the
// packfile's platform. Decoders take untrusted bytes: they check the length they are given
// before reading and refuse what cannot be laid out.
//
// File layout, each part starting on a sector boundary:
//   0                      header block (380-byte record, zero-padded to one sector)
//   PACKFILE_SECTOR        directory, num_files x 24 bytes, zero-padded to whole sectors
//   name block offset      names, filename_size bytes, zero-padded to whole sectors
//   data start             data area, up to the end of the file
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/cfile/compression_types.h"

constexpr uint32_t PACKFILE_SECTOR = 2048;
constexpr uint32_t PACKFILE_SIGNATURE = 0x51890ACE;
constexpr uint32_t PACKFILE_VERSION = 6;       // what the writer stores
constexpr uint32_t PACKFILE_MIN_VERSION = 5;   // oldest layout the reader accepts
constexpr uint32_t PACKFILE_HEADER_SIZE = 380;  // the record at the start of the header block
constexpr uint32_t PACKFILE_ENTRY_SIZE = 24;
constexpr uint32_t PACKFILE_SHORT_NAME_SIZE = 65;
constexpr uint32_t PACKFILE_FULL_NAME_SIZE = 256;
constexpr uint32_t PACKFILE_NO_NAME = 0xFFFFFFFF;         // entry `name` of an unnamed entry
constexpr uint32_t PACKFILE_NOT_COMPRESSED = 0xFFFFFFFF;  // compressed sizes of a plain packfile

// Compression types, stored in the flags as type x 2048.
constexpr uint32_t ZC_NONE = 0;
constexpr uint32_t ZC_ZLIB_FAST = 1;
constexpr uint32_t ZC_ZLIB_BEST = 9;
constexpr uint32_t ZC_ZLIB_EDGE = 10;
constexpr uint32_t ZC_LZX = 11;

// Flags stored in a file.
constexpr uint32_t PF_COMPRESSED = 0x1;
constexpr uint32_t PF_CONDENSED = 0x2;
constexpr uint32_t PF_COMPRESSION_SHIFT = 11;
constexpr uint32_t PF_COMPRESSION_MASK = 0xF;  // after the shift
constexpr uint32_t PF_ALIGNED_ENTRIES = 0x10000;
constexpr uint32_t PF_DISK_FLAGS =
    PF_COMPRESSED | PF_CONDENSED | (PF_COMPRESSION_MASK << PF_COMPRESSION_SHIFT) | PF_ALIGNED_ENTRIES;

// Flags the reader ORs in for a mounted packfile; never written to a file.
constexpr uint32_t PF_DEVICE_BITS = 0x1C;  // the device_mask bit of the device it was opened on
constexpr uint32_t PF_MEMORY_RESIDENT = 0x20;
constexpr uint32_t PF_MARKER_0400 = 0x400;
constexpr uint32_t PF_MARKER_8000 = 0x8000;

// Default entry alignments when the caller asks for none.
constexpr uint32_t PACKFILE_CONDENSED_ALIGNMENT = 16;
constexpr uint32_t PACKFILE_DEFAULT_ALIGNMENT = PACKFILE_SECTOR;

// Edge blocks: raw deflate in pieces of at most 64 KiB, each behind an 8-byte header.
constexpr uint32_t EDGE_BLOCK_PIECE = 65536;
constexpr uint32_t EDGE_BLOCK_HEADER_SIZE = 8;
constexpr uint32_t EDGE_BLOCK_MAX_PADDING = 7;

struct q_packfile;

// A directory entry. `name` and `parent` are addresses in memory and words on disk (the
// name's offset in the name block, and 0). `sector` is 0 on disk; a reader fills it for
// packfiles that are not condensed.
struct q_packfile_entry {
  const char* name;
  uint32_t sector;
  uint32_t offset;           // first byte in the uncompressed data image
  uint32_t size;             // uncompressed
  uint32_t compressed_size;  // PACKFILE_NOT_COMPRESSED in a plain packfile
  q_packfile* parent;
};

// The header record, also the descriptor of a mounted packfile. The names, `base_sector`
// and the three addresses are run-time values: all zero on disk.
struct q_packfile {
  uint32_t signature;
  uint32_t version;
  char short_name[PACKFILE_SHORT_NAME_SIZE];
  char full_name[PACKFILE_FULL_NAME_SIZE];
  uint32_t flags;
  uint32_t base_sector;
  uint32_t num_files;
  uint32_t file_size;
  uint32_t dir_size;       // num_files x 24, unpadded
  uint32_t filename_size;  // name block, unpadded
  uint32_t data_size;      // uncompressed data image, no padding after the last entry
  uint32_t compressed_data_size;  // PACKFILE_NOT_COMPRESSED when not compressed
  q_packfile_entry* dir;
  char* filenames;
  uint8_t* data;
  uint32_t reserved;
};

// The 8-byte header in front of every Edge block.
struct edge_block_header {
  uint16_t compressed_length;  // 0: the piece follows stored as it is
  uint16_t padding_length;     // zero bytes after the data, 0 to 7
  uint32_t raw_length;         // 1 to 65 536
};

// How a packfile's data area is laid out, derived once from its flags and compression type:
// the one place that tells the modes of the format apart, asked by the reader and the writer.
struct packfile_layout {
  uint32_t compression_type;  // ZC_NONE when the data area is stored as it is
  compression_stream_kind stream_kind;  // how the type cuts its stream (the compression table's)
  bool compressed;
  bool condensed;          // small alignments; compressed, the whole image goes through one pass
  bool aligned_entries;    // entries keep the alignment asked for them instead of sectors
  bool one_stream;         // condensed and compressed: no entry can be had without those before it
  bool one_compressor;     // one compressor runs over the whole image (one stream, not Edge blocks)
  bool chunks_run_on;      // one stream of fixed pieces, which an entry's end does not cut
  bool at_sectors;         // entries at their sectors; otherwise at data start + offset
  bool offsets_at_sectors; // every entry's offset in the data image is on a sector boundary
  bool readable_alone;     // an entry's stored bytes can be read, and inflated, by themselves
  bool seekable;           // an entry can be read from any position: its bytes are stored as they are
  bool pads_stored;        // zero bytes follow each stored entry up to the next one's alignment
  bool edge_blocks;        // stored as Edge blocks, each padded by edge_block_padding
  uint32_t piece_size;     // the compressor's input piece; 0 when it takes any length
  const char* name;        // for listings: "plain", "condensed", "compressed", "condensed compressed"
  uint32_t flags;          // the on-disk flags it was derived from
};

// The layout of a packfile whose flags word and compression type are these; the type counts
// only when PF_COMPRESSED is set.
packfile_layout packfile_layout_of(uint32_t flags, uint32_t compression_type);

// The layout of a packfile record: the type from its flags, or 9 for the oldest version, which
// stores none (the reader's accessor tells about a type that version cannot hold).
packfile_layout packfile_record_layout(const q_packfile& packfile);

// ---- Layout arithmetic (64-bit, so that values read from a file cannot wrap) ----

// Number of sectors that hold `bytes`.
inline uint64_t packfile_sectors_for(uint64_t bytes) {
  return (bytes + PACKFILE_SECTOR - 1) / PACKFILE_SECTOR;
}

// `bytes` rounded up to whole sectors.
inline uint64_t packfile_round_to_sector(uint64_t bytes) {
  return packfile_sectors_for(bytes) * PACKFILE_SECTOR;
}

// `value` rounded up to a multiple of `alignment`; an alignment of 0 or 1 leaves it as it is.
uint64_t packfile_align_up(uint64_t value, uint32_t alignment);

// Where the directory starts: right after the header block.
inline uint64_t packfile_dir_offset() { return PACKFILE_SECTOR; }

// Where the name block starts, after the directory's whole sectors.
uint64_t packfile_name_block_offset(uint32_t dir_size);

// Where the data area starts, after the name block's whole sectors.
uint64_t packfile_data_start(uint32_t dir_size, uint32_t filename_size);

// The data start of a packfile record.
uint64_t packfile_get_data_start(const q_packfile& packfile);

// The flags word for a build: condensed, aligned entries, and a compression type (0: none).
uint32_t packfile_make_flags(uint32_t compression_type, bool condensed, bool aligned_entries);

// The compression type field of a flags word, whether or not PF_COMPRESSED is set.
inline uint32_t packfile_flags_compression_type(uint32_t flags) {
  return (flags >> PF_COMPRESSION_SHIFT) & PF_COMPRESSION_MASK;
}

// The alignment an added entry gets: in a condensed packfile the given one or 16; with
// aligned entries the given one or 2048; otherwise always 2048.
uint32_t packfile_entry_alignment(bool condensed, bool aligned_entries, uint32_t requested);

// Fills every entry's `offset` from the sizes and alignments (align[i] for entry i, i < count)
// and answers the data image size; false, leaving offsets partly filled, when the image would
// not fit 32 bits. Zero alignments count as 1.
bool packfile_layout_offsets(q_packfile_entry* entries, const uint32_t* align, uint32_t count,
                             uint32_t* data_size);

// Bytes of an entry's data as stored: `compressed_size` when the packfile is compressed.
uint32_t packfile_entry_stored_length(const q_packfile_entry& entry, uint32_t flags);

// Bytes of the data area as stored: `compressed_data_size` when compressed, else `data_size`.
uint64_t packfile_stored_data_size(const q_packfile& packfile);

// Gives each entry of a packfile that is not condensed the sector of its stored data: the
// first at data_start / 2048, each next one after the whole sectors of the one before.
// false when a sector number would not fit 32 bits.
bool packfile_assign_sectors(q_packfile_entry* entries, uint32_t count, uint32_t flags,
                             uint64_t data_start);

// Where an entry's stored bytes begin in the file: data start + `offset` where the entries lie
// as the directory places them (condensed, or stored as they are with their own alignment), the entry's
// sector otherwise, which follows from the stored lengths alone, so that no offset of a
// damaged directory can point a read into another entry's bytes. UINT64_MAX when the data
// area is one compressed stream.
uint64_t packfile_entry_position(const q_packfile& packfile, const q_packfile_entry& entry);

// Offset of the entry's bytes from the start of the loaded data area: `offset` for aligned
// entries and for condensed packfiles (which get no sectors), else the sector's distance from
// the data start.
uint64_t packfile_entry_data_offset(const q_packfile_entry& entry);

// The data area of a packfile compressed entry by entry: all compressed sizes, each but the
// last padded to whole sectors. UINT64_MAX when an entry carries PACKFILE_NOT_COMPRESSED.
uint64_t packfile_sectored_compressed_size(const q_packfile_entry* entries, uint32_t count);

// Bytes of the data area that the directory accounts for, as the layout places the entries:
// the image when stored as it is, all compressed sizes when one stream, and otherwise each
// compressed entry but the last padded to whole sectors (also when the last is empty).
// UINT64_MAX when an entry of a compressed packfile carries PACKFILE_NOT_COMPRESSED.
uint64_t packfile_accounted_data_size(const q_packfile& packfile);

// Where an entry's stored bytes end in the file: its stored position plus its stored length;
// UINT64_MAX when the data area is one compressed stream.
uint64_t packfile_entry_stored_end(const q_packfile& packfile, const q_packfile_entry& entry);

// Zero bytes that follow an Edge block carrying `data_length` bytes, when `bytes_before` were
// already written (from the entry's first compressed byte, or from the data start when
// condensed): a block header never starts in the last seven bytes before a 64 KiB boundary.
uint32_t edge_block_padding(uint64_t bytes_before, uint32_t data_length);

// ---- Encode / decode ----

// Writes the 380-byte header record. The run-time words (names, base_sector, addresses,
// reserved) are written as 0 and the flags keep only their on-disk bits.
void packfile_header_encode(const q_packfile& packfile, bool swap,
                            uint8_t out[PACKFILE_HEADER_SIZE]);

// Writes the whole header block: the record followed by zero bytes up to one sector.
void packfile_header_block_encode(const q_packfile& packfile, bool swap,
                                  uint8_t out[PACKFILE_SECTOR]);

// Reads the header record from `size` bytes; false when fewer than 380 are present. The
// run-time fields come back zero and null whatever the bytes hold.
bool packfile_header_decode(const void* bytes, size_t size, bool swap, q_packfile* out);

// True when the signature and version are those of a packfile.
bool packfile_header_is_packfile(const q_packfile& packfile);

// True when a decoded header can be laid out inside a file of `file_length` bytes: a packfile
// signature and version, a directory of exactly 24 bytes per entry, and the directory, name
// block and stored data all within the file.
bool packfile_header_check(const q_packfile& packfile, uint64_t file_length);

// Writes one 24-byte entry. The name is stored as its offset from `names` (the start of the
// name block; PACKFILE_NO_NAME for a null name); `sector` and `parent` are written as 0.
void packfile_entry_encode(const q_packfile_entry& entry, const char* names, bool swap,
                           uint8_t out[PACKFILE_ENTRY_SIZE]);

// Writes `count` entries one after another (count x 24 bytes).
void packfile_entries_encode(const q_packfile_entry* entries, uint32_t count, const char* names,
                             bool swap, uint8_t* out);

// Reads one entry from `size` bytes, resolving its name in the loaded name block of
// `names_size` bytes; `sector` and `parent` come back 0 and null. false when fewer than 24
// bytes are present, or the name offset lies outside the block or its string is not
// terminated inside it.
bool packfile_entry_decode(const void* bytes, size_t size, bool swap, const char* names,
                           uint32_t names_size, q_packfile_entry* out);

// Reads `count` entries from `size` bytes; false when the bytes are short or any entry is
// refused (entries before it are filled).
bool packfile_entries_decode(const void* bytes, size_t size, uint32_t count, bool swap,
                             const char* names, uint32_t names_size, q_packfile_entry* out);

// True when an entry's bytes lie inside the packfile's data image and, when compressed, its
// stored length inside the compressed data area.
bool packfile_entry_check(const q_packfile& packfile, const q_packfile_entry& entry);

// Writes the 8-byte Edge block header.
void edge_block_header_encode(const edge_block_header& header, bool swap,
                              uint8_t out[EDGE_BLOCK_HEADER_SIZE]);

// Reads an Edge block header from `size` bytes; false when fewer than 8 are present or the
// lengths cannot belong to a block (raw length 0 or above 64 KiB, padding above 7, or a
// compressed length not shorter than the piece).
bool edge_block_header_decode(const void* bytes, size_t size, bool swap, edge_block_header* out);
