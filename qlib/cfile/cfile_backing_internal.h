// What a file handle asks of the thing behind it: one table of operations per backing (an
// operating-system file, a packfile entry read through its packfile's file, a block of
// memory), so that the handle's functions keep the position, size and sticky errors and the
// backing moves the bytes. Internal to the file layer.
#pragma once

#include <cstdint>

#include "qlib/cfile/qlib_compress.h"

struct cfile;
struct cf_find_info;
struct os_file_identity;

// The operations of one backing. The handle has already checked mode, position and size; a
// null operation means the backing has nothing to do for it (see each).
struct cf_backing_ops {
  // Reads bytes at the handle's position (all inside its size); the count.
  uint32_t (*read)(cfile* file, void* buffer, uint32_t bytes, bool piecewise);
  // Writes bytes at the handle's position; the count. Null: the backing cannot be written.
  uint32_t (*write)(cfile* file, const void* buffer, uint32_t bytes);
  // Places the backing at a new position of the handle; false refuses the seek. Null: nothing
  // to move.
  bool (*seek)(cfile* file, uint32_t position);
  // Inflates `stored` bytes at the handle's position into the sink's destinations (their
  // sizes add up to total) and leaves a synchronous file after the stored bytes; the bytes
  // produced.
  uint32_t (*read_compressed)(cfile* file, cf_chain_sink sink, void* context, uint32_t stored,
                              uint32_t total, const uint32_t* sizes, uint32_t count,
                              uint32_t compression_type);
  // Closes the backing and gives its record back; false when the close failed.
  bool (*close)(cfile* file);
  // Copies inside the kernel from this handle to another; false (nothing moved) when this
  // pair cannot be copied that way. Null: never.
  bool (*copy)(cfile* from, cfile* to, uint32_t bytes, uint32_t* copied);
  // Completes the pending transfer; false when the transfers have failed. Null: none.
  bool (*wait)(cfile* file);
  // Asks for / withdraws the abandoning of a read in progress, and answers whether one is
  // asked for. Null: the backing has no transfers to abandon.
  void (*set_cancel)(cfile* file, bool cancel);
  bool (*cancel_requested)(const cfile* file);
  // Names a file that has no name yet. Null: the backing has no names.
  bool (*link_new)(cfile* file, const char* path);
  // Tells now what closing the file would (to_disk: writes it through to the disk too);
  // false when that failed. Null: nothing lies under the backing to fail or to lose.
  bool (*flush)(cfile* file, bool to_disk);
  // Which disk file lies under the handle; false when none does. Null: never one.
  bool (*identity)(const cfile* file, os_file_identity* out);
  // Reads at an offset of the disk file, leaving the handle's position and transfers as they
  // are, so that several threads may read one open file at once; the count. Null: the
  // backing has no disk file of its own to read that way.
  uint32_t (*read_at)(const cfile* file, void* buffer, uint32_t bytes, uint64_t offset);
};

// ---- Opening the three backings (each sets the handle's kind, backing and operations) ----

// An operating-system file at the path; false when it cannot be opened.
bool cf_os_backing_open(cfile* file, const char* path, const char* mode, int32_t device,
                        bool asynchronous);
// An existing disk file opened for reading, with its size taken from the open file; false
// (nothing held) when it is not there or not smaller than CF_MAX_FILE_SIZE.
bool cf_os_backing_open_existing(cfile* file, const char* path, bool asynchronous,
                                 uint32_t* size);
// The entry found in a packfile: read through the packfile's file, or from its data area when
// the packfile is held in memory; false when it cannot be had.
bool cf_entry_backing_open(cfile* file, const cf_find_info& info, const char* mode,
                           bool asynchronous);
// A block of memory of `size` bytes holding the bytes (compressed: one stream of
// `compressed_size` bytes); the caller's block is never freed by the handle. False when no
// memory record is free.
bool cf_memory_backing_open(cfile* file, uint8_t* block, uint32_t size, bool compressed,
                            uint32_t compressed_size, bool caller_block);

// ---- The memory records, brought up and down with the handles ----

bool cf_memory_backing_init(uint32_t max_open_files);
void cf_memory_backing_shutdown();
// Makes an opened memory handle one that is written: its block's size (at most INT32_MAX) is
// the room it has before it grows.
void cf_memory_backing_for_writing(cfile* file);
// The block under a memory handle (what has been written to it so far); null for other kinds.
const uint8_t* cf_memory_backing_block(const cfile* file);
// The allocated bytes of a memory handle being written; -1 while read and for other kinds.
int32_t cf_memory_backing_capacity(const cfile* file);

// ---- The handle pool, brought up and down by the file system's start and stop ----

bool cf_handles_init(uint32_t max_open_files);
// Closes every handle still open and frees the pool; opens are refused until the next init.
void cf_handles_shutdown();
