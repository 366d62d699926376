// Virtual-directory files of any bytes, restored in both byte orders; every name the
// restored bank lists is then resolved, resized and searched through the file layer's
// lookup order, as the tool's file opens search it. Each run ends with the bank emptied by
// restoring an empty file over it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/qdir.h"

namespace {

const int MAX_NAMES = 256;

void use_names(const char* extension) {
  int32_t iterator = 0;
  char name[QDIR_FULL_NAME_MAX + 1];
  for (int listed = 0; listed < MAX_NAMES && iterator >= 0; ++listed) {
    if (!qdir_next_match(&iterator, extension, name, sizeof name)) {
      // A name that does not fit stops the walk where it is.
      if (iterator >= 0) break;
      continue;
    }
    if (fuzz_touch_string(name) > QDIR_FULL_NAME_MAX) fuzz_fail("a listed name is longer than a full name");
    char path[CF_FULL_PATH_SIZE];
    uint32_t size = 0;
    uint64_t time = 0;
    if (qdir_find(path, sizeof path, name, &size, false, &time)) fuzz_touch_string(path);
    char small[8];
    qdir_find(small, sizeof small, name, nullptr, true, nullptr);
    qdir_set_size(name, size + 1);
    cf_find_info info;
    cf_find_file(&info, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_write_file("qdir_pc", data, size);
  for (target_platform platform : {PLATFORM_PC, PLATFORM_PS3}) {
    if (!qdir_restore(path.c_str(), platform, false, "root\\")) continue;
    for (const char* extension : {"", "txt", ".tga", "qpp_pc"}) use_names(extension);
    char missing[CF_FULL_PATH_SIZE];
    qdir_find(missing, sizeof missing, "no such name at all", nullptr, false, nullptr);
  }
  // The same path restored from an empty file is refused and leaves the bank empty.
  fuzz_write_file("qdir_pc", "", 0);
  if (qdir_restore(path.c_str(), PLATFORM_PC, false, nullptr)) fuzz_fail("an empty qdir file was accepted");
  if (qdir_record_count() != 0) fuzz_fail("a refused qdir file left records behind");
  return 0;
}
