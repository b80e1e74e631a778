#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/files.h"
#include "platform/handle_table.h"
#include "platform/io_object.h"
#include "platform/memory.h"
#include "platform/path_mapper.h"
#include "platform/private_folder.h"
#include "platform/process_affinity.h"
#include "platform/short_path.h"
#include "platform/waitable_process.h"

namespace {

HANDLE make_file(const wchar_t* path, std::size_t size, char fill) {
  HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(size, fill);
  DWORD n = 0;
  if (size) {
    EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(size), &n, nullptr));
  }
  return h;
}

TEST(FileMapping, SharedViewsWriteTheFileAndCopyViewsDoNot) {
  HANDLE file = make_file(L"C:\\mapped.bin", 3 * 65536, 'a');
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* shared = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 65536, 65536));
  ASSERT_NE(shared, nullptr);
  auto* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(copy, nullptr);
  shared[1] = 'S';
  copy[2] = 'C';
  EXPECT_EQ(copy[65536 + 1], 'S');
  EXPECT_TRUE(UnmapViewOfFile(shared));
  EXPECT_TRUE(UnmapViewOfFile(copy));
  EXPECT_FALSE(UnmapViewOfFile(copy));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  char back[3] = {};
  DWORD n = 0;
  LARGE_INTEGER at;
  at.QuadPart = 65536;
  ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(file, back, 3, &n, nullptr));
  EXPECT_EQ(std::string(back, 3), "aSa");
  at.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(file, back, 3, &n, nullptr));
  EXPECT_EQ(std::string(back, 3), "aaa");

  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 4096, 10), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4 * 65536), nullptr);
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_TRUE(CloseHandle(file));
}

TEST(FileMapping, SizesAndAccess) {
  HANDLE empty = make_file(L"C:\\empty.bin", 0, 0);
  EXPECT_EQ(CreateFileMappingW(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  // A writable mapping larger than the file grows it.
  HANDLE grown = CreateFileMappingW(empty, nullptr, PAGE_READWRITE, 0, 100000, nullptr);
  ASSERT_NE(grown, nullptr);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(empty, &size));
  EXPECT_EQ(size.QuadPart, 100000);
  CloseHandle(grown);
  CloseHandle(empty);

  HANDLE reader = CreateFileW(L"C:\\empty.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingW(reader, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE readonly = CreateFileMappingW(reader, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(readonly, nullptr);
  EXPECT_EQ(MapViewOfFile(readonly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(readonly);
  CloseHandle(reader);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  HANDLE anonymous = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
  ASSERT_NE(anonymous, nullptr);
  auto* a = static_cast<char*>(MapViewOfFile(anonymous, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* b = static_cast<char*>(MapViewOfFile(anonymous, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[8000] = 'x';
  EXPECT_EQ(b[8000], 'x');
  CloseHandle(anonymous);
  // Views keep the section alive after its handle is closed.
  EXPECT_EQ(b[8000], 'x');
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
}

TEST(PrivateFolder, CreatedPrivateAndLinksRefused) {
  ASSERT_EQ(kvn::platform::ensure_private_folder(L"C:\\private"), 0u);
  kvn::platform::mapped_path mapped;
  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\private", mapped), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(mapped.host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(mapped.host.c_str(), 0777), 0);
  ASSERT_EQ(kvn::platform::ensure_private_folder(L"C:\\private"), 0u);
  ASSERT_EQ(::lstat(mapped.host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\linked", mapped), 0u);
  kvn::platform::mapped_path target;
  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\private", target), 0u);
  ASSERT_EQ(::symlink(target.host.c_str(), mapped.host.c_str()), 0);
  EXPECT_EQ(kvn::platform::ensure_private_folder(L"C:\\linked"), ERROR_DIRECTORY);
  ASSERT_EQ(::unlink(mapped.host.c_str()), 0);
  ASSERT_EQ(::symlink("/tmp", mapped.host.c_str()), 0);
  EXPECT_NE(kvn::platform::ensure_private_folder(L"C:\\linked"), 0u);
  HANDLE file = make_file(L"C:\\plain", 1, 'x');
  CloseHandle(file);
  EXPECT_EQ(kvn::platform::ensure_private_folder(L"C:\\plain"), ERROR_DIRECTORY);
}

TEST(ProcessQueries, AffinityAndShortPaths) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_NE(process, 0u);
  EXPECT_EQ(process & ~system, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system));

  HANDLE file = make_file(L"C:\\A Long Name.txt", 1, 'x');
  CloseHandle(file);
  wchar_t buffer[64];
  EXPECT_EQ(GetShortPathNameW(L"C:\\A Long Name.txt", buffer, 64), 18u);
  EXPECT_EQ(std::wstring(buffer), L"C:\\A Long Name.txt");
  EXPECT_EQ(GetShortPathNameW(L"C:\\A Long Name.txt", buffer, 5), 19u);
  EXPECT_EQ(GetShortPathNameW(L"C:\\absent.txt", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
