#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qlib/os/os_file.h"
#include "qlib/os/os_find_internal.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> search(const std::string& pattern) {
  std::vector<std::string> names;
  os_find_data data;
  os_find* find = os_find_first(pattern.c_str(), &data);
  if (!find) return names;
  do {
    names.push_back(std::string(data.name) + (data.is_directory ? "/" : ""));
  } while (os_find_next(find, &data));
  os_find_close(find);
  return names;
}

struct reference_state {
  std::string pattern;
  std::vector<std::string>* names;
};

void keep_reference(const os_find_data& data, void* context) {
  reference_state* state = static_cast<reference_state*>(context);
  if (os_name_matches(state->pattern.c_str(), data.name)) {
    state->names->push_back(std::string(data.name) + (data.is_directory ? "/" : ""));
  }
}

// The folder read, matched and sorted for this one pattern alone.
std::vector<std::string> reference(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  reference_state state = {pattern, &names};
  if (!os_list_folder(folder.c_str(), keep_reference, &state)) return names;
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string x = a.back() == '/' ? a.substr(0, a.size() - 1) : a;
    std::string y = b.back() == '/' ? b.substr(0, b.size() - 1) : b;
    return os_name_compare(x.c_str(), y.c_str()) < 0;
  });
  return names;
}

}  // namespace

