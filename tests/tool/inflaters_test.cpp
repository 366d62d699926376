// The tool with ISA-L's inflate against the same tool with zlib's (QTOOL_ZLIB_INFLATE=1), on
// every compressed layout the writer makes, whole and damaged: extraction, selected entries
// and verify must print the same lines, end with the same status and leave the same files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/base/platform.h"
#include "support/test_support.h"

namespace {

struct layout {
  const char* name;
  bool condensed;
  uint32_t compression;
  bool aligned;
};

const layout LAYOUTS[] = {
    {"best", false, ZC_ZLIB_BEST, false},
    {"fast", false, ZC_ZLIB_FAST, false},
    {"stream", true, ZC_ZLIB_BEST, false},
    {"fast_stream", true, ZC_ZLIB_FAST, false},
    {"aligned", false, ZC_ZLIB_BEST, true},
};

const size_t DIRECTORY = 2048;
const size_t ENTRY_RECORD = 24, ENTRY_COMPRESSED_SIZE = 16;

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + at, 4);
  return value;
}

size_t data_start_of(const std::string& bytes) {
  return 2048 * (1 + (u32_at(bytes, 0x15C) + 2047) / 2048 + (u32_at(bytes, 0x160) + 2047) / 2048);
}

// Entries of text, incompressible bytes, nothing, a long run and a little text.
std::string packfile_of(const temp_folder& folder, const layout& kind) {
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  EXPECT_TRUE(layer_ready);
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"a.bin", text_bytes(90000)}, {"b.bin", random_bytes(6000, 3)}, {"c.bin", {}},
      {"d.bin", std::vector<uint8_t>(150000, 'x')}, {"e.bin", text_bytes(700)}};
  const std::string sources = folder.file(std::string("src_") + kind.name);
  std::filesystem::create_directories(sources);
  const std::string path = folder.file(std::string(kind.name) + ".qpp_pc");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.condensed = kind.condensed;
  options.quiet = true;
  options.compression_type = kind.compression;
  options.aligned_entries = kind.aligned;
  EXPECT_TRUE(packfile_build_start(path.c_str(), options));
  for (const auto& file : files) {
    write_file(sources + "/" + file.first, std::string(file.second.begin(), file.second.end()));
    EXPECT_TRUE(packfile_build_add_file((sources + "/" + file.first).c_str(), kind.aligned ? 0 : 1));
  }
  EXPECT_TRUE(packfile_build_finish(true));
  return read_file(path);
}

// The packfile as it is, then with a byte of its data changed at several places (the first
// block's header among them), then (for layouts of one stream per entry) with an entry's
// stored size told a few bytes short, which cuts its stream inside its last block.
std::vector<std::string> variants_of(const std::string& whole, bool condensed) {
  std::vector<std::string> variants = {whole};
  const size_t start = data_start_of(whole);
  std::vector<size_t> places = {start + 3, start + 5, start + 8, start + 13};  // the first block's header
  for (size_t k = 0; k < 6; ++k) places.push_back(start + 2 + k * (whole.size() - start - 3) / 6);
  for (size_t k = 0; k < places.size(); ++k) {
    std::string damaged = whole;
    damaged[places[k]] ^= k % 2 ? 0x10 : 0xFF;
    variants.push_back(damaged);
  }
  for (size_t entry = 0; entry < 5 && !condensed; ++entry) {
    const size_t field = DIRECTORY + entry * ENTRY_RECORD + ENTRY_COMPRESSED_SIZE;
    for (uint32_t shorter : {1u, 5u, 6u, 7u, 8u}) {
      if (u32_at(whole, field) <= shorter) continue;
      std::string cut = whole;
      const uint32_t stored = u32_at(cut, field) - shorter;
      memcpy(&cut[field], &stored, 4);
      variants.push_back(cut);
    }
  }
  return variants;
}

// What a run leaves: its lines (the times of its summary lines masked), its status, and the
// files it wrote.
struct run_trace {
  std::string output, errors;
  int status;
  std::map<std::string, std::string> files;
  bool operator==(const run_trace& o) const {
    return output == o.output && errors == o.errors && status == o.status && files == o.files;
  }
};

std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex("\\([0-9]+\\.[0-9]+ s\\)"), "(t s)");
}

run_trace run_with(bool zlib, const temp_folder& folder, const std::vector<std::string>& arguments) {
  const std::string out = folder.file(zlib ? "out_zlib" : "out_isal");
  std::filesystem::remove_all(out);
  std::vector<std::string> line = {"-strict", "-working_dir", out};
  line.insert(line.end(), arguments.begin(), arguments.end());
  set_environment("QTOOL_ZLIB_INFLATE", zlib ? "1" : nullptr);
  const run_result r = run_program(QTOOL_PATH, line, folder.path());
  set_environment("QTOOL_ZLIB_INFLATE", nullptr);
  run_trace trace = {without_times(r.output), without_times(r.errors), r.status, {}};
  if (std::filesystem::exists(out)) {
    for (const auto& item : std::filesystem::directory_iterator(out)) {
      trace.files[item.path().filename().string()] = read_file(item.path().string());
    }
  }
  return trace;
}

TEST(inflaters, isal_and_zlib_leave_the_same_lines_status_and_files_on_every_layout) {
  temp_folder folder;
  size_t runs_that_refused = 0;
  for (const layout& kind : LAYOUTS) {
    const std::vector<std::string> variants = variants_of(packfile_of(folder, kind), kind.condensed);
    for (size_t v = 0; v < variants.size(); ++v) {
      const std::string name = std::string(kind.name) + "_" + std::to_string(v) + ".qpp_pc";
      write_file(folder.file(name), variants[v]);
      const std::vector<std::vector<std::string>> commands = {
          {"-extract_packfile", name}, {"-extract_entries", name, "d.bin", "e.*"}, {"-verify_packfile", name}};
      for (const auto& command : commands) {
        SCOPED_TRACE(testing::Message() << kind.name << ", variant " << v << ", " << command[0]);
        const run_trace isal = run_with(false, folder, command);
        const run_trace zlib = run_with(true, folder, command);
        EXPECT_EQ(isal.output, zlib.output);
        EXPECT_EQ(isal.errors, zlib.errors);
        EXPECT_EQ(isal.status, zlib.status);
        EXPECT_TRUE(isal.files == zlib.files);
        if (v == 0) {
          EXPECT_EQ(isal.status, 0) << isal.errors;
        }
        if (zlib.status != 0) ++runs_that_refused;
      }
    }
  }
  EXPECT_GT(runs_that_refused, 10u);  // the damage is seen, not only carried through
}

}  // namespace
