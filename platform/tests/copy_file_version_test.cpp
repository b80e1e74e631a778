#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/copy_file.h"
#include "platform/files/file_version.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/loader/module.h"
#include "platform/tests/pe_image_builder.h"

namespace {

// CREATE_ALWAYS replaces a file left by an earlier case. A failed ASSERT leaves only this helper,
// not the test that called it.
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
  // One read into a 1 MiB buffer, cut afterwards to the bytes received; a larger file would come
  // back shortened, so test data has to stay below that.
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
  // The cast keeps the low byte, so index 37 holds 259 - 256 = 3, and any 256 bytes in a row hold
  // every value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  write_file(L"C:\\copytest\\source.bin", data);
  // Set after writing, and needed twice: the copy must take over both attributes, and the hidden
  // one makes a later overwrite fail.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\copytest\\source.bin", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  // The last argument asks for exclusive creation, which succeeds here only while copy.bin doesn't
  // exist yet.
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
  // copy.bin inherited the hidden attribute from source.bin, so this overwrite is refused although
  // exclusive creation isn't asked.
  EXPECT_FALSE(CopyFileW(L"C:\\copytest\\source.bin", L"C:\\copytest\\copy.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(L"C:\\copytest\\missing.bin", L"C:\\copytest\\x.bin", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing source must not leave an empty target behind.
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
  // Each 32-bit half packs two version parts, high word first: 0x00020003 and 0x00040005 stand for
  // 2.3.4.5. The second case is a 32-bit image, whose low half 0x4A3B0001 is 19003.1, so a part
  // above 255 is covered too.
  for (const Case& c : {Case{L"C:\\vertest\\a64.dll", 0x8664, false, 0x00020003, 0x00040005},
                        Case{L"C:\\vertest\\a32.exe", 0x14C, true, 0x000A0000, 0x4A3B0001}}) {
    write_file(c.path, kvn::testing::pe_image_builder::build(c.machine, kvn::testing::pe_version{c.ms, c.ls}, c.pe32));
    // Non-zero on purpose: the check for 0 below shows that the call writes it.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(c.path, &handle);
    // 52 bytes is the size of VS_FIXEDFILEINFO alone; the block also needs headers and strings
    // around it.
    ASSERT_GT(size, 52u);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(c.path, 0, size, block.data()));
    void* value = nullptr;
    UINT length = 0;
    // The path "\\" names the root block, whose value is the fixed information. For binary values
    // like this one the length is in bytes.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, c.ms);
    EXPECT_EQ(fixed->dwFileVersionLS, c.ls);
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\translation", &value, &length));
    // One language and code page pair, two 16-bit words.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(*static_cast<const std::uint16_t*>(value), 0x409);
    // Text values come as wide copies, their length in characters with the terminator.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    // The same text is expected for both images although their numeric versions differ, so the
    // string is not derived from the fixed information.
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"1.2.3.4");
    // Seven characters plus the terminator.
    EXPECT_EQ(length, 8u);
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\NoSuchBlock", &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
}

TEST(FileVersion, FilesWithoutAVersionResource) {
  CreateDirectoryW(L"C:\\vertest", nullptr);
  write_file(L"C:\\vertest\\plain.dll", kvn::testing::pe_image_builder::build(0x8664, std::nullopt));
  write_file(L"C:\\vertest\\text.dll", {'h', 'e', 'l', 'l', 'o'});
  std::vector<std::uint8_t> truncated = kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2});
  // The resource data starts at 0x200 in these images, as the patches in the next test show, so
  // only its first 0x20 bytes remain and the data entry is cut off.
  truncated.resize(0x220);
  write_file(L"C:\\vertest\\truncated.dll", truncated);
  struct Case {
    const wchar_t* path;
    DWORD error;
  };
  // The errors tell three situations apart: a sound image without the resource, a file that is no
  // usable image, and no file at all.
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
  // The data entry is 16 bytes long and begins with a 4-byte offset, then this size. The entry is
  // therefore at 0x48 and the version block right behind it, at 0x58. Eight bytes is far less than
  // the block's own length word claims.
  std::memcpy(image.data() + 0x200 + 0x4C, &short_size, 4);
  write_file(L"C:\\vertest\\overlong.dll", image);
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\vertest\\overlong.dll", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  // A block whose length word is shorter than its own header is no block.
  for (const std::uint16_t declared : {std::uint16_t{0}, std::uint16_t{4}}) {
    // A block header is three 16-bit words, 6 bytes, so lengths of 0 and 4 both fall short. A
    // fresh image is built each round so that only this word differs.
    std::vector<std::uint8_t> tiny = kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2});
    std::memcpy(tiny.data() + 0x200 + 0x58, &declared, 2);  // the block's first word
    write_file(L"C:\\vertest\\tiny.dll", tiny);
    EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\vertest\\tiny.dll", &handle), 0u) << declared;
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    std::vector<std::uint8_t> out(256);
    // Asking for the data directly, without heeding the failed size query, must be refused as
    // well.
    EXPECT_FALSE(GetFileVersionInfoW(L"C:\\vertest\\tiny.dll", 0, 256, out.data())) << declared;
  }

  write_file(L"C:\\vertest\\whole.dll", kvn::testing::pe_image_builder::build(0x8664, kvn::testing::pe_version{1, 2}));
  const DWORD size = GetFileVersionInfoSizeW(L"C:\\vertest\\whole.dll", &handle);
  ASSERT_GT(size, 100u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  // Both lookups succeed on the whole block first, so the failures below can only come from the
  // shorter length.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
  const wchar_t* const text_path = L"\\StringFileInfo\\040904b0\\FileVersion";
  ASSERT_TRUE(VerQueryValueW(block.data(), text_path, &value, &length));
  // Cut to 40 bytes (the fixed information lies beyond): the rest of the buffer
  // still holds the earlier copy, which must not be read.
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, 40, block.data()));
  // The header takes 6 bytes and the key VS_VERSION_INFO with its terminator 32; padded to a
  // multiple of four that is 40, exactly where the fixed information would begin.
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\", &value, &length));
  EXPECT_FALSE(VerQueryValueW(block.data(), text_path, &value, &length));

  // A whole block without room for the wide copies: binary values are read, text
  // values refused, and nothing past the buffer (sized exactly) or from an earlier
  // copy's room is read.
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, size, block.data()));
  // The block's first word is its own length, without the extra room that the reported size
  // includes for wide copies.
  std::uint16_t block_length = 0;
  std::memcpy(&block_length, block.data(), 2);
  // The two ends of the range: no extra room at all, and one byte less than the full size.
  for (const DWORD short_length : {DWORD{block_length}, size - 1}) {
    ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, short_length, block.data()));
    EXPECT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    EXPECT_FALSE(VerQueryValueW(block.data(), text_path, &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // `block` is larger than the copied length, so a read past the end would stay inside it; this
    // buffer ends where the data does.
    std::vector<std::uint8_t> exact(short_length);
    ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\whole.dll", 0, short_length, exact.data()));
    EXPECT_FALSE(VerQueryValueW(exact.data(), text_path, &value, &length));
  }
}

