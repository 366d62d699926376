// The threaded data pass. The calling thread reads the entries in directory order, cuts what
// each stream takes into jobs and hands them to a crew of workers, each with compressors of
// its own; it writes the jobs' output in the order it made them, so that the file, every
// compressed_size and the Edge padding come out as the one-thread pass makes them.
//
// A zlib entry of several windows is one stream that only one worker can run, a window after
// the other. Its windows are read when its worker is about to need them, not when the entry
// is reached, so that the entries behind it are read and compressed by the other workers
// meanwhile within the same memory; in a condensed stream its last 32 KiB are read at once,
// being the window the next entry starts from.
//
// So that the last long entry does not run alone at the end, the largest long entry within
// a look-ahead of the entry being cut is started before its turn: the 32 KiB before it are
// read ahead (and kept for the entries they belong to, so that no byte is read twice), its
// jobs are set aside and join the write list when the cutting reaches it.
//
// Why the cuts are exact: entries compressed alone, Edge pieces and LZX chunks are separate
// streams already (our LZX framing compresses every 32 KiB chunk by itself). A condensed
// level-9 stream is sync-flushed after every entry, and after a flush deflate keeps nothing
// but its window, so each entry is deflated by a raw stream primed with the 32 KiB of image
// before it; the first keeps the zlib header. Level 1 leaves strings out of its hash chains
// and cannot be primed, so a condensed level-1 build stays on one thread.
#include "qlib/cfile/packfile_write_threads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/compression_codecs_internal.h"
#include "qlib/cfile/packfile_write_pass_internal.h"
#include "qlib/cfile/packfile_write_progress.h"
#include "qlib/cfile/packfile_write_spill.h"
#include "qlib/cfile/packfile_write_state_internal.h"
#include "qlib/cfile/zlib_stream.h"
#include "qlib/os/os_sync.h"
#include "qlib/os/os_thread.h"

