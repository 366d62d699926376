#include "tool/progress.h"

#include <cstdio>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/cfile/packfile_write_progress.h"
#include "qlib/os/os_console.h"
#include "qlib/os/os_time.h"
#include "qlib/util/diagnostic.h"
#include "tool/tool_settings.h"

namespace {

const double MEGABYTE = 1000000.0;

// A rate over less time than this is noise (the first entry's bytes over microseconds): the
// line tells "--" instead.
const double RATE_MIN_SECONDS = 0.25;

const int LINE_SIZE = 160;

struct piece_counts {
  uint32_t files_done;
  uint32_t files_total;
  uint64_t bytes_done;
  uint64_t bytes_total;
};

struct progress_state {
  bool decided;      // the streams were looked at
  bool in_place;     // standard error is a terminal
  bool controls;     // the terminal erases to the end of the line when asked; else spaces do
  uint64_t started;
  uint64_t shown;    // when the line was last shown; 0 before the first time
  bool drawn;        // a line drawn in place waits to be cleared
  bool stepped_aside;  // cleared for a text on standard output, to be drawn again after it
  bool stdout_line_open;  // standard output's last text did not end its line: draw nothing
  int drawn_length;  // the columns the drawn line takes
  char line[LINE_SIZE];
  piece_counts current;
  piece_counts shown_counts;  // what the last line shown told
  piece_counts earlier;  // the pieces before the current one, added up
  uint32_t files_written;
  uint32_t files_asked;
};

progress_state state = {};

double seconds_since(uint64_t start) {
  return static_cast<double>(os_perf_counter() - start) / static_cast<double>(os_perf_frequency());
}

bool same_counts(const piece_counts& a, const piece_counts& b) { return memcmp(&a, &b, sizeof a) == 0; }

void compose(uint64_t now) {
  const piece_counts& c = state.current;
  double elapsed = static_cast<double>(now - state.started) / static_cast<double>(os_perf_frequency());
  char rate[32] = "--";
  if (elapsed >= RATE_MIN_SECONDS) {
    snprintf(rate, sizeof rate, "%.1f",
             static_cast<double>(state.earlier.bytes_done + c.bytes_done) / MEGABYTE / elapsed);
  }
  snprintf(state.line, sizeof state.line, "qtool: %u/%u files, %.1f/%.1f MB, %s MB/s", c.files_done,
           c.files_total, static_cast<double>(c.bytes_done) / MEGABYTE, static_cast<double>(c.bytes_total) / MEGABYTE,
           rate);
  state.shown_counts = c;
  state.shown = now;
}

// Spaces over the columns a line drawn before took beyond length, where the terminal cannot
// be asked to erase them.
void pad_to(int length, int wanted) {
  for (; length < wanted; ++length) fputc(' ', stderr);
}

// The composed line over the one drawn before, cut short of the terminal's last column so
// that it never wraps onto a row of its own.
void draw() {
  int columns = os_stderr_columns();
  int length = static_cast<int>(strlen(state.line));
  int room = columns > 1 ? columns - 1 : length;
  if (length > room) length = room;
  fputc('\r', stderr);
  fwrite(state.line, 1, static_cast<size_t>(length), stderr);
  if (state.controls) {
    fputs("\x1b[K", stderr);
  } else {
    pad_to(length, state.drawn_length < room ? state.drawn_length : room);
  }
  fflush(stderr);
  state.drawn = true;
  state.drawn_length = length;
}

void clear() {
  if (!state.drawn) return;
  if (state.controls) {
    fputs("\r\x1b[K", stderr);
  } else {
    fputc('\r', stderr);
    pad_to(0, state.drawn_length);
    fputc('\r', stderr);
  }
  fflush(stderr);
  state.drawn = false;
  state.drawn_length = 0;
}

void show(uint64_t now) {
  debug_print_lock();
  compose(now);
  if (state.in_place) {
    if (!state.stdout_line_open) draw();
  } else {
    fprintf(stderr, "%s\n", state.line);
    fflush(stderr);
  }
  debug_print_unlock();
}

// The stdout hook: the drawn line makes room for the tool's own text (called under the
// print lock) and comes back below it once the text has ended its line.
void step_aside() {
  state.stepped_aside = state.stepped_aside || state.drawn;
  clear();
}

void step_back(bool line_ended) {
  state.stdout_line_open = !line_ended;
  if (!line_ended || !state.stepped_aside) return;
  state.stepped_aside = false;
  draw();
}

// Also the diagnostic's hook: its line starts where the drawn one stood; the next report
// draws the progress again below it.
void clear_under_lock() {
  debug_print_lock();
  clear();
  debug_print_unlock();
}

void writer_progress(const packfile_write_progress& progress, void*) {
  progress_update(progress.entries_done, progress.entries_total, progress.bytes_done, progress.bytes_total);
}

void decide_streams() {
  state.in_place = os_stderr_is_terminal();
  state.decided = true;
  if (!state.in_place) return;
  state.controls = os_stderr_enable_terminal_controls();
  diagnostic_set_before_line(clear_under_lock);
  // Only a terminal that both streams share needs the line to step aside; a redirected
  // standard output is left exactly as it was.
  if (os_stdout_is_terminal()) debug_print_set_stdout_hook(step_aside, step_back);
}

}  // namespace

void progress_begin() {
  if (!state.decided) decide_streams();
  state.started = os_perf_counter();
  state.shown = 0;
  state.drawn = false;
  state.stepped_aside = false;
  state.drawn_length = 0;
  state.current = {};
  state.shown_counts = {};
  state.earlier = {};
  state.files_written = 0;
  state.files_asked = 0;
}

void progress_update(uint32_t files_done, uint32_t files_total, uint64_t bytes_done, uint64_t bytes_total) {
  piece_counts& current = state.current;
  if (files_done < current.files_done) {
    state.earlier.files_done += current.files_done;
    state.earlier.files_total += current.files_total;
    state.earlier.bytes_done += current.bytes_done;
  }
  current = {files_done, files_total, bytes_done, bytes_total};
  if (!state.in_place && !tool_settings.progress) return;
  uint64_t now = os_perf_counter();
  uint64_t interval = state.in_place ? os_perf_frequency() / 4 : os_perf_frequency() * 5;
  // The first report is shown at once, so that even short work is seen to move.
  if (state.shown && now - state.shown < interval) return;
  show(now);
}

void progress_file_written() { ++state.files_written; }

void progress_entries_asked(uint32_t count) { state.files_asked += count; }

void progress_end() {
  if (state.in_place) {
    clear_under_lock();
    state.stepped_aside = false;
    return;
  }
  // A plain log ends at the counts the work came to, not at a line of 5 seconds before.
  if (state.shown && !same_counts(state.shown_counts, state.current)) show(os_perf_counter());
  state.shown = 0;
}

void progress_watch_writer() { packfile_write_set_progress_hook(writer_progress, nullptr); }

progress_totals progress_totals_now() {
  const piece_counts& c = state.current;
  const piece_counts& e = state.earlier;
  return {e.files_done + c.files_done, e.files_total + c.files_total, e.bytes_done + c.bytes_done,
          state.files_written, state.files_asked, seconds_since(state.started)};
}
