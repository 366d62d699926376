// Elapsed time since start-up from the high-resolution counter.
#pragma once

#include <cstdint>

// Takes the starting point; a second call does nothing.
void timer_start();

// Elapsed time in units of 1 (seconds), 1000 (ms) or 1000000 (us); 0 before timer_start.
uint64_t timer_get(uint32_t units);

// The conversion itself, for a given counter delta and frequency.
uint64_t timer_convert(uint64_t delta, uint64_t frequency, uint32_t units);
