// The combining half of "-build_packfile ... -combine_asms": the calls the command makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "stream2_test_support.h"
#include "support/test_support.h"

namespace {

class combine_test : public stream2_fixture {
 protected:
  void SetUp() override {
    stream2_fixture::SetUp();
    scratch_memory.resize(1 << 20);
    scratch.init(scratch_memory.data(), scratch_memory.size(), "Untitled:", 1, 0);
  }
  void TearDown() override {
    // The registered containers live in this fixture's pool, so the registry is emptied before the
    // pool goes.
    stream2_report_sets_clear();
    stream2_fixture::TearDown();
  }

  // An asset's own asm file holding one container.
  std::string asset(const char* name, uint32_t size) {
    // Clearing first leaves this container alone in the registry, so the save below writes nothing
    // from an earlier asset call.
    stream2_report_sets_clear();
    EXPECT_TRUE(stream2_container_start(name, &containers, &scratch, 1, 0, 0, nullptr, 2048));
    // The gpu size is twice the cpu size: car is made with 100 and so gets 200 gpu bytes. Because
    // sizes are passed in, no car.ccar_pc has to exist on disk.
    stream2_prepackaged sizes = {PRIM_PAIR, 0, size, size * 2};
    stream2_container_add_prim((std::string(name) + ".ccar_pc").c_str(), 1, 0, 0, 0, &sizes, nullptr);
    stream2_container_finish(false, nullptr, 0);
    std::string path = folder.file(std::string(name) + ".asm_pc");
    EXPECT_TRUE(stream2_asm_save(path.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
    return path;
  }

  temp_folder folder;
  dynamic_mempool containers{"tool dynamic pool"};
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

TEST_F(combine_test, the_inputs_are_merged_into_one_file) {
  std::string car = asset("car", 100);
  std::string bike = asset("bike", 50);
  // Leaves stale registered when the command begins. Without the clear that follows, it would be
  // saved into the combined file.
  asset("stale", 1);

  // The command: clear, load every input asm file, save the combined one.
  ASSERT_TRUE(stream2_report_sets_clear());
  stream2_load_options none = {0, 0, 0, 0};
  stream2_asm_load(nullptr, car.c_str(), &containers, &scratch, nullptr, &none);
  stream2_asm_load(nullptr, bike.c_str(), &containers, &scratch, nullptr, &none);
  // Loading car a second time must not add a second record: two containers are expected, not
  // three.
  stream2_asm_load(nullptr, car.c_str(), &containers, &scratch, nullptr, &none);
  std::string combined = folder.file("global.asm_pc");
  ASSERT_TRUE(stream2_asm_save(combined.c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr));
  // Loading works in the scratch pool and has to hand back what it took.
  EXPECT_EQ(0u, scratch.get_offset());

  stream2_report_sets_clear();
  ASSERT_TRUE(stream2_asm_load(nullptr, combined.c_str(), &containers, &scratch, nullptr, &none));
  EXPECT_EQ(2, stream2_registered_container_count());
  EXPECT_EQ(nullptr, stream2_find_container("stale"));
  stream2_container* back = stream2_find_container("car");
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(200u, stream2_entry_prim(back->entries[0])->gpu_size);
  // The comma expression saves the reloaded registry to again.asm_pc and then reads that file. The
  // save does not touch the combined file, so the order in which the two arguments run does not
  // matter.
  EXPECT_EQ(read_file(combined),
            (stream2_asm_save(folder.file("again.asm_pc").c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr),
             read_file(folder.file("again.asm_pc"))))
      << "the combined file reads back to itself";
}

}  // namespace
