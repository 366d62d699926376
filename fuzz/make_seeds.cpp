// Makes the fuzz targets' seed corpora with the project's own writers, so that fuzzing
// starts from well-formed files of every layout: packfiles (plain, condensed, compressed,
// condensed and compressed, aligned, empty, big-endian, Edge, LZX) from the packfile
// writer, asm files from stream2_asm_save, pegs from peg_save, data file headers laid out
// by hand, and argument vectors. Nothing of it is kept in the source tree.
//
//   fuzz_make_seeds <folder>   writes <folder>/<corpus>/<seed> for every corpus
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/qdir_format.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "tool/startup.h"

namespace fs = std::filesystem;

namespace {

std::string Seeds;    // the output folder
std::string Scratch;  // where the writers write before a seed is copied
// Every failure adds one and the run goes on, so one bad seed does not keep the others from being
// written; main turns a non-zero count into exit status 1.
int Failures = 0;

// Reports and counts, then returns, unlike fuzz_fail, which aborts. The caller has to leave out
// whatever depended on the failed step.
void fail(const std::string& what) {
  fprintf(stderr, "fuzz_make_seeds: %s\n", what.c_str());
  ++Failures;
}

// A file that cannot be opened reads as an empty string and is not counted as a failure, so
// callers check the writer's own result first.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

// The corpus folder is made on demand. An error there is not looked at, because the write that
// follows then fails and is counted. A second seed of the same corpus and name replaces the first.
void seed(const std::string& corpus, const std::string& name, const std::string& bytes) {
  std::error_code error;
  fs::create_directories(Seeds + "/" + corpus, error);
  write_all(Seeds + "/" + corpus + "/" + name, bytes);
}

// Filler that is the same on every run. pattern(3, 1) gives 13, 20, 27. The i >> 5 term adds one
// every 32 bytes, so the sequence does not simply repeat after 256: byte 256 is 8 higher than byte
// 0. Different salts keep blocks of the same size apart.
std::string pattern(size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + salt * 13 + (i >> 5)) & 0xFF);
  return bytes;
}

// ---- Packfiles ----

struct packfile_layout {
  // Names both the scratch packfile and the seed, so it must be unique in the table and usable as
  // a file name.
  const char* name;
  bool condensed;
  uint32_t compression;
  target_platform platform;
  bool aligned;
  bool empty;
};

void packfile_seeds() {
  const std::string sources = Scratch + "/sources";
  // Called without an error code, so a failure here throws instead of being counted.
  fs::create_directories(sources);
  write_all(sources + "/alpha.txt", std::string(40, 'a') + "alpha alpha alpha\n");
  write_all(sources + "/beta.bin", pattern(300, 1));
  // Gives the non-empty layouts an entry of zero length between two entries that hold data.
  write_all(sources + "/empty.dat", "");
  write_all(sources + "/gamma.tga", pattern(70, 2));
  const char* files[] = {"alpha.txt", "beta.bin", "empty.dat", "gamma.tga"};
  const packfile_layout layouts[] = {
      {"plain", false, ZC_NONE, PLATFORM_PC, false, false},
      {"condensed", true, ZC_NONE, PLATFORM_PC, false, false},
      {"compressed_fast", false, ZC_ZLIB_FAST, PLATFORM_PC, false, false},
      {"compressed_best", false, ZC_ZLIB_BEST, PLATFORM_PC, false, false},
      {"condensed_compressed", true, ZC_ZLIB_BEST, PLATFORM_PC, false, false},
      {"aligned_entries", false, ZC_NONE, PLATFORM_PC, true, false},
      {"condensed_aligned_compressed", true, ZC_ZLIB_FAST, PLATFORM_PC, true, false},
      {"empty", false, ZC_NONE, PLATFORM_PC, false, true},
      {"big_endian_plain", false, ZC_NONE, PLATFORM_PS3, false, false},
      {"big_endian_condensed_compressed", true, ZC_ZLIB_BEST, PLATFORM_PS3, false, false},
      {"edge", false, ZC_ZLIB_EDGE, PLATFORM_PS3, false, false},
      {"lzx_condensed", true, ZC_LZX, PLATFORM_XBOX2, false, false},
  };
  for (const packfile_layout& layout : layouts) {
    const std::string out = Scratch + "/" + layout.name + ".qpp_pc";
    // The platform's defaults come first and the table's fields are set over them; the other way
    // round the defaults would undo the layout.
    packfile_build_options options = packfile_build_options_for(layout.platform);
    options.compression_type = layout.compression;
    options.condensed = layout.condensed;
    options.aligned_entries = layout.aligned;
    options.quiet = true;
    bool ok = packfile_build_start(out.c_str(), options);
    // The empty layout goes straight from start to finish, which gives a packfile without entries.
    if (ok && !layout.empty) {
      // Once an add has failed, the && skips the remaining ones, and the finish below is skipped
      // as well.
      for (const char* file : files) ok = ok && packfile_build_add_file((sources + "/" + file).c_str(), 0);
    }
    ok = ok && packfile_build_finish(true);
    if (!ok) {
      // Gives up the unfinished build before the next layout starts one. This is also reached when
      // the start itself was refused.
      packfile_build_release();
      fail(std::string("cannot build the packfile seed ") + layout.name);
      continue;
    }
    seed("packfile", layout.name, read_all(out));
  }
}

