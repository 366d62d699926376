#include "tool/extract_entries_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_stream_walk.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "tool/extract_writers_internal.h"
#include "tool/extraction_internal.h"
#include "tool/packfile_platform_internal.h"
#include "tool/progress.h"
#include "tool/run_outcome_internal.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

// ---- What the entry-by-entry flow and the writers both tell ----

// Skips the system never names are told on standard error only: standard output keeps
// exactly the lines it always had.
void tell_skip(const q_packfile_entry& entry, const char* why) {
  diagnostic("skipped entry %s: %s", entry.name ? entry.name : "", why);
  run_outcome_skipped();
}

// Why an output may not take its name, null when it may; *taken tells whether anything stands
// there. Only what stands at the very name the output replaces matters: a link there is
// replaced, not followed, so one pointing at the packfile leaves the packfile as it is. Asks
// nothing of the extraction but what never changes while it runs, so writers ask it too.
const char* name_refusal(const extraction& x, const char* out, bool* taken) {
  os_file_identity identity;
  bool is_directory = false;
  *taken = os_name_identity(out, &identity, &is_directory);
  if (!*taken) return nullptr;
  if ((x.packfile_known && os_same_file(identity, x.packfile)) || (x.named_known && os_same_file(identity, x.named))) {
    return "it is the packfile being read";
  }
  return is_directory ? "a folder stands at its name" : nullptr;
}

void tell_unreadable(const extraction& x, const q_packfile_entry& entry) {
  stdout_print("Unable to read %s from packfile %s!\n", entry.name, x.record->full_name);
  run_outcome_failed();
}

// Tells why an output was not written. A reason that every later entry would meet again
// (no space, a read-only folder, a folder where no file can be made) stops the extraction.
void write_failed(extraction& x, const char* output, int32_t reason, bool folder_unwritable, const char* unknown) {
  diagnostic("%s: not written: %s", diagnostic_path(output).text, reason ? os_error_text(reason) : unknown);
  run_outcome_failed();
  if (folder_unwritable || os_error_is_lasting(reason)) x.stopped = true;
}

// What to say of a failed output when the operating system gave no reason.
const char* unknown_reason(const safe_output& out) {
  return out.name_too_long ? "its path leaves no room for a temporary name" : "cannot be written";
}

// How many entries from entry first on the extraction is asked for.
uint32_t selected_from(const extraction& x, uint32_t first) {
  uint32_t count = 0;
  if (!x.wanted) return x.record->num_files - first;
  for (uint32_t i = first; i < x.record->num_files; ++i) count += x.wanted[i];
  return count;
}

// Once stopped: one line for the entries that were not written, from entry first on (less
// those written all the same, having been under way when the stop was known).
void tell_stop(const extraction& x, uint32_t first, uint32_t written_since) {
  diagnostic("extraction of %s stopped: %u entries not written", x.path, selected_from(x, first) - written_since);
}

