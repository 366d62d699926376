/*
 * Turns the distance between the performance counter now and at timer_start into whole seconds,
 * milliseconds or microseconds, rounding down.
 */
#include "qlib/os/timer.h"

#include "qlib/base/qerror.h"
#include "qlib/os/os_time.h"

namespace {

const char* const MODULE = "os\\timer";

// The counter's value and frequency when the timer was started.
struct timer_state {
  bool started = false;
  uint64_t start_count = 0;
  uint64_t frequency = 0;
};
timer_state state;

}  // namespace

static int significant_bits(uint64_t value) {
  int bits = 0;
  while (value) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// Shift that keeps delta * units inside 64 bits for counters faster than 2^32 Hz.
static int unit_shift(uint64_t freq, int cap) {
  int bits = significant_bits(freq);
  if (bits <= 32) return 0;
  // A 35-bit frequency asks for a shift of 3, which the millisecond case caps at 2.
  return bits - 32 < cap ? bits - 32 : cap;
}

void timer_start() {
  if (state.started) return;
  state.start_count = os_perf_counter();
  state.frequency = os_perf_frequency();
  state.started = true;
}

uint64_t timer_convert(uint64_t delta, uint64_t freq, uint32_t units) {
  if (units == 1) return delta / freq;
  if (units == 1000) {
    int shift = unit_shift(freq, 2);
    // Unshifted, 25000000 counts at 10000000 Hz give 2500 ms.
    return (delta * (1000ull >> shift)) / (freq >> shift);
  }
  if (units == 1000000) {
    // Shifts up to 5 divide 1000000 exactly (1000000 >> 5 is 31250), so only the frequency can
    // lose low bits.
    int shift = unit_shift(freq, 5);
    return (delta * (1000000ull >> shift)) / (freq >> shift);
  }
  Q_ERROR(MODULE, "Unknown frequency passed to timer_get.");
  return 0;
}

uint64_t timer_get(uint32_t units) {
  if (!state.started) return 0;
  return timer_convert(os_perf_counter() - state.start_count, state.frequency, units);
}
