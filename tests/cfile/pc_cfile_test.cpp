/*
 * Checks record-level disk reads, and the decompressing reads built on them, by writing known
 * bytes to a temporary folder and comparing what comes back. Plain data comes from two seeded
 * generators, deflate turns it into a stored stream and make_file puts it on disk. A test then
 * opens a record or a handle, reads, and compares the returned count as well as the bytes. The
 * fixture shares one page pool among its tests and requires it to be whole again after each. A
 * direct asynchronous read needs its wait before the buffer is looked at.
 */
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/cfile/pc_cfile_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/zlib_stream.h"
#include "qlib/memory/page_pool.h"
#include "qlib/util/qlib_system.h"
#include "support/test_support.h"

namespace {

const char* const NO_DECOMPRESSOR =
    "Unable to allocate a free decompressor, we are attempting to decompress from too many "
    "threads at once.";

// The standard fixes the sequence of mt19937 for a given seed, so every run gets the same bytes.
// Random bytes hardly compress, which keeps a stored stream about as long as its plain data.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(generator());
  return s;
}

// Text that compresses, so that streams of several pieces stay small.
std::string text_bytes(size_t n) {
  // The seed is constant, so a shorter text is a prefix of a longer one. Whole lines are appended
  // until n is reached, and the resize cuts the last one.
  std::mt19937 generator(99);
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(generator() % 100000) + "\n";
  s.resize(n);
  return s;
}

// A zlib stream as the packfile writer makes it: sync-flushed, never finished.
std::string deflate(const std::string& plain, uint32_t type = ZC_ZLIB_BEST) {
  zlib_stream z;
  EXPECT_TRUE(z.begin_compress(type, 0, 0));
  // Leaves room for data that does not shrink: 400000 random bytes get 400000 + 50000 + 1024 =
  // 451024. The single compress call must take all the input, which the check of consumed
  // confirms.
  std::string out(plain.size() + plain.size() / 8 + 1024, '\0');
  uint32_t produced = 0;
  uint32_t consumed = 0;
  EXPECT_TRUE(z.compress(&out[0], static_cast<uint32_t>(out.size()), &produced, plain.data(),
                         static_cast<uint32_t>(plain.size()), &consumed, true));
  EXPECT_EQ(consumed, plain.size());
  z.end_compress();
  out.resize(produced);
  return out;
}

// The scratch pools of the reads come from the page pool and go back after every read.
page_pool& test_page_pool() {
  // Built on first use and kept until the program ends, so a page that one test failed to hand
  // back would still be counted in the next.
  static page_pool pages("test page pool", 4194304, true);
  return pages;
}

// Starts the file layer afresh for each test. The page pool is set before cf_init and removed
// after cf_shutdown, so it is in place for the layer's whole life.
class pc_cfile : public ::testing::Test {
 protected:
  void SetUp() override {
    qlib_set_page_pool(&test_page_pool());
    ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
    Suppress_errors = true;
  }
  void TearDown() override {
    Suppress_errors = false;
    cf_shutdown();
    EXPECT_EQ(test_page_pool().get_handed_out_count(), 0) << "a scratch pool outlived its read";
    EXPECT_EQ(test_page_pool().get_free_bytes(), test_page_pool().get_total_bytes());
    qlib_set_page_pool(nullptr);
  }
  std::string make_file(const std::string& name, const std::string& bytes) {
    const std::string path = folder_.file(name);
    write_file(path, bytes);
    return path;
  }
  temp_folder folder_;
};

// 4-byte aligned storage for unbuffered reads.
std::vector<uint32_t> aligned_buffer(size_t bytes) { return std::vector<uint32_t>(bytes / 4 + 2); }

