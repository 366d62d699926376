// The high-resolution counter and wall-clock text.
#pragma once

#include <cstddef>
#include <cstdint>

// A monotonic count of ticks.
uint64_t os_perf_counter();

// Ticks per second of os_perf_counter.
uint64_t os_perf_frequency();

// The local time in the C library's asctime form, without its trailing newline.
void os_local_time_text(char* out, size_t out_size);

// The wall clock in the units of a file's write time: 100 ns intervals since 1601-01-01 UTC.
uint64_t os_file_time_now();
