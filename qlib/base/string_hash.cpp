/*
 * Hashes names and integers with unsigned arithmetic that wraps at 32 bits. The functions that
 * take n give 0 to n - 1, or 0 when n is not positive. Hashes and comparison fold letters through
 * the same helper, so equal names get equal hashes.
 */
#include "qlib/base/string_hash.h"

static inline unsigned char lower_byte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

uint32_t pool_string_hash(const char* s) {
  if (!s) return 0xFFFF;
  uint32_t h = 0;
  for (; *s; ++s) h = ((h << 6) | (h >> 26)) ^ lower_byte(*s);
  return h;
}

// "ab" gives 97, then 97 * 33 XOR 98 = 3299; with n = 64 the result is 35. Null hashes like an
// empty name.
int string_hash(const char* s, int n) {
  if (n <= 0) return 0;
  uint32_t h = 0;
  if (s) {
    for (; *s; ++s) h = (h * 33) ^ lower_byte(*s);
  }
  return static_cast<int>(h % static_cast<uint32_t>(n));
}

int hash_uint(uint32_t x, int n) {
  if (n <= 0) return 0;
  x += x << 12;
  x ^= x >> 22;
  x += x << 4;
  x ^= x >> 9;
  x += x << 10;
  x ^= x >> 2;
  x += x << 7;
  x ^= x >> 12;
  return static_cast<int>(x % static_cast<uint32_t>(n));
}

int uint64_hash(uint64_t key, int n) {
  if (n <= 0) return 0;
  uint32_t x = static_cast<uint32_t>(key) ^ static_cast<uint32_t>(key >> 32);
  x = ~x + (x << 15);
  x ^= x >> 12;
  x += x << 2;
  x ^= x >> 4;
  x *= 2057;
  x ^= x >> 16;
  return static_cast<int>(x % static_cast<uint32_t>(n));
}

// Null equals only null, not an empty name.
bool names_equal(const char* a, const char* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    if (lower_byte(*a) != lower_byte(*b)) return false;
    if (!*a) return true;
  }
}
