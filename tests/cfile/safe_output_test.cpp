#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/safe_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlib/cfile/cfile.h"
#include "qlib/os/os_file.h"
#include "support/file_faults.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The named form of the temporary: what volumes without unnamed files get.
class safe_output_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));
    safe_output_allow_unnamed(false);
  }
  void TearDown() override { safe_output_allow_unnamed(true); }

  // Writes text through a safe output over path; the commit's result.
  bool write_over(const std::string& path, const std::string& text) {
    safe_output out;
    if (!safe_output_open(&out, path.c_str())) return false;
    cf_write(text.data(), static_cast<uint32_t>(text.size()), out.file);
    return safe_output_commit(&out);
  }

  size_t entries_in_folder() {
    size_t count = 0;
    for (const auto& item : fs::directory_iterator(folder.path())) count += item.path().filename() != "outside";
    return count;
  }

  temp_folder folder;
};

bool is_regular(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

// Whatever stands at the final name is replaced in one step, never written through or
// waited on; a folder there is refused and left as it is.
TEST_F(safe_output_test, commit_replaces_what_stands_at_the_name) {
  if (on_windows()) GTEST_SKIP() << "symbolic links and FIFOs are POSIX here (links need a privilege on Windows)";
  fs::create_directories(folder.file("outside"));
  write_file(folder.file("outside/target.txt"), "outside");
  write_file(folder.file("file.txt"), "old");
  fs::create_hard_link(folder.file("outside/target.txt"), folder.file("hard.txt"));
  fs::create_symlink("outside/target.txt", folder.file("soft.txt"));
  fs::create_symlink("outside/none.txt", folder.file("dangling.txt"));
  ASSERT_TRUE(make_fifo(folder.file("fifo.txt")));
  for (const char* name : {"new.txt", "file.txt", "hard.txt", "soft.txt", "dangling.txt", "fifo.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(write_over(folder.file(name), name));
    EXPECT_TRUE(is_regular(folder.file(name)));
    EXPECT_EQ(read_file(folder.file(name)), name);
  }
  EXPECT_EQ(read_file(folder.file("outside/target.txt")), "outside");
  EXPECT_FALSE(fs::exists(folder.file("outside/none.txt")));

  fs::create_directories(folder.file("dir.txt"));
  safe_output out;
  ASSERT_TRUE(safe_output_open(&out, folder.file("dir.txt").c_str()));
  EXPECT_FALSE(safe_output_commit(&out));
  EXPECT_STRNE(safe_output_reason(&out, "none"), "none");
  EXPECT_TRUE(fs::is_directory(folder.file("dir.txt")));
  EXPECT_EQ(entries_in_folder(), 7u);  // no temporary left behind
}

TEST_F(safe_output_test, abandon_keeps_the_old_file) {
  write_file(folder.file("out.bin"), "old");
  safe_output out;
  ASSERT_TRUE(safe_output_open(&out, folder.file("out.bin").c_str()));
  EXPECT_TRUE(safe_output_is_temporary_name(out.temporary_path));
  cf_write("new", 3, out.file);
  EXPECT_EQ(read_file(folder.file("out.bin")), "old");  // nothing shows before the commit
  safe_output_abandon(&out);
  safe_output_abandon(&out);  // harmless twice
  EXPECT_EQ(read_file(folder.file("out.bin")), "old");
  EXPECT_EQ(entries_in_folder(), 1u);

  safe_output nowhere;
  EXPECT_FALSE(safe_output_open(&nowhere, folder.file("no/such/folder/out.bin").c_str()));
  // The system's own text: Windows words it its own way.
  if (on_windows()) {
    EXPECT_STRNE(safe_output_reason(&nowhere, "none"), "none");
  } else {
    EXPECT_STREQ(safe_output_reason(&nowhere, "none"), "No such file or directory");
  }
}

// Temporary names differ between the outputs of one run and its threads, and are told apart
// from every name a user or an entry has.
TEST_F(safe_output_test, temporary_names_are_unique_and_recognisable) {
  const int THREADS = 8, EACH = 50;
  std::vector<std::vector<std::string>> names(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        safe_output out;
        if (!safe_output_open(&out, folder.file("shared.bin").c_str())) continue;
        names[t].push_back(out.temporary_path);
        safe_output_abandon(&out);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(THREADS * EACH));
  for (const std::string& name : unique) EXPECT_TRUE(safe_output_is_temporary_name(name.c_str())) << name;
  for (const char* name : {"a.tmp", ".qtool-", ".qtool-.tmp", "data/.qtoolx-1-2.tmp", "qtool-1-2.tmp", "x.qpp_pc"}) {
    EXPECT_FALSE(safe_output_is_temporary_name(name)) << name;
  }
  EXPECT_TRUE(safe_output_is_temporary_name("data\\.qtool-12-3.tmp"));
}

// The file layer's create-new mode opens nothing that already has the name.
TEST_F(safe_output_test, create_new_mode_refuses_every_existing_name) {
  if (on_windows()) GTEST_SKIP() << "symbolic links and FIFOs are POSIX here (links need a privilege on Windows)";
  write_file(folder.file("file"), "kept");
  fs::create_symlink("file", folder.file("link"));
  fs::create_symlink("none", folder.file("dangling"));
  ASSERT_TRUE(make_fifo(folder.file("fifo")));
  for (const char* name : {"file", "link", "dangling", "fifo"}) {
    EXPECT_EQ(cf_open(folder.file(name).c_str(), "wbx"), nullptr) << name;
  }
  EXPECT_EQ(read_file(folder.file("file")), "kept");
  EXPECT_FALSE(fs::exists(folder.file("none")));
  cfile* fresh = cf_open(folder.file("fresh").c_str(), "wbx");
  ASSERT_NE(fresh, nullptr);
  cf_close(fresh);
  EXPECT_EQ(cf_open(folder.file("fresh").c_str(), "rbx"), nullptr);  // the letter belongs to writing
}

// A write or copy that fails on the output is the output's error, with the system's reason;
// the source is not blamed.
TEST_F(safe_output_test, failed_writes_and_copies_keep_their_reason) {
  const std::string bytes(100000, 'b');
  write_file(folder.file("source"), bytes);
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "write");
    cfile* full = cf_open("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    cfile* source = cf_open(folder.file("source").c_str(), "rb");
    ASSERT_NE(source, nullptr);
    uint32_t moved = copy ? cf_copy(source, full, 100000) : cf_write(bytes.data(), 100000, full);
    EXPECT_LT(moved, 100000u);
    EXPECT_EQ(cf_error(full), CF_ERROR_WRITE);
    if (on_windows()) {
      EXPECT_TRUE(os_error_is_lasting(cf_os_error(full)));  // the disk-full reason
    } else {
      EXPECT_STREQ(os_error_text(cf_os_error(full)), "No space left on device");
    }
    EXPECT_EQ(cf_error(source), CF_ERROR_NONE);
    cf_close(source);
    cf_close(full);
  }
}

namespace {

// The unnamed form, where the volume has it: the output has no name until it is whole.
class unnamed_safe_output_test : public safe_output_test {
 protected:
  void SetUp() override {
    safe_output_test::SetUp();
    safe_output_allow_unnamed(true);
  }
};

}  // namespace

TEST_F(unnamed_safe_output_test, nothing_has_a_name_before_the_commit_and_nothing_is_left_after) {
  safe_output out;
  ASSERT_TRUE(safe_output_open(&out, folder.file("out.bin").c_str()));
  if (!out.unnamed || on_windows()) {
    safe_output_abandon(&out);
    // Windows keeps the file under a placeholder that goes with its handle.
    GTEST_SKIP() << "this volume has no unnamed files";
  }
  cf_write("new", 3, out.file);
  EXPECT_EQ(entries_in_folder(), 0u);
  safe_output_abandon(&out);
  EXPECT_EQ(entries_in_folder(), 0u);

  // A free name is taken straight; a taken one (a file, a hard link, a symbolic link, a FIFO)
  // is replaced, never written through; a folder is refused. Nothing temporary stays.
  fs::create_directories(folder.file("outside"));
  write_file(folder.file("outside/target.txt"), "outside");
  write_file(folder.file("file.txt"), "old");
  fs::create_hard_link(folder.file("outside/target.txt"), folder.file("hard.txt"));
  fs::create_symlink("outside/target.txt", folder.file("soft.txt"));
  ASSERT_TRUE(make_fifo(folder.file("fifo.txt")));
  for (const char* name : {"new.txt", "file.txt", "hard.txt", "soft.txt", "fifo.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(write_over(folder.file(name), name));
    EXPECT_TRUE(is_regular(folder.file(name)));
    EXPECT_EQ(read_file(folder.file(name)), name);
  }
  EXPECT_EQ(read_file(folder.file("outside/target.txt")), "outside");
  fs::create_directories(folder.file("dir.txt"));
  EXPECT_FALSE(write_over(folder.file("dir.txt"), "dir"));
  EXPECT_TRUE(fs::is_directory(folder.file("dir.txt")));
  EXPECT_EQ(entries_in_folder(), 6u);
}

// A free name and a taken one are both named from the file without a name, and an output
// given up leaves nothing, whatever stands for the missing name on the platform.
TEST_F(unnamed_safe_output_test, outputs_without_a_name_commit_and_vanish) {
  write_file(folder.file("taken.bin"), "old");
  for (const char* name : {"free.bin", "taken.bin"}) {
    SCOPED_TRACE(name);
    safe_output out;
    ASSERT_TRUE(safe_output_open(&out, folder.file(name).c_str()));
    if (!out.unnamed) {
      safe_output_abandon(&out);
      GTEST_SKIP() << "this volume has no unnamed files";
    }
    cf_write(name, strlen(name), out.file);
    EXPECT_TRUE(safe_output_commit(&out));
    EXPECT_EQ(read_file(folder.file(name)), name);
  }
  safe_output out;
  ASSERT_TRUE(safe_output_open(&out, folder.file("given_up.bin").c_str()));
  cf_write("new", 3, out.file);
  safe_output_abandon(&out);
  EXPECT_EQ(entries_in_folder(), 2u);
}

// A write that failed leaves the old file and no trace, in either form.
TEST_F(unnamed_safe_output_test, a_failed_write_keeps_the_old_file) {
  write_file(folder.file("out.bin"), "old");
  safe_output out;
  ASSERT_TRUE(safe_output_open(&out, folder.file("out.bin").c_str()));
  out.file->error = CF_ERROR_WRITE;  // as a full disk leaves it
  EXPECT_FALSE(safe_output_commit(&out));
  EXPECT_EQ(read_file(folder.file("out.bin")), "old");
  EXPECT_EQ(entries_in_folder(), 1u);
}

// A caller that saw the name taken skips the link that would fail; the output lands whether
// the name is still taken or was freed in the meantime, and nothing temporary stays.
TEST_F(unnamed_safe_output_test, a_name_seen_taken_is_replaced_whether_or_not_it_still_is) {
  write_file(folder.file("taken.txt"), "old");
  for (const char* name : {"taken.txt", "freed.txt"}) {
    SCOPED_TRACE(name);
    safe_output out;
    ASSERT_TRUE(safe_output_open(&out, folder.file(name).c_str()));
    out.replaces = true;
    cf_write("new", 3, out.file);
    EXPECT_TRUE(safe_output_commit(&out));
    EXPECT_EQ(read_file(folder.file(name)), "new");
  }
  EXPECT_EQ(entries_in_folder(), 2u);
}

// An unnamed output asks whether it may replace a name only when the name turns out taken:
// a refusal keeps what stands there and leaves nothing temporary; a free name is not asked of.
TEST_F(unnamed_safe_output_test, a_taken_name_is_replaced_only_when_the_caller_allows_it) {
  write_file(folder.file("taken.txt"), "old");
  struct asked_case {
    const char* name;
    bool allow;
    bool asked, committed;
    const char* left;
  };
  const asked_case cases[] = {
      {"free.txt", false, false, true, "new"},
      {"taken.txt", false, true, false, "old"},
      {"taken.txt", true, true, true, "new"},
  };
  for (const asked_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.allow ? " allowed" : " refused"));
    struct answer {
      bool allow;
      std::string asked_for;
    } reply = {c.allow, ""};
    safe_output out;
    ASSERT_TRUE(safe_output_open(&out, folder.file(c.name).c_str()));
    if (!out.unnamed) GTEST_SKIP() << "this volume has no unnamed files";
    out.may_replace = [](const char* path, void* context) {
      answer& r = *static_cast<answer*>(context);
      r.asked_for = path;
      return r.allow;
    };
    out.may_replace_context = &reply;
    cf_write("new", 3, out.file);
    EXPECT_EQ(safe_output_commit(&out), c.committed);
    EXPECT_EQ(reply.asked_for, c.asked ? folder.file(c.name) : "");
    EXPECT_EQ(out.refused, c.asked && !c.allow);
    EXPECT_EQ(read_file(folder.file(c.name)), c.left);
  }
  EXPECT_EQ(entries_in_folder(), 2u);
}