TEST(os_file, directory_search_patterns) {
  temp_folder folder;
  for (const char* name : {"b.TGA", "a.tga", "C.txt", "a.tgax"}) write_file(folder.file(name), "x");
  bool existed = true;
  ASSERT_TRUE(os_create_directory(folder.file("sub.tga").c_str(), &existed));
  EXPECT_FALSE(existed);
  struct {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.tga", {"a.tga", "b.TGA", "sub.tga/"}},
      {"?.TGA", {"a.tga", "b.TGA"}},
      {"*.*", {".", "..", "a.tga", "a.tgax", "b.TGA", "C.txt", "sub.tga/"}},
      {"c.TXT", {"C.txt"}},
      {"*.none", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names = search(folder.path() + "\\" + c.pattern);
    // "." and ".." come as directories.
    for (std::string& n : names) {
      if (n == "./") n = ".";
      if (n == "../") n = "..";
    }
    EXPECT_EQ(names, c.names) << c.pattern;
  }
}

TEST(os_file, lookups_ignore_case_and_writes_keep_the_name) {
  temp_folder folder;
  ASSERT_TRUE(os_create_directory(folder.file("Data").c_str(), nullptr));
  write_file(folder.file("Data/Tex.TGA"), "12345");
  os_file_info info;
  ASSERT_TRUE(os_file_attributes((folder.path() + "\\data\\tex.tga").c_str(), &info));
  EXPECT_EQ(info.size, 5u);
  EXPECT_FALSE(info.is_directory);
  EXPECT_GT(info.write_time, 116444736000000000ull);

  os_file* file = os_file_open((folder.path() + "/data/NEW.bin").c_str(), OS_OPEN_WRITE);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(os_file_write(file, "abc", 3), 3);
  os_file_close(file);
  EXPECT_TRUE(file_exists(folder.file("Data/NEW.bin")));
  EXPECT_FALSE(os_file_attributes(folder.file("missing").c_str(), &info));
}

TEST(os_file, reads_writes_and_copies) {
  temp_folder folder;
  write_file(folder.file("in"), std::string(100000, 'q') + "end");
  os_file* in = os_file_open(folder.file("in").c_str(), OS_OPEN_READ);
  os_file* out = os_file_open(folder.file("out").c_str(), OS_OPEN_CREATE_RW);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(os_file_size(in), 100003);
  char tail[3];
  EXPECT_EQ(os_file_read_at(in, tail, 3, 100000), 3);
  EXPECT_EQ(std::string(tail, 3), "end");
  EXPECT_EQ(os_file_copy_range(in, out, 100003), 100003);
  char past[4];
  EXPECT_EQ(os_file_read(in, past, 4), 0);
  os_file_close(in);
  os_file_close(out);
  EXPECT_EQ(read_file(folder.file("out")), read_file(folder.file("in")));
  EXPECT_EQ(os_file_open(folder.path().c_str(), OS_OPEN_READ), nullptr);
}

TEST(os_file, create_directory_reports_an_existing_one) {
  temp_folder folder;
  bool existed = false;
  EXPECT_TRUE(os_create_directory(folder.path().c_str(), &existed));
  EXPECT_TRUE(existed);
  write_file(folder.file("plain"), "");
  EXPECT_FALSE(os_create_directory(folder.file("plain").c_str(), &existed));
}

// The search answers every name and pattern from one reading of each folder: the matches
// and their order are those of a fresh reading matched and sorted on its own, and they stay
// true when the tool itself creates or removes a file there.
TEST(os_find, names_and_patterns_match_as_a_fresh_reading_does) {
  if (on_windows()) GTEST_SKIP() << "the folder holds names that differ only in case, which Windows cannot";
  temp_folder folder;
  for (const char* name : {"a.txt", "A.TXT", "b.txt", "B_c.txt", "b[c.txt", "zz", "data.tga"}) {
    write_file(folder.file(name), "x");
  }
  ASSERT_TRUE(os_create_directory(folder.file("sub").c_str(), nullptr));
  ASSERT_TRUE(os_create_directory(folder.file("Data").c_str(), nullptr));
  write_file(folder.file("sub/inner.txt"), "y");
  write_file(folder.file("sub/Inner.TXT"), "y");
  os_find_forget();
  std::string base = folder.path() + "/";
  struct {
    const char* pattern;  // under the folder
    std::vector<std::string> expected;
  } cases[] = {
      {"b.txt", {"b.txt"}},                         // exact name
      {"B.TXT", {"b.txt"}},                         // differing in case
      {"a.txt", {"A.TXT", "a.txt"}},                // both spellings, as the search matches them
      {"sub/inner.txt", {"Inner.TXT", "inner.txt"}},  // with a folder
      {"SUB\\INNER.txt", {"Inner.TXT", "inner.txt"}},
      {"missing.txt", {}},                          // missing name
      {"sub", {"sub/"}},                            // a name that is also a folder
      {"data", {"Data/"}},
      {"*.txt", {"A.TXT", "a.txt", "b.txt", "b[c.txt", "B_c.txt"}},  // folded to lower case
      {"b?c.txt", {"b[c.txt", "B_c.txt"}},
      {"sub/*.*", {".", "..", "Inner.TXT", "inner.txt"}},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is answered from what was read
    for (const auto& c : cases) {
      std::string pattern = c.pattern;
      std::vector<std::string> found = search(base + pattern);
      for (std::string& n : found) {
        if (n == "./" || n == "../") n.pop_back();
      }
      EXPECT_EQ(found, c.expected) << pattern;
      std::string folder_part = pattern.substr(0, pattern.find_last_of("/\\") + 1);
      std::string name_part = pattern.substr(folder_part.size());
      std::vector<std::string> fresh = reference(base + folder_part, name_part);
      for (std::string& n : fresh) {
        if (n == "./" || n == "../") n.pop_back();
      }
      EXPECT_EQ(found, fresh) << pattern;
    }
  }
}

TEST(os_find, files_the_tool_creates_or_removes_show_at_once) {
  temp_folder folder;
  write_file(folder.file("old.txt"), "x");
  os_find_forget();
  std::string pattern = folder.path() + "/*.txt";
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"old.txt"}));
  os_file* made = os_file_open(folder.file("new.txt").c_str(), OS_OPEN_WRITE);
  ASSERT_NE(made, nullptr);
  os_file_close(made);
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"new.txt", "old.txt"}));
  ASSERT_TRUE(os_delete_file(folder.file("old.txt").c_str()));
  EXPECT_EQ(search(folder.path() + "/old.txt"), std::vector<std::string>{});
  ASSERT_TRUE(os_rename_replace(folder.file("new.txt").c_str(), folder.file("moved.txt").c_str()));
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"moved.txt"}));
  // What others write shows once a command starts afresh.
  write_file(folder.file("theirs.txt"), "x");
  os_find_forget();
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"moved.txt", "theirs.txt"}));
}

TEST(os_find, every_match_comes_with_its_size_and_time_or_their_reading_pending) {
  temp_folder folder;
  write_file(folder.file("sized.bin"), std::string(1234, 'x'));
  ASSERT_TRUE(os_create_directory(folder.file("dir").c_str(), nullptr));
  for (const char* pattern : {"/SIZED.BIN", "/*.bin"}) {
    os_find_data data;
    os_find* find = os_find_first((folder.path() + pattern).c_str(), &data);
    ASSERT_NE(find, nullptr) << pattern;
    EXPECT_FALSE(data.is_directory);
    os_file_info info = {data.size, data.write_time, data.is_directory};
    if (data.attributes_pending) {
      ASSERT_TRUE(os_file_attributes((folder.path() + "/" + data.name).c_str(), &info));
    }
    EXPECT_EQ(info.size, 1234u);
    EXPECT_GT(info.write_time, 116444736000000000ull);  // after 1970
    os_find_close(find);
  }
  os_find_data data;
  os_find* find = os_find_first((folder.path() + "/dir").c_str(), &data);
  ASSERT_NE(find, nullptr);
  EXPECT_TRUE(data.is_directory);
  os_find_close(find);
}

