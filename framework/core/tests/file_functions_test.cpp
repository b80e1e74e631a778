/*
 * Exercises the path helpers and the file operations that work on an open handle. The path cases
 * are tables of strings and touch no disk. The others create real directories and files under
 * C:\ProgramData and read a failure either from a false result plus GetLastError or from a thrown
 * exceptions::error. Files are made with CREATE_NEW, so those names must not exist when the tests
 * start.
 */
#include "framework/core/file_functions.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"

namespace kvn::files {
namespace {

TEST(FileFunctions, GetDirectory) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  };
  // A trailing separator is not a component of its own: "C:\a\b\" still loses "b" and gives
  // "C:\a". With nothing ahead of the last separator, as in "\x", the result is empty.
  const Case cases[] = {
      {L"C:\\a\\b.log", L"C:\\a"}, {L"C:\\a\\b\\", L"C:\\a"}, {L"C:/a/b", L"C:/a"},
      {L"b.log", L""},             {L"", L""},                {L"\\x", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(get_directory(c.path), c.expected) << std::wstring(c.path);
}

TEST(FileFunctions, JoinPath) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* expected;
  };
  // Exactly one separator ends up at the joint, whichever side brought it, and an empty side adds
  // none. An existing forward slash is kept, not turned into a backslash.
  const Case cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"},  {L"C:\\a\\", L"b", L"C:\\a\\b"}, {L"C:\\a", L"\\b", L"C:\\a\\b"},
      {L"C:\\a\\", L"\\b", L"C:\\a\\b"}, {L"", L"b", L"b"},            {L"a", L"", L"a"},
      {L"C:/a/", L"/b", L"C:/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.expected) << std::wstring(c.a) << L" + " << c.b;
}

TEST(FileFunctions, CreateDirectoriesMakesMissingParents) {
  EXPECT_TRUE(create_directories(L"C:\\ProgramData\\FF\\one\\two\\three"));
  EXPECT_NE(GetFileAttributesW(L"C:\\ProgramData\\FF\\one\\two\\three") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // A directory that already exists counts as success, unlike the plain file of that name below.
  EXPECT_TRUE(create_directories(L"C:\\ProgramData\\FF\\one\\two\\three"));

  HANDLE file = CreateFileW(L"C:\\ProgramData\\FF\\file", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_FALSE(create_directories(L"C:\\ProgramData\\FF\\file"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(create_directories(L"C:\\ProgramData\\FF\\file\\below"));
}

TEST(FileFunctions, RenameByHandleNeverReplacesAndSizeByHandle) {
  ASSERT_TRUE(create_directories(L"C:\\ProgramData\\FR"));
  // Windows renames through a handle only if it was opened with DELETE access.
  HANDLE file = CreateFileW(L"C:\\ProgramData\\FR\\a.tmp", GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  EXPECT_EQ(get_handle_file_size(file), 3);
  HANDLE taken = CreateFileW(L"C:\\ProgramData\\FR\\taken", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE);
  CloseHandle(taken);

  // The refused rename leaves the file under its old name and the handle usable, so the next
  // rename through it can succeed.
  EXPECT_FALSE(rename_by_handle(file, L"C:\\ProgramData\\FR\\taken"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(rename_by_handle(file, L"C:\\ProgramData\\FR\\b.log"));
  EXPECT_NE(GetFileAttributesW(L"C:\\ProgramData\\FR\\b.log"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\FR\\a.tmp"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(file);

  // Gives 0 when nothing is thrown, which can't be mistaken for the expected 87
  // (ERROR_INVALID_PARAMETER).
  auto code_of = [](auto call) {
    try {
      call();
    } catch (const exceptions::error& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(code_of([] { rename_by_handle(INVALID_HANDLE_VALUE, L"x"); }), 87);
  EXPECT_EQ(code_of([&] { rename_by_handle(file, L""); }), 87);
  try {
    get_handle_file_size(INVALID_HANDLE_VALUE);
    ADD_FAILURE() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_INVALID_HANDLE));
    EXPECT_STREQ(e.what(), "Unable to get file size!");
  }
}

}  // namespace
}  // namespace kvn::files
