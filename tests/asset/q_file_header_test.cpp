/*
 * Builds crunched files byte by byte and checks how the q_file_header functions load, check and
 * walk them. make_qfile turns a qfile_layout into bytes, so a test makes a damaged file by
 * changing a field or patching the result. The bytes go either to disk and through
 * q_file_header_load, whose faults reports() reads back from the debugger text, or straight from
 * memory to q_file_header_check, whose faults reach an error_listener as log lines. Two tests also
 * compare the pool's offset before and after a refused load.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/memory/mempool.h"
#include "qlib/util/log.h"
#include "qlib/util/log_listeners.h"
#include "support/file_layer_fixture.h"
#include "support/test_support.h"

namespace {

// What a crunched file's header should say; the defaults make a sound file.
struct qfile_layout {
  uint16_t signature = Q_FILE_HEADER_SIGNATURE;
  uint16_t version = Q_FILE_HEADER_VERSION;
  std::vector<std::string> names;
  std::string payload;
  bool swap = false;
  // The signed 64-bit type leaves -1 free as a mark, while the whole uint32_t range can still be
  // forced, 0 and 0xFFFFFFFF included.
  int64_t names_count = -1;  // -1: the number of names
  int64_t names_size = -1;   // -1: the bytes the names take
};

// The bytes of the file: header, names with the block's final zero, pad to 16, payload.
std::string make_qfile(const qfile_layout& layout) {
  // Each name brings its own zero, and names_size counts these but not the final zero added after
  // the block. For example "a.cqbm_pc" has 9 characters, so names_size is 10 and the names take 11
  // bytes of the file.
  std::string block;
  for (const std::string& name : layout.names) block += name + '\0';
  uint32_t names_size = layout.names_size >= 0 ? uint32_t(layout.names_size) : uint32_t(block.size());
  std::string bytes(32, '\0');
  store_u16(&bytes[0], layout.signature, layout.swap);
  store_u16(&bytes[2], layout.version, layout.swap);
  store_u32(&bytes[4], names_size, layout.swap);
  store_u32(&bytes[8], 0x12345678, layout.swap);  // whatever a writer left; the loader sets 32
  store_u32(&bytes[12], layout.names_count >= 0 ? uint32_t(layout.names_count) : uint32_t(layout.names.size()),
            layout.swap);
  bytes += block;
  // Added even when there are no names, so the smallest file takes 32 + 1 = 33 bytes before the
  // padding brings it to 48.
  bytes += '\0';
  while (bytes.size() % 16) bytes += '\0';
  return bytes + layout.payload;
}

// Takes down every log error.
class error_listener : public qlog_user_listener {
 public:
  // The listener hears the log only from its construction to its destruction, so it has to be
  // built before the call under test.
  error_listener() { qlog_register_listener(this); }
  ~error_listener() override { qlog_unregister_listener(this); }
  void on_info(bool, const char*, const char*, va_list) override {}
  void on_warning(bool, const char*, const char*, va_list) override {}
  void on_error(bool, const char* channel, const char* format, va_list args) override {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    lines.push_back(std::string(channel) + "|" + text);
  }
  void begin_group() override {}
  void on_status(const char*) override {}
  void on_progress(int) override {}
  void on_tick() override {}
  void end_group() override {}
  std::vector<std::string> lines;
};

class q_file_header_test : public file_layer_test {
 protected:
  q_file_header_test() : file_layer_test("q_file_header test") {}

  // The Q_ERROR messages reported since the capture began, without their location.
  std::vector<std::string> reports() const {
    std::vector<std::string> found;
    std::string all = debugger_.text();
    // A message runs from just after the 9 characters of the mark to the end of its line. If the
    // last line has no newline, find gives npos: substr then takes the rest, and the next search
    // from npos ends the loop.
    for (size_t at = 0; (at = all.find("Q_ERROR: ", at)) != std::string::npos;) {
      at += 9;
      size_t end = all.find('\n', at);
      found.push_back(all.substr(at, end - at));
      at = end;
    }
    return found;
  }
};

TEST_F(q_file_header_test, load_accepts_version_4_and_refuses_3_and_5_with_their_messages) {
  struct version_case {
    uint16_t version;
    const char* message;  // %s is the path
  } cases[] = {
      {4, nullptr},
      {3, "File (%s) version is out of date.  Version is (3), lowest compatible is (4)."},
      {5,
       "File (%s) version (5) is newer than that newest known version.  Please make sure your code and data "
       "match."},
  };
  for (const version_case& c : cases) {
    SCOPED_TRACE(c.version);
    debugger_.clear();
    qfile_layout layout;
    layout.version = c.version;
    layout.names = {"a.cqbm_pc"};
    std::string path = put("v.cmesh_pc", make_qfile(layout));
    uint32_t offset = pool_->get_offset();
    // Version faults are reported even when the caller asks for no reports.
    q_file_header* header =
        q_file_header_load(path.c_str(), pool_.get(), /*report=*/false, 0, /*small_first_read=*/false, nullptr);
    if (c.message == nullptr) {
      ASSERT_NE(header, nullptr);
      EXPECT_EQ(header->version, 4);
      EXPECT_TRUE(reports().empty());
    } else {
      EXPECT_EQ(header, nullptr);
      char expected[512];
      snprintf(expected, sizeof expected, c.message, path.c_str());
      EXPECT_EQ(reports(), std::vector<std::string>{expected});
      EXPECT_EQ(pool_->get_offset(), offset) << "a refused file gives its block back";
    }
  }
}

