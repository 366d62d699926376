// The writer's threads and its windows change nothing in the packfile: every compression
// type, condensed or not, is compared byte for byte with the one-thread pass, and the
// windowed pass with whole entries compressed in one call.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/lzx_codec_internal.h"
#include "qlib/cfile/lzx_stream_internal.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_pass_internal.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/cfile/zlib_stream.h"
#include "support/file_faults.h"
#include "support/test_support.h"

namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct build_case {
  const char* label;
  uint32_t type;
  int32_t platform;
  bool condensed;
  uint32_t alignment;
};

// Every type on a platform that takes it, condensed and not, with and without gaps.
const build_case CASES[] = {
    {"fast", ZC_ZLIB_FAST, PLATFORM_PC, false, 16},
    {"fast condensed", ZC_ZLIB_FAST, PLATFORM_PC, true, 16},
    {"best", ZC_ZLIB_BEST, PLATFORM_PC, false, 16},
    {"best condensed", ZC_ZLIB_BEST, PLATFORM_PC, true, 1},
    {"best condensed with gaps", ZC_ZLIB_BEST, PLATFORM_PC, true, 16},
    {"best condensed big-endian", ZC_ZLIB_BEST, PLATFORM_PS3, true, 16},
    {"edge", ZC_ZLIB_EDGE, PLATFORM_PS3, false, 16},
    {"edge condensed", ZC_ZLIB_EDGE, PLATFORM_PS3, true, 16},
    {"lzx", ZC_LZX, PLATFORM_XBOX2, false, 16},
    {"lzx condensed", ZC_LZX, PLATFORM_XBOX2, true, 1},
    {"lzx condensed with gaps", ZC_LZX, PLATFORM_XBOX2, true, 16},
};

// A rename over one input, made by the data pass's open hook the first time it opens another
// input (the trigger) or that input itself: the moment a concurrent tool would pick.
struct replacement {
  std::string trigger, target, bytes;
  bool done;
};
replacement Replacement;

void replace_on_open(const char* path) {
  replacement& r = Replacement;
  if (r.done || r.trigger != path) return;
  r.done = true;
  std::string fresh = r.target + ".fresh";
  write_file(fresh, r.bytes);
  std::error_code error;
  std::filesystem::rename(fresh, r.target, error);
  // Windows keeps a file that is open from being replaced at all.
  if (error && !(on_windows() && r.trigger == r.target)) ADD_FAILURE() << error.message();
}

class write_threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false); }
  void SetUp() override { Suppress_errors = true; }
  void TearDown() override {
    Suppress_errors = false;
    packfile_write_set_threads(1);
    pass_set_open_hook(nullptr);
    if (packfile_build_active()) packfile_build_release();
  }
  std::string add(const std::string& name, const std::string& bytes) {
    write_file(folder.file(name), bytes);
    return folder.file(name);
  }
  // Sizes around the deflate window, the LZX chunk, the Edge piece and the writer's window,
  // empty entries among them and last, text and bytes that do not compress.
  std::vector<std::string> mixed_files() {
    const size_t sizes[] = {0, 1, 32767, 32768, 32769, 0, 65535, 65536, 65537, 100, 3 << 20, 7, 1048577, 0};
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
      std::vector<uint8_t> bytes = i % 2 ? random_bytes(sizes[i], uint32_t(i)) : text_bytes(sizes[i]);
      if (i == 10) bytes = joined(text_bytes(sizes[i] / 2), random_bytes(sizes[i] - sizes[i] / 2, 5));
      paths.push_back(add("m" + std::to_string(i) + ".bin", as_text(bytes)));
    }
    return paths;
  }
  std::string build(const std::vector<std::string>& paths, const build_case& c, uint32_t threads) {
    packfile_write_set_threads(threads);
    std::string out = folder.file("out.qpp");
    packfile_build_options options = packfile_build_options_for(c.platform);
    options.compression_type = c.type;
    options.condensed = c.condensed;
    options.quiet = true;
    if (!packfile_build_start(out.c_str(), options))
      return "";
    for (const std::string& p : paths) EXPECT_TRUE(packfile_build_add_file(p.c_str(), c.alignment)) << p;
    bool ok = packfile_build_finish(true);
    packfile_write_set_threads(1);
    return ok ? read_file(out) : "";
  }
  temp_folder folder;
};

}  // namespace