namespace {

const uint32_t NO_ENTRY = 0xFFFFFFFFu;
// Memory of the jobs made and not yet written (inputs read, histories, room for the output of
// those not done, the output of those done): the pass stays within it, but for the oldest
// job, whatever the threads and the entries. Finished output that waits behind a long entry
// goes to the spill once it holds half of it, so the workers run on ahead of that entry.
const uint64_t IN_FLIGHT_BUDGET = 16u << 20;
uint64_t in_flight_budget = IN_FLIGHT_BUDGET;
const uint32_t HISTORY_SIZE = 32768;
// The windows a long zlib entry is fed in: a running job holds one and its output, so small
// ones leave the budget to the finished output waiting for its turn. Deflate's output does
// not depend on where its input is cut.
const uint32_t STREAM_WINDOW = 256u << 10;
// How far ahead of the entry being cut a long entry is started early, per thread, and the
// least length that is worth it.
const uint64_t LOOK_AHEAD_PER_THREAD = 8u << 20;
const uint64_t EARLY_MIN_LENGTH = 1u << 20;
// The most entries whose last bytes are read ahead for an early entry. Their sources stay open
// until each entry's turn, so that every input is read through one open; 32 KiB spread over
// more, smaller entries than this is left to the entry's turn.
const uint32_t MAX_KEPT_SOURCES = 16;

uint32_t writer_threads = 1;

enum job_start { JOB_GOES_ON, JOB_BEGINS, JOB_BEGINS_AFTER };

// One compress call, with the stream's begin before it and its end after it when asked.
struct compress_job {
  compress_job* next;         // the job written after this one
  compress_job* next_queued;  // the job its worker runs after this one
  uint32_t entry;             // the entry its output counts for, or NO_ENTRY
  job_start start;
  bool final;
  bool ends_stream;
  bool first_of_entry;
  bool last_of_entry;
  uint8_t* input;   // null while a window of a long entry waits to be read
  uint64_t at;      // where the input starts in what the stream takes for the entry
  uint32_t length;
  uint8_t* history;  // JOB_BEGINS_AFTER: the image before the entry
  uint32_t history_length;
  uint64_t weight;  // what it holds of the in-flight budget; under the crew's lock
  uint8_t* output;
  uint32_t produced;
  bool started;  // under the crew's lock
  bool done;     // under the crew's lock
  bool ok;
  bool lacked_memory;  // its output buffer could not be had (set by its worker)
  bool spilled;        // its output waits in the spill from spill_at, not in memory
  uint64_t spill_at;
};

struct compress_crew;

struct crew_worker {
  compress_crew* crew;
  os_thread* thread;
  os_event* wake;
  compress_job* queue_head;
  compress_job* queue_tail;
  uint32_t load;  // jobs given and not yet done
  bool owned;     // runs a long entry's stream whose windows are still being given to it
  compression_codec_set codecs;
  uint64_t fed_since_output;
};

struct compress_crew {
  os_mutex* lock;
  os_event* progress;  // set whenever a job starts or is done
  crew_worker* workers;
  uint32_t count;
  bool stopping;
  uint32_t type;
  compression_codec encoder;
  bool edge_blocks;          // an Edge piece that does not shrink is written as it came
  compress_job* write_head;  // the calling thread's alone from here on
  compress_job* write_tail;
  bool aside;                // jobs listed now go to the early entry's list
  compress_job* aside_head;
  compress_job* aside_tail;
  uint64_t in_flight;  // under the lock
};

// A long zlib entry whose windows are still being read: its source and its worker.
struct open_stream {
  uint32_t entry;
  cfile* source;
  crew_worker* worker;
  compress_job* given;    // the last window given to the worker
  compress_job* pending;  // the next one, null when all are given
};

// A long entry started before its turn, and the bytes before it that were read ahead.
struct early_entry {
  uint32_t entry;  // NO_ENTRY while none is
  uint8_t before[HISTORY_SIZE];  // the image before it: the pass's window, then bytes read ahead
  uint32_t before_length;
  uint32_t cursor;  // where in `before` the bytes read ahead of the next entry cut begin
  uint32_t from;    // the first entry whose bytes were read ahead
  uint64_t from_at;  // where in what the stream takes for it they begin
  uint8_t after[HISTORY_SIZE];  // its own last 32 KiB
  // The sources the bytes were read ahead from, kept open for their entries' turns.
  cfile* kept[MAX_KEPT_SOURCES];
  uint32_t kept_entry[MAX_KEPT_SOURCES];
  uint32_t kept_count;
};

// What the calling thread keeps while it cuts the entries into jobs and writes them.
struct threaded_pass {
  pass_state* pass;
  compress_crew* crew;
  uint8_t history[HISTORY_SIZE];  // the last image bytes fed, for condensed level 9
  uint32_t history_length;
  bool stream_started;  // condensed level 9: the zlib header is out
  compress_job* chunk;  // condensed LZX: the chunk being filled across entries
  uint32_t chunk_filled;
  open_stream* streams;  // in entry order, one a worker at most
  uint32_t stream_count;
  compress_job* unread;  // a window whose read failed: the pass fails when the writing reaches it
  early_entry early;
  uint8_t tail[HISTORY_SIZE];  // the last 32 KiB of the long entry being cut
  uint32_t* candidates;  // the long entries within the look-ahead, in entry order
  uint32_t candidate_first, candidate_end;
  uint32_t scanned;  // the entries up to here are in the look-ahead or were cut
  uint64_t ahead_bytes;  // what the stream takes for the entries in the look-ahead
  bool failed;           // a job failed or its output could not be written; already reported
  uint64_t entry_bytes;  // written for the entry being written
  pass_spill spill;
};

// ---- Workers ----

compress_job* take_job(crew_worker* worker) {
  compress_crew* crew = worker->crew;
  for (;;) {
    os_mutex_enter(crew->lock);
    compress_job* job = worker->queue_head;
    if (job) {
      worker->queue_head = job->next_queued;
      if (!worker->queue_head) worker->queue_tail = nullptr;
      job->started = true;
    }
    bool stopping = crew->stopping;
    os_mutex_leave(crew->lock);
    if (job) os_event_set(crew->progress);
    if (job || stopping) return job;
    os_event_wait(worker->wake, OS_WAIT_INFINITE);
  }
}

bool begin_job(crew_worker* worker, qlib_compress* stream, const compress_job* job,
               uint32_t type) {
  if (job->start == JOB_GOES_ON) return true;
  worker->fed_since_output = 0;
  if (job->start == JOB_BEGINS_AFTER) {
    return worker->codecs.zlib.begin_compress_after(type, job->history, job->history_length);
  }
  return stream->begin_compress(type, 0, 0);
}

bool compress_job_input(crew_worker* worker, qlib_compress* stream, compress_job* job) {
  uint64_t fed = worker->fed_since_output + job->length;
  uint64_t room = pass_output_room(fed);
  if (room > 0xFFFFFFFFull) return false;
  job->output = static_cast<uint8_t*>(malloc(room));
  job->lacked_memory = !job->output;
  if (!job->output) return false;
  uint32_t consumed = 0;
  bool ok = stream->compress(job->output, static_cast<uint32_t>(room), &job->produced,
                             job->input, job->length, &consumed, job->final);
  worker->fed_since_output = job->produced > 0 ? 0 : fed;
  return ok && consumed == job->length;
}

// A done job keeps only what its writing reads: the output at its size, and the input
// only for an Edge piece written as it came. Answers what it still holds.
uint64_t shed_job(const compress_crew& crew, compress_job* job) {
  free(job->history);
  job->history = nullptr;
  if (!job->ok) return job->weight;
  if (job->produced < job->length || !crew.edge_blocks) {
    free(job->input);
    job->input = nullptr;
  }
  if (uint8_t* fitted = static_cast<uint8_t*>(realloc(job->output, std::max<uint32_t>(job->produced, 1)))) {
    job->output = fitted;
  }
  return job->produced + (job->input ? job->length : 0);
}

void run_job(crew_worker* worker, compress_job* job) {
  uint32_t type = worker->crew->type;
  qlib_compress* stream = compression_codec_stream(worker->codecs, worker->crew->encoder);
  job->ok = begin_job(worker, stream, job, type) && compress_job_input(worker, stream, job);
  if (job->ends_stream || !job->ok) stream->end_compress();
}

int worker_main(void* raw) {
  crew_worker* worker = static_cast<crew_worker*>(raw);
  compress_crew* crew = worker->crew;
  while (compress_job* job = take_job(worker)) {
    run_job(worker, job);
    uint64_t held = shed_job(*crew, job);
    os_mutex_enter(crew->lock);
    crew->in_flight -= job->weight - held;
    job->weight = held;
    job->done = true;
    --worker->load;
    os_mutex_leave(crew->lock);
    os_event_set(crew->progress);
  }
  return 0;
}

// ---- The crew ----

void free_job(compress_job* job) {
  free(job->input);
  free(job->history);
  free(job->output);
  delete job;
}

// Stops the workers once they finish the job in hand; jobs not yet run are dropped.
void crew_stop(compress_crew& crew) {
  os_mutex_enter(crew.lock);
  crew.stopping = true;
  for (uint32_t i = 0; i < crew.count; ++i) crew.workers[i].queue_head = crew.workers[i].queue_tail = nullptr;
  os_mutex_leave(crew.lock);
  for (uint32_t i = 0; i < crew.count; ++i) {
    os_event_set(crew.workers[i].wake);
    os_thread_join(crew.workers[i].thread);
    os_event_destroy(crew.workers[i].wake);
  }
  for (compress_job* list : {crew.write_head, crew.aside_head}) {
    while (compress_job* job = list) {
      list = job->next;
      free_job(job);
    }
  }
  delete[] crew.workers;
  os_event_destroy(crew.progress);
  os_mutex_destroy(crew.lock);
}

// Starts `count` workers; false (and nothing left running) when one cannot be had.
bool crew_start(compress_crew& crew, uint32_t count, const packfile_layout& layout) {
  crew = compress_crew();
  crew.type = layout.compression_type;
  crew.encoder = compression_type_find(crew.type)->encoder;
  crew.edge_blocks = layout.edge_blocks;
  crew.lock = os_mutex_create();
  crew.progress = os_event_create(/*manual_reset=*/false, /*initially_signalled=*/false);
  crew.workers = new (std::nothrow) crew_worker[count]();
  if (!crew.lock || !crew.progress || !crew.workers) {
    delete[] crew.workers;
    if (crew.progress) os_event_destroy(crew.progress);
    if (crew.lock) os_mutex_destroy(crew.lock);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    crew_worker& worker = crew.workers[i];
    worker.crew = &crew;
    worker.wake = os_event_create(/*manual_reset=*/false, /*initially_signalled=*/false);
    worker.thread = worker.wake ? os_thread_start(worker_main, &worker) : nullptr;
    if (!worker.thread) {
      if (worker.wake) os_event_destroy(worker.wake);
      crew.count = i;
      crew_stop(crew);
      return false;
    }
    crew.count = i + 1;
  }
  return true;
}

// Memory a job holds until it is written: its input, its history and its output, which is
// no larger than the input but for a few header bytes (the room beyond it is never touched).
uint64_t job_weight(uint32_t length, uint32_t history_length) {
  return 2ull * length + history_length;
}

// The least loaded worker that runs no long entry's stream, or null when every one does.
crew_worker* crew_pick_worker(compress_crew& crew) {
  crew_worker* best = nullptr;
  os_mutex_enter(crew.lock);
  for (uint32_t i = 0; i < crew.count; ++i) {
    crew_worker* worker = &crew.workers[i];
    if (!worker->owned && (!best || worker->load < best->load)) best = worker;
  }
  os_mutex_leave(crew.lock);
  return best;
}

// Adds to what a job holds of the budget; before the job is given to its worker.
void crew_charge(compress_crew& crew, compress_job* job, uint64_t weight) {
  os_mutex_enter(crew.lock);
  job->weight += weight;
  crew.in_flight += weight;
  os_mutex_leave(crew.lock);
}

// Links the jobs first .. last after a list's tail.
void append(compress_job** head, compress_job** tail, compress_job* first, compress_job* last) {
  if (*tail) {
    (*tail)->next = first;
  } else {
    *head = first;
  }
  *tail = last;
}

// Puts a job at the end of the write list (or of the early entry's), charging what it holds.
void crew_list(compress_crew& crew, compress_job* job, uint64_t weight) {
  crew_charge(crew, job, weight);
  if (crew.aside) {
    append(&crew.aside_head, &crew.aside_tail, job, job);
  } else {
    append(&crew.write_head, &crew.write_tail, job, job);
  }
}

// The early entry's jobs join the write list: the cutting has reached it.
void crew_list_aside(compress_crew& crew) {
  if (crew.aside_head) append(&crew.write_head, &crew.write_tail, crew.aside_head, crew.aside_tail);
  crew.aside_head = crew.aside_tail = nullptr;
}

// What the early entry's jobs hold of the budget.
uint64_t crew_aside_weight(compress_crew& crew) {
  uint64_t weight = 0;
  os_mutex_enter(crew.lock);
  for (const compress_job* job = crew.aside_head; job; job = job->next) weight += job->weight;
  os_mutex_leave(crew.lock);
  return weight;
}

// Gives a listed job to a worker, which runs its jobs in the order given.
void crew_give(compress_crew& crew, compress_job* job, crew_worker* worker) {
  os_mutex_enter(crew.lock);
  if (worker->queue_tail) {
    worker->queue_tail->next_queued = job;
  } else {
    worker->queue_head = job;
  }
  worker->queue_tail = job;
  ++worker->load;
  os_mutex_leave(crew.lock);
  os_event_set(worker->wake);
}

// True once the job's worker has taken it.
bool crew_started(compress_crew& crew, const compress_job* job) {
  os_mutex_enter(crew.lock);
  bool started = job->started;
  os_mutex_leave(crew.lock);
  return started;
}

// True when a job of `weight` keeps the jobs in flight within the budget, or none is.
bool crew_fits(compress_crew& crew, uint64_t weight) {
  os_mutex_enter(crew.lock);
  uint64_t in_flight = crew.in_flight;
  os_mutex_leave(crew.lock);
  return in_flight == 0 || in_flight + weight <= in_flight_budget;
}

// The oldest job when it is done, taken off the write list; null while it runs.
compress_job* crew_take_done(compress_crew& crew) {
  compress_job* job = crew.write_head;
  if (!job) return nullptr;
  os_mutex_enter(crew.lock);
  bool done = job->done;
  if (done) crew.in_flight -= job->weight;
  os_mutex_leave(crew.lock);
  if (!done) return nullptr;
  crew.write_head = job->next;
  if (!crew.write_head) crew.write_tail = nullptr;
  return job;
}

// A job's buffer, taken on the calling thread; null with the build marked short of memory,
// so that the failure is not told as an input that cannot be read.
void* job_memory(packfile_build& b, size_t size) {
  void* memory = malloc(size);
  if (!memory) b.lacked_memory = true;
  return memory;
}

// ---- Writing, in the order the jobs were made ----

// A spilled job's output, back in memory for its turn.
bool unspill_job(threaded_pass& tp, compress_job* job) {
  packfile_build& b = *tp.pass->build;
  job->output = static_cast<uint8_t*>(job_memory(b, std::max<uint32_t>(job->produced, 1)));
  if (!job->output) return false;
  if (pass_spill_read(tp.spill, job->spill_at, job->output, job->produced)) return true;
  b.spill_error = tp.spill.os_error;
  pass_say(b, "ERROR: Unable to write output!\n");
  return false;
}

bool write_job(threaded_pass& tp, compress_job* job) {
  packfile_build& b = *tp.pass->build;
  pass_state& pass = *tp.pass;
  if (job->spilled && !unspill_job(tp, job)) return false;
  if (!job->ok) {
    if (job->lacked_memory) {
      b.lacked_memory = true;
      return false;
    }
    pass_say(b, "Compression Error!\n");
    return false;
  }
  if (job->first_of_entry) {
    if (b.layout.at_sectors && cf_tell(pass.out) % PACKFILE_SECTOR != 0) {
      pass_say(b, "Compression Error!\n");
      return false;
    }
    tp.entry_bytes = 0;
  }
  int64_t written = pass_write_block(pass, job->output, job->produced, job->input, job->length, tp.entry_bytes);
  if (written < 0) {
    pass_say(b, "ERROR: Unable to write output!\n");
    return false;
  }
  tp.entry_bytes += static_cast<uint64_t>(written);
  pass.pass_bytes += static_cast<uint64_t>(written);
  if (job->entry != NO_ENTRY) b.dir[job->entry].compressed_size += static_cast<uint32_t>(written);
  if (job->last_of_entry && b.layout.pads_stored) {
    uint32_t g = job->entry + 1 < b.count ? b.align[job->entry + 1] : 1;
    if (!pass_write_zeros(pass.out, packfile_align_up(tp.entry_bytes, g) - tp.entry_bytes)) {
      pass_say(b, "ERROR: Unable to write output!\n");
      return false;
    }
  }
  if (job->last_of_entry && job->entry != NO_ENTRY) packfile_write_progress_entry_done(b, job->entry);
  return true;
}

// Writes every job that is done, oldest first, stopping at one still running; reaching a
// window that could not be read names its entry, where the one-thread pass would.
bool write_done(threaded_pass& tp) {
  while (!tp.failed) {
    if (tp.unread && tp.crew->write_head == tp.unread) {
      tp.pass->build->failed_entry = tp.unread->entry;
      pass_say_name(*tp.pass->build, tp.unread->entry);
      tp.failed = true;
      break;
    }
    compress_job* job = crew_take_done(*tp.crew);
    if (!job) return true;
    tp.failed = !write_job(tp, job);
    if (tp.failed && job->entry != NO_ENTRY) tp.pass->build->failed_entry = job->entry;
    free_job(job);
  }
  return false;
}

// Moves a done job's output to the spill; false when the spill failed (already reported).
bool spill_job(threaded_pass& tp, compress_job* job) {
  packfile_build& b = *tp.pass->build;
  compress_crew& crew = *tp.crew;
  if (!pass_spill_append(tp.spill, b.destination.final_path, job->output, job->produced, &job->spill_at)) {
    b.spill_error = tp.spill.os_error;
    pass_say(b, "ERROR: Unable to write output!\n");
    return false;
  }
  free(job->output);
  job->output = nullptr;
  job->spilled = true;
  os_mutex_enter(crew.lock);
  crew.in_flight -= job->weight;
  job->weight = 0;
  os_mutex_leave(crew.lock);
  return true;
}

// True for a job whose output is all it holds and is done: what may wait in the spill.
bool spillable(compress_crew& crew, const compress_job* job) {
  os_mutex_enter(crew.lock);
  bool done = job->done;
  os_mutex_leave(crew.lock);
  return done && job->ok && job->output && !job->input && job->produced > 0;
}

// While finished output holds over half the budget, moves what waits behind the oldest job
// (and the early entry's) to the spill, so that the budget goes to the workers; false when
// the spill failed.
bool spill_waiting(threaded_pass& tp) {
  compress_crew& crew = *tp.crew;
  for (compress_job* list : {crew.write_head ? crew.write_head->next : nullptr, crew.aside_head}) {
    for (compress_job* job = list; job; job = job->next) {
      os_mutex_enter(crew.lock);
      bool over = crew.in_flight > in_flight_budget / 2;
      os_mutex_leave(crew.lock);
      if (!over) return true;
      if (!spillable(crew, job)) continue;
      if (!spill_job(tp, job)) {
        tp.failed = true;
        return false;
      }
    }
  }
  return true;
}

// Reads a long entry's next window into a job of its own; the source is at the window.
bool read_window(packfile_build& b, open_stream& stream, compress_job* job) {
  job->input = static_cast<uint8_t*>(job_memory(b, job->length));
  return job->input &&
         pass_read_window(stream.source, b.dir[stream.entry].size, job->at, job->length, job->input);
}

// Gives a long entry's worker its next windows, each read once the one before it has started
// (the oldest unwritten job is read whatever the budget, so the writing always goes on; an
// early entry holds at most half the budget, so that the entries before it go on too).
// Answers whether every window is given.
bool feed_stream(threaded_pass& tp, open_stream& stream) {
  compress_crew& crew = *tp.crew;
  bool early = stream.entry == tp.early.entry;
  while (compress_job* job = stream.pending) {
    // The windows of an entry are listed one after the other: unless the pending one is the
    // oldest unwritten job, the one given before it is not written yet.
    if (job != crew.write_head && !crew_started(crew, stream.given)) return false;
    if (!job->input) {
      uint64_t weight = job_weight(job->length, 0);
      if (job != crew.write_head && !crew_fits(crew, weight)) return false;
      if (early && crew_aside_weight(crew) + weight > in_flight_budget / 2) return false;
      if (!read_window(*tp.pass->build, stream, job)) {
        tp.unread = job;
        return false;
      }
      crew_charge(crew, job, weight);
    }
    crew_give(crew, job, stream.worker);
    stream.given = job;
    stream.pending = job->last_of_entry ? nullptr : job->next;
  }
  return true;
}

// Feeds the long entries in entry order; one whose windows are all given frees its worker.
void feed_streams(threaded_pass& tp) {
  uint32_t kept = 0;
  for (uint32_t k = 0; k < tp.stream_count; ++k) {
    open_stream& stream = tp.streams[k];
    if (tp.unread && tp.unread->entry == stream.entry) {
      tp.streams[kept++] = stream;  // its source stays open until the pass fails
    } else if (feed_stream(tp, stream)) {
      cf_close(stream.source);
      stream.worker->owned = false;
    } else {
      tp.streams[kept++] = stream;
    }
  }
  tp.stream_count = kept;
}

// Waits until a new stream's first job of `weight` fits the budget (or all before it are
// written, whatever the early entry holds) and a worker is free for it, writing and feeding
// meanwhile; null when the pass failed.
crew_worker* wait_for_worker(threaded_pass& tp, uint64_t weight) {
  compress_crew& crew = *tp.crew;
  for (;;) {
    if (!write_done(tp) || !spill_waiting(tp)) return nullptr;
    feed_streams(tp);
    if (!crew.write_head || crew_fits(crew, weight)) {
      if (crew_worker* worker = crew_pick_worker(crew)) return worker;
    }
    os_event_wait(crew.progress, OS_WAIT_INFINITE);
  }
}

// Waits until every job is written.
bool write_all(threaded_pass& tp) {
  compress_crew& crew = *tp.crew;
  for (;;) {
    if (!write_done(tp) || !spill_waiting(tp)) return false;
    feed_streams(tp);
    if (!crew.write_head) return true;
    os_event_wait(crew.progress, OS_WAIT_INFINITE);
  }
}

// ---- Cutting the entries into jobs ----

// A job of entry i over `length` bytes from `at`, its input not yet read.
compress_job* new_unread_job(packfile_build& b, uint32_t entry, uint64_t at, uint32_t length) {
  compress_job* job = new (std::nothrow) compress_job();
  if (!job) {
    b.lacked_memory = true;
    return nullptr;
  }
  job->entry = entry;
  job->start = JOB_BEGINS;
  job->final = true;
  job->ends_stream = true;
  job->at = at;
  job->length = length;
  return job;
}

compress_job* new_job(packfile_build& b, uint32_t entry, uint32_t length) {
  compress_job* job = new_unread_job(b, entry, 0, length);
  if (!job) return nullptr;
  job->input = static_cast<uint8_t*>(job_memory(b, std::max<uint32_t>(length, 1)));
  if (!job->input) {
    delete job;
    return nullptr;
  }
  return job;
}

// Lists a job holding its input and gives it to a worker.
void list_and_give(threaded_pass& tp, compress_job* job, crew_worker* worker) {
  crew_list(*tp.crew, job, job_weight(job->length, job->history_length));
  crew_give(*tp.crew, job, worker);
}

void remember_history(threaded_pass& tp, const uint8_t* bytes, uint32_t length) {
  if (length >= HISTORY_SIZE) {
    memcpy(tp.history, bytes + length - HISTORY_SIZE, HISTORY_SIZE);
    tp.history_length = HISTORY_SIZE;
    return;
  }
  uint32_t keep = std::min(tp.history_length, HISTORY_SIZE - length);
  memmove(tp.history, tp.history + tp.history_length - keep, keep);
  memcpy(tp.history + keep, bytes, length);
  tp.history_length = keep + length;
}

// The zlib types: a stream per entry, fed a window per job. In a condensed packfile every
// entry after the first restarts from the image before it.
bool shape_zlib_job(threaded_pass& tp, compress_job* job, bool first, bool last) {
  packfile_build& b = *tp.pass->build;
  job->final = last;
  job->ends_stream = last;
  job->first_of_entry = first;
  job->last_of_entry = last;
  if (!first) job->start = JOB_GOES_ON;
  if (first && b.layout.one_compressor && tp.stream_started) {
    job->start = JOB_BEGINS_AFTER;
    job->history = static_cast<uint8_t*>(job_memory(b, std::max<uint32_t>(tp.history_length, 1)));
    if (!job->history) return false;
    memcpy(job->history, tp.history, tp.history_length);
    job->history_length = tp.history_length;
  }
  if (b.layout.one_compressor) {
    tp.stream_started = true;
    remember_history(tp, job->input, job->length);
  }
  return true;
}

// Condensed LZX: the chunks of the one stream run across entries; a chunk's output counts
// for the entry whose bytes fill it, as the one-stream compressor emits it in that call.
bool feed_lzx_chunks(threaded_pass& tp, uint32_t i, cfile* source, uint64_t length) {
  uint32_t size = tp.pass->build->dir[i].size;
  for (uint64_t done = 0; done < length;) {
    if (!tp.chunk) {
      if (!wait_for_worker(tp, job_weight(LZX_CHUNK_SIZE, 0))) return false;
      tp.chunk = new_job(*tp.pass->build, i, LZX_CHUNK_SIZE);
      if (!tp.chunk) return false;
      tp.chunk_filled = 0;
    }
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(LZX_CHUNK_SIZE - tp.chunk_filled, length - done));
    if (!pass_read_window(source, size, done, take, tp.chunk->input + tp.chunk_filled)) return false;
    tp.chunk_filled += take;
    done += take;
    if (tp.chunk_filled == LZX_CHUNK_SIZE) {
      tp.chunk->entry = i;
      list_and_give(tp, tp.chunk, crew_pick_worker(*tp.crew));
      tp.chunk = nullptr;
    }
  }
  return true;
}

