/*
 * Measures memory as whole snapshots and logs how they differ. One shared state holds the
 * registered notifiers and allocators, the reference snapshot and an optional output file.
 * memory_checkpoint stores a labelled reference and can arm allocator tracking; memory_report
 * compares a fresh snapshot with that reference, prints what moved and disarms. In the compared
 * values -1 means unknown and suppresses the comparison. The state has no lock, whereas the
 * refusal counter is atomic and can be raised from any thread.
 */
#include "qlib/memory/memory_status.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qlib/base/compiler.h"
#include "qlib/base/debug_print.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/os/os_file.h"
#include "qlib/os/os_memstatus.h"

namespace {

// Slots below the two counts are in use. An index means the same notifier or allocator here, in
// the reference and in a new snapshot, so entries are only appended, and dropped all together by
// memory_status_reset.
struct memory_status_state {
  bool enabled;
  bool armed;
  bool have_reference;
  int notifier_count;
  int allocator_count;
  qmem_notifier notifiers[MAX_QMEM_NOTIFIERS];
  q_allocator* allocators[MAX_QMEM_TRACKED_ALLOCATORS];
  memory_status_snapshot reference;
  char reference_label[QMEM_LABEL_SIZE];
  os_file* file;
};

memory_status_state state;

const double MIB = 1048576.0;

// Every MEMT line goes to the debug output and, when open, to the MEMT file.
void memt_line(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void memt_line(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Text beyond 2047 characters is cut, and vsnprintf would return the uncut length, hence the
  // strlen below. Passing the result through "%s" keeps percent signs in names from being read as
  // formats.
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  debug_print("%s", buffer);
  if (state.file) os_file_write(state.file, buffer, strlen(buffer));
}

void set_armed_tracking(bool on) {
  for (int i = 0; i < state.allocator_count; ++i) state.allocators[i]->set_tracking(on);
}

// The value of a reference against a new one (label L, name N).
void compare_value(const char* label, const char* name, int64_t reference, int64_t value) {
  if (reference == -1 || value == -1) return;
  char now_text[32];
  memory_status_format_bytes(value, now_text, sizeof now_text);
  if (value >= reference) {
    memt_line("MEMT : (%s) Memory available at %s, %s bytes (%.2f MB).\n", label, name, now_text, value / MIB);
    return;
  }
  char change_text[32], last_text[32];
  // Only a drop gets here, so the change is negative: from 1,000,000 to 400,000 it prints as
  // -600,000.
  memory_status_format_bytes(value - reference, change_text, sizeof change_text);
  memory_status_format_bytes(reference, last_text, sizeof last_text);
  memt_line("MEMT : (%s) AN UNTRACKED CHANGE IN MEMORY USAGE (%s bytes) WAS DETECTED at %s!\n\t\t\tLast : %s   Now : %s\n",
            label, change_text, name, last_text, now_text);
}

// One "consumed" line when a value moved since the reference.
bool consumed_line(const char* name, int64_t reference, int64_t value, bool print) {
  if (reference == value || reference == -1 || value == -1) return false;
  if (!print) return true;
  char consumed_text[32], remain_text[32];
  memory_status_format_bytes(reference - value, consumed_text, sizeof consumed_text);
  memory_status_format_bytes(value, remain_text, sizeof remain_text);
  // Consumption is reference minus value, so memory given back shows as a negative amount. Going
  // from 3,145,728 to 1,048,576 prints 2,097,152 bytes (2.00 MB) with 1,048,576 remaining.
  memt_line("\t %s : %s bytes (%.2f MB). %s bytes remain.\n", name, consumed_text, (reference - value) / MIB,
            remain_text);
  return true;
}

// Walks every compared value; prints the consumed lines when print is set. True when
// anything changed.
bool report_changes(const memory_status_snapshot& now, bool print) {
  const memory_status_snapshot& ref = state.reference;
  bool changed = consumed_line("GLOBAL CPU", ref.available_physical, now.available_physical, print);
  for (int i = 0; i < state.notifier_count; ++i) {
    // The |= calls consumed_line even when changed is already true; a short-circuiting || would
    // lose the lines after the first change.
    changed |= consumed_line(state.notifiers[i].name, ref.notifiers[i].bytes, now.notifiers[i].bytes, print);
  }
  for (int i = 0; i < state.allocator_count; ++i) {
    q_allocator* allocator = state.allocators[i];
    changed |= consumed_line(allocator->get_name(), ref.allocators[i].free, now.allocators[i].free, print);
    if (now.allocators[i].gpu_free == -1) continue;
    q_allocator* gpu = allocator->private_get_gpu_pool();
    changed |= consumed_line(gpu ? gpu->get_name() : "", ref.allocators[i].gpu_free, now.allocators[i].gpu_free,
                             print);
  }
  return changed;
}

// Filling with 0xFF bytes makes each integer field -1, the mark for unknown. Allocator pointers in
// unused slots become all ones rather than null, so read only the slots below the count.
void clear_snapshot(memory_status_snapshot* snapshot) { memset(snapshot, 0xFF, sizeof *snapshot); }

}  // namespace

void memory_status_format_bytes(int64_t value, char* out, int out_size) {
  if (out_size <= 0) return;
  char digits[24];
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
  // negation does not fit the signed type.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int count = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(magnitude));
  char text[40];
  int at = 0;
  if (value < 0) text[at++] = '-';
  for (int i = 0; i < count; ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 has 7 digits, so
    // commas precede indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (count - i) % 3 == 0) text[at++] = ',';
    text[at++] = digits[i];
  }
  text[at] = 0;
  snprintf(out, static_cast<size_t>(out_size), "%s", text);
}

void memory_status_enable(bool on) { state.enabled = on; }

bool memory_status_enabled() { return state.enabled; }

// The name pointer is kept, not copied, so it must stay valid until the reset. The same callback
// added twice takes two slots.
bool memory_status_add_notifier(qmem_notifier_fn callback, const char* name) {
  if (!callback || state.notifier_count >= MAX_QMEM_NOTIFIERS) return false;
  state.notifiers[state.notifier_count].callback = callback;
  state.notifiers[state.notifier_count].name = name ? name : "";
  // Marks the new slot unknown in the existing reference, so the next report does not compare its
  // first value with leftover data.
  state.reference.notifiers[state.notifier_count].bytes = -1;
  ++state.notifier_count;
  return true;
}

// Keeps the bare pointer and calls through it at each snapshot, so the allocator must outlive its
// registration, which ends only at the reset.
bool memory_status_track_allocator(q_allocator* allocator) {
  if (!allocator || state.allocator_count >= MAX_QMEM_TRACKED_ALLOCATORS) return false;
  memset(&state.reference.allocators[state.allocator_count], 0xFF, sizeof(qmem_allocator_elt));
  state.allocators[state.allocator_count++] = allocator;
  return true;
}

// The open file is closed first, so a failed open leaves no file at all rather than the earlier
// one.
bool memory_status_open_file(const char* path) {
  if (state.file) {
    os_file_close(state.file);
    state.file = nullptr;
  }
  if (!path) return true;
  state.file = os_file_open(path, OS_OPEN_WRITE);
  return state.file != nullptr;
}

void memory_status_reset() {
  memory_status_open_file(nullptr);
  // Has to come before allocator_count is zeroed, or the loop would visit nothing and leave
  // tracking on in the allocators.
  if (state.armed) set_armed_tracking(false);
  state.enabled = false;
  state.armed = false;
  state.have_reference = false;
  state.notifier_count = 0;
  state.allocator_count = 0;
  clear_snapshot(&state.reference);
  state.reference_label[0] = 0;
}

void memory_status_take_snapshot(memory_status_snapshot* out) {
  clear_snapshot(out);
  os_memory_status machine;
  if (os_memory_status_get(&machine)) {
    out->total_physical = static_cast<int64_t>(machine.total_physical);
    out->available_physical = static_cast<int64_t>(machine.available_physical);
  }
  // A callback that writes nothing leaves its value at -1, and the value is then skipped in
  // comparisons.
  for (int i = 0; i < state.notifier_count; ++i) state.notifiers[i].callback(&out->notifiers[i]);
  for (int i = 0; i < state.allocator_count; ++i) {
    q_allocator* allocator = state.allocators[i];
    qmem_allocator_elt& elt = out->allocators[i];
    elt.allocator = allocator;
    elt.total = static_cast<int64_t>(allocator->private_get_total());
    elt.free = static_cast<int64_t>(allocator->private_get_free());
    if (!allocator->private_is_split()) continue;
    q_allocator* gpu = allocator->private_get_gpu_pool();
    if (!gpu) continue;
    elt.gpu_total = static_cast<int64_t>(gpu->private_get_total());
    elt.gpu_free = static_cast<int64_t>(gpu->private_get_free());
  }
}

void memory_checkpoint(const char* label, bool arm) {
  if (!state.enabled) return;
  if (!label) label = "";
  memory_status_snapshot now;
  memory_status_take_snapshot(&now);
  // Must run before the reference is replaced below. The first checkpoint has nothing to compare
  // with and prints nothing.
  if (state.have_reference) compare_value("GLOBAL CPU", label, state.reference.available_physical, now.available_physical);
  snprintf(state.reference_label, sizeof state.reference_label, "%s", label);
  state.reference = now;
  state.have_reference = true;
  if (arm) {
    set_armed_tracking(true);
    state.armed = true;
  }
}

void memory_report(const char*, bool quiet) {
  if (!state.enabled) return;
  memory_status_snapshot now;
  memory_status_take_snapshot(&now);
  // A silent first pass finds out whether anything moved, so the heading is not printed over an
  // empty list. The heading carries the label of the last checkpoint.
  if (!quiet && state.have_reference && report_changes(now, false)) {
    memt_line("---------------------------------------------\n");
    memt_line("MEMT : %s    consumed....\n", state.reference_label);
    report_changes(now, true);
    memt_line("---------------------------------------------\n");
  }
  // Even a quiet report moves the reference, so the next one counts from here.
  state.reference = now;
  state.have_reference = true;
  if (state.armed) {
    set_armed_tracking(false);
    state.armed = false;
  }
}

namespace {
// Relaxed order is enough because the number guards no other data. memory_status_reset leaves it
// alone, so a host should compare readings taken before and after an operation.
std::atomic<uint32_t> refusals{0};
}  // namespace

void memory_note_refusal() { refusals.fetch_add(1, std::memory_order_relaxed); }

uint32_t memory_refusals() { return refusals.load(std::memory_order_relaxed); }