TEST_F(write_threads, every_type_is_byte_identical_on_2_3_and_8_threads) {
  std::vector<std::string> paths = mixed_files();
  for (const build_case& c : CASES) {
    if (c.type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
    std::string serial = build(paths, c, 1);
    ASSERT_FALSE(serial.empty()) << c.label;
    for (uint32_t threads : {2u, 3u, 8u}) {
      std::string threaded = build(paths, c, threads);
      EXPECT_TRUE(threaded == serial) << c.label << " on " << threads << " threads";
    }
  }
}

TEST_F(write_threads, small_builds_and_the_closing_call) {
  // Every entry empty (the closing call makes the whole stream), one byte, an empty last
  // entry after data (the LZX chunk flushed by the closing call counts for no entry), and
  // many entries each shorter than the window before it.
  std::vector<std::vector<std::string>> builds = {
      {add("e1", ""), add("e2", "")},
      {add("one", "x")},
      {add("d", as_text(text_bytes(40000))), add("z", "")},
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(add("s" + std::to_string(i), as_text(text_bytes(size_t(i) * 37 + 1))));
  builds.push_back(many);
  for (const auto& paths : builds) {
    for (const build_case& c : CASES) {
      if (c.type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
    if (c.type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
      std::string serial = build(paths, c, 1);
      ASSERT_FALSE(serial.empty()) << c.label;
      EXPECT_TRUE(build(paths, c, 3) == serial) << c.label << ", " << paths.size() << " entries";
    }
  }
}

TEST_F(write_threads, long_entries_read_while_their_worker_runs_them) {
  // A long zlib entry is fed in windows read as its worker nears them, a condensed one's last
  // 32 KiB read at once for the entry after it: lengths around those cuts, long entries back
  // to back (more of them than workers), an empty entry between, and many small entries
  // behind a long one that finish before it.
  const size_t window = 256 << 10, history = 32 << 10;
  // The entries of 1 MiB and more are started before their turn, from the bytes before them
  // read ahead (here over several entries), and are compared the same way.
  const size_t sizes[] = {window + 1, window + history - 1, window + history, 0, window + history + 1,
                          2 * window + 7, window, 100, 0, 5000, (5 << 20) + 3, window - 1,
                          3 * window + history, 1 << 20};
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    std::vector<uint8_t> bytes = i % 4 != 1 ? text_bytes(sizes[i]) : random_bytes(sizes[i], uint32_t(i));
    paths.push_back(add("l" + std::to_string(i) + ".bin", as_text(bytes)));
  }
  for (int i = 0; i < 150; ++i) paths.push_back(add("t" + std::to_string(i), as_text(text_bytes(size_t(i) * 211 + 3))));
  paths.push_back(add("last", as_text(text_bytes(window + 3))));
  for (const build_case& c : CASES) {
    if (c.type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
    std::string serial = build(paths, c, 1);
    ASSERT_FALSE(serial.empty()) << c.label;
    for (uint32_t threads : {2u, 3u, 8u}) {
      EXPECT_TRUE(build(paths, c, threads) == serial) << c.label << " on " << threads << " threads";
    }
  }
}

TEST_F(write_threads, a_source_that_fails_behind_long_entries_fails_the_build) {
  // "d" is started before its turn, from the bytes of "e" read ahead, and is still set aside
  // when "c" fails.
  std::vector<std::string> paths = {add("a", as_text(text_bytes(3 << 20))), add("b", as_text(text_bytes(700000))),
                                    add("c", "abc"), add("e", as_text(text_bytes(100000))),
                                    add("d", as_text(text_bytes(2 << 20)))};
  for (bool condensed : {false, true}) {
    packfile_write_set_threads(3);
    std::string out = folder.file("out.qpp");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.compression_type = ZC_ZLIB_BEST;
    options.condensed = condensed;
    options.quiet = true;
    ASSERT_TRUE(packfile_build_start(out.c_str(), options));
    for (const std::string& p : paths) ASSERT_TRUE(packfile_build_add_file(p.c_str(), 1));
    write_file(paths[2], "abcdef");  // no longer the size the directory records
    EXPECT_FALSE(packfile_build_finish(true));
    EXPECT_FALSE(file_exists(out));
    write_file(paths[2], "abc");
  }
}

TEST_F(write_threads, a_source_that_fails_fails_the_threaded_build_too) {
  std::vector<std::string> paths = {add("a", as_text(text_bytes(200000))), add("b", "abc")};
  build_case c = {"best condensed", ZC_ZLIB_BEST, PLATFORM_PC, true, 1};
  packfile_write_set_threads(4);
  std::string out = folder.file("out.qpp");
  packfile_build_options options = packfile_build_options_for(c.platform);
  options.compression_type = c.type;
  options.condensed = c.condensed;
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(out.c_str(), options));
  for (const std::string& p : paths) ASSERT_TRUE(packfile_build_add_file(p.c_str(), 1));
  write_file(paths[1], "abcdef");  // no longer the size the directory records
  EXPECT_FALSE(packfile_build_finish(true));
  EXPECT_FALSE(file_exists(out));
}

TEST_F(write_threads, the_setting_is_clamped) {
  packfile_write_set_threads(0);
  EXPECT_EQ(packfile_write_threads(), 1u);
  packfile_write_set_threads(1000);
  EXPECT_EQ(packfile_write_threads(), PACKFILE_WRITE_MAX_THREADS);
}

// The windowed pass against the whole entry compressed in one call, as the writer compressed
// it before: an entry of several windows, alone and as one condensed stream.
TEST_F(write_threads, windows_compress_as_one_call_over_the_whole_entry) {
  std::string big = as_text(joined(text_bytes(2500000), random_bytes(1300000, 9)));
  std::string small = as_text(text_bytes(5000));
  std::vector<std::string> paths = {add("big", big), add("small", small)};
  for (uint32_t type : {ZC_ZLIB_FAST, ZC_ZLIB_BEST, ZC_LZX}) {
    if (type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
    int32_t platform = type == ZC_LZX ? PLATFORM_XBOX2 : PLATFORM_PC;
    for (bool condensed : {false, true}) {
      std::unique_ptr<qlib_compress> stream;
      if (type == ZC_LZX) {
        stream.reset(new lzx_stream);
      } else {
        stream.reset(new zlib_stream);
      }
      std::vector<uint8_t> output((big.size() * 3) / 2 + (1 << 20));
      std::string expected;
      const std::string* entries[] = {&big, &small};
      for (int i = 0; i < 2; ++i) {
        if (!condensed || i == 0) {
          ASSERT_TRUE(stream->begin_compress(type, 0, 0));
        }
        uint32_t produced = 0, consumed = 0;
        bool final = !(condensed && type == ZC_LZX && i == 0);
        ASSERT_TRUE(stream->compress(output.data(), uint32_t(output.size()), &produced, entries[i]->data(),
                                     uint32_t(entries[i]->size()), &consumed, final));
        expected.append(reinterpret_cast<const char*>(output.data()), produced);
        if (!condensed) {
          stream->end_compress();
          expected.append((2048 - expected.size() % 2048) % 2048 * (i == 0), '\0');
        }
      }
      if (condensed) stream->end_compress();
      build_case c = {"windows", type, platform, condensed, 1};
      for (uint32_t threads : {1u, 3u}) {
        std::string bytes = build(paths, c, threads);
        ASSERT_GT(bytes.size(), expected.size());
        EXPECT_TRUE(bytes.substr(bytes.size() - expected.size()) == expected)
            << "type " << type << (condensed ? " condensed" : "") << " on " << threads << " threads";
      }
    }
  }
}

// Each input is read through one open: an input replaced after it was opened (here the one
// whose last 32 KiB are read ahead for the long entry after it) is packed whole as it was
// added; one replaced or resized before it is opened fails the build, naming it, and the old
// packfile stays. On one thread and on several alike.
TEST_F(write_threads, an_input_replaced_by_rename_is_packed_whole_or_fails_the_build) {
  std::string ahead_bytes = as_text(text_bytes(100000));
  std::vector<std::string> paths = {add("a", as_text(text_bytes(3 << 20))), add("b", as_text(text_bytes(700000))),
                                    add("ahead.bin", ahead_bytes), add("long.bin", as_text(text_bytes(2 << 20))),
                                    add("last.bin", as_text(text_bytes(5000)))};
  std::string new_bytes(ahead_bytes.size(), 'n');
  struct {
    std::string trigger, target, bytes, told;
  } cases[] = {
      {paths[2], paths[2], new_bytes, ""},
      {paths[0], paths[4], std::string(5000, 'n'), "last.bin was replaced since it was added"},
      {paths[0], paths[4], "shorter", "last.bin changed size since it was added"},
  };
  std::string out = folder.file("out.qpp");
  for (bool condensed : {true, false}) {
    build_case c = {"best", ZC_ZLIB_BEST, PLATFORM_PC, condensed, 1};
    write_file(paths[4], as_text(text_bytes(5000)));
    std::string reference = build(paths, c, 1);
    ASSERT_FALSE(reference.empty());
    for (const auto& r : cases) {
      for (uint32_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE(r.target + (condensed ? " condensed" : "") + " on " + std::to_string(threads) + " threads");
        write_file(paths[2], ahead_bytes);
        write_file(paths[4], as_text(text_bytes(5000)));
        write_file(out, "the old packfile");
        Replacement = replacement{r.trigger, r.target, r.bytes, false};
        pass_set_open_hook(replace_on_open);
        testing::internal::CaptureStderr();
        std::string bytes = build(paths, c, threads);
        std::string errors = testing::internal::GetCapturedStderr();
        pass_set_open_hook(nullptr);
        EXPECT_TRUE(Replacement.done);
        if (r.told.empty()) {
          EXPECT_TRUE(bytes == reference) << errors;
          continue;
        }
        EXPECT_EQ(bytes, "");
        EXPECT_EQ(read_file(out), "the old packfile");
        EXPECT_NE(errors.find(r.told), std::string::npos) << errors;
      }
    }
  }
}

// The 32 KiB before an early entry come from many small entries (more than the sources the
// read-ahead keeps open) or from a few: either way the packfile is the one-thread one, and
// every source opened for the read-ahead is closed by the end of the pass.
TEST_F(write_threads, read_ahead_over_many_small_entries_keeps_bytes_and_closes_its_sources) {
  std::vector<std::string> paths = {add("first", as_text(text_bytes(3 << 20)))};
  for (int i = 0; i < 40; ++i) paths.push_back(add("s" + std::to_string(i), as_text(random_bytes(1000, uint32_t(i)))));
  paths.push_back(add("long", as_text(text_bytes(2 << 20))));
  for (int i = 0; i < 4; ++i) paths.push_back(add("m" + std::to_string(i), as_text(text_bytes(9000 + size_t(i)))));
  paths.push_back(add("long2", as_text(joined(text_bytes(1 << 20), random_bytes(500000, 7)))));
  uint32_t handles = cf_handles_in_use();
  for (uint32_t alignment : {1u, 16u}) {
    build_case c = {"best condensed", ZC_ZLIB_BEST, PLATFORM_PC, true, alignment};
    std::string serial = build(paths, c, 1);
    ASSERT_FALSE(serial.empty());
    for (uint32_t threads : {2u, 3u}) {
      EXPECT_TRUE(build(paths, c, threads) == serial) << "alignment " << alignment << " on " << threads << " threads";
      EXPECT_EQ(cf_handles_in_use(), handles);
    }
  }
}

namespace {

// Long entries back to back, more than workers, and small ones among them: with a budget of
// 1 MiB, what finishes behind the first entry waits in the spill file.
std::vector<std::string> spilling_files(temp_folder& folder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    size_t size = i % 3 == 2 ? size_t(i) * 977 + 1 : (size_t(2 + i % 4) << 20) + size_t(i) * 4099;
    std::vector<uint8_t> bytes = i % 5 == 4 ? random_bytes(size, uint32_t(i)) : text_bytes(size);
    write_file(folder.file("p" + std::to_string(i)), as_text(bytes));
    paths.push_back(folder.file("p" + std::to_string(i)));
  }
  return paths;
}

class spilling_threads : public write_threads {
 protected:
  void SetUp() override {
    write_threads::SetUp();
    packfile_write_set_in_flight_budget(1u << 20);
  }
  void TearDown() override {
    packfile_write_set_in_flight_budget(0);
    write_threads::TearDown();
  }
};

}  // namespace

TEST_F(spilling_threads, output_that_waits_in_the_spill_comes_out_byte_identical) {
  std::vector<std::string> paths = spilling_files(folder);
  for (const build_case& c : CASES) {
    if (c.type == ZC_LZX && !lzx_codec_ready()) continue;  // a build without the codec
    std::string serial = build(paths, c, 1);
    ASSERT_FALSE(serial.empty()) << c.label;
    for (uint32_t threads : {2u, 3u, 8u, 14u}) {
      EXPECT_TRUE(build(paths, c, threads) == serial) << c.label << " on " << threads << " threads";
    }
  }
}

TEST_F(spilling_threads, a_spill_that_cannot_be_written_or_read_back_fails_the_build) {
  std::vector<std::string> paths = spilling_files(folder);
  build_case c = {"best condensed", ZC_ZLIB_BEST, PLATFORM_PC, true, 1};
  std::string out = folder.file("out.qpp");
  for (file_fault fault : {FAULT_WRITE_AT_OF_NEW_FILES, FAULT_READ_AT_OF_NEW_FILES}) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(fault == FAULT_WRITE_AT_OF_NEW_FILES ? "write" : "read") + (unnamed ? " unnamed" : " named"));
      write_file(out, "old packfile");
      safe_output_allow_unnamed(unnamed);
      int faults = 0;
      {
        file_fault_scope scope(fault);
        EXPECT_EQ(build(paths, c, 8), "");
        faults = scope.faults();
      }
      safe_output_allow_unnamed(true);
      EXPECT_GT(faults, 0);
      EXPECT_EQ(read_file(out), "old packfile");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 13);  // nothing left beside
      std::filesystem::remove(out);
      EXPECT_FALSE(build(paths, c, 8).empty());  // and with the spill sound, the build goes through
    }
  }
}
