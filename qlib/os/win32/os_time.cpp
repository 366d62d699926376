/*
 * Reads the performance counter, the system's file time and the local time as text. A difference
 * of two counter values divided by os_perf_frequency gives seconds.
 */
#include "qlib/os/os_time.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

uint64_t os_perf_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t os_perf_frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(frequency.QuadPart);
}

uint64_t os_file_time_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The two halves form one count of 100-nanosecond steps since the start of 1601, in UTC.
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The asctime form ("Tue Dec 22 10:45:38 2026") from the system's local time.
void os_local_time_text(char* out, size_t out_size) {
  if (out_size == 0) return;
  static const char DAYS[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[64];
  // wMonth runs from 1 to 12, so adding 11 modulo 12 gives the index: January 0, December 11.
  snprintf(text, sizeof(text), "%.3s %.3s%3u %.2u:%.2u:%.2u %u", DAYS[now.wDayOfWeek % 7],
           MONTHS[(now.wMonth + 11) % 12], now.wDay, now.wHour, now.wMinute, now.wSecond,
           now.wYear);
  size_t length = strlen(text);
  // A text too long for out is cut to leave room for the terminator.
  if (length >= out_size) length = out_size - 1;
  memcpy(out, text, length);
  out[length] = 0;
}