TEST_F(q_file_header_test, check_logs_version_and_signature_faults_on_always_on) {
  error_listener log;
  struct check_case {
    uint16_t signature;
    uint16_t version;
    bool report;
    const char* line;  // null: accepted, or refused without a line
  } cases[] = {
      {0x3854, 4, false, nullptr},
      {0x3854, 3, false, "always_on|q_file_header it out of date.  Version is (3), lowest compatible is (4)."},
      {0x3854, 5, false,
       "always_on|q_file_header version (5) is newer than that newest known version.  Please make sure your "
       "code and data match."},
      {0x1234, 4, false, nullptr},
      {0x1234, 4, true, "always_on|q_file_header signature (0x1234) does not match expected (0x3854)."},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signature << " v" << c.version << " report " << c.report);
    log.lines.clear();
    qfile_layout layout;
    layout.signature = c.signature;
    layout.version = c.version;
    layout.names = {"one.cqbm_pc", "two.cqbm_pc"};
    layout.payload = "payload!";
    std::string bytes = "lead" + make_qfile(layout);  // the header sits at position 4
    // Goes in as the start of the header. On success it comes out at the start of the payload, and
    // a refusal leaves it as it was.
    uint32_t position = 4;
    // No pool is passed: an accepted header is the caller's record itself, so the record has to
    // outlive the pointer returned.
    q_file_header record;
    q_file_header* header =
        q_file_header_check(bytes.data(), uint32_t(bytes.size()), &position, c.report, &record);
    bool accepted = c.signature == 0x3854 && c.version == 4;
    if (accepted) {
      ASSERT_EQ(header, &record);
      EXPECT_EQ(record.names_offset, 32u);
      EXPECT_EQ(position, 4u + 64u) << "header, 24 name bytes and the pad to 16";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(q_file_header_payload(header)),
                            q_file_header_payload_size(header)),
                "payload!");
    } else {
      EXPECT_EQ(header, nullptr);
      EXPECT_EQ(position, 4u);
    }
    // Rows without a line expect an empty log. This separates the two signature rows: that fault
    // is silent with report off, while a version fault is logged even then.
    std::vector<std::string> expected;
    if (c.line) expected.push_back(c.line);
    EXPECT_EQ(log.lines, expected);
  }
}

