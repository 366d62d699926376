// Decimal numbers with a comma before every group of three digits from the right
// (1234567 -> "1,234,567"). The text lives in one of 16 buffers used in turn, so up to
// 16 results can be alive at once; the 17th call reuses the first buffer.
#pragma once

#include <cstdint>

const int FORMAT_THOUSANDS_BUFFERS = 16;
const int FORMAT_THOUSANDS_BUFFER_SIZE = 513;

const char* format_thousands(uint32_t value);

// The same for signed 64-bit values, the minus sign in front.
const char* format_thousands64(int64_t value);