// Where the bytes of entry k that were read ahead for the early entry begin, in what the
// stream takes for it; its whole length when none were.
uint64_t ahead_at(const threaded_pass& tp, uint32_t k) {
  const early_entry& e = tp.early;
  if (e.entry == NO_ENTRY || k < e.from || k >= e.entry) return pass_fed_length(*tp.pass->build, k);
  return k == e.from ? e.from_at : 0;
}

// Reads bytes [at, at + length) of what the stream takes for entry k: from its source, but
// for those read ahead for the early entry.
bool read_fed(threaded_pass& tp, uint32_t k, cfile* source, uint64_t at, uint32_t length, uint8_t* buffer) {
  uint64_t ahead = ahead_at(tp, k);
  uint32_t own = at >= ahead ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, ahead - at));
  if (own > 0 && !pass_read_window(source, tp.pass->build->dir[k].size, at, own, buffer)) return false;
  if (own < length) memcpy(buffer + own, tp.early.before + tp.early.cursor + (at + own - ahead), length - own);
  return true;
}

// Keeps the long entries in entry order, as they are fed.
void add_stream(threaded_pass& tp, const open_stream& stream) {
  uint32_t k = tp.stream_count++;
  for (; k > 0 && tp.streams[k - 1].entry > stream.entry; --k) tp.streams[k] = tp.streams[k - 1];
  tp.streams[k] = stream;
}

