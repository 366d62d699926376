#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/os/os_file.h"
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