namespace {

const int NAME_BUFFER = 256;

void before_telling(const extraction& x) {
  if (x.before_telling) x.before_telling(x.telling_context);
}

uint32_t index_of(const extraction& x, const q_packfile_entry& entry) {
  return static_cast<uint32_t>(&entry - x.record->dir);
}

bool selected(const extraction& x, const q_packfile_entry& entry) { return !x.wanted || x.wanted[index_of(x, entry)]; }

// The system's own line for a name that would leave the working folder; an entry without a
// name is told as such, by its place in the directory.
void skip_unsafe_entry(const extraction& x, const q_packfile_entry& entry) {
  before_telling(x);
  if (entry.name && entry.name[0]) {
    stdout_print("Skipped entry %s: its name would write outside the working folder.\n", entry.name);
  } else {
    stdout_print("Skipped entry %u of the directory: it has no name.\n", index_of(x, entry) + 1);
  }
  run_outcome_skipped();
}

// An entry whose name an earlier extracted entry shares (without regard to case) replaces
// that entry's file: both cannot stand in one folder. It is told, and the earlier file counts
// as not extracted.
void tell_namesake(extraction& x, const q_packfile_entry& entry) {
  const uint32_t index = index_of(x, entry);
  uint32_t before = x.names.earlier ? x.names.earlier[index] : UINT32_MAX;
  const bool lookup_alike = before != UINT32_MAX;
  if (!lookup_alike && x.folded_earlier) before = x.folded_earlier[index];
  x.replacing = before != UINT32_MAX && selected(x, x.record->dir[before]);
  if (!x.replacing) return;
  // The earlier namesake's file must be in place before this one replaces it.
  before_telling(x);
  if (lookup_alike) {
    diagnostic("entry %u (%s) has the name of entry %u without regard to case: a lookup reaches only one of them, "
               "and where names fold its file replaces that entry's",
               index + 1, entry.name, before + 1);
  } else {
    diagnostic("entry %u (%s) has the name of entry %u as this system's file names fold letters: its file "
               "replaces that entry's",
               index + 1, entry.name, before + 1);
  }
  run_outcome_skipped();
}

void skip_entry(const extraction& x, const q_packfile_entry& entry, const char* why) {
  before_telling(x);
  tell_skip(entry, why);
}

// The output file of an entry; false after saying why the entry is skipped. Nothing is
// written outside the working folder. What stands at the name is looked at later
// (check_output_name).
bool output_for(extraction& x, const q_packfile_entry& entry, char* out) {
  x.output_taken = false;
  x.name_checked = false;
  x.replacing = false;
  x.current = &entry;
  if (!entry_name_is_safe(entry.name)) {
    skip_unsafe_entry(x, entry);
    return false;
  }
  if (!extraction_path(entry.name, out, OUTPUT_PATH_BUFFER)) {
    skip_entry(x, entry, "its output path is too long");
    return false;
  }
  // Opening "COM1.bin" or "aux.tga" on Windows reaches a device, and "name." a file of
  // another name: such an entry has no file it could be written to there.
  if (os_name_is_reserved(out)) {
    skip_entry(x, entry, "a reserved name on Windows");
    return false;
  }
  tell_namesake(x, entry);
  return true;
}

// Whether the output may take its name; false after saying why the entry is skipped. Nothing
// is written over the packfile being read, or into a folder.
bool check_output_name(extraction& x, const char* out) {
  x.name_checked = true;
  bool taken = false;
  const char* refusal = name_refusal(x, out, &taken);
  if (taken) x.output_taken = x.last_taken = true;
  if (refusal) skip_entry(x, *x.current, refusal);
  return !refusal;
}

// Progress reaches entry i of the packfile's entries and its place in the data image.
void progress_entry(const extraction& x, uint32_t i) {
  const q_packfile_entry& entry = x.record->dir[i];
  progress_update(i + 1, x.record->num_files, static_cast<uint64_t>(entry.offset) + entry.size, x.record->data_size);
}

// The output of one entry while its bytes arrive: complete-or-absent, renamed over its name
// only when whole.
struct entry_output {
  safe_output out;
  bool open;
};

// Before an entry's output is told as failed: true when its name, not yet looked at, is one
// the entry is skipped for (that is told instead, as when the name is looked at first).
bool skipped_by_name(extraction& x, const char* output) { return !x.name_checked && !check_output_name(x, output); }

// An unnamed output finds out whether its name is taken by taking it: only a name that turns
// out to be taken is looked at.
bool may_replace_name(const char* final_path, void* context) {
  extraction& x = *static_cast<extraction*>(context);
  return check_output_name(x, final_path);
}

// Opens an entry's output; false after telling why when it cannot be made.
bool open_entry_output(extraction& x, const char* output, entry_output* target) {
  target->open = safe_output_open(&target->out, output, x.platform);
  // A path too long is this entry's own; the entries after it may well fit.
  if (!target->open) {
    if (!skipped_by_name(x, output)) {
      write_failed(x, output, target->out.os_error, !target->out.name_too_long, unknown_reason(target->out));
    }
    return false;
  }
  // Over the files of an earlier run every name is taken: there it is looked at first, as a
  // named temporary must always do.
  if (target->out.unnamed && !x.last_taken) {
    target->out.may_replace = may_replace_name;
    target->out.may_replace_context = &x;
    return true;
  }
  if (!check_output_name(x, output)) {
    safe_output_abandon(&target->out);
    target->open = false;
    return false;
  }
  target->out.replaces = x.output_taken;
  return true;
}

// Puts a whole output in place; tells why when it cannot be.
void commit_entry_output(extraction& x, const char* output, entry_output* target) {
  target->open = false;
  bool committed = safe_output_commit(&target->out);
  if (!x.output_taken) x.last_taken = false;
  if (committed) {
    if (!x.replacing) progress_file_written();
  } else if (!target->out.refused && !skipped_by_name(x, output)) {
    write_failed(x, output, target->out.os_error, false, unknown_reason(target->out));
  }
}

void abandon_entry_output(entry_output* target) {
  if (target->open) safe_output_abandon(&target->out);
  target->open = false;
}

// The entry's bytes could not be had from the packfile: no file is left for it.
void read_failed(extraction& x, const q_packfile_entry& entry, entry_output* target) {
  abandon_entry_output(target);
  if (!skipped_by_name(x, target->out.final_path)) tell_unreadable(x, entry);
}

bool seek_stored(cfile* packfile, const q_packfile_entry& entry) {
  uint64_t position = packfile_entry_stored_position(entry);
  return position <= 0x7FFFFFFFFFFFFFFFull && cf_seek(packfile, static_cast<int64_t>(position), 0);
}

// A stored entry goes from the packfile to its file without passing through the tool.
void copy_stored_entry(extraction& x, cfile* packfile, const q_packfile_entry& entry, const char* output) {
  entry_output target;
  if (!open_entry_output(x, output, &target)) return;
  bool copied = seek_stored(packfile, entry) && cf_copy(packfile, target.out.file, entry.size) == entry.size;
  if (!copied && cf_error(target.out.file) != CF_ERROR_WRITE) {
    read_failed(x, entry, &target);
  } else {
    commit_entry_output(x, output, &target);
  }
  // A failed read of one entry leaves the entries after it readable.
  if (!copied) cf_clear_error(packfile);
}

// Inflates a compressed entry's stored bytes, handing the entry's bytes to the sink as
// destination 0. One byte more than its size is asked for, as verify does: data that inflates
// past its size is as wrong as data that falls short, though no check of the stream's own
// would tell. true when the stream gave exactly the entry; the packfile's handle is left
// ready for the next entry whatever came of this one (each entry is a stream of its own).
bool inflate_exactly(const extraction& x, const q_packfile_entry& entry, cf_chain_sink sink, void* context) {
  if (!seek_stored(x.file, entry)) return false;
  if (entry.size == 0) return true;
  const uint32_t sizes[2] = {entry.size, 1};
  uint32_t produced = cf_read_compressed_chain_to(sink, context, entry.compressed_size, sizes,
                                                  entry.size < UINT32_MAX ? 2 : 1, x.file,
                                                  packfile_get_compression_type(*x.record));
  // Asking for the byte past the entry leaves a sound read short, which the handle keeps.
  cf_clear_error(x.file);
  return produced == entry.size;
}

// A chain read's sink that writes the entry's bytes to its output and drops the byte asked
// for past them; a failed write stops the read.
bool write_to_output(uint32_t index, const void* bytes, uint32_t length, void* context) {
  return index > 0 || cf_write(bytes, length, static_cast<cfile*>(context)) == length;
}

// A compressed entry is inflated a piece at a time straight into its output, so that memory
// stays that of the read pieces whatever the entry's size.
void inflate_entry(extraction& x, const q_packfile_entry& entry, const char* output) {
  entry_output target;
  if (!open_entry_output(x, output, &target)) return;
  bool whole = inflate_exactly(x, entry, write_to_output, target.out.file);
  bool write_side = cf_error(target.out.file) == CF_ERROR_WRITE;
  if (!whole && !write_side) read_failed(x, entry, &target);
  if (whole || write_side) commit_entry_output(x, output, &target);
}

// A chain read's sink that copies the entry's bytes into the memory held for them.
bool copy_to_held(uint32_t index, const void* bytes, uint32_t length, void* context) {
  if (index > 0) return true;
  uint8_t** at = static_cast<uint8_t**>(context);
  memcpy(*at, bytes, length);
  *at += length;
  return true;
}

// A compressed entry's bytes inflated into memory held for a writer; false when they could
// not be had.
bool inflate_held(const extraction& x, const q_packfile_entry& entry, uint8_t* held) {
  uint8_t* at = held;
  return inflate_exactly(x, entry, copy_to_held, &at);
}

// A compressed entry inflated here, in order, and written by a writer; one too large to hold
// is written here as it is inflated, once the outputs before it are told.
void inflate_for_writer(extraction& x, write_crew& crew, uint32_t index, const char* output) {
  const q_packfile_entry& entry = x.record->dir[index];
  uint8_t* held = entry.size <= HELD_ENTRY_LIMIT ? hold_entry(crew, entry.size) : nullptr;
  if (x.stopped) {
    release_held(crew, held, entry.size);
    return;
  }
  if (!held) {
    tell_written(crew);
    inflate_entry(x, entry, output);
    note_stop(x, &crew, index);
  } else if (inflate_held(x, entry, held)) {
    hand_out(crew, index, output, held);
  } else {
    release_held(crew, held, entry.size);
    if (skipped_by_name(x, output)) return;
    before_telling(x);
    tell_unreadable(x, entry);
  }
}

// One entry written one by one, here.
void extract_entry_here(extraction& x, const q_packfile_entry& entry, const char* output, bool compressed) {
  if (compressed) {
    inflate_entry(x, entry, output);
  } else {
    copy_stored_entry(x, x.file, entry, output);
  }
}

// Entry by entry: plain packfiles and those compressed or condensed but not both. With
// writers, a stored entry's output is handed out once its name is looked at (only this
// thread tells), a compressed one's with its inflated bytes.
void extract_each(extraction& x) {
  const q_packfile& record = *x.record;
  bool compressed = packfile_record_layout(record).compressed;
  write_crew* crew = start_writers(x, !compressed);
  for (uint32_t i = 0; i < record.num_files && !x.stopped; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    progress_entry(x, i);
    char output[OUTPUT_PATH_BUFFER];
    if (!selected(x, entry) || !output_for(x, entry, output)) continue;
    if (!crew) {
      extract_entry_here(x, entry, output, compressed);
      note_stop(x, crew, i);
    } else if (compressed) {
      inflate_for_writer(x, *crew, i, output);
    } else {
      hand_out(*crew, i, output);
    }
  }
  finish_writers(x, crew);
}

// Where the condensed stream's entries go: the entry whose output is open, if any, or the
// entry whose bytes are being held for a writer.
struct condensed_writer {
  extraction* x;
  write_crew* crew;  // null when entries are written here
  uint32_t writing;  // the entry whose output is open; UINT32_MAX for none
  entry_output target;
  uint32_t holding;  // the entry whose bytes are held; UINT32_MAX for none
  uint8_t* held;
  uint32_t held_length;
  char output[OUTPUT_PATH_BUFFER];
};

// An entry small enough to hold is collected for a writer; false when it is to be written
// here.
bool hold_condensed_entry(condensed_writer& w, uint32_t index) {
  uint32_t size = w.x->record->dir[index].size;
  if (!w.crew || size > HELD_ENTRY_LIMIT) return false;
  w.held = hold_entry(*w.crew, size);
  if (!w.held) return false;
  if (w.x->stopped) {
    release_held(*w.crew, w.held, size);
    w.held = nullptr;
    return true;
  }
  w.holding = index;
  w.held_length = 0;
  return true;
}

// An entry that is wanted opens its output, or has its bytes held for a writer.
bool begin_condensed_entry(uint32_t index, void* context) {
  condensed_writer& w = *static_cast<condensed_writer*>(context);
  if (w.x->stopped) return false;
  const q_packfile_entry& entry = w.x->record->dir[index];
  progress_entry(*w.x, index);
  if (!selected(*w.x, entry) || !output_for(*w.x, entry, w.output)) return true;
  if (hold_condensed_entry(w, index)) return !w.x->stopped;
  if (w.crew) tell_written(*w.crew);
  if (open_entry_output(*w.x, w.output, &w.target)) w.writing = index;
  note_stop(*w.x, w.crew, index);
  return !w.x->stopped;
}

// A held entry whose bytes are all there goes to a writer.
bool hand_out_held(condensed_writer& w, uint32_t index) {
  uint8_t* held = w.held;
  w.holding = UINT32_MAX;
  w.held = nullptr;
  if (w.held_length != w.x->record->dir[index].size) {
    release_held(*w.crew, held, w.x->record->dir[index].size);
    return false;  // not what the stream owed the entry: the walk stops, and says so
  }
  hand_out(*w.crew, index, w.output, held);
  return !w.x->stopped;
}

bool end_condensed_entry(uint32_t index, void* context) {
  condensed_writer& w = *static_cast<condensed_writer*>(context);
  if (w.holding == index) return hand_out_held(w, index);
  if (w.writing != index) return !w.x->stopped;
  w.writing = UINT32_MAX;
  commit_entry_output(*w.x, w.output, &w.target);
  note_stop(*w.x, w.crew, index);
  return !w.x->stopped;
}

bool write_condensed_bytes(uint32_t index, const void* bytes, uint32_t length, void* context) {
  condensed_writer& w = *static_cast<condensed_writer*>(context);
  if (w.holding == index) {
    if (length > w.x->record->dir[index].size - w.held_length) return false;
    memcpy(w.held + w.held_length, bytes, length);
    w.held_length += length;
    return true;
  }
  if (w.writing != index) return true;  // an entry that is not written
  if (cf_write(bytes, length, w.target.out.file) == length) return true;
  return end_condensed_entry(index, context);  // the write error is told there, and may stop
}

// What is left of the entry the stream broke off in: no file, and its memory given back.
void drop_broken_entry(condensed_writer& w) {
  // An entry broken off is told as skipped when its name is one to skip.
  if (w.target.open || w.held) skipped_by_name(*w.x, w.output);
  abandon_entry_output(&w.target);
  if (w.held) release_held(*w.crew, w.held, w.x->record->dir[w.holding].size);
  w.held = nullptr;
}

void extract_condensed(extraction& x) {
  const q_packfile& record = *x.record;
  bool laid_out = packfile_stream_is_laid_out(record);
  condensed_writer* w = laid_out ? new (std::nothrow) condensed_writer() : nullptr;
  bool whole = false;
  if (w) {
    *w = condensed_writer{&x, start_writers(x, false), UINT32_MAX, {}, UINT32_MAX, nullptr, 0, {}};
    packfile_stream_visitor visitor = {w, begin_condensed_entry, write_condensed_bytes, end_condensed_entry};
    whole = packfile_walk_stream(record, x.file, visitor);
    drop_broken_entry(*w);
    finish_writers(x, w->crew);
  }
  if (!x.stopped && !whole) {
    printf("Error reading condensed packfile %s!\n", x.path);
    run_outcome_failed();
  }
  delete w;
}

// Where the platform's file names fold more letters than ASCII's, and a name holds a letter
// beyond ASCII, the entries whose names fold alike there, each to the first of its folding:
// those the lookup tells apart, which would still be written to one file.
void index_folded_namesakes(extraction& x) {
  const q_packfile& record = *x.record;
  char probe[8];
  if (!os_name_folded("a", probe, sizeof probe)) return;
  bool beyond_ascii = false;
  for (uint32_t i = 0; i < record.num_files && !beyond_ascii; ++i) {
    for (const char* p = record.dir[i].name; p && *p && !beyond_ascii; ++p) beyond_ascii = (*p & 0x80) != 0;
  }
  if (!beyond_ascii) return;
  x.folded_earlier = static_cast<uint32_t*>(malloc(record.num_files * sizeof(uint32_t)));
  if (!x.folded_earlier) return;
  std::unordered_map<std::string, uint32_t> first;
  char folded[OUTPUT_PATH_BUFFER];
  for (uint32_t i = 0; i < record.num_files; ++i) {
    x.folded_earlier[i] = UINT32_MAX;
    const char* name = record.dir[i].name;
    if (!name || !os_name_folded(name, folded, sizeof folded)) continue;
    auto found = first.emplace(folded, i);
    if (!found.second) x.folded_earlier[i] = found.first->second;
  }
}

// Indexes the entries by name and marks the ones asked for; false after telling why nothing
// can be extracted.
bool choose_entries(extraction& x, extract_entry_selector selector, void* context) {
  if (!packfile_name_index_build(*x.record, &x.names)) {
    diagnostic("%s: entries of one name cannot be told: out of memory", x.path);
    run_outcome_skipped();
  }
  if (selector) {
    x.wanted = static_cast<uint8_t*>(calloc(x.record->num_files ? x.record->num_files : 1, 1));
    if (!x.wanted) {
      diagnostic("%s: nothing extracted: out of memory", x.path);
      run_outcome_failed();
      return false;
    }
    selector(*x.record, x.names.earlier ? &x.names : nullptr, x.wanted, context);
  }
  index_folded_namesakes(x);
  // From here on only the earlier namesakes are asked for.
  free(x.names.slots);
  x.names.slots = nullptr;
  progress_entries_asked(selected_from(x, 0));
  return true;
}

void extract_chosen(extraction& x) {
  if (packfile_record_layout(*x.record).edge_blocks) {
    printf("This packfile is compressed using PS3 Edge Zlib.  It cannot be decompressed on the PC. Sorry :(\n");
    run_outcome_failed();
  } else if (packfile_record_layout(*x.record).one_stream) {
    extract_condensed(x);
  } else {
    extract_each(x);
  }
}

}  // namespace