// The first window of a long zlib entry in its turn, read and given to a worker that is kept
// for the entry's stream.
compress_job* start_long_entry(threaded_pass& tp, uint32_t i, cfile* source, uint32_t length,
                               crew_worker** worker) {
  *worker = wait_for_worker(tp, job_weight(length, HISTORY_SIZE));
  compress_job* job = *worker ? new_job(*tp.pass->build, i, length) : nullptr;
  if (!job) return nullptr;
  if (!read_fed(tp, i, source, 0, length, job->input) || !shape_zlib_job(tp, job, /*first=*/true, /*last=*/false)) {
    free_job(job);
    return nullptr;
  }
  list_and_give(tp, job, *worker);
  (*worker)->owned = true;
  return job;
}

// Lists the windows of a long entry from `at` to `end`, to be read when their worker nears
// them; the last ends the entry when `last` is set.
bool list_unread_windows(threaded_pass& tp, uint32_t i, uint64_t at, uint64_t end, bool last) {
  for (; at < end; at += STREAM_WINDOW) {
    uint32_t window = static_cast<uint32_t>(std::min<uint64_t>(STREAM_WINDOW, end - at));
    compress_job* job = new_unread_job(*tp.pass->build, i, at, window);
    if (!job) return false;
    bool ends = last && at + window == end;
    job->start = JOB_GOES_ON;
    job->final = job->ends_stream = job->last_of_entry = ends;
    crew_list(*tp.crew, job, 0);
  }
  return true;
}

