// Condensed, level-9 compressed str2 packfile of a corpus against the floor of zlib itself:
// one deflate stream at level 9 over the same bytes, and inflating that stream (the reader
// with its default inflater, ISA-L's where built, and with zlib's). Both sides
// read their input from files and hold their output the same way; CPU time of the process.
// The zlib side is lean: each file read with one fread into a block sized beforehand. Then
// the writer on one thread against -threads 8, wall time, byte for byte the same packfile,
// over 2 000 of the corpus's files under 8 MiB (libraries first, then headers): a single
// stream cannot be cut, so one file of most of the bytes would measure only that file.
//   str2_bench corpus_folder runs [max_megabytes] [threads]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "tool/startup.h"

namespace fs = std::filesystem;

namespace {

// Appends a whole file to a block that already has room for it; false when it cannot be read.
bool read_into(const std::string& path, std::vector<unsigned char>* block, size_t* used) {
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return false;
  size_t got = fread(block->data() + *used, 1, block->size() - *used, in);
  fclose(in);
  *used += got;
  return true;
}

// The writer: a condensed packfile, level 9, alignment 1, as the streaming system writes.
bool write_str2(const std::vector<std::string>& files, const std::string& out) {
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = ZC_ZLIB_BEST;
  options.condensed = true;
  options.quiet = true;
  if (!packfile_build_start(out.c_str(), options))
    return false;
  for (const std::string& f : files) {
    if (!packfile_build_add_file(f.c_str(), 1)) return false;
  }
  return packfile_build_finish(true);
}

// zlib's floor: the same bytes read from the same files, one level-9 stream, one write.
size_t write_deflate(const std::vector<std::string>& files, uint64_t total, const std::string& out) {
  std::vector<unsigned char> input(total + 1);
  size_t used = 0;
  for (const std::string& f : files) read_into(f, &input, &used);
  std::vector<unsigned char> output(compressBound(static_cast<uLong>(used)) + 64);
  z_stream z = {};
  deflateInit(&z, 9);
  z.next_in = input.data();
  z.avail_in = static_cast<uInt>(used);
  z.next_out = output.data();
  z.avail_out = static_cast<uInt>(output.size());
  deflate(&z, Z_SYNC_FLUSH);
  size_t produced = output.size() - z.avail_out;
  deflateEnd(&z);
  FILE* file = fopen(out.c_str(), "wb");
  if (file) {
    fwrite(output.data(), 1, produced, file);
    fclose(file);
  }
  return produced;
}

// The reader: mount, then the whole stream inflated into each entry's destination.
uint64_t read_str2(const std::string& path) {
  if (!packfile_mount(path.c_str(), nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false)) return 0;
  const q_packfile* record = packfile_lookup(fs::path(path).filename().c_str());
  uint64_t produced = 0;
  if (record) {
    std::vector<void*> destinations(record->num_files);
    std::vector<uint32_t> sizes(record->num_files);
    for (uint32_t i = 0; i < record->num_files; ++i) {
      sizes[i] = record->dir[i].size;
      destinations[i] = malloc(sizes[i] ? sizes[i] : 1);
    }
    cfile* file = cf_open(path.c_str(), "rb");
    cf_seek(file, static_cast<int64_t>(packfile_get_data_start(*record)), 0);
    produced = cf_read_compressed_chain(destinations.data(), record->compressed_data_size, sizes.data(),
                                        record->num_files, file, ZC_ZLIB_BEST);
    cf_close(file);
    for (void* d : destinations) free(d);
  }
  packfile_unmount_all();
  return produced;
}

// zlib's floor for reading: the stream read from its file and inflated into one block.
uint64_t read_inflate(const std::string& path, size_t stored_size, size_t image_size) {
  std::vector<unsigned char> stored(stored_size + 1);
  size_t used = 0;
  read_into(path, &stored, &used);
  std::vector<unsigned char> image(image_size + 1);
  z_stream z = {};
  inflateInit(&z);
  z.next_in = stored.data();
  z.avail_in = static_cast<uInt>(used);
  z.next_out = image.data();
  z.avail_out = static_cast<uInt>(image.size());
  inflate(&z, Z_SYNC_FLUSH);
  uint64_t produced = image.size() - z.avail_out;
  inflateEnd(&z);
  return produced;
}

template <typename Work>
double timed(Work work) {
  double start = cpu_seconds();
  work();
  return cpu_seconds() - start;
}

template <typename Work>
double timed_wall(Work work) {
  double start = wall_seconds();
  work();
  return wall_seconds() - start;
}

std::string file_bytes(const std::string& path) {
  std::vector<unsigned char> block(fs::file_size(path) + 1);
  size_t used = 0;
  read_into(path, &block, &used);
  return std::string(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(used));
}

// 2 000 files of the corpus under 8 MiB, libraries first, then headers; in name order.
std::vector<std::string> spread_files(const std::string& folder) {
  std::vector<std::string> libraries, headers;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::file_size(entry.path()) > (8u << 20)) continue;
    std::string name = entry.path().filename().string();
    (name.compare(0, 4, "lib_") == 0 ? libraries : headers).push_back(entry.path().string());
  }
  std::sort(libraries.begin(), libraries.end());
  std::sort(headers.begin(), headers.end());
  std::vector<std::string> files = libraries;
  for (size_t i = 0; i < headers.size() && files.size() < 2000; ++i) files.push_back(headers[i]);
  if (files.size() > 2000) files.resize(2000);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s corpus_folder runs [max_megabytes]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[2]);
  uint64_t limit = (argc > 3 ? strtoull(argv[3], nullptr, 10) : 120) << 20;
  uint32_t threads = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 8;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  uint64_t total = 0;
  size_t keep = 0;
  while (keep < files.size() && total < limit) total += fs::file_size(files[keep++]);
  files.resize(keep);

  tool_startup();
  std::string work = fs::temp_directory_path() / "qtool_str2_bench";
  fs::create_directories(work);
  std::string str2 = work + "/bench.str2_pc", raw = work + "/bench.deflate";
  write_str2(files, str2);  // warm-up, also of the page cache
  write_deflate(files, total, raw);
  std::vector<double> write_q, write_z, read_q, read_qz, read_z;
  uint64_t produced_q = 0, produced_qz = 0, produced_z = 0;
  for (int i = 0; i < runs; ++i) {
    write_q.push_back(timed([&] { write_str2(files, str2); }));
    write_z.push_back(timed([&] { write_deflate(files, total, raw); }));
  }
  size_t raw_size = fs::file_size(raw);
  for (int i = 0; i < runs; ++i) {
    read_q.push_back(timed([&] { produced_q = read_str2(str2); }));
    cf_set_zlib_inflater(CF_ZLIB_INFLATER_ZLIB);
    read_qz.push_back(timed([&] { produced_qz = read_str2(str2); }));
    cf_set_zlib_inflater(CF_ZLIB_INFLATER_ISAL);
    read_z.push_back(timed([&] { produced_z = read_inflate(raw, raw_size, total); }));
  }
  std::vector<std::string> spread = spread_files(argv[1]);
  uint64_t spread_bytes = 0;
  for (const std::string& f : spread) spread_bytes += fs::file_size(f);
  std::string one_path = work + "/one.str2_pc", threaded_path = work + "/threaded.str2_pc";
  std::vector<double> wall_1, wall_n;
  for (int i = 0; i < runs; ++i) {
    packfile_write_set_threads(1);
    wall_1.push_back(timed_wall([&] { write_str2(spread, one_path); }));
    packfile_write_set_threads(threads);
    wall_n.push_back(timed_wall([&] { write_str2(spread, threaded_path); }));
  }
  packfile_write_set_threads(1);
  bool identical = file_bytes(threaded_path) == file_bytes(one_path);
  tool_shutdown();
  double wq = median(write_q), wz = median(write_z), rq = median(read_q), rz = median(read_z);
  printf("str2 corpus: %zu files, %.1f MB; str2 %.1f MB, deflate %.1f MB\n", files.size(), total / 1048576.0,
         fs::file_size(str2) / 1048576.0, fs::file_size(raw) / 1048576.0);
  printf("str2 write:  qtool %.3f s  zlib deflate %.3f s  CPU ratio %.3f\n", wq, wz, wq / wz);
  printf("str2 read:   qtool %.3f s  zlib inflate %.3f s  CPU ratio %.3f  (%llu / %llu bytes)\n", rq, rz, rq / rz,
         static_cast<unsigned long long>(produced_q), static_cast<unsigned long long>(produced_z));
  double rqz = median(read_qz);
  printf("str2 read with zlib's inflate: qtool %.3f s  zlib inflate %.3f s  CPU ratio %.3f  (%llu bytes)\n", rqz, rz,
         rqz / rz, static_cast<unsigned long long>(produced_qz));
  double w1 = median(wall_1), wn = median(wall_n);
  printf("str2 write on threads (%zu files, %.1f MB): 1 thread %.3f s  %u threads %.3f s  wall ratio %.3f  %s\n",
         spread.size(), spread_bytes / 1048576.0, w1, threads, wn, wn / w1,
         identical ? "byte-identical" : "DIFFERENT BYTES");
  fs::remove_all(work);
  return produced_q == total && produced_qz == total && produced_z == total && identical ? 0 : 1;
}
