// The writer's compression threads, an opt-in setting. The independent streams of a
// compressed data pass (entries compressed alone, Edge pieces, LZX chunks, and the entries of
// a condensed level-9 stream, each restarted from the window before it) are compressed on
// worker threads and written in entry order by the thread that finishes the build: the
// packfile is byte for byte the one a single thread writes.
#pragma once

#include <cstdint>

const uint32_t PACKFILE_WRITE_MAX_THREADS = 64;

// Threads the writer compresses on; 1, the default, keeps all work on the calling thread.
// Values outside 1 .. PACKFILE_WRITE_MAX_THREADS are clamped into it.
void packfile_write_set_threads(uint32_t threads);
uint32_t packfile_write_threads();

// The memory the threaded pass keeps in flight (0: the built-in 16 MiB); tests make it small
// so that finished output waits in the spill file.
void packfile_write_set_in_flight_budget(uint64_t bytes);