// A condensed entry's last 32 KiB, read now and copied to `after`: they are the window the
// next entry starts from. The source is left where the second window begins.
bool list_tail(threaded_pass& tp, uint32_t i, cfile* source, uint64_t tail_at, uint64_t resume_at, uint8_t* after) {
  uint32_t size = tp.pass->build->dir[i].size;
  compress_job* job = new_job(*tp.pass->build, i, HISTORY_SIZE);
  if (!job) return false;
  bool ok = (tail_at >= size || cf_seek(source, static_cast<int64_t>(tail_at), 0)) &&
            read_fed(tp, i, source, tail_at, HISTORY_SIZE, job->input) &&
            (resume_at >= size || cf_seek(source, static_cast<int64_t>(resume_at), 0));
  if (!ok) {
    free_job(job);
    return false;
  }
  job->start = JOB_GOES_ON;
  job->at = tail_at;
  job->last_of_entry = true;
  memcpy(after, job->input, HISTORY_SIZE);
  crew_list(*tp.crew, job, job_weight(HISTORY_SIZE, 0));
  return true;
}

// Where a long entry's last job begins: its last 32 KiB in a condensed stream, else its end.
uint64_t tail_start(const packfile_layout& layout, uint64_t length) {
  return layout.one_compressor ? length - HISTORY_SIZE : length;
}