// A missing name's retry keeps what it read of a folder that has settled; whatever anyone
// changes there afterwards is still seen.
TEST(os_file, case_retries_in_a_settled_folder_see_later_changes) {
  temp_folder folder;
  std::string sub = folder.file("settled");
  ASSERT_TRUE(os_create_directory(sub.c_str(), nullptr));
  write_file(sub + "/Mixed.Txt", "x");
  // An hour back from the folder's last change (which is now), by the platform's own call.
  auto settle = [&] {
    os_file_info changed;
    ASSERT_TRUE(os_file_attributes(sub.c_str(), &changed));
    ASSERT_TRUE(set_file_write_time(sub, changed.write_time - 36000000000ull));
  };
  settle();
  os_file_info info;
  EXPECT_TRUE(os_file_attributes((sub + "/MIXED.TXT").c_str(), &info));
  EXPECT_FALSE(os_file_attributes((sub + "/other.txt").c_str(), &info));
  write_file(sub + "/Other.TXT", "yy");  // by someone else
  EXPECT_TRUE(os_file_attributes((sub + "/other.txt").c_str(), &info));
  EXPECT_EQ(info.size, 2u);
  settle();
  EXPECT_TRUE(os_file_attributes((sub + "/OTHER.txt").c_str(), &info));
  ASSERT_TRUE(os_delete_file((sub + "/other.TXT").c_str()));
  settle();
  EXPECT_FALSE(os_file_attributes((sub + "/OTHER.txt").c_str(), &info));
  EXPECT_TRUE(os_file_attributes((sub + "/mixed.txt").c_str(), &info));
}

