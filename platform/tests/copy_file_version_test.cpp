#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_version.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/tests/pe_image_builder.h"

namespace {

void write_file(const std::wstring& path, const std::vector<std::uint8_t>& data) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  CloseHandle(file);
}

std::vector<std::uint8_t> read_file(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> data(1 << 20);
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr));
  CloseHandle(file);
  data.resize(read);
  return data;
}

TEST(CopyFile, CopiesDataAttributesAndTimeAndCreatesExclusivelyWhenAsked) {
  CreateDirectoryW(L"C:\\copytest", nullptr);
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  write_file(L"C:\\copytest\\source.bin", data);
  ASSERT_TRUE(SetFileAttributesW(L"C:\\copytest\\source.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  ASSERT_TRUE(CopyFileW(L"C:\\copytest\\source.bin", L"C:\\copytest\\copy.bin", TRUE)) << GetLastError();
  EXPECT_EQ(read_file(L"C:\\copytest\\copy.bin"), data);
  EXPECT_EQ(GetFileAttributesW(L"C:\\copytest\\copy.bin"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  WIN32_FILE_ATTRIBUTE_DATA source{}, copy{};
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\copytest\\source.bin", GetFileExInfoStandard, &source));
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\copytest\\copy.bin", GetFileExInfoStandard, &copy));
  EXPECT_EQ(source.ftLastWriteTime.dwLowDateTime, copy.ftLastWriteTime.dwLowDateTime);
  EXPECT_EQ(source.ftLastWriteTime.dwHighDateTime, copy.ftLastWriteTime.dwHighDateTime);

  // An existing target: exclusive creation refuses and leaves it alone.
  write_file(L"C:\\copytest\\other.bin", {1, 2, 3});
  EXPECT_FALSE(CopyFileW(L"C:\\copytest\\source.bin", L"C:\\copytest\\other.bin", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_file(L"C:\\copytest\\other.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
  // Overwriting is allowed, but not onto a hidden or read-only file.
  ASSERT_TRUE(CopyFileW(L"C:\\copytest\\source.bin", L"C:\\copytest\\other.bin", FALSE));
  EXPECT_EQ(read_file(L"C:\\copytest\\other.bin"), data);
  EXPECT_FALSE(CopyFileW(L"C:\\copytest\\source.bin", L"C:\\copytest\\copy.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(L"C:\\copytest\\missing.bin", L"C:\\copytest\\x.bin", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(L"C:\\copytest\\x.bin"), INVALID_FILE_ATTRIBUTES);
}

TEST(FileVersion, ReadsTheFixedInformationOfPe32AndPe32PlusImages) {
  CreateDirectoryW(L"C:\\vertest", nullptr);
  struct Case {
    const wchar_t* path;
    std::uint16_t machine;
    bool pe32;
    std::uint32_t ms, ls;
  };
  for (const Case& c : {Case{L"C:\\vertest\\a64.dll", 0x8664, false, 0x00020003, 0x00040005},
                        Case{L"C:\\vertest\\a32.exe", 0x14C, true, 0x000A0000, 0x4A3B0001}}) {
    write_file(c.path, kvn::testing::pe_image_builder::build(c.machine, kvn::testing::pe_version{c.ms, c.ls}, c.pe32));
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(c.path, &handle);
    ASSERT_GT(size, 52u);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(c.path, 0, size, block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, c.ms);
    EXPECT_EQ(fixed->dwFileVersionLS, c.ls);
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\translation", &value, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(*static_cast<const std::uint16_t*>(value), 0x409);
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\NoSuchBlock", &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
}

TEST(FileVersion, FilesWithoutAVersionResource) {
  CreateDirectoryW(L"C:\\vertest", nullptr);
  write_file(L"C:\\vertest\\plain.dll", kvn::testing::pe_image_builder::build(0x8664, std::nullopt));
  write_file(L"C:\\vertest\\text.dll", {'h', 'e', 'l', 'l', 'o'});
  std::vector<std::uint8_t> truncated = kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2});
  truncated.resize(0x220);
  write_file(L"C:\\vertest\\truncated.dll", truncated);
  struct Case {
    const wchar_t* path;
    DWORD error;
  };
  for (const Case& c : {Case{L"C:\\vertest\\plain.dll", ERROR_RESOURCE_DATA_NOT_FOUND},
                        Case{L"C:\\vertest\\text.dll", ERROR_BAD_EXE_FORMAT},
                        Case{L"C:\\vertest\\truncated.dll", ERROR_BAD_EXE_FORMAT},
                        Case{L"C:\\vertest\\missing.dll", ERROR_FILE_NOT_FOUND}}) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// A version block is only read within its own bytes: a block that claims more
// than its resource holds is refused, and a block cut to a short buffer ends
// where the copy ends.
TEST(FileVersion, BlocksAreReadOnlyWithinTheirBytes) {
  CreateDirectoryW(L"C:\\vertest", nullptr);
  std::vector<std::uint8_t> image = kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2});
  const std::uint32_t short_size = 8;  // the resource's data entry: the block's size
  std::memcpy(image.data() + 0x200 + 0x4C, &short_size, 4);
  write_file(L"C:\\vertest\\overlong.dll", image);
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\vertest\\overlong.dll", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

  write_file(L"C:\\vertest\\whole.dll", kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2}));
  const DWORD size = GetFileVersionInfoSizeW(L"C:\\vertest\\whole.dll", &handle);
  ASSERT_GT(size, 100u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
  // Cut to 40 bytes (the fixed information lies beyond): the rest of the buffer
  // still holds the earlier copy, which must not be read.
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, 40, block.data()));
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\", &value, &length));
}

}  // namespace