// The length of a long entry's first window.
uint32_t first_window(const packfile_layout& layout, uint64_t length) {
  return static_cast<uint32_t>(std::min<uint64_t>(STREAM_WINDOW, tail_start(layout, length)));
}

// Lists the rest of a long entry whose first window `job` is given to `worker`, its tail's
// bytes copied to `after`; on a failure the pass fails where the writing reaches the entry.
bool list_long_entry(threaded_pass& tp, uint32_t i, cfile* source, uint64_t length, compress_job* job,
                     crew_worker* worker, uint8_t* after) {
  bool condensed = tp.pass->build->layout.one_compressor;
  uint64_t tail_at = tail_start(tp.pass->build->layout, length);
  uint32_t first = first_window(tp.pass->build->layout, length);
  add_stream(tp, open_stream{i, source, worker, job, nullptr});
  bool ok = list_unread_windows(tp, i, first, tail_at, !condensed) &&
            (!condensed || list_tail(tp, i, source, tail_at, first, after));
  if (!ok) {
    tp.unread = job->next ? job->next : job;
    return false;
  }
  for (uint32_t k = 0; k < tp.stream_count; ++k) {
    if (tp.streams[k].entry == i) tp.streams[k].pending = job->next;
  }
  return true;
}

// A zlib entry longer than a window, in its turn: its first window goes to a worker now, the
// others are read as that worker nears them (see feed_stream), which keeps the source open.
bool feed_long_entry(threaded_pass& tp, uint32_t i, cfile* source, uint64_t length, bool* kept) {
  crew_worker* worker = nullptr;
  compress_job* job = start_long_entry(tp, i, source, first_window(tp.pass->build->layout, length), &worker);
  if (!job) return false;
  *kept = true;
  if (!list_long_entry(tp, i, source, length, job, worker, tp.tail)) return false;
  if (tp.pass->build->layout.one_compressor) remember_history(tp, tp.tail, HISTORY_SIZE);
  return true;
}

// ---- Starting a long entry before its turn ----

// Moves the look-ahead past entry i (being cut) and over the entries within it.
void look_ahead(threaded_pass& tp, uint32_t i) {
  const packfile_build& b = *tp.pass->build;
  if (i < tp.scanned && b.dir[i].size > 0) tp.ahead_bytes -= pass_fed_length(b, i);
  tp.scanned = std::max(tp.scanned, i + 1);
  uint64_t reach = LOOK_AHEAD_PER_THREAD * tp.crew->count;
  for (; tp.scanned < b.count && tp.ahead_bytes < reach; ++tp.scanned) {
    if (b.dir[tp.scanned].size == 0) continue;
    uint64_t length = pass_fed_length(b, tp.scanned);
    tp.ahead_bytes += length;
    if (length >= EARLY_MIN_LENGTH) tp.candidates[tp.candidate_end++] = tp.scanned;
  }
  while (tp.candidate_first < tp.candidate_end && tp.candidates[tp.candidate_first] <= i) ++tp.candidate_first;
}

