// The machine's memory as the memory-status call reports it.
#pragma once

#include <cstdint>

struct os_memory_status {
  uint64_t total_physical;
  uint64_t available_physical;
  uint64_t total_virtual;      // the process's whole address space
  uint64_t available_virtual;  // what of it the process has not mapped
};

// The address space a 64-bit process of the tool's home platform sees; its low 32 bits
// (0xFFFE0000) are what the allocators size themselves by.
const uint64_t OS_TOTAL_VIRTUAL = 0x7FFFFFFE0000ull;

// Fills the status; false (and zeros, with the fixed virtual total) when it cannot be read.
bool os_memory_status_get(os_memory_status* out);

// Resident and peak resident bytes of this process; 0 when they cannot be read.
uint64_t os_resident_bytes();
uint64_t os_peak_resident_bytes();
