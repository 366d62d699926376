// Asm files the fuzzer found that the reader mishandled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "stream2_test_support.h"
#include "support/test_support.h"

namespace {

class asm_regression : public stream2_fixture {
 protected:
  void SetUp() override {
    stream2_fixture::SetUp();
    scratch_memory.resize(4 << 20);
    scratch.init(scratch_memory.data(), scratch_memory.size(), "scratch", 4, 0);
  }
  void TearDown() override {
    stream2_report_sets_clear();
    stream2_fixture::TearDown();
  }

  // Header and name tables as the running registries write them, for `count` containers.
  std::string front(uint16_t count) {
    std::string path = folder.file("front.asm_pc");
    EXPECT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
    std::string bytes = read_file(path);
    bytes[6] = static_cast<char>(count & 0xFF);
    bytes[7] = static_cast<char>(count >> 8);
    return bytes;
  }

  bool load_bytes(const std::string& bytes, stream2_load_options options) {
    std::string path = folder.file("made.asm_pc");
    write_file(path, bytes);
    return stream2_asm_load(nullptr, path.c_str(), &containers, &scratch, nullptr, &options);
  }

  temp_folder folder;
  dynamic_mempool containers{"containers"};
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

}  // namespace

// The fuzzer's file: a pair of "Vehicles", whose type has files for variant 0 only, with
// the variant byte 0x73 (variant 1). A verify load of the same file then asked the type
// for variant 1's extensions to read the sizes again, and used the missing ones.
TEST_F(asm_regression, verify_mode_keeps_the_sizes_of_a_pair_its_type_has_no_files_for) {
  const uint8_t VEHICLE = 1, VEHICLES = 1, PAIR_NON_CRITICAL = 0x44, VARIANT_BYTE = 0x73;
  bytes_builder record;
  record.str("car").u8(VEHICLE).u16(0).u16(1).u32(0).str("").u32(0).u32(0);
  record.u32(1000).u32(2000);  // size table
  record.str("body.ccar_pc").u8(VEHICLES).u8(0).u8(PAIR_NON_CRITICAL).u8(VARIANT_BYTE).u32(1000).u32(2000).u8(0);
  const std::string file = front(1) + record.data;

  ASSERT_TRUE(load_bytes(file, {0, 0, 0, 0}));
  ASSERT_TRUE(load_bytes(file, {0, 1, 0, 0}));
  stream2_container* car = stream2_find_container("car");
  ASSERT_NE(nullptr, car);
  const stream2_prim* body = stream2_entry_prim(car->entries[0]);
  EXPECT_EQ(1000u, body->cpu_size);
  EXPECT_EQ(2000u, body->gpu_size);
}
