#include "platform/system/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

TEST(FileMapping, PagefileBackedViewsShareMemory) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* first = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[199999], 0);
  std::strcpy(first + 65536, "shared");
  auto* second = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 100));
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "shared");
  EXPECT_TRUE(FlushViewOfFile(first + 10, 0));

  struct Case {
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  };
  const Case failures[] = {
      {FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, 0, 200001, ERROR_ACCESS_DENIED},
      {FILE_MAP_READ, 262144, 0, ERROR_ACCESS_DENIED},
      {FILE_MAP_EXECUTE, 0, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offset, c.bytes), nullptr) << c.offset << "/" << c.bytes;
    EXPECT_EQ(GetLastError(), c.error) << c.offset << "/" << c.bytes;
  }
  ASSERT_TRUE(CloseHandle(mapping));
  // Views keep the memory after the handle is closed.
  EXPECT_STREQ(first + 65536, "shared");
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_TRUE(UnmapViewOfFile(first));
  EXPECT_FALSE(UnmapViewOfFile(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x33, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(FileMapping, FileBacked) {
  HANDLE file = CreateFileW(L"C:\\ProgramData\\mapped.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "file contents", 13, &done, nullptr));

  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 13), "file contents");
  std::memcpy(view, "FILE", 4);
  ASSERT_TRUE(FlushViewOfFile(view, 4));
  char buffer[13];
  OVERLAPPED start{};
  ASSERT_TRUE(ReadFile(file, buffer, 13, &done, &start));
  EXPECT_EQ(std::string(buffer, done), "FILE contents");

  // A copy-on-write view changes nothing in the file.
  auto* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 4));
  ASSERT_NE(copy, nullptr);
  copy[0] = 'x';
  EXPECT_EQ(view[0], 'F');
  UnmapViewOfFile(copy);
  UnmapViewOfFile(view);
  CloseHandle(mapping);

  // A writable mapping larger than the file grows it.
  mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(mapping, nullptr);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 100);
  CloseHandle(mapping);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 200, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);

  file = CreateFileW(L"C:\\ProgramData\\mapped.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(mapping);
  CloseHandle(file);
}

constexpr const wchar_t* block_name = L"Global\\KvnTestBlock";

KVN_TEST_CHILD(read_named_block) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, block_name);
  if (!mapping) {
    testing::child_say("open failed " + std::to_string(GetLastError()));
    return 1;
  }
  auto* block = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 168));
  if (!block) return 2;
  testing::child_say(std::string(block) + " " + std::to_string(static_cast<int>(block[167])));
  testing::child_hear();
  UnmapViewOfFile(block);
  CloseHandle(mapping);
  return 0;
}

TEST(FileMapping, NamedBlockIsSharedBetweenProcesses) {
  SetLastError(77);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, block_name);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* block = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 168));
  ASSERT_NE(block, nullptr);
  std::strcpy(block, "server-state");
  block[167] = 42;

  // A second create of the name opens the same object; its own size is ignored.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, block_name);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* same = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(same, nullptr);
  EXPECT_STREQ(same, "server-state");
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 169), nullptr);
  UnmapViewOfFile(same);
  CloseHandle(again);

  auto child = testing::child_process::start("read_named_block");
  EXPECT_EQ(child.read_line(), "server-state 42");
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);

  UnmapViewOfFile(block);
  CloseHandle(mapping);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, block_name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Created anew, the block starts zeroed.
  mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, block_name);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  block = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0);
  UnmapViewOfFile(block);
  CloseHandle(mapping);
}

}  // namespace
}  // namespace kvn::platform
