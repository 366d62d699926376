// What the compilers the project builds with spell differently: format checking of the
// printf-style functions and the byte swaps.
#pragma once

#include <cstdint>

// Checks the arguments of a printf-style function against its format (1-based positions of
// the format and of the first checked argument). On Windows the C99 formats of the project's
// own stdio are meant (%zu, %llu), not those of the system's C runtime.
#if defined(__MINGW32__)
#define Q_PRINTF_FORMAT(format_at, first_at) \
  __attribute__((format(gnu_printf, format_at, first_at)))
#elif defined(__GNUC__) || defined(__clang__)
#define Q_PRINTF_FORMAT(format_at, first_at) __attribute__((format(printf, format_at, first_at)))
#else
#define Q_PRINTF_FORMAT(format_at, first_at)
#endif

// Byte reversal of 32- and 64-bit values, one instruction where the compiler offers it.
#if defined(__GNUC__) || defined(__clang__)
inline uint32_t q_bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t q_bswap64(uint64_t v) { return __builtin_bswap64(v); }
#else
inline uint32_t q_bswap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline uint64_t q_bswap64(uint64_t v) {
  return (static_cast<uint64_t>(q_bswap32(static_cast<uint32_t>(v))) << 32) |
         q_bswap32(static_cast<uint32_t>(v >> 32));
}
#endif
