/*
 * Checks the Win32 file search at two levels: the wildcard matcher alone, on pattern and name
 * pairs, and the find calls on a small folder tree. The `Find` fixture creates that tree through
 * the file API before each of its tests. Its `names` helper then runs a whole search, from the
 * first entry through to the close, and returns either the names or the error. The tests compare
 * these results for order, case folding and failure codes, and step through a handle directly
 * where the entry's data or the handle's lifetime matters.
 */
#include "platform/files/find.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/base/utf16.h"

namespace kvn::platform {
namespace {

TEST(Wildcards, Win32Rules) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
  };
  const Case cases[] = {
      {L"*", L"abc", true},          {L"*.*", L"abc", true},         {L"*.txt", L"a.TXT", true},
      {L"*.txt", L"a.txt.bak", false}, {L"a?c", L"abc", true},       {L"a?c", L"ac", false},
      {L"a??", L"a", true},          {L"a?", L"abc", false},         {L"*.", L"README", true},
      {L"*.", L"a.txt", false},      {L"LOG*.txt", L"log17.TXT", true}, {L"*.log", L".log", true},
      {L"abc.*", L"abc", true},      {L"abc.*", L"abcd", false},     {L"*a*b", L"xaxxb", true},
      {L"*a*b", L"xaxxbc", false},   {L"ПРИВЕТ*", L"привет.txt", true}, {L"abc", L"ABC", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_wildcard(c.pattern, c.name), c.matches) << to_utf8(c.pattern) << " ~ " << to_utf8(c.name);
}

class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateDirectoryW(L"C:\\ProgramData\\F", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\F\\Sub", nullptr);
    for (const wchar_t* name : {L"C:\\ProgramData\\F\\Alpha.txt", L"C:\\ProgramData\\F\\beta.TXT",
                                L"C:\\ProgramData\\F\\gamma.log"}) {
      // CREATE_ALWAYS empties a file left by an earlier test, so the size is five bytes on every
      // run.
      HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD done = 0;
      WriteFile(file, "12345", 5, &done, nullptr);
      CloseHandle(file);
    }
  }

  // All names a search yields, or the error of FindFirstFileExW.
  static std::vector<std::wstring> names(const wchar_t* pattern, DWORD* error = nullptr) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      // Only a failed search writes `error`; after a success it keeps the caller's value.
      if (error) *error = GetLastError();
      return out;
    }
    // The first call has already filled `data`, so its entry is stored before the next one is
    // asked for.
    do out.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    // Read before FindClose, which could change the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return out;
  }
};

TEST_F(Find, ListsMatchingEntriesInFoldedOrder) {
  using list = std::vector<std::wstring>;
  // Folded order puts `Sub` last; by plain character codes its capital S would sort before
  // `beta.TXT`.
  EXPECT_EQ(names(L"C:\\ProgramData\\F\\*"), (list{L".", L"..", L"Alpha.txt", L"beta.TXT", L"gamma.log", L"Sub"}));
  EXPECT_EQ(names(L"c:\\programdata\\f\\*.TXT"), (list{L"Alpha.txt", L"beta.TXT"}));
  // The result carries the stored spelling, not the pattern's.
  EXPECT_EQ(names(L"C:/ProgramData/F/GAMMA.LOG"), (list{L"gamma.log"}));
  EXPECT_EQ(names(L"C:\\ProgramData\\F\\s*"), (list{L"Sub"}));
  // A drive's root lists no dot entries, unlike the folder above.
  auto root = names(L"C:\\*");
  EXPECT_EQ(std::count(root.begin(), root.end(), L"."), 0);
  EXPECT_EQ(std::count(root.begin(), root.end(), L"ProgramData"), 1);
}

TEST_F(Find, EntryData) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\ProgramData\\F\\s*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);
  find = FindFirstFileW(L"C:\\ProgramData\\F\\alpha.txt", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_STREQ(data.cAlternateFileName, L"");
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\ProgramData\\F\\Alpha.txt", GetFileExInfoStandard, &attributes));
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, attributes.ftLastWriteTime.dwLowDateTime);
  // The pattern has no wildcard, so the one entry was already returned by the first call.
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  // The first close ended the handle, so a second one must be refused.
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Find, Failures) {
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  };
  // A folder that exists but holds no match gives the file error; a parent that is absent, or is a
  // file such as `Alpha.txt`, gives the path error.
  const Case cases[] = {
      {L"C:\\ProgramData\\F\\nothing*", ERROR_FILE_NOT_FOUND},
      {L"C:\\ProgramData\\F\\missing.txt", ERROR_FILE_NOT_FOUND},
      {L"C:\\ProgramData\\F\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\ProgramData\\None\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\ProgramData\\F\\Alpha.txt\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\ProgramData\\F\\a|b*", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_TRUE(names(c.pattern, &error).empty()) << to_utf8(c.pattern);
    EXPECT_EQ(error, c.error) << to_utf8(c.pattern);
  }
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileExW(L"C:\\*", FindExInfoMaxInfoLevel, &data, FindExSearchNameMatch, nullptr, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The information level is valid here, so the refusal comes from the flag alone.
  EXPECT_EQ(FindFirstFileExW(L"C:\\*", FindExInfoStandard, &data, FindExSearchNameMatch, nullptr,
                             FIND_FIRST_EX_CASE_SENSITIVE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace kvn::platform
