// The root library's open and I/O paths over the native file calls of the
// system's ntdll table.
#include <gtest/gtest.h>

#include <string>

#include "framework/root/file_io.h"
#include "framework/root/file_open.h"
#include "framework/root/generic_file.h"
#include "framework/root/nt_table.h"
#include "framework/root/os_info.h"
#include "framework/root/root_paths.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/loader/ntdll.h"
#include "platform/loader/ntdll_file.h"

namespace kvn::root {
namespace {

class NativeRootFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nt_table_start(), 0u); }
  void TearDown() override {
    system_info().os_generation = saved_generation_;
    nt_table_stop();
  }

  // A file of the given text, read-only when asked.
  static void make_file(const wchar_t* path, const char* text, bool read_only) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &n, nullptr));
    CloseHandle(h);
    if (read_only) {
      ASSERT_TRUE(SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY));
    }
  }
  static bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

 private:
  std::uint32_t saved_generation_ = system_info().os_generation;
};

TEST_F(NativeRootFile, TableHoldsTheSystemsFileCalls) {
  auto& t = nt();
  EXPECT_EQ(reinterpret_cast<void*>(t.NtCreateFile), reinterpret_cast<void*>(&::NtCreateFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtReadFile), reinterpret_cast<void*>(&::NtReadFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtWriteFile), reinterpret_cast<void*>(&::NtWriteFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtQueryInformationFile), reinterpret_cast<void*>(&::NtQueryInformationFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtSetInformationFile), reinterpret_cast<void*>(&::NtSetInformationFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtFsControlFile), reinterpret_cast<void*>(&::NtFsControlFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtDeviceIoControlFile), reinterpret_cast<void*>(&::NtDeviceIoControlFile));
  EXPECT_EQ(reinterpret_cast<void*>(t.NtClose), reinterpret_cast<void*>(&::NtClose));
}

// Opens with the native flags go through NtCreateFile: features only it provides
// are available, the I/O status tells a created file, append positions at the end
// through the file information calls, and reads go through NtReadFile (which
// reports the end of the file as such).
TEST_F(NativeRootFile, OpenAndTransfersTakeTheNativeRoute) {
  handle_record* record = nullptr;
  ASSERT_EQ(open_file(L"C:\\native.bin", open_read | open_write | open_create | open_if_missing | open_native | 0x200000,
                      &record),
            0u);
  EXPECT_TRUE(record->flags & handle_created);
  std::uint32_t done = 0;
  EXPECT_EQ(write_at(record, 4, "abcd", 4, &done), 0u);
  EXPECT_EQ(done, 4u);
  char back[8] = {};
  EXPECT_EQ(read_at(record, 5, back, 8, &done), 0u);
  EXPECT_EQ(std::string(back, done), "bcd");
  EXPECT_EQ(read_at(record, 8, back, 4, &done), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(done, 0u);
  close_file(record);
  EXPECT_EQ(open_file(L"C:\\native.bin", open_write | open_create | open_if_missing | open_native, &record),
            static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  ASSERT_EQ(open_file(L"C:\\native.bin", open_write | open_if_missing | open_append | open_native, &record), 0u);
  EXPECT_FALSE(record->flags & handle_created);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(record->handle, "!", 1, &n, nullptr));
  close_file(record);

  // An asynchronous native handle transfers at offsets only.
  ASSERT_EQ(open_file(L"C:\\native.bin", open_read | open_asynchronous | open_native, &record), 0u);
  EXPECT_EQ(read_at(record, 4, back, 5, &done), 0u);
  EXPECT_EQ(std::string(back, done), "abcd!");
  close_file(record);

  ASSERT_TRUE(CreateDirectoryW(L"C:\\nfolder", nullptr));
  ASSERT_EQ(open_file(L"C:\\nfolder", open_read | open_directory | open_native, &record), 0u);
  close_file(record);
  EXPECT_EQ(open_file(L"C:\\native.bin", open_read | open_directory | open_native, &record),
            static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(open_file(L"C:\\nfolder", open_read | open_native, &record), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(check_file(L"C:\\native.bin", check_readable), 1);
  EXPECT_EQ(create_directory(L"C:\\nfolder\\made", nullptr), 0u);
  EXPECT_EQ(create_directory(L"C:\\nfolder\\made", nullptr), 183u);
}

// A read-only file is deleted as on Windows: with the attribute ignored where the
// system has that (generation 23 on), else by clearing it once the disposition
// answered STATUS_CANNOT_DELETE; without clearing asked, the file stays and the
// code says why.
TEST_F(NativeRootFile, MarkForDeletionOfAReadOnlyFile) {
  struct Case {
    const char* what;
    std::uint32_t generation;
    bool read_only;
    bool clear_read_only;
    DWORD code;
    bool gone;
  };
  const Case cases[] = {
      {"Windows 10, clearing", 30, true, true, 0, true},
      {"Windows 10, not clearing", 30, true, false, ERROR_ACCESS_DENIED, false},
      {"Windows 10, a writable file", 30, false, false, 0, true},
      {"before the extended disposition, clearing", 19, true, true, 0, true},
      {"before the extended disposition, not clearing", 19, true, false, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system_info().os_generation = c.generation;
    make_file(L"C:\\doomed.txt", "x", c.read_only);
    handle_record* record = nullptr;
    ASSERT_EQ(open_file(L"C:\\doomed.txt", open_read | open_delete | open_write_attributes_if_allowed |
                                              open_share_read | open_share_delete,
                        &record),
              0u);
    EXPECT_EQ(mark_for_deletion(record, c.clear_read_only), c.code);
    close_file(record);
    EXPECT_EQ(!exists(L"C:\\doomed.txt"), c.gone);
    SetFileAttributesW(L"C:\\doomed.txt", FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_EQ(mark_for_deletion(nullptr, true), 160u);
}

// The buffered file deletes a read-only file when it closes (delete_on_close 0x80
// to 0xFE clear the attribute); 0xFF leaves it and Close reports the failure.
TEST_F(NativeRootFile, CloseDeletesAReadOnlyFileOrReportsWhyNot) {
  system_info().os_generation = 30;
  for (std::uint8_t mode : {std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(int(mode));
    make_file(L"C:\\closing.txt", "x", true);
    CGenericFile file;
    ASSERT_EQ(open_file(L"C:\\closing.txt", open_read | open_delete | open_share_read, &file.handle), 0u);
    file.delete_on_close = mode;
    const std::uint32_t code = file.Close();
    if (mode == 0x80) {
      EXPECT_EQ(code, 0u);
      EXPECT_FALSE(exists(L"C:\\closing.txt"));
    } else {
      EXPECT_EQ(code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(file.last_error, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
      EXPECT_TRUE(exists(L"C:\\closing.txt"));
      EXPECT_EQ(file.Close(), 0u);  // nothing left to close
    }
  }
  // Delete-on-close asked at the open: a read-only file can't be opened so.
  handle_record* record = nullptr;
  EXPECT_EQ(open_file(L"C:\\closing.txt", open_read | open_delete_on_close | open_native, &record),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(open_file(L"C:\\closing.txt", open_read | open_delete_on_close, &record),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetFileAttributesW(L"C:\\closing.txt", FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(open_file(L"C:\\closing.txt", open_read | open_delete_on_close | open_native, &record), 0u);
  close_file(record);
  EXPECT_FALSE(exists(L"C:\\closing.txt"));
}

}  // namespace
}  // namespace kvn::root