// ---- Asm files ----

struct prim_seed {
  const char* name;
  // The rows below are filled by position, so the order of these fields matters: {"paint.cqbm_pc",
  // PEG, 0, PRIM_PAIR, 1, 30, 40, 3} means allocator 0, flags PRIM_PAIR, variant 1, 30 cpu bytes,
  // 40 gpu bytes and group 3.
  uint8_t type, allocator, flags, variant;
  uint32_t cpu, gpu;
  uint8_t group;
};

// Made on first use, which main places after tool_startup. asm_seeds empties it at its end, so no
// container pointer may be used after that.
dynamic_mempool& containers() {
  static dynamic_mempool pool("seed containers");
  return pool;
}

mempool& scratch() {
  // Declared before the pool that works in it, so at exit the pool is destroyed first and its
  // memory after it.
  static std::vector<uint8_t> memory(4u << 20);
  static mempool pool(memory.data(), memory.size(), "seed scratch", 4, 0);
  return pool;
}

// Start, add and finish pass no handle to one another: the container being built is held by the
// library, so one build must finish before the next starts. Returns null when the start is
// refused.
stream2_container* build(const char* name, uint8_t type, std::initializer_list<prim_seed> prims,
                         const std::string& blob) {
  if (!stream2_container_start(name, &containers(), &scratch(), type, 1, 0, nullptr, 64)) return nullptr;
  for (const prim_seed& p : prims) {
    // The flags are given twice, here in the size record and again as an argument of the call, and
    // both come from the same row.
    stream2_prepackaged sizes = {p.flags, p.variant, p.cpu, p.gpu};
    stream2_container_add_prim(p.name, p.type, p.allocator, p.group, p.flags, &sizes, nullptr);
  }
  return stream2_container_finish(false, blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(blob.size()));
}