TEST_F(pc_cfile, an_unbuffered_read_takes_whole_sectors_directly_and_the_rest_through_scratch) {
  // The counts below hold for 512-byte sectors: 5000 bytes are 9 whole sectors, 4608 bytes, and a
  // trail of 392.
  ASSERT_EQ(cf_disk_sector_size(), 512u);
  const std::string bytes = random_bytes(6000, 1);
  const std::string path = make_file("u.bin", bytes);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->open_attributes, OS_FLAG_OVERLAPPED | OS_FLAG_NO_BUFFERING);
  auto buffer = aligned_buffer(5000);
  char* to = reinterpret_cast<char*>(buffer.data());
  memset(to, 0xEE, 5004);
  EXPECT_EQ(cf_os_read(record, to, 5000, 0, false), 5000u);
  // The last transfer was the trail: one whole sector for the 392 bytes past 4 608.
  EXPECT_EQ(record->bytes_requested, 512u);
  // The trail brings in a full sector, so 120 surplus bytes must stay out of the caller's buffer.
  EXPECT_EQ(record->extra, 512u - 392u);
  EXPECT_EQ(record->overlapped_offset, 4608u);
  // The transfer may still be running when cf_os_read returns, so the buffer is compared only
  // after the wait.
  EXPECT_TRUE(cf_os_wait(record));
  EXPECT_EQ(std::string(to, 5000), bytes.substr(0, 5000));
  EXPECT_EQ(static_cast<uint8_t>(to[5000]), 0xEE) << "nothing is written past the bytes asked for";

  EXPECT_EQ(cf_os_read(record, to, 10, 100, false), 0u) << "offset off a sector boundary";
  EXPECT_EQ(cf_os_read(record, to + 1, 10, 0, false), 0u) << "buffer off a 4-byte boundary";
  // The offset is valid, 11 * 512 = 5632, but only 6000 - 5632 = 368 bytes follow it, so 600
  // cannot be delivered.
  EXPECT_EQ(cf_os_read(record, to, 600, 5632, false), 0u)
      << "the trail runs past the end of the file: a short transfer";
  EXPECT_FALSE(cf_os_wait(record));
  // Offset and size are both good here; the read is refused because the earlier failure stays with
  // the record.
  EXPECT_EQ(cf_os_read(record, to, 512, 0, false), 0u) << "a failed record reads nothing more";
  EXPECT_TRUE(cf_os_close(record, 0));
}

TEST_F(pc_cfile, piecewise_reads_go_in_pieces_and_stop_on_cancel) {
  const std::string bytes = random_bytes(300000, 2);
  const std::string path = make_file("p.bin", bytes);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, true);
  ASSERT_NE(record, nullptr);
  auto buffer = aligned_buffer(300000);
  char* to = reinterpret_cast<char*>(buffer.data());
  EXPECT_EQ(cf_os_read(record, to, 300000, 0, true), 300000u);
  EXPECT_TRUE(cf_os_wait(record));
  EXPECT_EQ(std::string(to, 300000), bytes);

  // The flag is set before the read starts, so nothing is delivered. Unlike a failed transfer, a
  // cancel leaves the record usable: once the flag is cleared the next read succeeds.
  cf_os_set_cancel(record, true);
  EXPECT_EQ(cf_os_read(record, to, 300000, 0, true), 0u);
  cf_os_set_cancel(record, false);
  EXPECT_EQ(cf_os_read(record, to, 2048, 2048, true), 2048u) << "under one piece: all trail";
  EXPECT_TRUE(cf_os_wait(record));
  EXPECT_EQ(std::string(to, 2048), bytes.substr(2048, 2048));
  EXPECT_TRUE(cf_os_close(record, 0));
}

