/*
 * Writes pegs, reads them back and checks how damaged ones are refused. make_peg builds a sound
 * peg in memory; peg_save writes it as a CPU part (header, records, names) and a GPU part
 * (pixels), or as one file when no GPU path is given; peg_load and peg_load_cpu read it back by
 * the CPU path. raw_cpu_part lays out the same CPU bytes by hand with chosen damage. Layout,
 * signature and version faults are read from an error_listener. Byte order follows the
 * platform_scope in force at the save and the load.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/util/log.h"
#include "qlib/util/log_listeners.h"
#include "support/file_layer_fixture.h"
#include "support/test_support.h"

namespace {

// Takes down every log error.
class error_listener : public qlog_user_listener {
 public:
  error_listener() { qlog_register_listener(this); }
  ~error_listener() override { qlog_unregister_listener(this); }
  void on_info(bool, const char*, const char*, va_list) override {}
  void on_warning(bool, const char*, const char*, va_list) override {}
  void on_error(bool is_mutable, const char* channel, const char* format, va_list args) override {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    // The prefix keeps the mutable flag, so an expected line that starts with "-|" also asserts
    // that the error was logged as not mutable.
    lines.push_back(std::string(is_mutable ? "m|" : "-|") + channel + "|" + text);
  }
  void begin_group() override {}
  void on_status(const char*) override {}
  void on_progress(int) override {}
  void on_tick() override {}
  void end_group() override {}
  std::vector<std::string> lines;
};

struct bitmap_layout {
  std::string name;
  std::vector<uint32_t> frame_sizes;
};

// A peg built in memory, owning its names and pixel data.
struct memory_peg {
  // header.frames points into frames, and each frame points into names and pixels. The vectors
  // must therefore not grow once make_peg has linked them, and a copy of the struct would still
  // point into the original.
  peg_header header;
  std::vector<peg_frame> frames;
  std::vector<std::string> names;
  std::vector<std::string> pixels;
};

// Frame j of the whole peg gets pixel bytes 'A' + j.
std::unique_ptr<memory_peg> make_peg(const std::vector<bitmap_layout>& bitmaps, target_platform platform) {
  std::unique_ptr<memory_peg> peg(new memory_peg());
  // All names and pixels are stored before any pointer to them is taken. Growing the vectors later
  // would move the strings, and a short string can keep its characters inside the object, so
  // record.name and record.data would be left pointing at freed memory.
  for (const bitmap_layout& bitmap : bitmaps) {
    peg->names.push_back(bitmap.name);
    for (uint32_t size : bitmap.frame_sizes) peg->pixels.push_back(std::string(size, char('A' + peg->pixels.size())));
  }
  size_t frame = 0;
  for (size_t b = 0; b < bitmaps.size(); ++b) {
    for (size_t f = 0; f < bitmaps[b].frame_sizes.size(); ++f, ++frame) {
      peg_frame record = {};
      record.data = reinterpret_cast<uint8_t*>(&peg->pixels[frame][0]);
      record.width = uint16_t(64 >> f);
      record.height = uint16_t(32 >> f);
      record.format = BM_FORMAT_PC_DXT5;
      // Arbitrary marks, different for each field, so that a field lost or written to the wrong
      // place shows after a load. The third is the frame's index in the whole peg.
      record.carried_14[0] = 0x1111;
      record.carried_14[1] = 0x2222;
      record.carried_14[2] = uint16_t(frame);
      // The first record of a bitmap holds its number of frames and the rest hold 0. A bitmap of
      // three frames gives 3, 0, 0, which is how the bitmaps are told apart.
      record.num_frames = f == 0 ? uint16_t(bitmaps[b].frame_sizes.size()) : 0;
      record.flags = BM_FLAG_MIP_MATCH;
      record.name = peg->names[b].c_str();
      record.carried_32 = 0x3333;
      record.carried_34 = 0x44;
      record.mip_levels = 3;
      record.size = bitmaps[b].frame_sizes[f];
      peg->frames.push_back(record);
    }
  }
  peg_header& h = peg->header;
  memset(&h, 0, sizeof h);
  h.signature = PEG_SIGNATURE;
  h.version = PEG_VERSION;
  h.platform = uint16_t(platform);
  h.bitmap_count = uint16_t(bitmaps.size());
  h.frame_count = uint16_t(peg->frames.size());
  h.alignment = peg_platform_alignment(platform);
  // Taken after the last push_back, since growth would move the records.
  h.frames = peg->frames.data();
  return peg;
}

// A CPU part written by hand: header, records (num_frames, size, data offset per frame)
// and the given name bytes, for the damaged files the writer never makes.
struct raw_frame {
  uint16_t num_frames;
  uint32_t size;
  uint32_t offset;
};
std::string raw_cpu_part(const std::vector<raw_frame>& frames, const std::string& names, uint16_t version = 13,
                         int64_t frame_count = -1) {
  // The 24-byte header and the 72-byte records start as zeros, and only the fields stored below
  // are filled.
  std::string bytes(24 + 72 * frames.size(), '\0');
  store_u32(&bytes[0], PEG_SIGNATURE, false);
  store_u16(&bytes[4], version, false);
  // A count given by the caller can claim records that are not there; -1 writes the real number.
  store_u16(&bytes[20], uint16_t(frame_count >= 0 ? frame_count : int64_t(frames.size())), false);
  store_u16(&bytes[22], 16, false);
  for (size_t k = 0; k < frames.size(); ++k) {
    uint8_t* record = reinterpret_cast<uint8_t*>(&bytes[24 + 72 * k]);
    store_u32(record + 0, frames[k].offset, false);
    store_u16(record + 20, frames[k].num_frames, false);
    store_u32(record + 36, frames[k].size, false);
  }
  bytes += names;
  // The CPU size at offset 8 covers the names, so it is stored only after they have been added.
  store_u32(&bytes[8], uint32_t(bytes.size()), false);
  return bytes;
}

class peg_test : public file_layer_test {
 protected:
  peg_test() : file_layer_test("peg test") {}
  std::string path(const std::string& name) const { return folder_.file(name); }
};

TEST_F(peg_test, a_three_frame_bitmap_has_three_records_one_name_and_every_record_names_it) {
  auto peg = make_peg({{"smoke", {64, 16, 4}}}, PLATFORM_PC);
  std::string cpu = path("smoke.cpeg_pc"), gpu = path("smoke.gpeg_pc");
  ASSERT_EQ(peg_save(&peg->header, cpu.c_str(), gpu.c_str()), 1);
  // 24 for the header, 3 * 72 for the records and 6 for "smoke" with its zero make 246. peg_save
  // fills cpu_size in the caller's header.
  EXPECT_EQ(peg->header.cpu_size, 24u + 3 * 72 + 6);
  EXPECT_EQ(read_file(cpu).size(), 24u + 3 * 72 + 6);
  EXPECT_EQ(read_file(cpu).substr(24 + 3 * 72), std::string("smoke\0", 6));

  peg_header* loaded = peg_load_cpu(cpu.c_str(), pool_.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->bitmap_count, 1);
  ASSERT_EQ(loaded->frame_count, 3);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const peg_frame& frame = loaded->frames[k];
    EXPECT_STREQ(frame.name, "smoke");
    EXPECT_EQ(frame.data, nullptr) << "the CPU part alone resolves no data";
    EXPECT_EQ(frame.width, 64 >> k);
    EXPECT_EQ(frame.carried_14[2], k);
    EXPECT_EQ(frame.carried_32, 0x3333);
    EXPECT_EQ(frame.carried_34, 0x44);
    EXPECT_EQ(frame.mip_levels, 3);
    EXPECT_EQ(frame.flags, BM_FLAG_MIP_MATCH);
  }
  EXPECT_EQ(loaded->frames[0].num_frames, 3);
  // The first two frames, 64 and 16 bytes, already end on the alignment of 16, so no gap appears:
  // 0, 64, 64 + 16 = 80.
  EXPECT_EQ(loaded->frames[0].data_offset, 0u);
  EXPECT_EQ(loaded->frames[1].data_offset, 64u);
  EXPECT_EQ(loaded->frames[2].data_offset, 80u);
}

TEST_F(peg_test, frames_of_100_and_20_bytes_give_a_gpu_size_of_144_on_pc) {
  auto peg = make_peg({{"a", {100}}, {"b", {20}}}, PLATFORM_PC);
  // Each frame is padded to 16 on PC: 100 becomes 112 and 20 becomes 32, together 144.
  ASSERT_TRUE(peg_compute_sizes(&peg->header));
  EXPECT_EQ(peg->header.gpu_size, 144u);
  EXPECT_EQ(peg->header.cpu_size, 24u + 2 * 72 + 2 + 2);

  std::string cpu = path("two.cpeg_pc"), gpu = path("two.gpeg_pc");
  ASSERT_EQ(peg_save(&peg->header, cpu.c_str(), gpu.c_str()), 1);
  std::string pixels = read_file(gpu);
  ASSERT_EQ(pixels.size(), 144u);
  EXPECT_EQ(pixels.substr(0, 100), std::string(100, 'A'));
  EXPECT_EQ(pixels.substr(100, 12), std::string(12, '\0'));
  EXPECT_EQ(pixels.substr(112, 20), std::string(20, 'B'));
  EXPECT_EQ(pixels.substr(132), std::string(12, '\0'));

  // Only the CPU path is given; the pixels come from the GPU file whose name is derived from it.
  peg_header* loaded = peg_load(cpu.c_str(), pool_.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->frames[1].data_offset, 112u);
  EXPECT_STREQ(loaded->frames[1].name, "b");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded->frames[0].data), 100), std::string(100, 'A'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded->frames[1].data), 20), std::string(20, 'B'));
  EXPECT_EQ(loaded->gpu_bytes, 144u);

  // The alignment of the platform rules the padding.
  auto ps3 = make_peg({{"a", {100}}, {"b", {20}}}, PLATFORM_PS3);
  ASSERT_TRUE(peg_compute_sizes(&ps3->header));
  // At an alignment of 128 both frames take 128 bytes.
  EXPECT_EQ(ps3->header.gpu_size, 256u);
  auto none = make_peg({{"a", {1}}}, PLATFORM_PC);
  none->frames[0].num_frames = 0;
  EXPECT_FALSE(peg_compute_sizes(&none->header)) << "records that form no bitmap";
}

TEST_F(peg_test, a_single_file_peg_takes_its_data_offsets_from_the_file_start) {
  auto peg = make_peg({{"solo", {100}}, {"duo", {20, 8}}}, PLATFORM_PC);
  std::string file = path("single.cqbm_pc");
  ASSERT_EQ(peg_save(&peg->header, file.c_str(), nullptr), 1);
  uint32_t cpu_size = 24 + 3 * 72 + 5 + 4;  // 249, padded to 256
  EXPECT_EQ(peg->header.cpu_size, 256u) << cpu_size << " padded to the alignment";
  EXPECT_EQ(peg->header.gpu_size, 112u + 32 + 16);
  std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), 256u + 160);
  EXPECT_EQ(bytes.substr(cpu_size, 7), std::string(7, '\0'));

  peg_header* loaded = peg_load(file.c_str(), pool_.get());
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->frame_count, 3);
  // The file starts with 256 CPU bytes, so the frames lie at 256, 256 + 112 = 368 and 368 + 32 =
  // 400.
  uint32_t offsets[] = {256, 368, 400};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(loaded->frames[k].data_offset, offsets[k]);
    // In a single file the pixels share one block with the CPU part, so the offset is added to
    // cpu_part.
    EXPECT_EQ(loaded->frames[k].data, loaded->cpu_part + offsets[k]);
    EXPECT_EQ(loaded->frames[k].data[0], 'A' + k);
  }
  EXPECT_STREQ(loaded->frames[2].name, "duo");

  // The CPU part alone reads only the padded header, records and names.
  peg_header* cpu_only = peg_load_cpu(file.c_str(), pool_.get());
  ASSERT_NE(cpu_only, nullptr);
  EXPECT_EQ(cpu_only->cpu_bytes, 256u);
  EXPECT_STREQ(cpu_only->frames[0].name, "solo");
}

TEST_F(peg_test, signature_and_version_faults_are_logged_and_refused) {
  auto peg = make_peg({{"v", {16}}}, PLATFORM_PC);
  std::string file = path("v.cpeg_pc");
  ASSERT_EQ(peg_save(&peg->header, file.c_str(), path("v.gpeg_pc").c_str()), 1);
  std::string good = read_file(file);
  error_listener log;
  struct fault_case {
    uint16_t version;
    uint32_t signature;
    std::string line;
  } cases[] = {
      {12, PEG_SIGNATURE,
       "-|Unknown|Incompatible PEG version for file (" + file +
           "), file version: 12, minimum compatible is 13, PEG_VERSION = 13\n"},
      {14, PEG_SIGNATURE,
       "-|Unknown|Incompatible PEG version for file (" + file +
           "), file version: 14, minimum compatible is 13, PEG_VERSION = 13\n"},
      {13, 0x12345678,
       "-|Unknown|Invalid PEG signature for file (" + file +
           "), file signature: 0x12345678, expected 0x514b4547\n"},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string bad = good;
    store_u16(&bad[4], c.version, false);
    store_u32(&bad[0], c.signature, false);
    write_file(file, bad);
    log.lines.clear();
    EXPECT_EQ(peg_load_cpu(file.c_str(), pool_.get()), nullptr);
    EXPECT_EQ(peg_load(file.c_str(), pool_.get()), nullptr);
    // Both loaders refuse with the same line, so each row logs it twice. A newer version gets the
    // same text as an older one.
    EXPECT_EQ(log.lines, (std::vector<std::string>{c.line, c.line}));
  }
}

TEST_F(peg_test, big_endian_pegs_keep_their_signature_through_the_swap) {
  auto peg = make_peg({{"ps3tex", {100}}, {"b", {20}}}, PLATFORM_PS3);
  std::string cpu = path("b.cpeg_ps3"), gpu = path("b.gpeg_ps3");
  {
    platform_scope ps3(PLATFORM_PS3);
    ASSERT_EQ(peg_save(&peg->header, cpu.c_str(), gpu.c_str()), 1);
  }
  std::string bytes = read_file(cpu);
  // The signature 0x514b4547 has its high byte, Q, first in big-endian order; a little-endian peg
  // starts with GEKQ.
  EXPECT_EQ(bytes.substr(0, 4), "QKEG");
  EXPECT_EQ(load_u16(&bytes[20], true), 2) << "frame count in big-endian order";
  {
    platform_scope ps3(PLATFORM_PS3);
    peg_header* loaded = peg_load(cpu.c_str(), pool_.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->signature, PEG_SIGNATURE);
    EXPECT_EQ(loaded->alignment, 128);
    EXPECT_EQ(loaded->frames[1].data_offset, 128u);
    EXPECT_EQ(loaded->frames[1].data[0], 'B');
    EXPECT_STREQ(loaded->frames[0].name, "ps3tex");
  }
  error_listener log;
  // The scopes have ended, so the same file is read in PC order and its signature comes out as
  // 0x47454b51.
  EXPECT_EQ(peg_load_cpu(cpu.c_str(), pool_.get()), nullptr) << "read as pc it is no peg";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("file signature: 0x47454b51"), std::string::npos) << log.lines[0];
}

TEST_F(peg_test, records_names_and_data_outside_the_bytes_are_refused) {
  // Each row has one fault and the reason it must be logged with. The first claims 40 records,
  // which need 24 + 40 * 72 = 2904 bytes, in a part of 98. Names that hold a zero are built with
  // an explicit length, as a plain literal would end at the first one.
  struct damaged {
    const char* what;
    std::string cpu;
    bool with_gpu;
    const char* reason;
  } cases[] = {
      {"frame count past the records", raw_cpu_part({{1, 4, 0}}, std::string("a\0", 2), 13, 40), false,
       "the frame records run past the data"},
      {"num_frames of 0", raw_cpu_part({{0, 4, 0}}, std::string("a\0", 2)), false, "a bitmap has no frames"},
      {"a bitmap running past the records", raw_cpu_part({{2, 4, 0}}, std::string("a\0", 2)), false,
       "a bitmap runs past the frame records"},
      {"names without their zero", raw_cpu_part({{1, 4, 0}}, "abc"), false, "the names run past the data"},
      {"fewer names than bitmaps", raw_cpu_part({{1, 4, 0}, {1, 4, 16}}, std::string("a\0", 2)), false,
       "the names run past the data"},
      {"data past the GPU part", raw_cpu_part({{1, 64, 0}}, std::string("a\0", 2)), true,
       "frame data lies outside the data"},
      {"data offset past the GPU part", raw_cpu_part({{1, 4, 0xFFFFFFF0}}, std::string("a\0", 2)), true,
       "frame data lies outside the data"},
      {"a CPU part shorter than its header", std::string("GEKQ\x0d\0", 6), false, "the header is cut short"},
  };
  error_listener log;
  for (const damaged& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cpu = path("bad.cpeg_pc"), gpu = path("bad.gpeg_pc");
    write_file(cpu, c.cpu);
    // A GPU file from an earlier row must not be there. The rows without one still expect a layout
    // reason, so the CPU part has to be checked before the GPU file is needed.
    std::remove(gpu.c_str());
    if (c.with_gpu) write_file(gpu, std::string(32, 'g'));
    log.lines.clear();
    EXPECT_EQ(peg_load(cpu.c_str(), pool_.get()), nullptr);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"-|Unknown|Invalid PEG layout for file (" + cpu + "): " + c.reason + "\n"});
    // peg_prepare takes the bytes through a writable pointer, so it gets copies and the row stays
    // as it was. It must refuse the same damage when no file is read.
    std::string part = c.cpu, pixels(32, 'g');
    EXPECT_EQ(peg_prepare(reinterpret_cast<uint8_t*>(&part[0]), uint32_t(part.size()), cpu.c_str(),
                          c.with_gpu ? reinterpret_cast<uint8_t*>(&pixels[0]) : nullptr, 32, true, pool_.get()),
              nullptr);
  }
  // The same records with their data inside the part load.
  std::string sound = raw_cpu_part({{1, 4, 0}, {1, 4, 16}}, std::string("a\0b\0", 4));
  write_file(path("ok.cpeg_pc"), sound);
  write_file(path("ok.gpeg_pc"), std::string(32, 'g'));
  ASSERT_NE(peg_load(path("ok.cpeg_pc").c_str(), pool_.get()), nullptr);
}

TEST_F(peg_test, gpu_data_goes_to_the_attached_gpu_pool_and_its_failure_is_reported) {
  auto peg = make_peg({{"big", {4000}}}, PLATFORM_PC);
  std::string cpu = path("big.cpeg_pc");
  ASSERT_EQ(peg_save(&peg->header, cpu.c_str(), path("big.gpeg_pc").c_str()), 1);

  std::unique_ptr<uint8_t[]> cpu_storage(new uint8_t[8192]), gpu_storage(new uint8_t[8192]);
  split_mempool split;
  split.init(cpu_storage.get(), 8192, "cpu side", 1, 0);
  mempool gpu_pool(gpu_storage.get(), 8192, "gpu side", 1, 0);
  split.private_attach_gpu_pool(&gpu_pool);
  peg_header* loaded = peg_load(cpu.c_str(), &split);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(gpu_pool.private_contains(loaded->frames[0].data));
  EXPECT_FALSE(split.private_contains(loaded->frames[0].data));

  // A GPU pool too small for the GPU part.
  mempool tiny(gpu_storage.get(), 1024, "tiny gpu side", 1, 0);
  // Takes the place of gpu_pool. tiny lies over the same gpu_storage, so the pixels of the peg
  // loaded above must not be relied on any more.
  split.private_attach_gpu_pool(&tiny);
  // The 4000 bytes of pixels do not fit in 1024. This fault is reported through qerror, so it is
  // read with qerror_last_text and not with an error_listener.
  EXPECT_EQ(peg_load(cpu.c_str(), &split), nullptr);
  EXPECT_STREQ(qerror_last_text(), "Unable to load peg GPU file");
  EXPECT_STREQ(qerror_last_file(), "bmpman\\bmpman");
}

TEST_F(peg_test, a_manager_gets_everything_back_from_release_and_from_refusals) {
  system_memmgr* manager = default_allocator();
  auto peg = make_peg({{"m", {50, 10}}}, PLATFORM_PC);
  std::string cpu = path("m.cpeg_pc");
  ASSERT_EQ(peg_save(&peg->header, cpu.c_str(), path("m.gpeg_pc").c_str()), 1);
  // Read after the save and before the first load, so the comparisons below see only what the peg
  // functions took.
  size_t used = manager->private_get_used();
  peg_header* loaded = peg_load(cpu.c_str(), manager);
  ASSERT_NE(loaded, nullptr);
  peg_release(loaded, manager);
  EXPECT_EQ(manager->private_get_used(), used);

  // Damages only the CPU part; the sound GPU file stays on disk. Both loaders are refused on the
  // records and must give back what they had taken by then.
  write_file(cpu, raw_cpu_part({{0, 4, 0}}, std::string("a\0", 2)));
  EXPECT_EQ(peg_load_cpu(cpu.c_str(), manager), nullptr);
  EXPECT_EQ(peg_load(cpu.c_str(), manager), nullptr);
  EXPECT_EQ(manager->private_get_used(), used);
}

TEST(peg_paths, the_gpu_part_is_named_after_the_cpu_part) {
  // Only the leading c of a known extension on a known platform becomes g, with its case kept.
  // Anything else, such as ps4, a plain .peg or an extension in a folder name, is copied as it is
  // and still returns true.
  struct path_case {
    const char* cpu;
    const char* gpu;
  } cases[] = {
      {"a\\car.cpeg_pc", "a\\car.gpeg_pc"},   {"car.CPEG_XBOX2", "car.GPEG_XBOX2"},
      {"tex.cqbm_ps3", "tex.gqbm_ps3"},       {"low.cqbl_xbox", "low.gqbl_xbox"},
      {"car.cpeg_ps4", "car.cpeg_ps4"},       {"car.peg", "car.peg"},
      {"dir.cpeg_pc\\file", "dir.cpeg_pc\\file"},
  };
  for (const path_case& c : cases) {
    char out[64];
    ASSERT_TRUE(peg_gpu_path(c.cpu, out, sizeof out));
    EXPECT_STREQ(out, c.gpu);
  }
  char small[8];
  // The path has 17 characters and needs 18 bytes with its zero.
  EXPECT_FALSE(peg_gpu_path("long_name.cpeg_pc", small, sizeof small));
}

// Both records come back as they were encoded, in either byte order, and a record cut
// short by one byte is refused with nothing of it kept.
TEST(peg_records, decode_what_encode_wrote_and_refuse_short_bytes) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    peg_header header = {};
    header.signature = PEG_SIGNATURE;
    header.version = PEG_VERSION;
    header.frame_count = 3;
    header.cpu_size = 0x1234;
    uint8_t header_bytes[PEG_HEADER_SIZE];
    peg_header_encode(header, swap, header_bytes);
    peg_header decoded;
    ASSERT_TRUE(peg_header_decode(header_bytes, sizeof header_bytes, swap, &decoded));
    EXPECT_EQ(decoded.signature, PEG_SIGNATURE);
    EXPECT_EQ(decoded.frame_count, 3);
    EXPECT_EQ(decoded.cpu_size, 0x1234u);
    // decoded still holds the values of the good decode above, so a signature of 0 afterwards
    // proves that a refusal clears the output.
    EXPECT_FALSE(peg_header_decode(header_bytes, sizeof header_bytes - 1, swap, &decoded));
    EXPECT_EQ(decoded.signature, 0u);

    peg_frame frame = {};
    frame.width = 64;
    frame.size = 4096;
    uint8_t frame_bytes[PEG_FRAME_SIZE];
    // The data offset is an argument of its own and is not read from frame, whose data_offset is 0
    // here.
    peg_frame_encode(frame, 0x80, swap, frame_bytes);
    peg_frame decoded_frame;
    ASSERT_TRUE(peg_frame_decode(frame_bytes, sizeof frame_bytes, swap, &decoded_frame));
    EXPECT_EQ(decoded_frame.data_offset, 0x80u);
    EXPECT_EQ(decoded_frame.width, 64);
    EXPECT_EQ(decoded_frame.size, 4096u);
    EXPECT_FALSE(peg_frame_decode(frame_bytes, sizeof frame_bytes - 1, swap, &decoded_frame));
    EXPECT_EQ(decoded_frame.size, 0u);
  }
}

}  // namespace
