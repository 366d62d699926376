#include <gtest/gtest.h>

#include "qlib/base/qerror.h"
#include "qlib/os/timer.h"
#include "support/test_support.h"

TEST(timer, conversions_truncate) {
  // A 10 MHz counter needs no shift.
  EXPECT_EQ(timer_convert(12345678, 10000000, 1), 1u);
  // 12345678 * 1000 / 10000000 is 1234.5678, and the fraction is dropped.
  EXPECT_EQ(timer_convert(12345678, 10000000, 1000), 1234u);
  EXPECT_EQ(timer_convert(12345678, 10000000, 1000000), 1234567u);
  // A counter above 2^32 Hz loses low bits in the divisor: 2^34 Hz gives shifts 2 and 2.
  uint64_t freq = 1ull << 34;
  EXPECT_EQ(timer_convert(freq, freq, 1000), 1000u);
  EXPECT_EQ(timer_convert(freq, freq, 1000000), (freq * (1000000ull >> 2)) / (freq >> 2));
}

TEST(timer, never_decreases) {
  timer_start();
  uint64_t first = timer_get(1000000);
  uint64_t second = timer_get(1000000);
  EXPECT_LE(first, second);
  // In milliseconds, less than a minute since timer_start.
  EXPECT_LT(timer_get(1000), 60000u);
}

TEST(timer, unknown_units_are_reported) {
  timer_start();
  debugger_capture capture;
  // This flag is global, so it is put back right after the call.
  Suppress_errors = true;
  EXPECT_EQ(timer_get(60), 0u);
  Suppress_errors = false;
  EXPECT_NE(capture.text().find("os\\timer("), std::string::npos);
  EXPECT_NE(capture.text().find("): Q_ERROR: Unknown frequency passed to timer_get.\n"),
            std::string::npos);
}
