// Where the threaded writer keeps finished output that must wait behind an unfinished earlier
// job: a file beside the packfile, without a name where the volume allows it (a killed run
// leaves nothing), else under a new temporary name that its close removes. Internal to the
// writer.
#pragma once

#include <cstdint>

struct os_file;

struct pass_spill {
  os_file* file;  // null until the first output is spilled
  char named_path[260];  // the temporary name of the named form, empty for an unnamed file
  uint64_t end;  // bytes appended so far
  int os_error;  // the system's reason of the failure that stopped the spill, 0 when none
};

// Appends bytes beside the packfile at path, opening the spill on first use; where they
// start in *at. false with os_error set when the spill cannot be made or written.
bool pass_spill_append(pass_spill& spill, const char* beside, const uint8_t* bytes, uint32_t length,
                       uint64_t* at);

// Reads back bytes appended at `at`; false with os_error set when they cannot all be read.
bool pass_spill_read(pass_spill& spill, uint64_t at, uint8_t* bytes, uint32_t length);

// Closes the spill and removes its name, if it has one. Harmless when none was opened.
void pass_spill_close(pass_spill& spill);
