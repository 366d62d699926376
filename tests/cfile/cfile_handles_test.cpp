/*
 * Takes handles from open to close over loose files, memory blocks and asynchronous files. The
 * fixture starts the layer anew for each test, with a pool of eight handles and a temporary
 * folder, so nothing left open or locked carries over. Calls on a handle move its position and may
 * set an error, and a set error makes later transfers give 0. A loose file's written bytes are
 * compared after its close, those of an owned memory block before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/os/os_file.h"
#include "support/test_support.h"

namespace {

class cfile_handles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true, 8)); }
  // gtest runs this even when a test stops at a failed ASSERT, so a lock set by one test cannot
  // make the synchronous opens of the next one fail.
  void TearDown() override {
    cf_set_sync_lock(false);
    cf_shutdown();
  }
  std::string make_file(const std::string& name, const std::string& bytes) {
    const std::string path = folder_.file(name);
    write_file(path, bytes);
    return path;
  }
  temp_folder folder_;
};

// Byte i holds (i * 7 + 1) mod 256: byte 40 is 281 - 256 = 25. As 7 is odd, 256 neighbouring bytes
// all differ before the pattern repeats, so a comparison shows any shift that is not a multiple of
// 256.
std::string counting_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
  return s;
}

TEST_F(cfile_handles, accepts_only_modes_of_two_or_three_known_characters) {
  const std::string path = make_file("m.bin", "hello");
  struct mode_case {
    const char* mode;
    bool opens;
  };
  // The second character must be b or t, and a third may be e. "r" is too short and "rbee" too
  // long, while "xb", "rx" and "rbx" each hold the unknown character in a different place.
  const mode_case cases[] = {
      {"rb", true},  {"rt", true},  {"rbe", true}, {"r", false},  {"rbx", false},
      {"xb", false}, {"rx", false}, {"rbee", false}, {"", false},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.mode);
    cfile* file = cf_open(path.c_str(), c.mode);
    EXPECT_EQ(file != nullptr, c.opens);
    if (file) {
      EXPECT_EQ(file->mode, CF_MODE_READ);
      char buffer[5];
      EXPECT_EQ(cf_read(buffer, 5, file), 5u);
      EXPECT_EQ(std::string(buffer, 5), "hello");
    }
    cf_close(file);
  }
  EXPECT_EQ(cf_open(nullptr, "rb"), nullptr);
  EXPECT_EQ(cf_open("", "rb"), nullptr);
  EXPECT_EQ(cf_open(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(cf_open(folder_.file("missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(cf_handles_in_use(), 0u) << "failed opens give their handle back";
}

TEST_F(cfile_handles, a_read_past_the_end_is_cut_and_the_error_sticks) {
  const std::string bytes = counting_bytes(100);
  const std::string path = make_file("hundred.bin", bytes);
  cfile* file = cf_open(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(cf_size(file), 100u);
  EXPECT_STREQ(file->file_name, "hundred.bin");
  // From 95 a read of 10 would end at 105, so it yields the 5 bytes left, sets the error and
  // leaves the position at 100.
  ASSERT_TRUE(cf_seek(file, 95, 0));
  char buffer[10] = {};
  EXPECT_EQ(cf_read(buffer, 10, file), 5u);
  EXPECT_EQ(std::string(buffer, 5), bytes.substr(95));
  EXPECT_EQ(cf_error(file), CF_ERROR_READ);
  EXPECT_EQ(cf_tell(file), 100u);
  EXPECT_TRUE(cf_eof(file));
  // The seek succeeds although the handle is in error, but it does not clear the error, so the
  // byte at position 0 is not read.
  ASSERT_TRUE(cf_seek(file, 0, 0));
  EXPECT_EQ(cf_read(buffer, 1, file), 0u) << "nothing more is read until the handle is closed";
  cf_close(file);
}

TEST_F(cfile_handles, seeks_within_what_a_read_handle_holds) {
  const std::string path = make_file("s.bin", counting_bytes(100));
  cfile* file = cf_open(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  struct seek_case {
    int64_t offset;
    int origin;
    bool ok;
    uint32_t position;
  };
  // The rows share one handle, so each starts where the row before left off and their order
  // matters. At 100, -10 from the current position gives 90; -91 from there would be -1 and is
  // refused, leaving 90. The end itself, 100, is allowed. The unknown origin 9 succeeds and lands
  // on 0.
  const seek_case cases[] = {
      {0, 2, true, 100}, {1, 2, false, 100}, {-10, 1, true, 90}, {-91, 1, false, 90},
      {5, 0, true, 5},   {101, 0, false, 5}, {3, 9, true, 0},    {-1, 0, false, 0},
  };
  for (const seek_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
    EXPECT_EQ(cf_seek(file, c.offset, c.origin), c.ok);
    EXPECT_EQ(cf_tell(file), c.position);
  }
  ASSERT_TRUE(cf_seek(file, 40, 0));
  uint8_t byte = 0;
  EXPECT_TRUE(cf_read_u8(&byte, file));
  EXPECT_EQ(byte, static_cast<uint8_t>(40 * 7 + 1)) << "the file follows the handle's position";
  cf_close(file);
}

TEST_F(cfile_handles, writes_loose_files_and_appends_to_them) {
  const std::string path = folder_.file("w.txt");
  cfile* out = cf_open(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(cf_write("abc", 3, out), 3u);
  EXPECT_EQ(cf_size(out), 3u);
  char buffer[4];
  EXPECT_EQ(cf_read(buffer, 1, out), 0u);
  EXPECT_EQ(cf_error(out), CF_ERROR_READ) << "reading a write handle is an error";
  EXPECT_EQ(cf_write("d", 1, out), 0u) << "the error sticks for writes too";
  cf_close(out);
  EXPECT_EQ(read_file(path), "abc");

  // Append mode starts at the end of what is there, position 3, so "de" lands behind "abc".
  // cf_write_text adds no closing zero, or the file would not equal "abcde".
  cfile* append = cf_open(path.c_str(), "ab");
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(cf_tell(append), 3u);
  EXPECT_TRUE(cf_write_text("de", append));
  cf_close(append);
  EXPECT_EQ(read_file(path), "abcde");

  cfile* in = cf_open(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(cf_write("x", 1, in), 0u);
  EXPECT_EQ(cf_error(in), CF_ERROR_WRITE);
  cf_close(in);
}

TEST_F(cfile_handles, memory_blocks_of_the_caller_never_grow) {
  uint8_t block[16];
  cfile* file = cf_open_memory(block, sizeof(block), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->device, DEVICE_MEMORY);
  EXPECT_STREQ(file->file_name, "mem mapped file");
  EXPECT_EQ(cf_write("0123456789", 10, file), 10u);
  // 10 + 10 exceeds the 16 bytes of the block and the write is refused whole: the 6 bytes that
  // would fit are not written. The single byte after it would fit, but the error already stands.
  EXPECT_EQ(cf_write("0123456789", 10, file), 0u);
  EXPECT_EQ(cf_error(file), CF_ERROR_WRITE);
  EXPECT_EQ(cf_write("0", 1, file), 0u);
  EXPECT_EQ(cf_size(file), 10u);
  EXPECT_EQ(cf_memory_backing_capacity(file), 16);
  cf_close(file);
  EXPECT_EQ(memcmp(block, "0123456789", 10), 0);
}

TEST_F(cfile_handles, owned_memory_blocks_grow_by_doubling) {
  struct grow_case {
    uint32_t start;
    std::vector<uint32_t> writes;
    int32_t capacity;
  };
  // Capacity doubles until the bytes fit. From 16, 40 bytes take it to 32 and then 64, two writes
  // of 10 need 20 and give 32, and 16 bytes fit exactly. From 0 there is nothing to double, so the
  // first 5 bytes make it 5 and one more byte makes it 10.
  const grow_case cases[] = {
      {16, {40}, 64},
      {16, {16}, 16},
      {16, {10, 10}, 32},
      {0, {5}, 5},       // no capacity yet: start from the size needed
      {0, {5, 1}, 10},
      {0, {0, 3}, 3},
  };
  for (const grow_case& c : cases) {
    SCOPED_TRACE(c.start);
    cfile* file = cf_open_memory(nullptr, c.start, "wb", 0, "grown");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->full_path, "grown");
    uint32_t total = 0;
    std::string expected;
    for (uint32_t n : c.writes) {
      const std::string bytes = counting_bytes(n);
      EXPECT_EQ(cf_write(bytes.data(), n, file), n);
      expected += bytes;
      total += n;
    }
    EXPECT_EQ(cf_error(file), CF_ERROR_NONE);
    EXPECT_EQ(cf_size(file), total);
    EXPECT_EQ(cf_memory_backing_capacity(file), c.capacity);
    if (total > 0) {
      EXPECT_EQ(memcmp(cf_memory_backing_block(file), expected.data(), total), 0);
    }
    cf_close(file);
  }
  EXPECT_EQ(cf_memory_handles_in_use(), 0u);
}

// A copy moves the bytes a read and a write would, whichever backings stand on each side:
// inside the kernel for two synchronous loose files, through a buffer otherwise.
TEST_F(cfile_handles, copies_between_every_pair_of_backings_as_a_read_and_a_write_would) {
  const std::string bytes = counting_bytes(300000);
  const std::string path = make_file("source.bin", bytes);
  enum source_kind { LOOSE, LOOSE_ASYNC, MEMORY };
  struct copy_case {
    source_kind from;
    bool to_memory;
  };
  const copy_case cases[] = {{LOOSE, false},      {LOOSE, true},  {LOOSE_ASYNC, false},
                             {LOOSE_ASYNC, true}, {MEMORY, false}, {MEMORY, true}};
  // The copy begins and ends inside the source: 4096 + 200000 = 204096, below 300000. The start is
  // a multiple of 512 because unbuffered reads of the asynchronous source fail off a sector
  // boundary.
  const uint32_t start = 4096;
  const uint32_t length = 200000;
  for (const copy_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from) * 2 + c.to_memory);
    cfile* from = c.from == MEMORY ? cf_open_memory(const_cast<char*>(bytes.data()),
                                                    static_cast<uint32_t>(bytes.size()), "rb")
                                   : cf_open(path.c_str(), "rb", 0, c.from == LOOSE_ASYNC);
    const std::string out_path = folder_.file("copy.bin");
    cfile* to = c.to_memory ? cf_open_memory(nullptr, 0, "wb") : cf_open(out_path.c_str(), "wb");
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    ASSERT_TRUE(cf_seek(from, start, 0));
    EXPECT_EQ(cf_copy(from, to, length), length);
    EXPECT_EQ(cf_error(from), CF_ERROR_NONE);
    EXPECT_EQ(cf_error(to), CF_ERROR_NONE);
    EXPECT_EQ(cf_tell(from), start + length);
    EXPECT_EQ(cf_tell(to), length);
    EXPECT_EQ(cf_size(to), length);
    const std::string expected = bytes.substr(start, length);
    // The order differs by target: an owned block is reached through its open handle, while a
    // loose file is closed first so that nothing the handle still holds is missed.
    if (c.to_memory) {
      EXPECT_EQ(memcmp(cf_memory_backing_block(to), expected.data(), length), 0);
      cf_close(to);
    } else {
      cf_close(to);
      EXPECT_EQ(read_file(out_path), expected);
    }
    cf_close(from);
  }
  EXPECT_EQ(cf_handles_in_use(), 0u);
  EXPECT_EQ(cf_memory_handles_in_use(), 0u);
}

TEST_F(cfile_handles, only_an_unnamed_loose_file_takes_a_name) {
  cfile* memory = cf_open_memory(nullptr, 16, "wb");
  ASSERT_NE(memory, nullptr);
  EXPECT_FALSE(cf_link_new(memory, folder_.file("from_memory").c_str()));
  cf_close(memory);
  EXPECT_FALSE(cf_link_new(nullptr, folder_.file("from_nothing").c_str()));

  // A volume without unnamed files refuses the open; what is left to see is the refusals.
  cfile* unnamed = cf_open(folder_.file("unnamed").c_str(), "wbu");
  if (unnamed == nullptr) return;
  EXPECT_EQ(cf_write("named", 5, unnamed), 5u);
  const std::string named = folder_.file("named.bin");
  EXPECT_TRUE(cf_link_new(unnamed, named.c_str()));
  EXPECT_FALSE(cf_link_new(unnamed, named.c_str())) << "something stands there now";
  cf_close(unnamed);
  EXPECT_EQ(read_file(named), "named");
}

TEST_F(cfile_handles, helpers_follow_the_byte_order_of_the_platform_given) {
  // Two handles over the same bytes keep separate positions, so each reads the u16 from bytes 0
  // and 1 and the u32 from bytes 2 to 5. Byte 6 is left for the u8, after which nothing remains.
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  cfile* little = cf_open_memory(const_cast<uint8_t*>(bytes), sizeof(bytes), "rb", PLATFORM_PC);
  cfile* big = cf_open_memory(const_cast<uint8_t*>(bytes), sizeof(bytes), "rb", PLATFORM_PS3);
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint8_t v8 = 0;
  EXPECT_TRUE(cf_read_u16(&v16, little));
  EXPECT_EQ(v16, 0x0201);
  EXPECT_TRUE(cf_read_u16(&v16, big));
  EXPECT_EQ(v16, 0x0102);
  EXPECT_TRUE(cf_read_u32(&v32, little));
  EXPECT_EQ(v32, 0x06050403u);
  EXPECT_TRUE(cf_read_u32(&v32, big));
  EXPECT_EQ(v32, 0x03040506u);
  EXPECT_TRUE(cf_read_u8(&v8, big));
  EXPECT_FALSE(cf_read_u8(&v8, big)) << "past the end";
  cf_close(little);
  cf_close(big);

  cfile* out = cf_open_memory(nullptr, 0, "wb", PLATFORM_XBOX2);
  EXPECT_TRUE(cf_write_u16(0x0102, out));
  EXPECT_TRUE(cf_write_u32(0x03040506, out));
  {
    // The length follows the platform in force, not the one the handle was opened with: 2 goes out
    // as 2, 0, while the u16 above went out as 1, 2, high byte first.
    platform_scope pc(PLATFORM_PC);
    EXPECT_TRUE(cf_write_string16("hi", out));  // length in the order of platform data
  }
  EXPECT_TRUE(cf_write_string("z", out));
  const uint8_t expected[] = {1, 2, 3, 4, 5, 6, 2, 0, 'h', 'i', 'z', 0};
  ASSERT_EQ(cf_size(out), sizeof(expected));
  EXPECT_EQ(memcmp(cf_memory_backing_block(out), expected, sizeof(expected)), 0);
  cf_close(out);
}

TEST_F(cfile_handles, string16_keeps_what_fits_and_skips_the_rest) {
  // A 16-bit length stands before each text. The four-byte buffer keeps "abc" and a closing zero;
  // 'd' and 'e' must still be consumed, or the next length would be read from them instead of from
  // offset 7.
  const uint8_t bytes[] = {5, 0, 'a', 'b', 'c', 'd', 'e', 2, 0, 'x', 'y'};
  cfile* file = cf_open_memory(const_cast<uint8_t*>(bytes), sizeof(bytes), "rb");
  char text[4] = "???";
  EXPECT_TRUE(cf_read_string16(text, sizeof(text), file));
  EXPECT_STREQ(text, "abc");
  EXPECT_TRUE(cf_read_string16(text, sizeof(text), file));
  EXPECT_STREQ(text, "xy");
  strcpy(text, "old");
  EXPECT_TRUE(cf_read_string16(text, sizeof(text), file));
  EXPECT_STREQ(text, "") << "at the end of the file";
  cf_close(file);
}

TEST_F(cfile_handles, printf_cuts_long_text_and_pad_reaches_a_multiple) {
  cfile* out = cf_open_memory(nullptr, 0, "wb");
  // Of 20000 characters 15999 are kept, and the call still returns true. Padding to a multiple of
  // 16 then needs one byte, 16000 being 1000 * 16, and a second pad adds none.
  const std::string long_text(20000, 'q');
  EXPECT_TRUE(cf_printf(out, "%s", long_text.c_str()));
  EXPECT_EQ(cf_size(out), 15999u);
  EXPECT_EQ(cf_pad(16, out), 1u);
  EXPECT_EQ(cf_pad(16, out), 0u);
  EXPECT_EQ(cf_tell(out), 16000u);
  cf_close(out);
}

TEST_F(cfile_handles, the_handle_pool_bounds_open_files) {
  const std::string path = make_file("p.bin", "x");
  std::vector<cfile*> open;
  // Memory and loose handles alternate because both draw on the one pool of eight; when it is
  // full, either kind of open returns null. Closing one handle is enough for the next open.
  for (int i = 0; i < 8; ++i) {
    cfile* file = i % 2 ? cf_open(path.c_str(), "rb") : cf_open_memory(nullptr, 4, "wb");
    ASSERT_NE(file, nullptr);
    open.push_back(file);
  }
  EXPECT_EQ(cf_open(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(cf_open_memory(nullptr, 4, "wb"), nullptr);
  EXPECT_TRUE(cf_close(open.back()));
  open.pop_back();
  cfile* again = cf_open(path.c_str(), "rb");
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(cf_close(nullptr));
  // Handles left open are taken back by the shutdown (TearDown) without leaking.
}

TEST_F(cfile_handles, a_sync_lock_refuses_synchronous_opens_only) {
  const std::string path = make_file("lock.bin", "x");
  cf_set_sync_lock(true);
  stdout_capture capture;
  EXPECT_EQ(cf_open(path.c_str(), "rb"), nullptr);
  const std::string printed = capture.stop();
  EXPECT_EQ(printed, "Someone is accessing cfile synchronously, but it is locked!\n");
  cfile* async = cf_open(path.c_str(), "rb", 0, 1);
  EXPECT_NE(async, nullptr);
  EXPECT_TRUE(async->flags & CF_FLAG_ASYNC);
  cf_close(async);
}

TEST_F(cfile_handles, asynchronous_handles_read_at_their_position) {
  const std::string bytes = counting_bytes(5000);
  const std::string path = make_file("async.bin", bytes);
  cfile* file = cf_open(path.c_str(), "rb", 0, 1);
  ASSERT_NE(file, nullptr);
  std::vector<char> buffer(5000);
  ASSERT_TRUE(cf_seek(file, 1024, 0));
  // The read covers 1024 + 3976 = 5000, up to the last byte. The count returned is merely what was
  // asked for; the bytes and the error are settled only after cf_wait_async, so the buffer must
  // stay alive until then.
  EXPECT_EQ(cf_read(buffer.data(), 3976, file), 3976u);
  cf_wait_async(file);
  EXPECT_EQ(cf_error(file), CF_ERROR_NONE);
  EXPECT_EQ(std::string(buffer.data(), 3976), bytes.substr(1024));
  ASSERT_TRUE(cf_seek(file, 100, 0));
  EXPECT_EQ(cf_read(buffer.data(), 10, file), 0u) << "an unbuffered read off a sector boundary";
  EXPECT_EQ(cf_error(file), CF_ERROR_READ);
  cf_close(file);
}

TEST_F(cfile_handles, a_cancelled_read_ends_with_error_3) {
  const std::string path = make_file("cancel.bin", counting_bytes(300000));
  cfile* file = cf_open(path.c_str(), "rb", 0, 1);
  ASSERT_NE(file, nullptr);
  std::vector<uint32_t> buffer(300000 / 4 + 1);
  // What another thread does while the read runs: the record's flag stops it between pieces.
  cf_os_set_cancel(file->backing.os, true);
  // With the last argument true the result is final on return: 0 bytes and the cancelled error,
  // with no cf_wait_async in between.
  EXPECT_EQ(cf_read(buffer.data(), 300000, file, true), 0u);
  EXPECT_EQ(cf_error(file), CF_ERROR_CANCELLED);
  EXPECT_FALSE(cf_os_cancel_requested(file->backing.os)) << "the flag is cleared";
  cf_close(file);

  cfile* asked = cf_open(path.c_str(), "rb", 0, 1);
  cf_cancel_async(asked);
  EXPECT_EQ(cf_read(buffer.data(), 10, asked), 0u) << "a cancelled handle reads nothing";
  cf_close(asked);
}

TEST_F(cfile_handles, a_file_that_shrank_under_an_asynchronous_read_is_an_error) {
  const std::string path = make_file("shrink.bin", counting_bytes(4096));
  cfile* file = cf_open(path.c_str(), "rb", 0, 1);
  ASSERT_NE(file, nullptr);
  // The handle keeps the size it saw at the open, 4096, so the read below is accepted in full;
  // only the wait finds that 100 bytes are there and sets the error.
  write_file(path, counting_bytes(100));
  std::vector<char> buffer(4096);
  EXPECT_EQ(cf_read(buffer.data(), 4096, file), 4096u) << "the transfer is judged at the wait";
  cf_wait_async(file);
  EXPECT_EQ(cf_error(file), CF_ERROR_READ);
  cf_close(file);
}

}  // namespace