// A missing name that several names equal without regard to case resolves to the first of
// them in the search's order, whether or not a search has put the folder's listing in that
// order yet, and whatever order the file system keeps them in.
TEST(os_file, a_case_retry_among_several_matches_takes_the_first_in_the_search_order) {
  if (on_windows()) GTEST_SKIP() << "the folder holds names that differ only in case, which Windows cannot";
  temp_folder folder;
  for (const char* name : {"mixed.txt", "MIXED.TXT", "Mixed.txt", "other.bin"}) {
    write_file(folder.file(name), name);
  }
  os_find_forget();
  char resolved[512];
  ASSERT_TRUE(os_resolve_existing(folder.file("mIxEd.TxT").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(std::string(resolved), folder.file("MIXED.TXT")) << "before any search";
  std::vector<std::string> all = {"MIXED.TXT", "Mixed.txt", "mixed.txt"};
  EXPECT_EQ(search(folder.file("MiXeD.tXt")), all);  // the search sorts the listing
  ASSERT_TRUE(os_resolve_existing(folder.file("mixed.TXT").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(std::string(resolved), folder.file("MIXED.TXT")) << "after a search";
  EXPECT_FALSE(os_resolve_existing(folder.file("MIXED.BIN").c_str(), resolved, sizeof resolved));
}

// Probing a plain name's spellings answers what reading the folder answers: every spelling
// present, in the search's order, the first of them for a lookup that missed. Where probing
// cannot tell (too many letters, bytes beyond ASCII, one file under two spellings) it refuses,
// and the listing answers.
TEST(os_find, probing_the_spellings_of_a_name_answers_as_the_listing_does) {
  if (on_windows()) GTEST_SKIP() << "names fold case there by themselves: nothing is probed";
  temp_folder folder;
  for (const char* name : {"mixed.txt", "MIXED.TXT", "Mixed.txt", "only.dat", "1234_5.67", "a-b_c[9]",
                           "abcdefghijklm.txt", "hard.txt", "Link.bin"}) {
    write_file(folder.file(name), name);
  }
  ASSERT_TRUE(os_create_directory(folder.file("Sub").c_str(), nullptr));
  std::filesystem::create_hard_link(folder.file("hard.txt"), folder.file("HARD.txt"));
  std::filesystem::create_symlink("nowhere", folder.file("gone.lnk"));
  std::filesystem::create_symlink("Link.bin", folder.file("LINK.BIN"));
  std::string base = folder.path() + "/";
  struct {
    const char* name;
    bool probed;  // whether probing answers at all
    std::vector<std::string> expected;
  } cases[] = {
      {"mixed.txt", true, {"MIXED.TXT", "Mixed.txt", "mixed.txt"}},  // several spellings
      {"mIxEd.TxT", true, {"MIXED.TXT", "Mixed.txt", "mixed.txt"}},
      {"only.dat", true, {"only.dat"}},                              // the exact one only
      {"ONLY.DAT", true, {"only.dat"}},
      {"absent.txt", true, {}},                                      // none
      {"1234_5.67", true, {"1234_5.67"}},                            // no letters: one spelling
      {"A-B_C[9]", true, {"a-b_c[9]"}},                              // letters among non-letters
      {"sub", true, {"Sub"}},                                        // a folder
      {"GONE.lnk", true, {}},                                        // a link to nothing is not listed
      {"link.bin", true, {"LINK.BIN", "Link.bin"}},                  // a link is its own name
      {"abcdefghijklm.txt", false, {"abcdefghijklm.txt"}},           // too many letters
      {"hard.TXT", false, {"HARD.txt", "hard.txt"}},                 // one file, two spellings
      {"caf\xc3\xa9.txt", false, {}},                              // beyond ASCII
  };
  for (const auto& c : cases) {
    std::vector<std::string> probed;
    EXPECT_EQ(os_find_probed_names(base, c.name, &probed), c.probed) << c.name;
    std::vector<std::string> listed = reference(base, c.name);
    for (std::string& n : listed) {
      if (n.back() == '/') n.pop_back();
    }
    EXPECT_EQ(listed, c.expected) << c.name;
    if (c.probed) {
      EXPECT_EQ(probed, listed) << c.name;
    }
    // What the search and a lookup that missed make of it, however they got there.
    os_find_forget();
    std::vector<std::string> found = search(base + c.name);
    for (std::string& n : found) {
      if (n.back() == '/') n.pop_back();
    }
    EXPECT_EQ(found, listed) << c.name;
    os_find_forget();
    char resolved[512];
    bool resolves = os_resolve_existing((base + c.name).c_str(), resolved, sizeof resolved);
    EXPECT_EQ(resolves, !listed.empty()) << c.name;
    // The name as given where it stands, else the first of its spellings.
    bool as_given = std::find(listed.begin(), listed.end(), c.name) != listed.end();
    if (resolves) {
      EXPECT_EQ(std::string(resolved), base + (as_given ? c.name : listed.front())) << c.name;
    }
  }
  // A folder spelled otherwise than it stands is left to the listing.
  std::vector<std::string> probed;
  EXPECT_FALSE(os_find_probed_names(base + "SUB/", "x", &probed));
}

namespace {

int closes_seen = 0;

bool close_counting_and_failing(os_file* file) {
  ++closes_seen;
  os_system_file_calls().close(file);
  os_set_last_error(os_error_code_io());
  return false;
}

}  // namespace

// A table put in place is what every caller of the services meets, until it is taken away;
// a failed close reaches the caller with its reason.
TEST(os_file_calls, a_replaced_call_is_what_callers_meet_until_restored) {
  temp_folder folder;
  const std::string path = folder.file("f.bin");
  os_file* file = os_file_open(path.c_str(), OS_OPEN_WRITE);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(os_file_sync(file));
  EXPECT_TRUE(os_file_close(file)) << "a close the system accepts";

  os_file_calls failing = os_system_file_calls();
  failing.close = close_counting_and_failing;
  os_file_set_calls(&failing);
  file = os_file_open(path.c_str(), OS_OPEN_READ);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(os_file_close(file));
  EXPECT_EQ(os_last_error(), os_error_code_io());
  EXPECT_EQ(closes_seen, 1);
  os_file_set_calls(nullptr);

  file = os_file_open(path.c_str(), OS_OPEN_READ);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(os_file_close(file));
  EXPECT_EQ(closes_seen, 1) << "the system's table is back";
  EXPECT_TRUE(os_file_close(nullptr));
}

// A table of a test's own changes files with no word to the search: the kept listings hear of
// every change from the services above the table, whatever call is in place.
static bool remove_behind_the_search(const char* path) { return std::filesystem::remove(path); }

static bool rename_behind_the_search(const char* from, const char* to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return !error;
}

TEST(os_file_calls, changes_through_a_replaced_table_show_in_the_search_at_once) {
  temp_folder folder;
  write_file(folder.file("a.txt"), "x");
  write_file(folder.file("b.txt"), "x");
  os_find_forget();
  std::string pattern = folder.path() + "/*.txt";
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"a.txt", "b.txt"}));
  os_file_calls own = os_system_file_calls();
  own.delete_file = remove_behind_the_search;
  own.rename_replace = rename_behind_the_search;
  os_file_set_calls(&own);
  EXPECT_TRUE(os_delete_file(folder.file("a.txt").c_str()));
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"b.txt"}));
  EXPECT_TRUE(os_rename_replace(folder.file("b.txt").c_str(), folder.file("c.txt").c_str()));
  EXPECT_EQ(search(pattern), (std::vector<std::string>{"c.txt"}));
  os_file_set_calls(nullptr);
}
