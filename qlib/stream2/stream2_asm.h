// Asm files ("prepackaged streaming data", .asm_<platform>): the serialized form of a set
// of containers, with the names of the allocators, primitive types and container types
// in three tables at the front so that a file stays readable after ids are renumbered.
// The writer can also pack each container's files into a str2 packfile of its own.
//
// Layout (every multi-byte field in the byte order of the file's platform):
//   header      u32 signature 0xBEEFFEED, u16 version (11), u16 container count
//   tables      (version 8 on) three times: u32 count, count x (string name, u8 id)
//   containers  name, u8 type, u16 flags, u16 entry count, u32 packed offset,
//               string stub parent (version 10 on), u32 blob size, blob,
//               u32 old word count (version 8 and below), u32 packed size,
//               size table (entry count x (u32 cpu, u32 gpu); version 10 and below only
//               when packed, as old words in version 8 and below), primitive records
//   primitive   name (at most 64), u8 type, u8 allocator, u8 flags, u8 variant,
//               u32 cpu size, u32 gpu size, u8 size group
// A string is a u16 length and that many bytes.
#pragma once

#include <cstdint>

#include "qlib/base/platform.h"

class q_allocator;
class string_pool;
struct cfile;
struct stream2_container;

const uint32_t ASM_SIGNATURE = 0xBEEFFEED;
const uint16_t ASM_VERSION = 11;
const int ASM_MAX_OPEN_WRITES = 3;
const int ASM_MAX_PRIM_NAME = 64;  // longest primitive name the writer accepts

// Called with each str2 packfile's path and 1 once it is written.
typedef void (*stream2_notify_fn)(const char* path, int value);

struct stream2_load_options {
  uint8_t pass_through;  // handed to each primitive add; a file that cannot be opened fails
  uint8_t verify;        // every container must exist; primitives are matched, sizes refreshed
  uint8_t stub_mode;     // containers of types with a secondary allocator become stubs
  uint8_t keep_sizes;    // an existing container gets no override entries
};

// Writes every registered container into a new asm file for platform, optionally with
// each container's str2 packfile first. The file replaces an old one of its name only when
// every step succeeded; false, with the old file as it was, when any step fails.
bool stream2_asm_save(const char* path, bool write_str2, target_platform platform, stream2_notify_fn notify);

// The three steps of stream2_asm_save; up to three files may be open at once (nested),
// and containers go to the innermost.
bool stream2_asm_write_begin(const char* path, target_platform platform);
bool stream2_asm_write_container(stream2_container* container, bool write_str2, stream2_notify_fn notify);
bool stream2_asm_write_end();

// The str2 packfile path of a container beside an asm file; false when the container's
// name cannot name a file in that directory or the path does not fit.
bool stream2_str2_path(const char* asm_path, const char* container_name, target_platform platform, char* out,
                       int out_size);

// Reads an asm file, already open in memory (memory_file) or from path through the file
// layer, creating its containers in container_pool; scratch_pool holds the file and the
// build tables and is rolled back at the end. A file that cannot be opened gives true
// (false with pass_through). A file whose records are cut short, run past its end, or
// carry a blob above 1024 bytes is refused whole: nothing of it is registered.
bool stream2_asm_load(cfile* memory_file, const char* path, q_allocator* container_pool, q_allocator* scratch_pool,
                      string_pool* strings, const stream2_load_options* options);
