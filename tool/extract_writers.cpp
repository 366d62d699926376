#include "tool/extract_writers_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "qlib/os/os_sync.h"
#include "qlib/os/os_thread.h"
#include "qlib/os/semaphore.h"
#include "tool/extraction_internal.h"
#include "tool/progress.h"
#include "tool/run_outcome_internal.h"

// Outputs handed to the writers and not yet told, per writer: memory stays bounded whatever
// the number of entries.
const uint32_t WINDOW_PER_WRITER = 4;
const uint32_t WRITER_BUFFER = 256 * 1024;
// Inflated bytes held for the writers at most.
const uint64_t HELD_BUDGET = 16u << 20;

// One output handed to a writer, and what came of it. The writer looks at what stands at the
// name, as the entry-by-entry flow does: only when the name turns out taken, or first when
// its output before found its name taken.
struct write_job {
  const extraction* x;
  uint32_t index;
  bool replacing;  // the file of an earlier entry of this name is replaced
  uint8_t* held;   // the entry's inflated bytes; null when the writer reads them stored
  char output[OUTPUT_PATH_BUFFER];
  safe_output out;
  bool name_checked;    // what stands at the name has been looked at
  bool name_taken;      // something stood there
  const char* refusal;  // why the entry is skipped for its name; null when it is not
  bool opened;
  bool read_failed;
  bool committed;
  std::atomic<bool> finished;
};

struct write_crew;

// What one writer is given: its crew and a buffer of its own.
struct writer_start {
  write_crew* crew;
  uint8_t* buffer;
  bool last_taken;  // the writer's output before found its name taken
};

struct write_crew {
  extraction* x;
  write_job* jobs;
  uint32_t window;
  semaphore* work;  // a unit per job handed out, and one per writer to leave
  semaphore* done;  // a unit per job finished
  std::atomic<uint32_t> next_taken;
  std::atomic<bool> leaving;
  uint32_t handed;  // jobs handed out
  uint32_t told;    // jobs told, in order
  uint64_t held_bytes;  // inflated bytes of the jobs handed out and not yet told
  uint32_t written_after_stop;
  uint32_t stop_index;  // the entry whose failure stopped the extraction
  char folder[OUTPUT_PATH_BUFFER];  // the folder of the latest output handed out
  os_thread* threads[PACKFILE_WRITE_MAX_THREADS];
  writer_start starts[PACKFILE_WRITE_MAX_THREADS];
  uint32_t writers;
};

