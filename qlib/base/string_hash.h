// The hash functions of the name tables. Letters hash without case, so a name written
// in capitals lands in the same bucket as the same name in small letters.
#pragma once

#include <cstdint>

// Bucket hash of the string pools: rotate left 6 and XOR each lower-cased character;
// 0xFFFF for null. The bucket is (result & 0xFFFF) % bucket count.
uint32_t pool_string_hash(const char* s);

// h = (h * 33) XOR lower-cased byte over the string, as unsigned 32 bits; result h % n.
int string_hash(const char* s, int n);

// The integer mix of the fixed tables with u32 keys; result % n.
int hash_uint(uint32_t x, int n);

// Bucket of a 64-bit key: the 32-bit integer mix of (low word XOR high word), % n.
int uint64_hash(uint64_t key, int n);

// Case-insensitive equality of two names ('A'..'Z' only, as the hashes fold them).
bool names_equal(const char* a, const char* b);