TEST_F(pc_cfile, records_serve_only_the_machines_disk) {
  const std::string path = make_file("d.bin", "abc");
  EXPECT_EQ(cf_os_open(path.c_str(), "rb", 1, false), nullptr);
  EXPECT_EQ(cf_os_open(folder_.file("missing").c_str(), "rb", 0, false), nullptr);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->open_attributes, static_cast<uint32_t>(OS_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(cf_os_seek(record, 0, 0, 3));
  // The file holds abc and this seek leaves the position at byte 1, so the two bytes read next are
  // b and c.
  EXPECT_TRUE(cf_os_seek(record, 1, 0, 2));
  char c[2];
  EXPECT_EQ(cf_os_read(record, c, 2, 12345, false), 2u) << "synchronous: the offset is not used";
  EXPECT_EQ(std::string(c, 2), "bc");
  // The refused close leaves the record open, so the second one, with the device it was opened on,
  // still succeeds and brings the count of files in use to 0.
  EXPECT_FALSE(cf_os_close(record, 1)) << "the wrong device closes nothing";
  EXPECT_TRUE(cf_os_close(record, 0));
  EXPECT_EQ(cf_os_files_in_use(), 0u);
}

TEST_F(pc_cfile, three_decompressors_of_each_kind_serve_at_once) {
  qlib_compress* zlib[3];
  // Takes every zlib decompressor there is. The fast and best types draw on the same three, so the
  // fast request after the loop gets null.
  for (auto& z : zlib) {
    z = cf_acquire_decompressor(ZC_ZLIB_BEST);
    ASSERT_NE(z, nullptr);
  }
  EXPECT_EQ(cf_acquire_decompressor(ZC_ZLIB_FAST), nullptr);
  qlib_compress* lzx = cf_acquire_decompressor(ZC_LZX);
  EXPECT_NE(lzx, nullptr) << "the LZX kind is counted apart";
  EXPECT_EQ(dynamic_cast<zlib_stream*>(lzx), nullptr);

  const std::string plain = text_bytes(1000);
  const std::string stored = deflate(plain);
  const std::string path = make_file("z.bin", stored);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, true);
  std::string out(plain.size(), '\0');
  // cf_inflate_whole acquires a zlib decompressor of its own. With all three held here it returns
  // 0 and leaves an error; after one release the same call works.
  EXPECT_EQ(cf_inflate_whole(&out[0], static_cast<uint32_t>(out.size()),
                             static_cast<uint32_t>(stored.size()), record, 0),
            0u);
  EXPECT_STREQ(qerror_last_text(), NO_DECOMPRESSOR);
  EXPECT_STREQ(qerror_last_file(), "cfile\\pc_cfile");

  cf_release_decompressor(zlib[1]);
  EXPECT_EQ(cf_inflate_whole(&out[0], static_cast<uint32_t>(out.size()),
                             static_cast<uint32_t>(stored.size()), record, 0),
            plain.size());
  EXPECT_EQ(out, plain);
  cf_release_decompressor(zlib[0]);
  cf_release_decompressor(zlib[2]);
  cf_release_decompressor(lzx);
  cf_os_close(record, 0);
}

TEST_F(pc_cfile, inflate_whole_double_buffers_and_never_passes_the_destination) {
  const std::string plain = random_bytes(400000, 3);  // stores at about its own size
  const std::string stored = deflate(plain);
  // With more than two pieces, at least one of the two buffers has to be filled a second time.
  ASSERT_GT(stored.size(), 2u * CF_READ_PIECE);
  // The leading bytes move the stream to a nonzero offset that is still 4 * 512, since an
  // unbuffered read accepts only sector boundaries.
  const std::string path = make_file("big.z", std::string(2048, '\0') + stored);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    os_file_record* record = cf_os_open(path.c_str(), "rb", 0, async);
    ASSERT_NE(record, nullptr);
    // A synchronous record reads from its position and ignores the offset argument, so it has to
    // be placed at the stream before each read.
    cf_os_seek(record, 2048, 0, 0);
    std::string out(plain.size(), '\0');
    EXPECT_EQ(cf_inflate_whole(&out[0], static_cast<uint32_t>(out.size()),
                               static_cast<uint32_t>(stored.size()), record, 2048),
              plain.size());
    EXPECT_EQ(out, plain);

    cf_os_seek(record, 2048, 0, 0);
    // The destination has exactly 1000 bytes for a stream of 400000, and the result counts what
    // was written, not what the stream holds.
    std::vector<char> small(1000);
    EXPECT_EQ(cf_inflate_whole(small.data(), 1000, static_cast<uint32_t>(stored.size()), record,
                               2048),
              1000u);
    EXPECT_EQ(std::string(small.data(), 1000), plain.substr(0, 1000));
    cf_os_close(record, 0);
  }
}

TEST_F(pc_cfile, inflate_whole_of_corrupt_data_produces_what_it_can) {
  std::string stored = deflate(text_bytes(5000));
  // Sixteen bytes are overwritten, not inserted, so the stored length stays the same and the first
  // half of the stream is still good.
  stored.replace(stored.size() / 2, 16, std::string(16, '\xFF'));
  const std::string path = make_file("bad.z", stored);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, false);
  std::vector<char> out(5000);
  EXPECT_LT(cf_inflate_whole(out.data(), 5000, static_cast<uint32_t>(stored.size()), record, 0),
            5000u);
  cf_os_close(record, 0);
}

// One run of the chain test: how the plain data is made, how it is cut up and which kind of record
// reads it. The sizes may add up to less than plain_size but not to more, because the test expects
// their full total back.
struct chain_case {
  const char* what;
  size_t plain_size;
  bool random;
  std::vector<uint32_t> sizes;  // of the destinations; the stream holds plain_size bytes
  bool async;
};

