// Small typed reads and writes on open handles. Every helper reports success unless the
// handle's sticky error is set afterwards.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"

namespace {

// Turns numbers, strings and formatted text into cf_read and cf_write calls on a handle. Numbers
// pass through a small byte array, where the load and store calls apply the handle's swap flag.
// Success is judged by ok, which asks the handle for its error afterwards, so an error still set
// from an earlier call makes a later helper return false too. cf_pad instead returns a count of
// bytes.
const uint32_t PRINTF_BUFFER_SIZE = 16000;

bool handle_swaps(const cfile* file) { return (file->flags & CF_FLAG_SWAP) != 0; }

bool ok(const cfile* file) { return cf_error(file) == CF_ERROR_NONE; }

}  // namespace

bool cf_read_u8(uint8_t* value, cfile* file) {
  cf_read(value, 1, file);
  return ok(file);
}

bool cf_read_u16(uint16_t* value, cfile* file) {
  uint8_t bytes[2] = {0, 0};
  cf_read(bytes, 2, file);
  if (file != nullptr) *value = load_u16(bytes, handle_swaps(file));
  return ok(file);
}

bool cf_read_u32(uint32_t* value, cfile* file) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  cf_read(bytes, 4, file);
  if (file != nullptr) *value = load_u32(bytes, handle_swaps(file));
  return ok(file);
}

// Keeps at most capacity - 1 characters and reads off the rest, so the handle ends just past the
// string: a length of 10 with a capacity of 4 keeps 3 characters and skips 7.
bool cf_read_string16(char* buffer, uint32_t capacity, cfile* file) {
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  if (file == nullptr || buffer == nullptr || capacity == 0) return false;
  if (cf_eof(file)) return ok(file);
  uint16_t length = 0;
  if (!cf_read_u16(&length, file)) return false;
  const uint32_t kept = length < capacity - 1 ? length : capacity - 1;
  cf_read(buffer, kept, file);
  // A failed read leaves an empty string, not a partial one.
  buffer[ok(file) ? kept : 0] = '\0';
  char skipped[256];
  for (uint32_t rest = length - kept; rest > 0 && ok(file);) {
    const uint32_t piece = rest < sizeof(skipped) ? rest : sizeof(skipped);
    cf_read(skipped, piece, file);
    rest -= piece;
  }
  return ok(file);
}

bool cf_write_u8(uint8_t value, cfile* file) {
  cf_write(&value, 1, file);
  return ok(file);
}

bool cf_write_u16(uint16_t value, cfile* file) {
  uint8_t bytes[2];
  store_u16(bytes, value, file != nullptr && handle_swaps(file));
  cf_write(bytes, 2, file);
  return ok(file);
}

bool cf_write_u32(uint32_t value, cfile* file) {
  uint8_t bytes[4];
  store_u32(bytes, value, file != nullptr && handle_swaps(file));
  cf_write(bytes, 4, file);
  return ok(file);
}

// The terminator is written too, so "ab" takes 3 bytes.
bool cf_write_string(const char* text, cfile* file) {
  if (text == nullptr) return false;
  cf_write(text, static_cast<uint32_t>(strlen(text) + 1), file);
  return ok(file);
}

bool cf_write_text(const char* text, cfile* file) {
  if (text == nullptr) return false;
  const size_t length = strlen(text);
  if (length > 0) cf_write(text, static_cast<uint32_t>(length), file);
  return ok(file);
}

bool cf_write_string16(const char* text, cfile* file) {
  if (text == nullptr) return false;
  size_t length = strlen(text);
  // The length must fit its 16-bit field, so longer text is cut to 65535 characters.
  if (length > UINT16_MAX) length = UINT16_MAX;
  uint8_t bytes[2];
  // The length follows the byte order of platform data, not the handle's.
  store_u16(bytes, static_cast<uint16_t>(length), swap_bytes);
  cf_write(bytes, 2, file);
  if (length > 0) cf_write(text, static_cast<uint32_t>(length), file);
  return ok(file);
}

bool cf_printf(cfile* file, const char* format, ...) {
  char text[PRINTF_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (length < 0) return false;
  // The returned length is that of the uncut text and may exceed the buffer; strlen counts what
  // was kept, at most 15999 characters.
  const size_t kept = strlen(text);
  if (kept > 0) cf_write(text, static_cast<uint32_t>(kept), file);
  return ok(file);
}

uint32_t cf_pad(uint32_t multiple, cfile* file) {
  if (file == nullptr || multiple == 0) return 0;
  uint32_t written = 0;
  const uint8_t zero = 0;
  // At position 10 with a multiple of 4, two zeros are written and the loop stops at 12. A failed
  // write ends it early, so the count can fall short.
  while (cf_tell(file) % multiple != 0) {
    if (cf_write(&zero, 1, file) != 1) break;
    ++written;
  }
  return written;
}
