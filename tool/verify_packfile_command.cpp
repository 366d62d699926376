// -verify_packfile packfile: proves a packfile's structure and that every entry decodes to
// its end, writing nothing. The format carries no checksums, so this is all there is to prove.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "qlib/base/compiler.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/compression_types.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_stream_walk.h"
#include "tool/commands_internal.h"
#include "tool/mounted_packfile_internal.h"
#include "tool/run_outcome_internal.h"

namespace {

// Stored entries are read through a window this big, whatever their size.
const uint32_t READ_WINDOW = 65536;

struct verify_state {
  const char* path;
  const char* name;
  const q_packfile* record;
  cfile* file;        // the file the directory was read from; a failed read's error is cleared
  uint8_t* window;
  uint32_t unchecked_from;  // entries from here on could not be followed
  uint32_t verified;
  uint32_t problems;
  bool* bad;          // per entry, a problem was told
};

const char* entry_name(const q_packfile_entry& entry) { return entry.name ? entry.name : "(no name)"; }

// Tells one problem of the packfile as a whole.
void packfile_problem(verify_state* state, const char* format, ...) Q_PRINTF_FORMAT(2, 3);
void packfile_problem(verify_state* state, const char* format, ...) {
  printf("Packfile %s: ", state->name);
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  printf("\n");
  ++state->problems;
}

// Tells one problem of an entry; an entry counts once among the problems.
void entry_problem(verify_state* state, uint32_t index, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);
void entry_problem(verify_state* state, uint32_t index, const char* format, ...) {
  printf("Packfile %s, entry %s: ", state->name, entry_name(state->record->dir[index]));
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  printf("\n");
  if (!state->bad[index]) ++state->problems;
  state->bad[index] = true;
}

// The data image: entries in directory order, none overlapping the one before it; in a
// packfile with neither small nor per-entry alignment, each on the next sector boundary.
void check_offsets(verify_state* state) {
  const q_packfile& record = *state->record;
  bool sector_aligned = packfile_record_layout(record).offsets_at_sectors;
  uint64_t end = 0;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    uint64_t expected = sector_aligned ? packfile_align_up(end, PACKFILE_SECTOR) : end;
    if (sector_aligned ? entry.offset != expected : entry.offset < expected) {
      entry_problem(state, i, "offset %" PRIu32 " in the data image where the layout puts it at %" PRIu64,
                    entry.offset, expected);
    }
    end = static_cast<uint64_t>(entry.offset) + entry.size;
  }
  if (record.num_files && end != record.data_size) {
    packfile_problem(state, "the data image is %" PRIu32 " bytes where its last entry ends at %" PRIu64,
                     record.data_size, end);
  }
}

// Two entries whose names are equal without regard to case: every lookup finds the later one,
// so the earlier one's bytes can never be had by name, nor extracted beside it.
void check_namesakes(verify_state* state) {
  const q_packfile& record = *state->record;
  uint32_t* earlier = static_cast<uint32_t*>(malloc((record.num_files ? record.num_files : 1) * sizeof(uint32_t)));
  if (!earlier || !packfile_earlier_namesakes(record, earlier)) {
    packfile_problem(state, "not enough memory to compare its names");
  } else {
    for (uint32_t i = 0; i < record.num_files; ++i) {
      if (earlier[i] == UINT32_MAX) continue;
      entry_problem(state, earlier[i], "no lookup can reach it: entry %" PRIu32 " of the directory has its name", i + 1);
    }
  }
  free(earlier);
}

// The stored bytes and the sizes of the header agree with each other and with the file; what
// the entries account for is the reader's layout of the data area.
void check_sizes(verify_state* state, uint64_t file_length) {
  const q_packfile& record = *state->record;
  if (record.file_size != file_length) {
    packfile_problem(state, "the header gives a file size of %" PRIu32 " bytes, the file has %" PRIu64,
                     record.file_size, file_length);
  }
  const bool compressed = packfile_record_layout(record).compressed;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    if (compressed && entry.size == 0 && entry.compressed_size != 0) {
      entry_problem(state, i, "is empty but stores %" PRIu32 " compressed bytes", entry.compressed_size);
    }
  }
  const uint64_t accounted = packfile_accounted_data_size(record);
  const uint64_t stored = packfile_stored_data_size(record);
  if (accounted != stored) {
    packfile_problem(state, "the data area holds %" PRIu64 " bytes where the entries account for %" PRIu64, stored,
                     accounted);
  }
}