TEST_F(pc_cfile, chain_reads_fill_destinations_back_to_back) {
  const chain_case cases[] = {
      {"small stream, one step", 3000, false, {1000, 0, 2000}, false},
      {"two half pieces", 150000, true, {100000, 50000}, false},
      {"two half pieces, asynchronous", 150000, true, {70000, 80000}, true},
      {"many pieces, asynchronous", 700000, true, {1, 699998, 1}, true},
      {"many pieces", 700000, true, {350000, 350000}, false},
      {"the last destination is filled exactly before the stream ends", 700000, true,
       {200000, 300000}, true},
      {"output past the last destination is dropped", 3000, false, {2999}, false},
  };
  for (const chain_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = c.random ? random_bytes(c.plain_size, 4) : text_bytes(c.plain_size);
    const std::string stored = deflate(plain, ZC_ZLIB_FAST);
    const std::string path = make_file("chain.z", stored);
    os_file_record* record = cf_os_open(path.c_str(), "rb", 0, c.async);
    ASSERT_NE(record, nullptr);
    std::vector<std::string> outputs;
    std::vector<void*> destinations;
    uint32_t total = 0;
    // The extra byte is a guard that shows a write past the end, even for a destination of size 0.
    for (uint32_t size : c.sizes) outputs.emplace_back(size + 1, '\x5A');
    // Pointers are taken only once all the strings exist. Growing the vector can move them, and a
    // short string may keep its characters inside the object, so an earlier pointer could be left
    // dangling.
    for (std::string& o : outputs) destinations.push_back(&o[0]);
    for (uint32_t size : c.sizes) total += size;
    EXPECT_EQ(cf_inflate_chain(destinations.data(), static_cast<uint32_t>(stored.size()), total,
                               c.sizes.data(), static_cast<uint32_t>(c.sizes.size()), record, 0,
                               0, ZC_ZLIB_FAST),
              total);
    size_t at = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(outputs[i].substr(0, c.sizes[i]), plain.substr(at, c.sizes[i])) << i;
      EXPECT_EQ(outputs[i][c.sizes[i]], '\x5A') << "nothing past destination " << i;
      at += c.sizes[i];
    }
    cf_os_close(record, 0);
  }
}

namespace {

// A sink that collects each destination's bytes, and stops the read once `limit` bytes came.
struct collecting_sink {
  std::vector<std::string> received;
  size_t limit;
  size_t largest;  // the largest piece handed over
};

bool collect(uint32_t index, const void* bytes, uint32_t length, void* context) {
  collecting_sink* sink = static_cast<collecting_sink*>(context);
  size_t had = 0;
  for (const std::string& r : sink->received) had += r.size();
  // Tested before anything is stored, so a refused piece leaves the sink unchanged. A piece that
  // exactly reaches the limit is still taken.
  if (had + length > sink->limit) return false;
  // Growing up to the index gives a destination that was passed over an empty string, so a size of
  // 0 works whether or not the sink is called for it.
  if (sink->received.size() <= index) sink->received.resize(index + 1);
  sink->received[index].append(static_cast<const char*>(bytes), length);
  if (length > sink->largest) sink->largest = length;
  return true;
}

}  // namespace

// The sink form hands every destination exactly its bytes, in order and in pieces no larger
// than the read's scratch; a sink that refuses stops the read short.
TEST_F(pc_cfile, chain_reads_hand_each_destination_its_bytes_to_a_sink) {
  const std::string plain = text_bytes(700000);
  const std::string stored = deflate(plain, ZC_ZLIB_BEST);
  const std::string path = make_file("sink.z", stored);
  const uint32_t sizes[4] = {1, 0, 599999, 100000};
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    os_file_record* record = cf_os_open(path.c_str(), "rb", 0, async);
    ASSERT_NE(record, nullptr);
    collecting_sink sink = {{}, plain.size(), 0};
    EXPECT_EQ(cf_inflate_chain_to(collect, &sink, static_cast<uint32_t>(stored.size()), 700000, sizes, 4, record,
                                  0, 0, ZC_ZLIB_BEST),
              700000u);
    ASSERT_EQ(sink.received.size(), 4u);
    EXPECT_EQ(sink.received[0], plain.substr(0, 1));
    EXPECT_EQ(sink.received[1], "");
    // Destination 2 starts after the one byte of destination 0 and ends at 1 + 599999 = 600000,
    // where destination 3 starts.
    EXPECT_TRUE(sink.received[2] == plain.substr(1, 599999));
    EXPECT_TRUE(sink.received[3] == plain.substr(600000));
    EXPECT_LE(sink.largest, CF_CHAIN_SCRATCH_SIZE);  // the big destination came in pieces
    cf_os_close(record, 0);

    // Opened anew so that a synchronous record starts at the beginning of the stream again.
    record = cf_os_open(path.c_str(), "rb", 0, async);
    // This sink refuses the piece that would take the sum past 300000, so the read has to return
    // less than 700000.
    collecting_sink refusing = {{}, 300000, 0};
    EXPECT_LT(cf_inflate_chain_to(collect, &refusing, static_cast<uint32_t>(stored.size()), 700000, sizes, 4,
                                  record, 0, 0, ZC_ZLIB_BEST),
              700000u);
    cf_os_close(record, 0);
  }
}