// Resolves links before mapping a host path to its Windows form. When the path can't be resolved,
// canonical gives an empty result and the path is mapped as it was given.
std::wstring windows_path_of(const std::string& host) {
  std::error_code ignored;
  const std::string canonical = std::filesystem::canonical(host, ignored).string();
  return kvn::platform::path_mapper::current().to_windows(canonical.empty() ? host : canonical);
}

// packed(2, 3) is 0x00020003, the layout of the version halves in VS_FIXEDFILEINFO. `low` must fit
// in 16 bits, or it would spill into the high part.
std::uint32_t packed(std::uint32_t high, std::uint32_t low) { return (high << 16) | low; }

// The project's ELF binaries carry their version resource in a note; the file
// functions read it through the file's Windows path (Z:).
TEST(FileVersion, ReadsTheVersionResourceOfTheProjectsElfBinaries) {
  wchar_t program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  ASSERT_EQ(program[0], L'Z');
  unsigned parts[4] = {};
  // All four numbers must be parsed, since both halves of the fixed version are built from them.
  ASSERT_EQ(std::sscanf(KVN_TEST_FILE_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4);
  const std::wstring product_id = kvn::platform::from_utf8(KVN_TEST_PRODUCT_ID);
  struct Case {
    std::wstring path;
    DWORD file_type;
    std::vector<std::pair<const wchar_t*, std::wstring>> strings;
  };
  // File type 1 is an application and 2 a library. ProductId is asked for twice with different
  // letter case, because lookups must ignore case.
  const Case cases[] = {
      {program, 1,
       {{L"\\StringFileInfo\\040904b0\\ProductId", product_id},
        {L"\\stringfileinfo\\040904B0\\PRODUCTID", product_id},
        {L"\\StringFileInfo\\040904b0\\ModuleId", kvn::platform::from_utf8(KVN_TEST_MODULE_ID)},
        {L"\\StringFileInfo\\040904b0\\CompanyName", kvn::platform::from_utf8(KVN_TEST_COMPANY_NAME)},
        {L"\\StringFileInfo\\040904b0\\ProductName", kvn::platform::from_utf8(KVN_TEST_PRODUCT_NAME)},
        {L"\\StringFileInfo\\040904b0\\FileVersion", kvn::platform::from_utf8(KVN_TEST_FILE_VERSION)},
        {L"\\StringFileInfo\\040904b0\\FileDescription", L"Platform tests"}}},
      {windows_path_of(KVN_TEST_MODULE_PATH), 2,
       {{L"\\StringFileInfo\\040904b0\\ProductId", L"korvane-testmodule"},
        {L"\\StringFileInfo\\040904b0\\ModuleId", L"testmodule"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kvn::platform::to_utf8(c.path));
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(c.path.c_str(), &handle);
    ASSERT_GT(size, 0u) << GetLastError();
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(c.path.c_str(), 0, size, block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, packed(parts[0], parts[1]));
    EXPECT_EQ(fixed->dwFileVersionLS, packed(parts[2], parts[3]));
    EXPECT_EQ(fixed->dwFileType, c.file_type);
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<const std::uint16_t*>(value)[0], 0x0409);
    // Code page 1200 is 0x04B0, so this pair matches the 040904b0 in the string paths.
    EXPECT_EQ(static_cast<const std::uint16_t*>(value)[1], 1200);
    for (const auto& [name, expected] : c.strings) {
      ASSERT_TRUE(VerQueryValueW(block.data(), name, &value, &length)) << kvn::platform::to_utf8(name);
      EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), expected);
      // Text lengths count characters, including the terminator.
      EXPECT_EQ(length, expected.size() + 1);
    }
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\NoSuchValue", &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
}

// An ELF file is searched through its program headers, or its section headers
// when it has none; one without our note has no resources.
TEST(FileVersion, ElfFilesWithAndWithoutTheNote) {
  CreateDirectoryW(L"C:\\vertest", nullptr);
  std::ifstream source(KVN_TEST_MODULE_PATH, std::ios::binary);
  const std::vector<std::uint8_t> module{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
  // The patches below write inside the 64-byte ELF header, so the module must have at least that
  // much.
  ASSERT_GT(module.size(), 64u);
  std::vector<std::uint8_t> sections_only = module;
  // With no program headers counted, the note can only be reached through the section headers.
  std::memset(sections_only.data() + 0x38, 0, 2);  // e_phnum
  write_file(L"C:\\vertest\\sections.so", sections_only);
  std::vector<std::uint8_t> bad_headers = module;
  // The offset becomes 0x7F7F7F7F7F7F7F7F, so large that a bounds check has to reject it before
  // anything is read there.
  std::memset(bad_headers.data() + 0x20, 0x7F, 8);  // e_phoff far past the end
  write_file(L"C:\\vertest\\bad_headers.so", bad_headers);
  // A bare header with both table counts zeroed is consistent in itself: it has nothing to search,
  // so the answer is "no resource", not "bad format".
  std::vector<std::uint8_t> header_only(module.begin(), module.begin() + 64);
  std::memset(header_only.data() + 0x38, 0, 2);  // e_phnum
  std::memset(header_only.data() + 0x3C, 0, 2);  // e_shnum
  write_file(L"C:\\vertest\\header_only.so", header_only);
  // The same 64 bytes with the counts left in place: they now promise tables beyond the end of the
  // file, which makes it malformed.
  write_file(L"C:\\vertest\\truncated.so", std::vector<std::uint8_t>(module.begin(), module.begin() + 64));
  std::vector<std::uint8_t> elf32 = module;
  // Byte 4 of an ELF file is its class, and 1 means 32-bit; the rest still has the 64-bit layout.
  elf32[4] = 1;
  write_file(L"C:\\vertest\\elf32.so", elf32);
  // The C library already loaded in this process serves as a complete ELF file that lacks the
  // note.
  const std::wstring libc = windows_path_of(kvn::platform::module_host_path(GetModuleHandleW(L"libc.so.6")));

  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(L"C:\\vertest\\sections.so", &handle);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\vertest\\sections.so", 0, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductId", &value, &length));
  // The value must match the one found through the program headers in the previous test.
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"korvane-testmodule");

  struct Case {
    std::wstring path;
    DWORD error;
  };
  for (const Case& c : {Case{libc, ERROR_RESOURCE_DATA_NOT_FOUND},
                        Case{L"C:\\vertest\\header_only.so", ERROR_RESOURCE_DATA_NOT_FOUND},
                        Case{L"C:\\vertest\\truncated.so", ERROR_BAD_EXE_FORMAT},
                        Case{L"C:\\vertest\\bad_headers.so", ERROR_BAD_EXE_FORMAT},
                        Case{L"C:\\vertest\\elf32.so", ERROR_BAD_EXE_FORMAT}}) {
    SCOPED_TRACE(kvn::platform::to_utf8(c.path));
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