namespace {

// The stored bytes of an entry, read at their offset from the one open packfile.
bool copy_stored_at(const cfile* packfile, const q_packfile_entry& entry, cfile* to, uint8_t* buffer) {
  uint64_t position = packfile_entry_stored_position(entry);
  uint32_t left = entry.size;
  while (left > 0) {
    uint32_t piece = left < WRITER_BUFFER ? left : WRITER_BUFFER;
    uint32_t got = cf_read_at(packfile, buffer, piece, position);
    if (got != piece || cf_write(buffer, got, to) != got) return false;
    position += piece;
    left -= piece;
  }
  return true;
}

// The entry's bytes into its output: those held for it, or its stored bytes.
bool write_job_bytes(const extraction& x, const write_job& job, uint8_t* buffer) {
  const q_packfile_entry& entry = x.record->dir[job.index];
  if (!job.held) return copy_stored_at(x.file, entry, job.out.file, buffer);
  return entry.size == 0 || cf_write(job.held, entry.size, job.out.file) == entry.size;
}

// Looks at what stands at the job's name; false when the entry is skipped for it.
bool check_job_name(write_job& job) {
  job.name_checked = true;
  job.refusal = name_refusal(*job.x, job.output, &job.name_taken);
  return !job.refusal;
}

// Before a failure is told: a name not yet looked at that is one to skip is told instead.
void refuse_by_name(write_job& job) {
  if (!job.name_checked) check_job_name(job);
}

bool job_may_replace(const char*, void* context) { return check_job_name(*static_cast<write_job*>(context)); }

// Opens the job's output; false when it cannot be made or its name is refused.
bool open_job_output(write_job& job, bool look_first) {
  job.opened = safe_output_open(&job.out, job.output, job.x->platform);
  if (!job.opened) {
    refuse_by_name(job);
    return false;
  }
  if (job.out.unnamed && !look_first) {
    job.out.may_replace = job_may_replace;
    job.out.may_replace_context = &job;
    return true;
  }
  if (!check_job_name(job)) {
    safe_output_abandon(&job.out);
    return false;
  }
  job.out.replaces = job.name_taken;
  return true;
}

void run_job(write_job& job, writer_start& writer) {
  job.name_checked = job.name_taken = job.read_failed = job.committed = false;
  job.refusal = nullptr;
  bool look_first = writer.last_taken;
  writer.last_taken = false;
  if (!open_job_output(job, look_first)) return;
  bool copied = write_job_bytes(*job.x, job, writer.buffer);
  if (!copied && cf_error(job.out.file) != CF_ERROR_WRITE) {
    job.read_failed = true;
    safe_output_abandon(&job.out);
    refuse_by_name(job);
    return;
  }
  job.committed = safe_output_commit(&job.out);
  if (!job.committed && !job.out.refused) refuse_by_name(job);
  writer.last_taken = job.name_taken;
}

int writer_main(void* arg) {
  writer_start& writer = *static_cast<writer_start*>(arg);
  write_crew& crew = *writer.crew;
  for (;;) {
    crew.work->wait(OS_WAIT_INFINITE);
    if (crew.leaving.load(std::memory_order_acquire)) return 0;
    uint32_t taken = crew.next_taken.fetch_add(1);
    write_job& job = crew.jobs[taken % crew.window];
    run_job(job, writer);
    job.finished.store(true, std::memory_order_release);
    crew.done->release();
  }
}

// Tells what came of the oldest output not yet told, as the entry-by-entry flow tells it.
void tell_oldest(write_crew& crew) {
  write_job& job = crew.jobs[crew.told % crew.window];
  while (!job.finished.load(std::memory_order_acquire)) crew.done->wait(OS_WAIT_INFINITE);
  ++crew.told;
  extraction& x = *crew.x;
  release_held(crew, job.held, x.record->dir[job.index].size);
  job.held = nullptr;
  if (x.stopped) {
    // Handed out before the stop was known: a file written counts, a failure is not told.
    if (job.committed && !job.replacing) progress_file_written();
    crew.written_after_stop += job.committed;
    return;
  }
  if (job.refusal) {
    tell_skip(x.record->dir[job.index], job.refusal);
  } else if (!job.opened) {
    write_failed(x, job.output, job.out.os_error, !job.out.name_too_long, unknown_reason(job.out));
  } else if (job.read_failed) {
    tell_unreadable(x, x.record->dir[job.index]);
  } else if (job.committed) {
    if (!job.replacing) progress_file_written();
  } else if (!job.out.refused) {
    write_failed(x, job.output, job.out.os_error, false, unknown_reason(job.out));
  }
  if (x.stopped) crew.stop_index = job.index;
}

void tell_all(void* context) {
  write_crew& crew = *static_cast<write_crew*>(context);
  while (crew.told < crew.handed) tell_oldest(crew);
}

// Outputs of one folder cannot stand in each other's way; an output in another folder may
// need a folder where an earlier output is a file, or the other way round, so the outputs
// before it are made first, as one thread would.
void keep_folder_order(write_crew& crew, const char* output) {
  size_t length = folder_part_length(output);
  if (strlen(crew.folder) == length && strncmp(crew.folder, output, length) == 0) return;
  tell_all(&crew);
  memcpy(crew.folder, output, length);
  crew.folder[length] = 0;
}

void stop_crew(write_crew& crew) {
  crew.leaving.store(true, std::memory_order_release);
  for (uint32_t i = 0; i < crew.writers; ++i) crew.work->release();
  for (uint32_t i = 0; i < crew.writers; ++i) os_thread_join(crew.threads[i]);
  for (uint32_t i = 0; i < PACKFILE_WRITE_MAX_THREADS; ++i) free(crew.starts[i].buffer);
  delete crew.work;
  delete crew.done;
  delete[] crew.jobs;
}

// Starts the writers; false (nothing left running) when not even one could be had.
bool start_crew(write_crew& crew, extraction& x, uint32_t writers) {
  crew.x = &x;
  crew.window = writers * WINDOW_PER_WRITER;
  crew.jobs = new (std::nothrow) write_job[crew.window];
  crew.work = new (std::nothrow) semaphore(0, INT32_MAX);
  crew.done = new (std::nothrow) semaphore(0, INT32_MAX);
  bool ready = crew.jobs && crew.work && crew.work->is_valid() && crew.done && crew.done->is_valid();
  for (uint32_t i = 0; ready && i < writers; ++i) {
    writer_start& start = crew.starts[i];
    start = {&crew, static_cast<uint8_t*>(malloc(WRITER_BUFFER)), false};
    os_thread* thread = start.buffer ? os_thread_start(writer_main, &start) : nullptr;
    if (!thread) break;
    crew.threads[crew.writers++] = thread;
  }
  if (ready && crew.writers > 0) return true;
  stop_crew(crew);
  return false;
}

}  // namespace

void tell_written(write_crew& crew) { tell_all(&crew); }

void release_held(write_crew& crew, uint8_t* held, uint32_t size) {
  if (!held) return;
  free(held);
  crew.held_bytes -= size;
}

uint8_t* hold_entry(write_crew& crew, uint32_t size) {
  while (crew.held_bytes + size > HELD_BUDGET && crew.told < crew.handed) tell_oldest(crew);
  uint8_t* held = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (held) crew.held_bytes += size;
  return held;
}

void hand_out(write_crew& crew, uint32_t index, const char* output, uint8_t* held) {
  keep_folder_order(crew, output);
  if (crew.handed - crew.told == crew.window) tell_oldest(crew);
  if (crew.x->stopped) {
    release_held(crew, held, crew.x->record->dir[index].size);
    return;
  }
  write_job& job = crew.jobs[crew.handed % crew.window];
  job.x = crew.x;
  job.index = index;
  job.replacing = crew.x->replacing;
  job.held = held;
  copy_string(job.output, sizeof job.output, output);
  job.finished.store(false, std::memory_order_relaxed);
  ++crew.handed;
  crew.work->release();
}

write_crew* start_writers(extraction& x, bool reads_stored) {
  uint32_t writers = packfile_write_threads();
  if (writers > PACKFILE_WRITE_MAX_THREADS) writers = PACKFILE_WRITE_MAX_THREADS;
  if (writers < 2 || (reads_stored && !cf_can_read_at(x.file))) return nullptr;
  write_crew* crew = new (std::nothrow) write_crew();
  if (crew && start_crew(*crew, x, writers)) {
    x.before_telling = tell_all;
    x.telling_context = crew;
    return crew;
  }
  delete crew;
  return nullptr;
}

void finish_writers(extraction& x, write_crew* crew) {
  if (!crew) return;
  tell_written(*crew);
  x.before_telling = nullptr;
  if (x.stopped) tell_stop(x, crew->stop_index, crew->written_after_stop);
  stop_crew(*crew);
  delete crew;
}

void note_stop(extraction& x, write_crew* crew, uint32_t index) {
  if (!x.stopped) return;
  if (crew) {
    crew->stop_index = index;
  } else {
    tell_stop(x, index, 0);
  }
}