void extract_packfile_entries(const char* path, extract_entry_selector selector, void* context) {
  char name[NAME_BUFFER];
  file_name_part(path, name, sizeof name);
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  int32_t platform = -1;
  char extension[2048];
  packfile_platform_result found = packfile_platform(name, &platform, extension, sizeof extension);
  if (found == PACKFILE_PLATFORM_NONE) {
    diagnostic("%s: nothing extracted: its extension names no platform", path);
    run_outcome_failed();
    return;
  }
  if (found == PACKFILE_PLATFORM_UNKNOWN) {
    printf("Unknown platform based on packfile extension (%s)\n", extension);
    run_outcome_failed();
    return;
  }
  if (platform != tool_settings.target_platform) {
    printf("Platform mismatch between packfile(%s) and command line(%s)\n", platform_name(platform),
           platform_name(tool_settings.target_platform));
    run_outcome_failed();
    return;
  }
  platform_scope scope(platform);
  cfile* file = nullptr;
  const q_packfile* mounted = packfile_mount_open(path, platform, &file);
  if (!mounted) {
    printf("unable to open packfile %s!\n", path);
    run_outcome_failed();
    return;
  }
  // The record is found by its file name, as the command always found it.
  const q_packfile* record = packfile_lookup(name) == mounted ? mounted : nullptr;
  extraction x = {path,  record, file,  platform, nullptr, false, {0, 0}, false,   {0, 0}, false,
                  false, false,  false, nullptr,  {},      nullptr, false, nullptr, nullptr};
  // No entry replaces the file being read, nor what stands at its name now: a build may have
  // renamed a newer version over it since.
  x.packfile_known = packfile_file_identity(file, &x.packfile);
  x.named_known = os_file_identity_of_path(path, &x.named);
  if (!x.record) {
    printf("Unable to find packfile %s after opening?!?!", name);
    run_outcome_failed();
  } else if (choose_entries(x, selector, context)) {
    extract_chosen(x);
  }
  packfile_name_index_free(&x.names);
  free(x.folded_earlier);
  free(x.wanted);
  cf_close(file);
  packfile_unmount_all();
}
