// The pieces of the writer's data pass that its one-thread and its threaded forms share.
// Internal to the writer.
#pragma once

#include <cstdint>

struct cfile;
struct packfile_build;
class qlib_compress;

// Entry bytes are read, zero-filled and compressed a window at a time, so that the pass holds
// the same few buffers whatever the size of its entries. A multiple of the Edge piece and of
// the LZX chunk, so that neither is ever cut by a window.
const uint32_t PASS_WINDOW = 1u << 20;

struct pass_state {
  packfile_build* build;  // the build the pass writes
  cfile* out;
  qlib_compress* stream;
  uint64_t pass_bytes;  // compressed bytes written in the pass
  uint64_t fed_since_output;
  bool input_ended;  // a compress call with the final flag ended everything fed so far
  uint32_t pending;  // stored bytes gathered in the input buffer, not yet written
};

// Progress text, unless the build is quiet.
void pass_say(const packfile_build& b, const char* text);

// The entry's name as the packfile stores it, unless the build is quiet.
void pass_say_name(const packfile_build& b, uint32_t i);

// Progress text and the name of an empty entry, unless the build is quiet or the log is.
void pass_say_progress(const packfile_build& b, const char* text);
void pass_say_empty_name(const packfile_build& b, uint32_t i);

bool pass_write_zeros(cfile* out, uint64_t count);

// Where the bytes after entry i end in the data image: at the next entry that has data, or
// at the image's end.
uint64_t pass_image_end_after(const packfile_build& b, uint32_t i);

// The bytes the stream takes for entry i: in condensed packfiles its data and the image gap
// after it, otherwise its data alone.
uint64_t pass_fed_length(const packfile_build& b, uint32_t i);

// Output room for one compress call after `fed` bytes went in without output: the worst
// case of deflate and of the LZX framing, with room for what a stream held back.
uint64_t pass_output_room(uint64_t fed);

// Writes compressor output; Edge output is framed as one block behind its header. Answers
// the bytes written, or -1 after reporting a failed write.
int64_t pass_write_block(pass_state& pass, const uint8_t* output, uint32_t output_length,
                         const uint8_t* piece, uint32_t piece_length, uint64_t entry_bytes);

// Opens entry i's source; null when it cannot be opened or no longer has the size the
// directory records (the directory is already written).
cfile* pass_open_source(packfile_build& b, uint32_t i);

// Called with an entry's path right after the data pass opened it from disk, on the thread
// that reads; tests replace files there to show what the pass then reads. Null: none.
typedef void (*pass_open_hook)(const char* path);
void pass_set_open_hook(pass_open_hook hook);

// Reads bytes [at, at + length) of what the stream takes for an entry of `size` bytes into
// buffer: the source's next bytes, then zeros past its end. false when the read fails.
bool pass_read_window(cfile* source, uint32_t size, uint64_t at, uint32_t length, uint8_t* buffer);

// True when the build's data pass can run on the writer's threads: more than one is set, the
// build compresses, some entry has data, and its streams can be cut into independent ones.
bool pass_threads_apply(const packfile_build& b);

// Writes every entry with the writer's threads; *ran is false (and nothing was written) when
// the threads could not be started, so that the one-thread loop does the work instead.
bool pass_write_entries_threaded(pass_state& pass, bool* ran);
