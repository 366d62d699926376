#include "tool/progress.h"

#include <cstdio>

#include "qlib/cfile/packfile_write_progress.h"
#include "qlib/os/os_console.h"
#include "qlib/os/os_time.h"
#include "qlib/util/diagnostic.h"
#include "tool/tool_settings.h"

namespace {

const double MEGABYTE = 1000000.0;

struct piece_counts {
  uint32_t files_done;
  uint32_t files_total;
  uint64_t bytes_done;
  uint64_t bytes_total;
};

struct progress_state {
  bool decided;    // the streams were looked at
  bool in_place;   // standard error is a terminal, standard output is not
  uint64_t started;
  uint64_t shown;  // when the line was last shown; 0 before the first time
  bool drawn;      // a line drawn in place waits to be cleared
  piece_counts current;
  piece_counts earlier;  // the pieces before the current one, added up
  uint32_t files_written;
  uint32_t files_asked;
};

progress_state state = {};

double seconds_since(uint64_t start) {
  return static_cast<double>(os_perf_counter() - start) / static_cast<double>(os_perf_frequency());
}

void show(uint64_t now) {
  const piece_counts& c = state.current;
  double elapsed = static_cast<double>(now - state.started) / static_cast<double>(os_perf_frequency());
  double rate = elapsed > 0 ? static_cast<double>(state.earlier.bytes_done + c.bytes_done) / MEGABYTE / elapsed : 0;
  char line[160];
  snprintf(line, sizeof line, "qtool: %u/%u files, %.1f/%.1f MB, %.1f MB/s", c.files_done, c.files_total,
           static_cast<double>(c.bytes_done) / MEGABYTE, static_cast<double>(c.bytes_total) / MEGABYTE, rate);
  if (state.in_place) {
    fprintf(stderr, "\r%s\x1b[K", line);
    state.drawn = true;
  } else {
    fprintf(stderr, "%s\n", line);
  }
  fflush(stderr);
  state.shown = now;
}

void writer_progress(const packfile_write_progress& progress, void*) {
  progress_update(progress.entries_done, progress.entries_total, progress.bytes_done, progress.bytes_total);
}

}  // namespace

void progress_begin() {
  if (!state.decided) {
    state.in_place = os_stderr_is_terminal() && !os_stdout_is_terminal();
    state.decided = true;
    // A diagnostic in the middle of the work gets a line of its own; the next report
    // draws the progress again below it.
    if (state.in_place) diagnostic_set_before_line(progress_end);
  }
  state.started = os_perf_counter();
  state.shown = 0;
  state.drawn = false;
  state.current = {};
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
  if (!state.drawn) return;
  fputs("\r\x1b[K", stderr);
  fflush(stderr);
  state.drawn = false;
}

void progress_watch_writer() { packfile_write_set_progress_hook(writer_progress, nullptr); }

progress_totals progress_totals_now() {
  const piece_counts& c = state.current;
  const piece_counts& e = state.earlier;
  return {e.files_done + c.files_done, e.files_total + c.files_total, e.bytes_done + c.bytes_done,
          state.files_written, state.files_asked, seconds_since(state.started)};
}
