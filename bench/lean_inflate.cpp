// The lean reference of the inflate benchmark, and its set-up.
//   lean_inflate stream packfile out     copies a condensed packfile's stored stream to out
//   lean_inflate zlib stream image_size  zlib's inflate of that stream: one fread of the whole
//                                        stream into a block, one inflate into another
// The inflate exits 1 unless the stream gave exactly image_size bytes.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "tool/startup.h"

namespace {

// The stored bytes of the packfile's one stream, as the reader finds them.
int copy_stream(const char* packfile, const char* out) {
  tool_startup();
  int status = 1;
  if (packfile_mount(packfile, nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false)) {
    const std::string name = std::filesystem::path(packfile).filename().string();
    const q_packfile* record = packfile_lookup(name.c_str());
    cfile* file = record ? cf_open(packfile, "rb") : nullptr;
    std::vector<unsigned char> stored(record ? record->compressed_data_size : 0);
    if (file && cf_seek(file, static_cast<int64_t>(packfile_get_data_start(*record)), 0) &&
        cf_read(stored.data(), static_cast<uint32_t>(stored.size()), file) == stored.size()) {
      FILE* to = fopen(out, "wb");
      if (to && fwrite(stored.data(), 1, stored.size(), to) == stored.size()) status = 0;
      if (to) fclose(to);
    }
    if (file) cf_close(file);
  }
  packfile_unmount_all();
  tool_shutdown();
  return status;
}

int inflate_stream(const char* path, size_t image_size) {
  FILE* in = fopen(path, "rb");
  if (!in) return 1;
  fseek(in, 0, SEEK_END);
  std::vector<unsigned char> stored(static_cast<size_t>(ftell(in)) + 1);
  fseek(in, 0, SEEK_SET);
  const size_t used = fread(stored.data(), 1, stored.size(), in);
  fclose(in);
  std::vector<unsigned char> image(image_size + 1);
  z_stream z = {};
  inflateInit(&z);
  z.next_in = stored.data();
  z.avail_in = static_cast<uInt>(used);
  z.next_out = image.data();
  z.avail_out = static_cast<uInt>(image.size());
  inflate(&z, Z_SYNC_FLUSH);
  const size_t produced = image.size() - z.avail_out;
  inflateEnd(&z);
  return produced == image_size ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "stream") == 0) return copy_stream(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "zlib") == 0) return inflate_stream(argv[2], strtoull(argv[3], nullptr, 10));
  fprintf(stderr, "usage: %s stream packfile out | zlib stream image_size\n", argv[0]);
  return 2;
}
