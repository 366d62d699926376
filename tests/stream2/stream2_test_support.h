// What the stream2 tests share: a started system with the streaming tests' own types, and a
// log listener that keeps every message it is sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "qlib/util/log.h"
#include "qlib/util/log_listeners.h"
#include "support/library_pools.h"
#include "support/stream2_test_types.h"

// Keeps "E: text", "W: text" and "I: text" for every message.
class recording_listener : public qlog_user_listener {
 public:
  void on_info(bool, const char*, const char* format, va_list args) override { keep("I: ", format, args); }
  void on_error(bool, const char*, const char* format, va_list args) override { keep("E: ", format, args); }
  void on_warning(bool, const char*, const char* format, va_list args) override { keep("W: ", format, args); }
  void begin_group() override {}
  void on_status(const char*) override {}
  void on_progress(int) override {}
  void on_tick() override {}
  void end_group() override {}

  // Every kept message that contains the text.
  int count(const std::string& text) const {
    int found = 0;
    for (const std::string& line : lines) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  std::vector<std::string> lines;

 private:
  void keep(const char* tag, const char* format, va_list args) {
    char text[8192];
    vsnprintf(text, sizeof text, format, args);
    lines.push_back(std::string(tag) + text);
  }
};

// Little-endian bytes of a hand-made asm file.
struct bytes_builder {
  std::string data;
  bytes_builder& u8(uint8_t v) {
    data += static_cast<char>(v);
    return *this;
  }
  bytes_builder& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  bytes_builder& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  bytes_builder& str(const std::string& s) {
    u16(static_cast<uint16_t>(s.size()));
    data += s;
    return *this;
  }
  bytes_builder& prim(const std::string& name, uint8_t type, uint8_t allocator, uint8_t flags, uint8_t variant,
                      uint32_t cpu, uint32_t gpu, uint8_t group) {
    return str(name).u8(type).u8(allocator).u8(flags).u8(variant).u32(cpu).u32(gpu).u8(group);
  }
};

// The system as the tool starts it: stream2_init, then the types (the tests' own unless a
// fixture brings others); the file layer is up for file sizes. Errors are reported without
// prompts.
class stream2_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Suppress_errors = true;
    cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
    stream2_reset_stats();
    ASSERT_TRUE(stream2_init(test_stream2_settings()));
    ASSERT_TRUE(register_types());
    qlog_register_listener(&log);
  }
  virtual bool register_types() { return stream2_test_types_register(); }
  void TearDown() override {
    qlog_unregister_listener(&log);
    stream2_shutdown();
    stream2_reset_stats();
    Suppress_errors = false;
  }

  recording_listener log;
};