// The handle for the next read: the one file the directory came from, so that every entry
// is checked against the packfile that was mounted; the last read's failure is told already.
bool ready_file(verify_state* state) {
  cf_clear_error(state->file);
  return state->file != nullptr;
}

// Readies the file at a position; entries and the gaps after them are read in file order, so
// the file mostly stands there already.
bool ready_at(verify_state* state, uint64_t position) {
  if (!ready_file(state) || position > INT64_MAX) return false;
  return cf_tell(state->file) == position || cf_seek(state->file, static_cast<int64_t>(position), 0);
}

// Reads a stored entry to its end through the window; the bytes had.
uint64_t read_stored(verify_state* state, const q_packfile_entry& entry) {
  uint64_t position = packfile_entry_stored_position(entry);
  if (!ready_at(state, position)) {
    return 0;
  }
  uint64_t done = 0;
  while (done < entry.size) {
    uint32_t piece = entry.size - done < READ_WINDOW ? static_cast<uint32_t>(entry.size - done) : READ_WINDOW;
    uint32_t got = cf_read(state->window, piece, state->file);
    done += got;
    if (got != piece) break;
  }
  return done;
}

// Inflates stored bytes at a position into nothing: a chain of null destinations drops every
// byte, so no entry needs a buffer of its size. The bytes produced.
uint64_t inflate_to_nothing(verify_state* state, uint64_t position, uint32_t stored, const uint32_t* sizes,
                            void** destinations, uint32_t count) {
  if (!ready_at(state, position)) {
    return 0;
  }
  return cf_read_compressed_chain(destinations, stored, sizes, count, state->file,
                                  packfile_get_compression_type(*state->record));
}

// True when `length` bytes at `position` of the packfile are all zero; false also when they
// cannot be read.
bool zero_bytes_at(verify_state* state, uint64_t position, uint64_t length) {
  if (!ready_at(state, position)) {
    return false;
  }
  for (uint64_t done = 0; done < length;) {
    uint32_t piece = length - done < READ_WINDOW ? static_cast<uint32_t>(length - done) : READ_WINDOW;
    if (cf_read(state->window, piece, state->file) != piece) return false;
    for (uint32_t k = 0; k < piece; ++k) {
      if (state->window[k] != 0) return false;
    }
    done += piece;
  }
  return true;
}

// The bytes between one entry's stored bytes and the next one's (the gap of the image, or the
// padding up to the next sector) are zero: a non-zero byte there is data that no entry owns,
// as after a size field that was made smaller.
void check_gap_after(verify_state* state, uint32_t i) {
  const q_packfile& record = *state->record;
  if (i + 1 >= record.num_files) return;
  uint64_t end = packfile_entry_stored_end(record, record.dir[i]);
  uint64_t next = packfile_entry_stored_position(record.dir[i + 1]);
  if (end == UINT64_MAX || next == UINT64_MAX || next <= end) return;
  if (!zero_bytes_at(state, end, next - end)) {
    entry_problem(state, i, "the %" PRIu64 " bytes after its data hold bytes that are not zero", next - end);
  }
}

// Reads one entry to its end, inflated when compressed.
void decode_entry(verify_state* state, uint32_t i, bool compressed) {
  const q_packfile_entry& entry = state->record->dir[i];
  uint64_t had = 0;
  if (compressed) {
    // One byte more than the entry's size is asked for: data that inflates past its size
    // is as wrong as data that falls short.
    void* nowhere[2] = {nullptr, nullptr};
    uint32_t sizes[2] = {entry.size, 1};
    had = inflate_to_nothing(state, packfile_entry_stored_position(entry), entry.compressed_size, sizes, nowhere,
                             entry.size < UINT32_MAX ? 2 : 1);
  } else {
    had = read_stored(state, entry);
  }
  if (had > entry.size) {
    entry_problem(state, i, "decodes to more than its %" PRIu32 " bytes", entry.size);
  } else if (had != entry.size) {
    entry_problem(state, i, "decodes to %" PRIu64 " of its %" PRIu32 " bytes", had, entry.size);
  }
}

// Every entry and the gap after it, in file order.
void decode_entries(verify_state* state) {
  const q_packfile& record = *state->record;
  bool compressed = packfile_record_layout(record).compressed;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    if (record.dir[i].size > 0) decode_entry(state, i, compressed);
    check_gap_after(state, i);
  }
}

