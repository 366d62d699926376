// Byte order where bytes meet a file: explicit loads and stores of 16- and 32-bit fields,
// reversed when the swap flag in effect says so. Memory is never cast to a disk record.
#pragma once

#include <cstdint>
#include <cstring>

#include "qlib/base/compiler.h"
#include "qlib/base/platform.h"

inline uint16_t byte_swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t byte_swap32(uint32_t v) { return q_bswap32(v); }
inline uint64_t byte_swap64(uint64_t v) { return q_bswap64(v); }

// Host (pc, little-endian) loads and stores of unaligned fields, swapped when asked.
inline uint16_t load_u16(const void* p, bool swap) {
  uint16_t v;
  memcpy(&v, p, 2);
  return swap ? byte_swap16(v) : v;
}
inline uint32_t load_u32(const void* p, bool swap) {
  uint32_t v;
  memcpy(&v, p, 4);
  return swap ? byte_swap32(v) : v;
}
inline uint64_t load_u64(const void* p, bool swap) {
  uint64_t v;
  memcpy(&v, p, 8);
  return swap ? byte_swap64(v) : v;
}
inline void store_u16(void* p, uint16_t v, bool swap) {
  if (swap) v = byte_swap16(v);
  memcpy(p, &v, 2);
}
inline void store_u32(void* p, uint32_t v, bool swap) {
  if (swap) v = byte_swap32(v);
  memcpy(p, &v, 4);
}
inline void store_u64(void* p, uint64_t v, bool swap) {
  if (swap) v = byte_swap64(v);
  memcpy(p, &v, 8);
}

// The same in the byte order of data_platform.
inline uint16_t load_platform_u16(const void* p) { return load_u16(p, swap_bytes); }
inline uint32_t load_platform_u32(const void* p) { return load_u32(p, swap_bytes); }
inline void store_platform_u16(void* p, uint16_t v) { store_u16(p, v, swap_bytes); }
inline void store_platform_u32(void* p, uint32_t v) { store_u32(p, v, swap_bytes); }