TEST_F(q_file_header_test, payload_starts_at_48_with_no_names_and_never_runs_past_the_file) {
  qfile_layout layout;
  layout.payload = "0123456789";
  std::string path = put("empty_names.crig_pc", make_qfile(layout));
  // extra is how many payload bytes the caller asks for. The result is the smaller of that and the
  // 10 bytes the file has, so 4 gives 4 and 1000 gives 10.
  struct payload_case {
    uint32_t extra;
    uint32_t expected;
  } cases[] = {{0, 0}, {4, 4}, {10, 10}, {1000, 10}};
  for (const payload_case& c : cases) {
    SCOPED_TRACE(c.extra);
    uint32_t payload_bytes = 99;
    q_file_header* header = q_file_header_load(path.c_str(), pool_.get(), /*report=*/true, c.extra,
                                               /*small_first_read=*/true, &payload_bytes);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(q_file_header_payload(header) - header->bytes, 48);
    EXPECT_EQ(payload_bytes, c.expected);
    EXPECT_EQ(q_file_header_payload_size(header), c.expected);
    EXPECT_EQ(memcmp(q_file_header_payload(header), "0123456789", c.expected), 0);
    EXPECT_EQ(q_file_header_names(header), nullptr);
  }

  // Header and the final zero, no pad: the payload is empty, not past the end.
  std::string cut = make_qfile(qfile_layout()).substr(0, 33);
  // Rounding 33 up to 48 would put the payload 15 bytes past the end. The position is held at the
  // file size instead, and the payload size comes out as 0 rather than wrapping below zero.
  uint32_t position = 0;
  q_file_header record;
  ASSERT_NE(q_file_header_check(cut.data(), uint32_t(cut.size()), &position, true, &record), nullptr);
  EXPECT_EQ(position, 33u);
  EXPECT_EQ(q_file_header_payload_size(&record), 0u);
}

TEST_F(q_file_header_test, byte_order_follows_the_data_platform) {
  qfile_layout layout;
  layout.names = {"tex.cqbm_ps3"};
  layout.payload = "data";
  std::string little = put("little.cmesh_ps3", make_qfile(layout));
  layout.swap = true;
  std::string big = put("big.cmesh_ps3", make_qfile(layout));

  // Stays in force until the test returns. It does not affect the two files above, as make_qfile
  // takes its byte order from layout.swap and not from the platform.
  platform_scope ps3(PLATFORM_PS3);
  // The little-endian file stores the signature 0x3854 as the bytes 54 38. Read in PS3 order they
  // give 0x5438, so the file is refused on its signature.
  EXPECT_EQ(q_file_header_load(little.c_str(), pool_.get(), /*report=*/true, 100, /*small_first_read=*/false, nullptr),
            nullptr);
  EXPECT_EQ(reports(), std::vector<std::string>{"File (" + little +
                                                ") q_file_header signature (0x5438) does not match expected "
                                                "(0x3854)."});
  uint32_t payload_bytes = 0;
  q_file_header* header =
      q_file_header_load(big.c_str(), pool_.get(), /*report=*/true, 100, /*small_first_read=*/false, &payload_bytes);
  ASSERT_NE(header, nullptr);
  // The 12 characters of the name and its zero; a missed swap would give 0x0D000000.
  EXPECT_EQ(header->names_size, 13u);
  EXPECT_EQ(header->names_count, 1u);
  EXPECT_STREQ(q_file_header_names(header), "tex.cqbm_ps3");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q_file_header_payload(header)), payload_bytes), "data");
}

TEST_F(q_file_header_test, name_walk_stops_at_an_empty_name_the_count_or_the_block_end) {
  qfile_layout layout;
  layout.names = {"first.cqbm_pc", "second.cqbm_pc"};
  layout.names_count = 7;  // more than the block holds
  std::string bytes = make_qfile(layout);
  uint32_t position = 0;
  q_file_header header;
  ASSERT_NE(q_file_header_check(bytes.data(), uint32_t(bytes.size()), &position, true, &header), nullptr);
  const char* name = q_file_header_names(&header);
  ASSERT_STREQ(name, "first.cqbm_pc");
  name = q_file_header_next_name(&header, name);
  ASSERT_STREQ(name, "second.cqbm_pc");
  EXPECT_EQ(q_file_header_next_name(&header, name), nullptr) << "the block ends after the second name";
  EXPECT_EQ(q_file_header_next_name(&header, "not in the block"), nullptr);

  // An empty name ends the list early, however much text follows it.
  layout.names = {"first.cqbm_pc", "", "hidden.cqbm_pc"};
  // names_count is still 7 here, so the empty name alone ends the walk: the byte after the zero of
  // "first.cqbm_pc" is another zero, and "hidden.cqbm_pc" behind it is not reached.
  bytes = make_qfile(layout);
  position = 0;
  ASSERT_NE(q_file_header_check(bytes.data(), uint32_t(bytes.size()), &position, true, &header), nullptr);
  EXPECT_EQ(q_file_header_next_name(&header, q_file_header_names(&header)), nullptr);

  // A count of 0 means no names even when the block holds text.
  layout.names = {"text.cqbm_pc"};
  layout.names_count = 0;
  bytes = make_qfile(layout);
  position = 0;
  ASSERT_NE(q_file_header_check(bytes.data(), uint32_t(bytes.size()), &position, true, &header), nullptr);
  EXPECT_EQ(q_file_header_names(&header), nullptr);
}

