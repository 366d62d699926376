#include "qlib/stream2/format_thousands.h"

namespace {

// The ring of result buffers, so that several results can stand in one line.
struct format_thousands_state {
  char buffers[FORMAT_THOUSANDS_BUFFERS][FORMAT_THOUSANDS_BUFFER_SIZE];
  unsigned next_buffer;
};
format_thousands_state state;

char* next_buffer() {
  char* buffer = state.buffers[state.next_buffer];
  state.next_buffer = (state.next_buffer + 1) % FORMAT_THOUSANDS_BUFFERS;
  return buffer;
}

// Writes the digits of magnitude with separators, right to left, ending at end.
char* write_grouped(uint64_t magnitude, char* end) {
  char* p = end;
  *p = 0;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++digits;
  } while (magnitude);
  return p;
}

const char* format(uint64_t magnitude, bool negative) {
  char* buffer = next_buffer();
  char digits[40];
  char* start = write_grouped(magnitude, digits + sizeof digits - 1);
  char* out = buffer;
  if (negative) *out++ = '-';
  while (*start) *out++ = *start++;
  *out = 0;
  return buffer;
}

}  // namespace

const char* format_thousands(uint32_t value) { return format(value, false); }

const char* format_thousands64(int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return format(magnitude, value < 0);
}
