/*
 * Checks the private folder helper, the affinity masks of a process and the short path lookup on
 * real files. Drive paths go through the path mapper to their host paths, where lstat, chmod and
 * symlink prepare or inspect what the layer sees. Steps within a test build on each other: the
 * folder made first later serves as the target of a link.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/system/memory.h"
#include "platform/base/path_mapper.h"
#include "platform/files/private_folder.h"
#include "platform/processes/process_affinity.h"
#include "platform/files/short_path.h"
#include "platform/processes/waitable_process.h"

namespace {

// Returns the file still open and unshared, so the caller must close it before the path is used
// again. Size 0 skips the write and leaves an empty file.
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

TEST(PrivateFolder, CreatedPrivateAndLinksRefused) {
  ASSERT_EQ(kvn::platform::ensure_private_folder(L"C:\\private"), 0u);
  kvn::platform::mapped_path mapped;
  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\private", mapped), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(mapped.host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loosens the existing folder, so the second call must tighten it and not just accept it.
  ASSERT_EQ(::chmod(mapped.host.c_str(), 0777), 0);
  ASSERT_EQ(kvn::platform::ensure_private_folder(L"C:\\private"), 0u);
  ASSERT_EQ(::lstat(mapped.host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\linked", mapped), 0u);
  kvn::platform::mapped_path target;
  ASSERT_EQ(kvn::platform::path_mapper::current().map(L"C:\\private", target), 0u);
  ASSERT_EQ(::symlink(target.host.c_str(), mapped.host.c_str()), 0);
  // Refused although the target is a proper private folder: the link itself is the reason.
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
  // The process may use only processors the system has: masks 0011 and 1111 leave no bit over.
  EXPECT_EQ(process & ~system, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system));

  HANDLE file = make_file(L"C:\\A Long Name.txt", 1, 'x');
  CloseHandle(file);
  wchar_t buffer[64];
  // The path has 18 characters and comes back unchanged. With room for only 5, the next call
  // returns 19, which includes the terminator.
  EXPECT_EQ(GetShortPathNameW(L"C:\\A Long Name.txt", buffer, 64), 18u);
  EXPECT_EQ(std::wstring(buffer), L"C:\\A Long Name.txt");
  EXPECT_EQ(GetShortPathNameW(L"C:\\A Long Name.txt", buffer, 5), 19u);
  EXPECT_EQ(GetShortPathNameW(L"C:\\absent.txt", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