TEST_F(q_file_header_test, truncated_or_unterminated_name_blocks_are_refused) {
  qfile_layout layout;
  layout.names = {"dep.cqbm_pc"};
  std::string sound = make_qfile(layout);

  struct bad_file {
    const char* what;
    std::string bytes;
  };
  qfile_layout huge = layout;
  // In 32 bits the sum comes to 32, which would pass a plain comparison with the file's 48 bytes
  // (32 + 12 + 1, padded).
  huge.names_size = 0xFFFFFFFF;  // 32 + size + 1 wraps in 32 bits
  qfile_layout past = layout;
  past.names_size = 5000;
  std::string unterminated = sound;
  // This is byte 44. The padding zeros at 45 to 47 stay, so a check that accepted any later zero
  // would let this file through.
  unterminated[32 + 12] = 'x';  // the block's final zero
  std::vector<bad_file> files = {
      {"names size that wraps", make_qfile(huge)},
      {"names past the end", make_qfile(past)},
      {"block without its final zero", unterminated},
      {"header cut short", sound.substr(0, 20)},
      {"one byte", sound.substr(0, 1)},
      {"empty", ""},
  };
  error_listener log;
  for (const bad_file& bad : files) {
    SCOPED_TRACE(bad.what);
    std::string path = put("bad.cmesh_pc", bad.bytes);
    uint32_t offset = pool_->get_offset();
    EXPECT_EQ(q_file_header_load(path.c_str(), pool_.get(), /*report=*/true, 64, /*small_first_read=*/true, nullptr),
              nullptr);
    EXPECT_EQ(pool_->get_offset(), offset);
    EXPECT_EQ(reports().size(), 1u) << "one report for each refused file";
    // Cleared so that the next file's count of 1 starts from nothing, and so that the silent load
    // after the loop finds no old reports.
    debugger_.clear();

    uint32_t position = 0;
    q_file_header record;
    log.lines.clear();
    EXPECT_EQ(q_file_header_check(bad.bytes.data(), uint32_t(bad.bytes.size()), &position, true, &record),
              nullptr);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(log.lines.size(), 1u);
  }
  // The same damage without reports is refused silently.
  std::string path = put("quiet.cmesh_pc", make_qfile(past));
  EXPECT_EQ(q_file_header_load(path.c_str(), pool_.get(), /*report=*/false, 0, /*small_first_read=*/false, nullptr),
            nullptr);
  EXPECT_TRUE(reports().empty());
}

TEST_F(q_file_header_test, a_small_first_read_is_redone_at_the_size_needed) {
  qfile_layout layout;
  // With their zeros the names take 10 * 21 + 90 * 22 + 100 * 23 = 4490 bytes, so the payload
  // starts at 32 + 4490 + 1 = 4523 rounded up to 4528.
  for (int i = 0; i < 200; ++i) layout.names.push_back("dependency_" + std::to_string(i) + ".cqbm_pc");
  layout.payload = std::string(3000, 'p');
  std::string path = put("many.csmesh_pc", make_qfile(layout));
  uint32_t payload_bytes = 0;
  q_file_header* header =
      q_file_header_load(path.c_str(), pool_.get(), /*report=*/true, 2000, /*small_first_read=*/true, &payload_bytes);
  ASSERT_NE(header, nullptr);
  // 2000 of the 3000 payload bytes were asked for, on top of the names. A read sized for the names
  // alone would fall short here.
  EXPECT_EQ(payload_bytes, 2000u);
  int count = 0;
  std::string last;
  for (const char* name = q_file_header_names(header); name; name = q_file_header_next_name(header, name)) {
    last = name;
    ++count;
  }
  EXPECT_EQ(count, 200);
  EXPECT_EQ(last, "dependency_199.cqbm_pc");
  EXPECT_EQ(q_file_header_load(folder_.file("missing").c_str(), pool_.get(), /*report=*/true, 0,
                               /*small_first_read=*/false, nullptr),
            nullptr);
}

}  // namespace
