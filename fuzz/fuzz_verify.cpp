// -verify_packfile over a packfile of any bytes, run through the tool's own argument scan:
// every damage the seeds can be turned into must be told, never crash, hang or read out of
// bounds, and the packfile must be released afterwards.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qlib/cfile/packfile_read.h"
#include "tool/driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string packfile = fuzz_write_file("fuzz.qpp_pc", data, size);
  std::string arguments[] = {"qtool", "-verify_packfile", packfile};
  char* argv[sizeof arguments / sizeof arguments[0]];
  int argc = 0;
  for (std::string& argument : arguments) argv[argc++] = &argument[0];
  driver_scan_arguments(argc, argv);
  if (packfile_temp_count() != 0) fuzz_fail("the verified packfile stayed mounted");
  return 0;
}