void asm_seeds() {
  const uint8_t VEHICLE = 1, ITEMS = 4, ZONE = 29;
  const uint8_t VEHICLES = 1, PEG = 16, RIG = 20, ZONE_FAST = 29;
  // A save takes no list of containers, it writes what is registered at that moment. The empty
  // seed therefore needs this clear first and has to be saved before anything is built.
  stream2_report_sets_clear();
  const std::string empty = Scratch + "/empty.asm_pc";
  if (stream2_asm_save(empty.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr)) {
    seed("asm", "empty_registry", read_all(empty));
  } else {
    fail("cannot save the empty asm seed");
  }
  // The blob is given with its length, 4 + 1 + 5 = 10, because the zero in its middle would
  // otherwise end the string after "blob".
  stream2_container* car = build("car", VEHICLE,
                                 {{"body.ccar_pc", VEHICLES, 0, PRIM_PAIR | PRIM_NON_CRITICAL, 0, 1000, 2000, 0},
                                  {"paint.cqbm_pc", PEG, 0, PRIM_PAIR, 1, 30, 40, 3},
                                  {"shared.rig_pc", RIG, 0, 0, 0, 77, 0, STREAM2_SHARED_SIZE_GROUP},
                                  {"off.rig_pc", RIG, 0, PRIM_DISABLED, 0, 5, 0, 0}},
                                 std::string("blob\0bytes", 10));
  stream2_container* crate = build("crate.x", ITEMS, {{"crate.cpeg_pc", PEG, 0, PRIM_PAIR, 0, 300, 4096, 0}}, "");
  stream2_container* zone = build("zone_a", ZONE, {{"zone_a.czn_pc", ZONE_FAST, 0, PRIM_PAIR, 0, 64, 128, 1}}, "");
  // A missing container is counted, but the saves below still run with those that were built.
  if (!car || !crate || !zone) fail("cannot build the asm seed containers");
  // A packed container carries its size table and gets override entries on a reload.
  if (crate) {
    // These fields are set by hand after the build and must be in place before the saves below.
    crate->flags |= CONTAINER_PACKED;
    crate->packed_offset = 6144;
    crate->packed_size = 1234;
  }
  for (target_platform platform : {PLATFORM_PC, PLATFORM_PS3}) {
    const std::string out = Scratch + "/seed.asm_pc";
    if (!stream2_asm_save(out.c_str(), /*write_str2=*/false, platform, nullptr)) {
      fail("cannot save the asm seed");
      continue;
    }
    // Both platforms write to the same scratch file, so its bytes are taken before the next round
    // overwrites them.
    std::string bytes = read_all(out);
    seed("asm", platform == PLATFORM_PC ? "three_containers_pc" : "three_containers_ps3", bytes);
    // The version is stored unswapped below, which fits only the PC file. The size check keeps the
    // two bytes written at offset 4 inside the string.
    if (platform != PLATFORM_PC || bytes.size() < 8) continue;
    // The older layouts the reader still knows start from the same records.
    for (uint16_t version : {10, 9, 8, 7}) {
      std::string older = bytes;
      // Only the version number changes; everything behind it stays as the writer laid it out.
      store_u16(&older[4], version, false);
      seed("asm", "version_" + std::to_string(version), older);
    }
  }
  // The registered sets go before the pool that their containers were built in, so that nothing
  // registered points into cleared memory.
  stream2_report_sets_clear();
  containers().private_clear(__FILE__, __LINE__);
}

// ---- Pegs ----

struct bitmap_seed {
  const char* name;
  // Bytes of each frame, in order. The number of elements becomes the bitmap's frame count.
  std::vector<uint32_t> frame_sizes;
};