// A close or write-through that fails is a failed output in either form: the old file stays,
// nothing temporary is left, and the reason is the system's. A write-through is asked for
// only by outputs that want it.
TEST_F(safe_output_test, a_failed_close_or_write_through_keeps_the_old_file) {
  struct fault_case {
    const char* label;
    file_fault fault;
    bool durable;
    bool fails;
  };
  const fault_case CASES[] = {
      {"close", FAULT_CLOSE_OF_NEW_FILES, false, true},
      {"close of a written-through output", FAULT_CLOSE_OF_NEW_FILES, true, true},
      {"write-through", FAULT_SYNC, true, true},
      {"write-through not asked for", FAULT_SYNC, false, false},
  };
  for (bool unnamed : {false, true}) {
    safe_output_allow_unnamed(unnamed);
    for (const fault_case& c : CASES) {
      SCOPED_TRACE(std::string(c.label) + (unnamed ? ", unnamed" : ", named"));
      write_file(folder.file("out.bin"), "old");
      file_fault_scope fault(c.fault);
      safe_output out;
      ASSERT_TRUE(safe_output_open(&out, folder.file("out.bin").c_str()));
      out.durable = c.durable;
      cf_write("new", 3, out.file);
      EXPECT_EQ(safe_output_commit(&out), !c.fails);
      EXPECT_EQ(read_file(folder.file("out.bin")), c.fails ? "old" : "new");
      EXPECT_EQ(entries_in_folder(), 1u);
      if (c.fails) {
        EXPECT_EQ(fault.faults(), 1);
        EXPECT_STREQ(safe_output_reason(&out, "none"), os_error_text(os_error_code_io()));
      }
    }
  }
}

// A free name is taken straight once the file told what its close will; a close that fails
// after all takes the name away again, and a taken name keeps its old file.
TEST_F(unnamed_safe_output_test, a_close_failing_after_its_check_leaves_the_name_as_it_was) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "a taken name" : "a free name");
    if (taken) write_file(folder.file("out.bin"), "old");
    file_fault_scope fault(FAULT_LATE_CLOSE_OF_NEW_FILES);
    safe_output out;
    ASSERT_TRUE(safe_output_open(&out, folder.file("out.bin").c_str()));
    if (!out.unnamed) GTEST_SKIP() << "this volume has no unnamed files";
    out.replaces = taken;
    cf_write("new", 3, out.file);
    EXPECT_FALSE(safe_output_commit(&out));
    EXPECT_EQ(fault.faults(), 1);
    EXPECT_EQ(entries_in_folder(), taken ? 1u : 0u);
    if (taken) {
      EXPECT_EQ(read_file(folder.file("out.bin")), "old");
    }
  }
}