// The longest entry in the look-ahead after entry i, taken off it; NO_ENTRY when there is none.
uint32_t take_longest_candidate(threaded_pass& tp) {
  uint32_t best = tp.candidate_first;
  for (uint32_t k = tp.candidate_first; k < tp.candidate_end; ++k) {
    if (pass_fed_length(*tp.pass->build, tp.candidates[k]) > pass_fed_length(*tp.pass->build, tp.candidates[best])) best = k;
  }
  if (best >= tp.candidate_end) return NO_ENTRY;
  uint32_t entry = tp.candidates[best];
  memmove(tp.candidates + best, tp.candidates + best + 1, (tp.candidate_end - best - 1) * sizeof(uint32_t));
  --tp.candidate_end;
  return entry;
}

// Closes the sources kept for entries not yet cut.
void drop_kept_sources(early_entry& e) {
  for (uint32_t k = 0; k < e.kept_count; ++k) cf_close(e.kept[k]);
  e.kept_count = 0;
}

// Entry i's source when the bytes read ahead came from it: the same open, back at its start.
cfile* take_kept_source(early_entry& e, uint32_t i) {
  for (uint32_t k = 0; k < e.kept_count; ++k) {
    if (e.kept_entry[k] != i) continue;
    cfile* source = e.kept[k];
    e.kept[k] = e.kept[--e.kept_count];
    e.kept_entry[k] = e.kept_entry[e.kept_count];
    if (cf_seek(source, 0, 0)) return source;
    cf_close(source);
    return nullptr;
  }
  return nullptr;
}

// Reads ahead the 32 KiB of image before entry j, from the entries i .. j - 1 (the last bytes
// each feeds) and before them the pass's window; each source stays open for its entry's turn.
// False (nothing kept) when a source cannot be read (the cutting meets it in its turn), too
// many sources would be needed, or nothing is fed between i and j (j is as good as next).
bool read_before(threaded_pass& tp, uint32_t i, uint32_t j) {
  packfile_build& b = *tp.pass->build;
  early_entry& e = tp.early;
  uint32_t filled = 0;
  uint32_t k = j;
  while (filled < HISTORY_SIZE && k > i) {
    --k;
    if (b.dir[k].size == 0) continue;
    uint64_t length = pass_fed_length(b, k);
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(length, HISTORY_SIZE - filled));
    uint64_t at = length - take;
    cfile* source = e.kept_count < MAX_KEPT_SOURCES ? pass_open_source(b, k) : nullptr;
    bool ok = source && (at >= b.dir[k].size || cf_seek(source, static_cast<int64_t>(at), 0)) &&
              pass_read_window(source, b.dir[k].size, at, take, e.before + HISTORY_SIZE - filled - take);
    if (source) {
      e.kept[e.kept_count] = source;
      e.kept_entry[e.kept_count++] = k;
    }
    if (!ok) {
      drop_kept_sources(e);
      return false;
    }
    filled += take;
    e.from = k;
    e.from_at = at;
  }
  if (filled == 0) return false;
  uint32_t kept = std::min(tp.history_length, HISTORY_SIZE - filled);
  memcpy(e.before + HISTORY_SIZE - filled - kept, tp.history + tp.history_length - kept, kept);
  e.before_length = kept + filled;
  memmove(e.before, e.before + HISTORY_SIZE - e.before_length, e.before_length);
  e.cursor = kept;
  return true;
}

// Starts long entry j before its turn on `worker`: its first window restarts from the bytes
// read ahead, its jobs are set aside. False when it cannot be started; nothing is left.
bool start_early(threaded_pass& tp, uint32_t i, uint32_t j, crew_worker* worker) {
  packfile_build& b = *tp.pass->build;
  early_entry& e = tp.early;
  bool condensed = b.layout.one_compressor;
  e.from = j;  // streams of their own start from nothing: no byte is read ahead
  if (condensed && !read_before(tp, i, j)) return false;
  uint64_t length = pass_fed_length(b, j);
  cfile* source = pass_open_source(b, j);
  compress_job* job = source ? new_job(b, j, first_window(b.layout, length)) : nullptr;
  if (!job || !pass_read_window(source, b.dir[j].size, 0, job->length, job->input)) {
    if (job) free_job(job);
    cf_close(source);
    drop_kept_sources(e);
    return false;
  }
  job->final = job->ends_stream = false;
  job->first_of_entry = true;
  if (condensed) {
    job->start = JOB_BEGINS_AFTER;
    job->history = static_cast<uint8_t*>(job_memory(b, std::max<uint32_t>(e.before_length, 1)));
    if (!job->history) {
      free_job(job);
      cf_close(source);
      drop_kept_sources(e);
      return false;
    }
    memcpy(job->history, e.before, e.before_length);
    job->history_length = e.before_length;
  }
  e.entry = j;
  compress_crew& crew = *tp.crew;
  crew.aside = true;
  list_and_give(tp, job, worker);
  worker->owned = true;
  list_long_entry(tp, j, source, length, job, worker, e.after);
  crew.aside = false;
  return true;
}

// Before entry i is cut: starts the longest entry in the look-ahead early, when none is and a
// worker is free for it now.
void try_early(threaded_pass& tp, uint32_t i) {
  if (tp.early.entry != NO_ENTRY || tp.unread || tp.candidate_first == tp.candidate_end) return;
  if (!crew_fits(*tp.crew, job_weight(STREAM_WINDOW, HISTORY_SIZE))) return;
  crew_worker* worker = crew_pick_worker(*tp.crew);
  if (!worker || worker->load > 0) return;
  uint32_t j = take_longest_candidate(tp);
  if (j != NO_ENTRY && !start_early(tp, i, j, worker)) tp.early.entry = NO_ENTRY;
}

// The cutting reached the early entry: its jobs join the write list, and the pass's window
// is its last 32 KiB.
bool join_early(threaded_pass& tp) {
  early_entry& e = tp.early;
  if (tp.pass->build->layout.one_compressor) {
    // The bytes read ahead were used for the entries they belong to, so the pass's window
    // is what the early entry restarted from.
    if (e.before_length != tp.history_length || memcmp(e.before, tp.history, e.before_length) != 0) {
      pass_say(*tp.pass->build, "Compression Error!\n");
      return false;
    }
    remember_history(tp, e.after, HISTORY_SIZE);
    tp.stream_started = true;
  }
  crew_list_aside(*tp.crew);
  e.entry = NO_ENTRY;
  return true;
}