// Saves a peg of the bitmaps; the seed is the CPU part followed by the GPU part (or the
// single file), which is how the peg target splits its input.
void peg_seed(const char* name, const std::vector<bitmap_seed>& bitmaps, target_platform platform, bool single) {
  std::vector<peg_frame> frames;
  std::vector<std::string> pixels;
  for (const bitmap_seed& bitmap : bitmaps) {
    // The salt is the frame's index over all bitmaps: wood's frames get 0 and 1, sign's gets 2.
    // All pixels are made before any pointer to them is taken, because a growing vector moves its
    // strings, and a short one, such as the 3-byte frame, keeps its bytes inside the string
    // object.
    for (uint32_t size : bitmap.frame_sizes) pixels.push_back(pattern(size, static_cast<unsigned>(pixels.size())));
  }
  size_t index = 0;
  for (const bitmap_seed& bitmap : bitmaps) {
    // index runs on over all bitmaps to match pixels, while f starts again at 0 for each one.
    for (size_t f = 0; f < bitmap.frame_sizes.size(); ++f, ++index) {
      peg_frame frame = {};
      frame.data = reinterpret_cast<uint8_t*>(&pixels[index][0]);
      // Each further frame halves both sides: three frames are 64x32, 32x16 and 16x8. The byte
      // size comes from the list and is not worked out from these.
      frame.width = static_cast<uint16_t>(64 >> f);
      frame.height = static_cast<uint16_t>(32 >> f);
      frame.format = BM_FORMAT_PC_DXT5;
      // Only a bitmap's first frame carries the count; frame sizes {100, 20} give 2, then 0.
      frame.num_frames = f == 0 ? static_cast<uint16_t>(bitmap.frame_sizes.size()) : 0;
      frame.flags = BM_FLAG_MIP_MATCH;
      frame.name = bitmap.name;
      frame.mip_levels = 1;
      frame.size = bitmap.frame_sizes[f];
      frames.push_back(frame);
    }
  }
  peg_header header = {};
  header.signature = PEG_SIGNATURE;
  header.version = PEG_VERSION;
  header.platform = static_cast<uint16_t>(platform);
  header.bitmap_count = static_cast<uint16_t>(bitmaps.size());
  header.frame_count = static_cast<uint16_t>(frames.size());
  header.alignment = peg_platform_alignment(platform);
  // The header borrows the frames, and they borrow the pixels and names, so all of them must stay
  // alive and unmoved until peg_save returns.
  header.frames = frames.data();
  const std::string cpu = Scratch + "/seed.cpeg_pc";
  const std::string gpu = Scratch + "/seed.gpeg_pc";
  // Sets the platform for the save and puts the former one back on every return, the failing one
  // included.
  platform_scope scope(platform);
  // A null GPU path asks for a single file. Success is exactly 1.
  if (peg_save(&header, cpu.c_str(), single ? nullptr : gpu.c_str()) != 1) {
    fail(std::string("cannot save the peg seed ") + name);
    return;
  }
  // A single file must not read the GPU path: the scratch file of an earlier pair is still there
  // and would be appended.
  seed("peg", name, read_all(cpu) + (single ? std::string() : read_all(gpu)));
}

void peg_seeds() {
  peg_seed("two_bitmaps_pair", {{"wood", {100, 20}}, {"sign", {64}}}, PLATFORM_PC, false);
  peg_seed("one_bitmap_single_file", {{"crate_wood", {48, 12, 3}}}, PLATFORM_PC, true);
  peg_seed("big_endian_pair", {{"road", {130}}}, PLATFORM_PS3, false);
  // No frames at all: the header is saved with both counts zero.
  peg_seed("no_bitmaps", {}, PLATFORM_PC, true);
}

// ---- Data file headers ----

std::string file_header(uint16_t version, const std::vector<std::string>& names, uint32_t count,
                        const std::string& payload, bool swap) {
  std::string block;
  // Each name keeps its own zero: "first.dat" and "second.dat" take 10 + 11 = 21 bytes, for which
  // the size below is 20.
  for (const std::string& name : names) block += name + '\0';
  // names size leaves out the block's final zero.
  uint32_t names_size = block.empty() ? 0 : static_cast<uint32_t>(block.size() - 1);
  // Without names the block is still one zero byte, while the size worked out above stays 0;
  // swapping the two steps would change nothing in the size but hide that case.
  if (block.empty()) block = std::string(1, '\0');
  std::string bytes(Q_FILE_HEADER_SIZE, '\0');
  store_u16(&bytes[0], Q_FILE_HEADER_SIGNATURE, swap);
  store_u16(&bytes[2], version, swap);
  store_u32(&bytes[4], names_size, swap);
  store_u32(&bytes[8], Q_FILE_HEADER_SIZE, swap);
  // Taken from the caller, not counted from the names, so a seed can state any number.
  store_u32(&bytes[12], count, swap);
  bytes += block;
  while (bytes.size() % 16) bytes += '\0';
  // The padding above lets the payload start at a multiple of 16 from the start of the file.
  return bytes + payload;
}