// Tells a slice of the stream that the reader's check of the stream found wrong.
void slice_problem(const packfile_slice_report& slice, void* context) {
  verify_state* state = static_cast<verify_state*>(context);
  const uint32_t stored = state->record->dir[slice.index].compressed_size;
  if (slice.state == PACKFILE_SLICE_UNREADABLE) {
    entry_problem(state, slice.index,
                  "the data stream ends in data that cannot be read within its %" PRIu32 " stored bytes", stored);
  } else if (slice.state == PACKFILE_SLICE_LONG) {
    entry_problem(state, slice.index,
                  "the data stream ends out of step: its %" PRIu32 " stored bytes inflate to more than its %" PRIu64
                  " bytes",
                  stored, slice.expected);
  } else if (slice.state == PACKFILE_SLICE_SHORT) {
    entry_problem(state, slice.index,
                  "the data stream ends after %" PRIu64 " of its %" PRIu64 " bytes in its %" PRIu32 " stored bytes",
                  slice.produced, slice.expected, stored);
  }
  if (slice.gap_not_zero) {
    entry_problem(state, slice.index, "the gap after its data holds bytes that are not zero");
  }
}

// The one stream of a condensed compressed packfile, gaps and all, as the reader follows it;
// the stream cannot be followed past the first slice that does not inflate to its part.
void decode_stream(verify_state* state) {
  uint32_t followed = 0;
  packfile_stream_check checked = packfile_check_stream(*state->record, state->file, slice_problem, state, &followed);
  if (checked == PACKFILE_STREAM_UNREADABLE) {
    packfile_problem(state, "its data stream cannot be read");
  } else if (checked == PACKFILE_STREAM_NO_DECOMPRESSOR) {
    packfile_problem(state, "no decompressor could be had to follow its data stream");
  } else if (followed < state->record->num_files) {
    state->unchecked_from = followed;
  }
}

// How far a packfile's entries can be followed on this machine: only the zlib streams;
// Edge and LZX data exist but are told once and not read; any other type is no type of the
// format at all.
enum decoding { DECODING_HERE, DECODING_ELSEWHERE, DECODING_NO_TYPE };

decoding decoding_of(const q_packfile& record) {
  if (!packfile_record_layout(record).compressed) return DECODING_HERE;
  uint32_t type = packfile_get_compression_type(record);
  if (compression_type_decodable_here(type)) return DECODING_HERE;
  return compression_type_decoded_elsewhere(type) ? DECODING_ELSEWHERE : DECODING_NO_TYPE;
}

void verify_mounted(const char* path, const char*, const q_packfile& record, int32_t, cfile* file, void* user) {
  verify_state* state = static_cast<verify_state*>(user);
  bool* bad = static_cast<bool*>(calloc(record.num_files ? record.num_files : 1, sizeof(bool)));
  uint8_t* window = static_cast<uint8_t*>(malloc(READ_WINDOW));
  *state = {path, state->name, &record, file, window, record.num_files, 0, 0, bad};
  if (!bad || !window) {
    packfile_problem(state, "not enough memory to verify it");
  } else {
    check_sizes(state, cf_size(file));
    check_offsets(state);
    check_namesakes(state);
    decoding how = decoding_of(record);
    if (how == DECODING_NO_TYPE) {
      packfile_problem(state, "its compression type %" PRIu32 " is no type of the format; entries not read",
                       packfile_get_compression_type(record));
    } else if (how == DECODING_ELSEWHERE) {
      printf("Packfile %s: its compression (type %" PRIu32 ") cannot be decompressed here; entries not read\n",
             state->name, packfile_get_compression_type(record));
      run_outcome_skipped();
    } else if (packfile_record_layout(record).one_stream) {
      decode_stream(state);
    } else {
      decode_entries(state);
    }
    for (uint32_t i = 0; i < state->unchecked_from && how == DECODING_HERE; ++i) state->verified += bad[i] ? 0 : 1;
  }
  free(window);
  free(bad);
}

void verify_packfile(const char* path) {
  char name[256];
  file_name_part(path, name, sizeof name);
  verify_state state = {path, name, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
  if (!with_mounted_packfile(path, verify_mounted, &state)) state.problems = 1;
  printf("Packfile %s: %u entries verified, %u problems\n", state.name, state.verified, state.problems);
  if (state.problems) run_outcome_failed();
}

}  // namespace

int verify_packfile_command(int argc, char** argv, int option_index) {
  return single_operand_command(argc, argv, option_index, verify_packfile);
}
