// Names are UTF-8 bytes on every platform, and no path length is the layer's own limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlib/os/os_file.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "qlib/os/win32/os_wide_path.h"
#endif

namespace {

bool write_through_layer(const std::string& path, const std::string& bytes) {
  os_file* file = os_file_open(path.c_str(), OS_OPEN_WRITE);
  if (!file) return false;
  bool written = os_file_write(file, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
  return os_file_close(file) && written;
}

std::string read_through_layer(const std::string& path) {
  os_file* file = os_file_open(path.c_str(), OS_OPEN_READ);
  if (!file) return "(missing)";
  char buffer[256];
  int64_t got = os_file_read(file, buffer, sizeof buffer);
  os_file_close(file);
  return got < 0 ? "(unreadable)" : std::string(buffer, static_cast<size_t>(got));
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  os_find_data data;
  os_find* find = os_find_first((folder + "/*").c_str(), &data);
  if (!find) return names;
  do {
    if (data.name[0] != '.') names.push_back(data.name);
  } while (os_find_next(find, &data));
  os_find_close(find);
  return names;
}

// A folder a path of about `length` bytes deep below base, made one component at a time.
std::string deep_folder(const std::string& base, size_t length) {
  std::string path = base;
  for (int i = 0; path.size() < length; ++i) path += "/component_" + std::to_string(i) + "_of_a_deep_tree";
  return path;
}

}  // namespace

// Every service the tool names files through keeps the bytes of names outside ASCII.
TEST(os_file_names, names_outside_ascii_keep_their_bytes) {
  temp_folder folder;
  const char* NAMES[] = {"caf\xc3\xa9 \xc3\xbf.txt", "prix \xe2\x82\xac.bin", "\xe6\x97\xa5\xe6\x9c\xac.txt",
                         "\xf0\x9f\x98\x80.tga"};
  std::string sub = folder.file("d\xc3\xa9p\xc3\xb4t \xe2\x82\xac");
  ASSERT_TRUE(os_create_directories((sub + "/\xe6\x97\xa5").c_str()));
  for (const char* name : NAMES) {
    SCOPED_TRACE(name);
    std::string path = sub + "/" + name;
    ASSERT_TRUE(write_through_layer(path, name));
    EXPECT_EQ(read_through_layer(path), name);
    os_file_info info;
    ASSERT_TRUE(os_file_attributes(path.c_str(), &info));
    EXPECT_EQ(info.size, strlen(name));
    os_name_status status;
    EXPECT_TRUE(os_name_status_of(path.c_str(), &status));
  }
  // In the search's order, the bytes' order past ASCII, on every platform.
  std::vector<std::string> expected = {"caf\xc3\xa9 \xc3\xbf.txt", "prix \xe2\x82\xac.bin", "\xe6\x97\xa5",
                                       "\xe6\x97\xa5\xe6\x9c\xac.txt", "\xf0\x9f\x98\x80.tga"};
  EXPECT_EQ(names_in(sub), expected);
  std::string renamed = sub + "/\xe6\x97\xa5/\xc3\xa9t\xc3\xa9.txt";
  ASSERT_TRUE(os_rename_replace((sub + "/" + NAMES[0]).c_str(), renamed.c_str()));
  EXPECT_EQ(read_through_layer(renamed), NAMES[0]);
  EXPECT_TRUE(os_delete_file(renamed.c_str()));
  os_file_info gone;
  EXPECT_FALSE(os_file_attributes(renamed.c_str(), &gone));
}

// Paths of 300 and 1 000 characters and more: folders made, files written, read, searched,
// renamed and deleted as short ones.
TEST(os_file_names, long_paths_work_as_short_ones) {
  temp_folder folder;
  for (size_t length : {300u, 1000u, 2000u}) {
    SCOPED_TRACE(length);
    std::string deep = deep_folder(folder.path(), length);
    ASSERT_TRUE(os_create_directories(deep.c_str()));
    std::string path = deep + "/./entry.txt";
    ASSERT_TRUE(write_through_layer(path, "deep"));
    EXPECT_EQ(read_through_layer(deep + "/entry.txt"), "deep");
    EXPECT_EQ(names_in(deep), std::vector<std::string>{"entry.txt"});
    std::string moved = deep + "/../moved.txt";
    ASSERT_TRUE(os_rename_replace(path.c_str(), moved.c_str()));
    os_file_info info;
    EXPECT_TRUE(os_file_attributes(moved.c_str(), &info));
    EXPECT_TRUE(os_delete_file(moved.c_str()));
    EXPECT_FALSE(os_file_attributes(moved.c_str(), &info));
  }
}

#ifdef _WIN32
// A name stored in a code page (not valid UTF-8) is the name the ANSI code page gives it, as
// it always was on Windows.
TEST(os_file_names, a_name_not_in_utf8_reads_in_the_ansi_code_page) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is not 1252 here";
  temp_folder folder;
  ASSERT_TRUE(write_through_layer(folder.file("caf\xe9 \x80.txt"), "ansi"));
  EXPECT_EQ(read_through_layer(folder.file("caf\xc3\xa9 \xe2\x82\xac.txt")), "ansi");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"caf\xc3\xa9 \xe2\x82\xac.txt"});
}
#endif

#ifdef _WIN32
// A short path goes to the system as given; a long one in the absolute "\\?\" form, which
// takes no '/', "." or "..", and a share's in the "\\?\UNC\" form.
TEST(os_file_names, long_paths_take_the_absolute_form) {
  std::string tail;
  while (tail.size() < 300) tail += "/folder_of_a_deep_tree";
  struct {
    std::string given;
    std::wstring starts;
  } CASES[] = {
      {"short/./name.txt", L"short/./name.txt"},
      {"\\\\server\\share" + tail + "/../x.txt", L"\\\\?\\UNC\\server\\share\\folder_of_a_deep_tree\\"},
      {"C:/top" + tail + "/./x.txt", L"\\\\?\\C:\\top\\folder_of_a_deep_tree\\"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.given);
    std::wstring wide;
    ASSERT_TRUE(os_wide_path(c.given.c_str(), &wide));
    EXPECT_EQ(wide.compare(0, c.starts.size(), c.starts), 0);
    if (c.given.size() < 100) continue;
    EXPECT_EQ(wide.find(L'/'), std::wstring::npos);
    EXPECT_EQ(wide.find(L"\\.\\"), std::wstring::npos);
    EXPECT_EQ(wide.find(L"\\..\\"), std::wstring::npos);
  }
}
#endif