void file_header_seeds() {
  seed("q_file_header", "two_names", file_header(4, {"first.dat", "second.dat"}, 2, pattern(40, 3), false));
  seed("q_file_header", "no_names", file_header(4, {}, 0, pattern(17, 4), false));
  // The bytes are "one", an empty name and "hidden", 4 + 1 + 7 = 12 with their zeros. The count of
  // 3 includes the name behind the empty one.
  seed("q_file_header", "empty_name_ends_list", file_header(4, {"one", "", "hidden"}, 3, "", false));
  seed("q_file_header", "big_endian", file_header(4, {"deep\\path\\name.ext"}, 1, pattern(64, 5), true));
}

// ---- Virtual-directory files ----

struct qdir_entry {
  const char* directory;  // null: none
  const char* name;       // null: none (ends the usable records)
  const char* extension;  // null: none
  uint32_t size;
};

// Lays a qdir file out with the format's encoders: header, the three string blocks, the
// records (each string stored once per entry).
std::string qdir_file(uint32_t version, uint32_t header_length, const std::vector<qdir_entry>& entries, bool swap) {
  std::string blocks[3];
  std::vector<qdir_record> records;
  // Appends the text with its zero and answers its offset in the block, or -1 for null. Equal
  // texts are not shared: "data\textures" takes 14 bytes, so the second entry's directory is at 14
  // although it reads the same as the one at 0.
  auto place = [](std::string& block, const char* text) -> int32_t {
    if (!text) return -1;
    int32_t at = static_cast<int32_t>(block.size());
    block += text;
    block += '\0';
    return at;
  };
  for (const qdir_entry& entry : entries) {
    qdir_record record = {};
    record.next = -1;
    record.size = entry.size;
    // Derived from the size, so it is the same on every run and differs between entries of
    // different size: 4096 gives 0x01D01000.
    record.time = 0x01D00000u + entry.size;
    record.directory = place(blocks[0], entry.directory);
    record.name = place(blocks[1], entry.name);
    record.extension = place(blocks[2], entry.extension);
    records.push_back(record);
  }
  // Filled after the loop, since the block sizes are known only once every string has been placed.
  qdir_file_header header = {};
  header.version = version;
  header.header_length = header_length;
  header.header_option = version >= QDIR_LONG_HEADER_VERSION ? 2 : 0;
  header.directory_bytes = static_cast<uint32_t>(blocks[0].size());
  header.name_bytes = static_cast<uint32_t>(blocks[1].size());
  header.extension_bytes = static_cast<uint32_t>(blocks[2].size());
  header.record_bytes = static_cast<uint32_t>(records.size() * QDIR_RECORD_SIZE);
  std::string bytes(QDIR_HEADER_SIZE, '\0');
  qdir_header_encode(header, swap, reinterpret_cast<uint8_t*>(&bytes[0]));
  // The length is unsigned, so the comparison also keeps the subtraction from wrapping when a
  // caller passes 0, as the version 4 seeds do.
  if (version >= QDIR_LONG_HEADER_VERSION && header_length > QDIR_HEADER_SIZE) {
    bytes += std::string(header_length - QDIR_HEADER_SIZE, '\0');
  }
  bytes += blocks[0] + blocks[1] + blocks[2];
  for (const qdir_record& record : records) {
    uint8_t encoded[QDIR_RECORD_SIZE];
    qdir_record_encode(record, swap, encoded);
    bytes.append(reinterpret_cast<const char*>(encoded), sizeof encoded);
  }
  return bytes;
}

void qdir_seeds() {
  const std::vector<qdir_entry> entries = {{"data\\textures", "crate_wood", "tga", 4096},
                                           {"data\\textures", "road_sign", "tga", 512},
                                           {nullptr, "readme", "txt", 12},
                                           {"data", "no_extension", nullptr, 3},
                                           {"data", "mission", "qpp_pc", 70000}};
  seed("qdir", "version_4", qdir_file(4, 0, entries, false));
  seed("qdir", "version_5_long_header", qdir_file(5, 40, entries, false));
  seed("qdir", "big_endian", qdir_file(5, 32, entries, true));
  std::vector<qdir_entry> cut = entries;
  // Put in third place, with two usable records before it and three after it.
  cut.insert(cut.begin() + 2, {"data", nullptr, nullptr, 0});
  seed("qdir", "unnamed_record_ends_the_list", qdir_file(4, 0, cut, false));
}