TEST_F(pc_cfile, a_null_destination_drops_its_bytes) {
  const std::string plain = text_bytes(6000);
  const std::string stored = deflate(plain);
  const std::string path = make_file("drop.z", stored);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, false);
  std::string last(1000, '\0');
  void* destinations[2] = {nullptr, &last[0]};
  const uint32_t sizes[2] = {5000, 1000};
  // Dropped bytes still count: 5000 + 1000 gives 6000, and the second destination starts at plain
  // byte 5000.
  EXPECT_EQ(cf_inflate_chain(destinations, static_cast<uint32_t>(stored.size()), 6000, sizes, 2,
                             record, 0, 0, ZC_ZLIB_BEST),
            6000u);
  EXPECT_EQ(last, plain.substr(5000));
  cf_os_close(record, 0);
}

TEST_F(pc_cfile, chain_reads_of_short_or_corrupt_streams_end) {
  const std::string plain = text_bytes(600000);
  const std::string good = deflate(plain);
  ASSERT_GT(good.size(), 8192u);
  struct bad_case {
    const char* what;
    std::string stored;
    // False where garbage is involved: it may decode to wrong bytes before the error is noticed,
    // so only the count can be checked.
    bool prefix_is_sound;  // what was produced is the start of the data
  };
  const bad_case cases[] = {
      {"a stream that stops short of the total", good.substr(0, good.size() / 2), true},
      {"a stream that turns to garbage", good.substr(0, good.size() / 2) + random_bytes(9000, 7),
       false},
      {"no stream at all", random_bytes(300000, 6), false},
      {"a small corrupt stream", std::string(100, '\xFF'), false},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = make_file("bad.z", c.stored);
    for (bool async : {false, true}) {
      os_file_record* record = cf_os_open(path.c_str(), "rb", 0, async);
      std::string out(plain.size(), '\0');
      void* destinations[1] = {&out[0]};
      const uint32_t sizes[1] = {static_cast<uint32_t>(plain.size())};
      // The full plain size is asked for although no case can supply it. The read has to notice
      // the end or the damage and return, on both kinds of record.
      const uint32_t produced =
          cf_inflate_chain(destinations, static_cast<uint32_t>(c.stored.size()), sizes[0], sizes,
                           1, record, 0, 0, ZC_ZLIB_BEST);
      EXPECT_LT(produced, sizes[0]);
      if (c.prefix_is_sound) {
        EXPECT_GT(produced, 0u);
        EXPECT_EQ(out.substr(0, produced), plain.substr(0, produced));
      }
      cf_os_close(record, 0);
    }
  }
}

TEST_F(pc_cfile, chain_reads_take_only_zlib_streams_and_known_devices) {
  const std::string stored = deflate(text_bytes(100));
  const std::string path = make_file("t.z", stored);
  os_file_record* record = cf_os_open(path.c_str(), "rb", 0, false);
  std::string out(100, '\0');
  void* destinations[1] = {&out[0]};
  const uint32_t sizes[1] = {100};
  const uint32_t length = static_cast<uint32_t>(stored.size());
  // The stored data is a good zlib stream throughout, so the 0 comes from the type alone. The call
  // after the loop has a good type but device 3.
  for (uint32_t type : {ZC_NONE, ZC_ZLIB_EDGE, ZC_LZX}) {
    EXPECT_EQ(cf_inflate_chain(destinations, length, 100, sizes, 1, record, 0, 0, type), 0u) << type;
  }
  EXPECT_EQ(cf_inflate_chain(destinations, length, 100, sizes, 1, record, 3, 0, ZC_ZLIB_BEST), 0u);
  cf_os_close(record, 0);
}

