// Progress of long work on standard error: files and MB done of their totals, and the rate.
// Shown in place (at most 4 times a second, cut to the terminal's width, cleared at the end)
// whenever standard error is a terminal; when standard output is that terminal too, the line
// steps aside for each of the tool's own lines and is drawn again below it. With -progress
// elsewhere, a plain line every 5 seconds and one at the end, for CI logs. Never on
// standard output.
#pragma once

#include <cstdint>

// A command starts: the clock starts and every count is zero.
void progress_begin();

// How far the current piece of work (a packfile's data, an extraction) has come. A piece
// that reports fewer files done than before is a new one; earlier pieces stay counted.
void progress_update(uint32_t files_done, uint32_t files_total, uint64_t bytes_done, uint64_t bytes_total);

// One output file written whole (an extracted entry).
void progress_file_written();

// The entries an extraction is asked for (every one, unless patterns pick some): what its
// summary counts the written ones against.
void progress_entries_asked(uint32_t count);

// The command has ended: a line drawn in place is cleared; a plain log gets the counts it
// came to, unless its last line told them already.
void progress_end();

// The writer's data pass (packfiles and str2 packfiles) reports to progress_update.
void progress_watch_writer();

// What the command came to, for its closing summary.
struct progress_totals {
  uint32_t files_done;     // over every piece
  uint32_t files_total;
  uint64_t bytes_done;
  uint32_t files_written;  // through progress_file_written
  uint32_t files_asked;    // through progress_entries_asked
  double seconds;
};
progress_totals progress_totals_now();
