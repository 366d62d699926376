// A test of the library's readers over files of its own: the file layer set up, error
// reports kept off the screen (and their debugger lines captured), a 1 MiB pool to load into
// and a folder to put files in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/memory/mempool.h"
#include "support/test_support.h"

class file_layer_test : public ::testing::Test {
 protected:
  explicit file_layer_test(const char* pool_name) : pool_name_(pool_name) {}

  void SetUp() override {
    ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
    saved_suppress_ = Suppress_errors;
    Suppress_errors = true;
    storage_.reset(new uint8_t[POOL_SIZE]);
    pool_.reset(new mempool(storage_.get(), POOL_SIZE, pool_name_, 1, 0));
  }
  void TearDown() override {
    Suppress_errors = saved_suppress_;
    cf_shutdown();
  }

  // Writes a file of the test's folder; its path.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = folder_.file(name);
    write_file(path, bytes);
    return path;
  }

  static const size_t POOL_SIZE = 1 << 20;
  const char* pool_name_;
  temp_folder folder_;
  debugger_capture debugger_;
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<mempool> pool_;
  bool saved_suppress_ = false;
};