TEST_F(pc_cfile, compressed_reads_through_handles_of_loose_files_and_memory) {
  const std::string plain = text_bytes(50000);
  const std::string stored = deflate(plain);
  const std::string path = make_file("h.z", "HEAD" + stored);
  cfile* file = cf_open(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(cf_seek(file, 4, 0));
  std::string out(plain.size(), '\0');
  // The stored length goes before the handle and the plain length after it. The stream starts at
  // byte 4, behind HEAD, so the read has to work from the handle's position, which is no sector
  // boundary.
  EXPECT_EQ(cf_read_compressed(&out[0], static_cast<uint32_t>(stored.size()), file,
                               static_cast<uint32_t>(out.size()), ZC_ZLIB_BEST),
            plain.size());
  EXPECT_EQ(out, plain);
  EXPECT_EQ(cf_error(file), CF_ERROR_NONE);
  EXPECT_EQ(cf_tell(file), 4 + stored.size()) << "past the stored bytes";
  EXPECT_EQ(cf_read_compressed(&out[0], 1, file, 1, ZC_ZLIB_BEST), 0u);
  EXPECT_EQ(cf_error(file), CF_ERROR_READ) << "nothing stored is left";
  cf_close(file);

  // Asking for less than the stream holds still leaves the handle after the stored bytes.
  const std::string tail_path = make_file("t.z", stored + "TAIL");
  for (int asynchronous : {0, 1}) {
    cfile* tailed = cf_open(tail_path.c_str(), "rb", 0, asynchronous);
    ASSERT_NE(tailed, nullptr);
    std::string head(100, '\0');
    // Only 100 of the 50000 plain bytes are wanted, which is no error. The synchronous handle
    // shows that the whole stored length was passed over by reading TAIL next.
    EXPECT_EQ(cf_read_compressed(&head[0], static_cast<uint32_t>(stored.size()), tailed, 100,
                                 ZC_ZLIB_BEST),
              100u);
    EXPECT_EQ(head, plain.substr(0, 100));
    if (asynchronous == 0) {
      char tail[4];
      EXPECT_EQ(cf_read(tail, 4, tailed), 4u);
      EXPECT_EQ(std::string(tail, 4), "TAIL");
    }
    EXPECT_EQ(cf_error(tailed), CF_ERROR_NONE);
    cf_close(tailed);
  }

  cfile* memory = cf_open_memory(const_cast<char*>(stored.data()),
                                 static_cast<uint32_t>(stored.size()), "rb");
  std::string a(20000, '\0');
  std::string b(30000, '\0');
  void* destinations[2] = {&a[0], &b[0]};
  const uint32_t sizes[2] = {20000, 30000};
  EXPECT_EQ(cf_read_compressed_chain(destinations, static_cast<uint32_t>(stored.size()), sizes, 2,
                                     memory, ZC_ZLIB_BEST),
            50000u);
  EXPECT_EQ(a + b, plain);
  cf_close(memory);

  cfile* short_memory = cf_open_memory(const_cast<char*>(stored.data()), 10, "rb");
  // The handle covers just the first 10 stored bytes. A request for 11 returns 0 rather than
  // whatever those 10 would give.
  EXPECT_EQ(cf_read_compressed(&out[0], 11, short_memory, 100, ZC_ZLIB_BEST), 0u)
      << "more stored bytes than the handle holds";
  EXPECT_EQ(cf_error(short_memory), CF_ERROR_READ);
  cf_close(short_memory);
}

TEST_F(pc_cfile, a_compressed_read_that_falls_short_sets_the_error) {
  const std::string plain = text_bytes(1000);
  const std::string stored = deflate(plain);
  cfile* memory = cf_open_memory(const_cast<char*>(stored.data()),
                                 static_cast<uint32_t>(stored.size()), "rb");
  std::string out(2000, '\0');
  // The 1000 bytes that exist are delivered and counted, but 2000 were asked for, so the handle is
  // marked with a read error as well.
  EXPECT_EQ(cf_read_compressed(&out[0], static_cast<uint32_t>(stored.size()), memory, 2000,
                               ZC_ZLIB_BEST),
            1000u);
  EXPECT_EQ(cf_error(memory), CF_ERROR_READ);
  cf_close(memory);
}

}  // namespace