// Cuts what the stream takes for entry i into jobs and queues them; *kept when a long
// entry keeps its source for the windows read later.
bool feed_entry(threaded_pass& tp, uint32_t i, cfile* source, bool* kept) {
  packfile_build& b = *tp.pass->build;
  uint64_t length = pass_fed_length(b, i);
  if (b.layout.chunks_run_on) {
    return feed_lzx_chunks(tp, i, source, length);
  }
  // Entries that are one zlib stream each can be run by only one worker.
  bool zlib = b.layout.stream_kind == COMPRESSION_STREAM_ZLIB;
  if (zlib && length > STREAM_WINDOW) return feed_long_entry(tp, i, source, length, kept);
  uint32_t piece_size = b.layout.piece_size != 0 ? b.layout.piece_size : PASS_WINDOW;
  for (uint64_t done = 0; done < length; done += piece_size) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(piece_size, length - done));
    crew_worker* worker = wait_for_worker(tp, job_weight(piece, b.layout.condensed ? HISTORY_SIZE : 0));
    compress_job* job = worker ? new_job(b, i, piece) : nullptr;
    if (!job) return false;
    bool first = done == 0, last = done + piece == length;
    bool ok = read_fed(tp, i, source, done, piece, job->input);
    if (ok && zlib) {
      ok = shape_zlib_job(tp, job, first, last);
    } else {
      job->first_of_entry = first;
      job->last_of_entry = last;
    }
    if (!ok) {
      free_job(job);
      return false;
    }
    list_and_give(tp, job, worker);
  }
  return true;
}

// An entry the writer reads and queues; a source that fails is named after everything
// before it is written, where the one-thread pass would name it.
bool queue_entry(threaded_pass& tp, uint32_t i) {
  packfile_build& b = *tp.pass->build;
  if (b.dir[i].size == 0) {
    if (!b.quiet && !Packfile_build_quiet_log && !write_all(tp)) return false;
    pass_say_empty_name(b, i);
    return true;
  }
  bool zlib = b.layout.stream_kind == COMPRESSION_STREAM_ZLIB;
  if (zlib) look_ahead(tp, i);
  if (i == tp.early.entry) return join_early(tp);
  if (zlib) try_early(tp, i);
  cfile* source = take_kept_source(tp.early, i);
  if (!source) source = pass_open_source(b, i);
  bool kept = false;
  bool ok = source && feed_entry(tp, i, source, &kept);
  if (!kept) cf_close(source);
  if (ok) {
    if (tp.early.entry != NO_ENTRY && i >= tp.early.from) tp.early.cursor += pass_fed_length(b, i) - ahead_at(tp, i);
    return true;
  }
  if (tp.unread && tp.unread->entry == i) {
    write_all(tp);  // fails where the writing reaches the window not read
    return false;
  }
  if (!tp.failed && write_all(tp)) {
    b.failed_entry = i;
    pass_say_name(b, i);
  }
  return false;
}

// Condensed LZX: the chunk still being filled ends the stream; after an empty last entry it
// is what the closing call of the one-stream pass flushes, and counts for no entry.
void queue_last_chunk(threaded_pass& tp) {
  const packfile_build& b = *tp.pass->build;
  compress_job* chunk = tp.chunk;
  if (!chunk) return;
  tp.chunk = nullptr;
  chunk->length = tp.chunk_filled;
  chunk->entry = b.dir[b.count - 1].size > 0 ? b.count - 1 : NO_ENTRY;
  list_and_give(tp, chunk, crew_pick_worker(*tp.crew));
}

bool write_entries(threaded_pass& tp) {
  packfile_build& b = *tp.pass->build;
  for (uint32_t i = 0; i < b.count; ++i) b.dir[i].compressed_size = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    if (!queue_entry(tp, i)) return false;
  }
  queue_last_chunk(tp);
  return write_all(tp);
}

}  // namespace

void packfile_write_set_threads(uint32_t threads) {
  writer_threads = std::min(std::max<uint32_t>(threads, 1), PACKFILE_WRITE_MAX_THREADS);
}

uint32_t packfile_write_threads() { return writer_threads; }

void packfile_write_set_in_flight_budget(uint64_t bytes) {
  in_flight_budget = bytes != 0 ? bytes : IN_FLIGHT_BUDGET;
}

bool pass_threads_apply(const packfile_build& b) {
  if (writer_threads < 2 || !b.layout.compressed) return false;
  const compression_type_info* row = compression_type_find(b.layout.compression_type);
  if (row == nullptr || (b.layout.condensed && !row->condensed_threaded)) return false;
  if (!compression_codec_ready(row->encoder)) return false;
  for (uint32_t i = 0; i < b.count; ++i) {
    if (b.dir[i].size > 0) return true;
  }
  return false;
}

bool pass_write_entries_threaded(pass_state& pass, bool* ran) {
  compress_crew crew;
  *ran = crew_start(crew, writer_threads, pass.build->layout);
  if (!*ran) return false;
  threaded_pass* tp = new (std::nothrow) threaded_pass();
  bool ok = false;
  if (tp) {
    tp->pass = &pass;
    tp->crew = &crew;
    tp->streams = new (std::nothrow) open_stream[crew.count];
    tp->candidates = new (std::nothrow) uint32_t[std::max<uint32_t>(pass.build->count, 1)];
    tp->early.entry = NO_ENTRY;
    ok = tp->streams && tp->candidates && write_entries(*tp);
    if (tp->chunk) free_job(tp->chunk);
  }
  crew_stop(crew);
  if (tp) {
    drop_kept_sources(tp->early);
    for (uint32_t k = 0; k < tp->stream_count; ++k) cf_close(tp->streams[k].source);
    delete[] tp->streams;
    delete[] tp->candidates;
    pass_spill_close(tp->spill);
  }
  delete tp;
  return ok;
}
