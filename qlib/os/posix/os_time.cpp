/*
 * Reads the monotonic clock for measuring intervals, and the wall clock for file times and
 * readable text.
 */
#include "qlib/os/os_time.h"

#include <string.h>
#include <time.h>

uint64_t os_perf_counter() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Must match os_perf_counter, which counts nanoseconds.
uint64_t os_perf_frequency() { return 1000000000ull; }

uint64_t os_file_time_now() {
  const uint64_t WINDOWS_EPOCH_OFFSET = 116444736000000000ull;  // 1601-01-01 to 1970-01-01
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Both parts become 100 ns ticks: 1 s plus 500 ns gives 10000005 before the offset is added.
  return static_cast<uint64_t>(now.tv_sec) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100u +
         WINDOWS_EPOCH_OFFSET;
}

void os_local_time_text(char* out, size_t out_size) {
  if (out_size == 0) return;
  time_t now = time(nullptr);
  struct tm local;
  char text[64] = "";
  if (localtime_r(&now, &local)) asctime_r(&local, text);
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[--length] = 0;
  // Leaves room for the terminator: 24 characters going into a 10-byte buffer are cut to 9.
  if (length >= out_size) length = out_size - 1;
  memcpy(out, text, length);
  out[length] = 0;
}