// ---- Console scripts ----

void console_script_seeds() {
  // The scripts are only stored as bytes; none of their commands runs here.
  seed("console_script", "commands",
       "// settings of a run\n"
       "Suppress_errors on\n"
       "console_offset_x 12\n"
       "console_set_bg_color 10 20 30 255\n"
       "search stream2 + allow\n"
       "stream2_stats\n"
       "allow_spew\n"
       "debug_enable_filter cfile\n");
  seed("console_script", "sections",
       "##PC\nconsole_offset_x 1\n##END\n"
       "##PS3\nconsole_offset_x 2\n##END\n"
       "#RELEASE\nstream2_reset_stats\n#END\n"
       "#DEBUG\nprint_to_tty\n#END\n");
  seed("console_script", "comments",
       "/* a block\n comment */\n"
       "/* closed */ console_offset_x 3\n"
       "   \t  search   \r\n"
       "script nested\n"
       "\"quoted argument\" 1.5 0x10 -7 off\n"
       "log_asserts asserts.txt\n"
       "print_to_file\n");
}

// ---- Argument vectors ----

void argument_seeds() {
  const std::vector<std::string> lines[] = {
      {"-extract_packfile", "a.qpp_pc"},
      {"-working_dir", "out", "-extract_packfile", "a.qpp_pc"},
      {"-list_packfile", "a.qpp_pc"},
      {"-build_packfile", "n.qpp_pc", "*.txt", "c.bin"},
      {"-build_packfile", "n.qpp_pc", "-combine_asms", "global.asm_pc", "*.*", "-extract_packfile", "n.qpp_pc"},
      {"-WORKING_DIR", "x", "-build_vehicle", "car", "b.txt", "g.asm_pc"},
      {"-build_character", "guy", "-build_item", "box", "-build_preload_item", "pre", "c.bin"},
      {"unknown", "-working_dir"},
      {"-verify_packfile", "a.qpp_pc", "-list_format", "csv", "-list_packfile", "a.qpp_pc"},
      {"-list_format", "json", "-list_packfile", "a.qpp_pc", "-list_format", "text"},
      {"-working_dir", "out", "-extract_entries", "a.qpp_pc", "*.TXT", "?.bin", "none", "-version"},
  };
  // Seeds are numbered by position, so a line added in the middle renames all that follow.
  int index = 0;
  for (const std::vector<std::string>& line : lines) {
    std::string bytes;
    for (size_t i = 0; i < line.size(); ++i) {
      // A zero stands between arguments but not after the last: "unknown" and "-working_dir" make
      // 7 + 1 + 12 = 20 bytes.
      if (i > 0) bytes += '\0';
      bytes += line[i];
    }
    seed("arguments", "line_" + std::to_string(index++), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  Seeds = argv[1];
  // Lies inside the output folder, next to the corpora, until it is removed at the end.
  Scratch = Seeds + "/.scratch";
  std::error_code error;
  fs::create_directories(Scratch, error);
  if (error) {
    fail("cannot create " + Scratch);
    return 1;
  }
  // Set before start-up, so that an error there does not wait for an answer either.
  Suppress_errors = true;
  tool_startup();
  packfile_seeds();
  asm_seeds();
  peg_seeds();
  file_header_seeds();
  argument_seeds();
  qdir_seeds();
  console_script_seeds();
  tool_shutdown();
  // Whether the removal worked does not affect the exit status, which depends on the failure count
  // alone.
  fs::remove_all(Scratch, error);
  return Failures == 0 ? 0 : 1;
}
