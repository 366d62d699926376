// Memory status: snapshots of the machine's memory, of named values supplied by
// notifiers and of tracked allocators, and the MEMT lines that tell what changed between
// two snapshots. Off unless a host switches it on; meant for one thread.
#pragma once

#include <cstdint>

class q_allocator;

const int MAX_QMEM_NOTIFIERS = 16;
const int MAX_QMEM_TRACKED_ALLOCATORS = 64;
const int QMEM_LABEL_SIZE = 256;  // 255 characters and the terminator

// One notifier's value: all words -1 until the notifier writes its byte count.
struct qmem_status_elt {
  int32_t reserved[2];
  int64_t bytes;
};

typedef void (*qmem_notifier_fn)(qmem_status_elt* out);

struct qmem_notifier {
  qmem_notifier_fn callback;
  const char* name;
};

// A tracked allocator's totals, and its GPU pool's when it is split; -1 when not known.
struct qmem_allocator_elt {
  int64_t total;
  int64_t free;
  int64_t gpu_total;
  int64_t gpu_free;
  q_allocator* allocator;
};

struct memory_status_snapshot {
  int64_t total_physical;
  int64_t available_physical;
  qmem_status_elt notifiers[MAX_QMEM_NOTIFIERS];
  qmem_allocator_elt allocators[MAX_QMEM_TRACKED_ALLOCATORS];
};

// The four host operations: switch the facility on or off, add a notifier, add a
// tracked allocator (both false when full or given null), and open (null closes) the
// file that receives a copy of every MEMT line (false when it cannot be created).
void memory_status_enable(bool on);
bool memory_status_enabled();
bool memory_status_add_notifier(qmem_notifier_fn callback, const char* name);
bool memory_status_track_allocator(q_allocator* allocator);
bool memory_status_open_file(const char* path);

// Memory the operating system refused the library's allocators (a reservation, a commit, a
// heap block), counted over the process and from any thread, so that a host can tell a
// failure that followed one as out of memory.
void memory_note_refusal();
uint32_t memory_refusals();

// Forgets notifiers, tracked allocators, the reference and the armed switch; closes the file.
void memory_status_reset();

// Fills a snapshot of the machine, every notifier and every tracked allocator.
void memory_status_take_snapshot(memory_status_snapshot* out);

// Takes a snapshot, compares the physical value with the reference and makes the
// snapshot the reference under label; with arm, tracking is on in every tracked
// allocator until the next report. Does nothing while disabled.
void memory_checkpoint(const char* label, bool arm);

// Takes a snapshot and, unless quiet, prints what was consumed since the reference when
// anything changed; the snapshot becomes the reference and an armed switch is turned
// off. Does nothing while disabled.
void memory_report(const char* label, bool quiet);

// Writes value as a signed decimal with a comma between groups of three digits.
void memory_status_format_bytes(int64_t value, char* out, int out_size);
