#include "platform/loader/ntdll_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/base/machine.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string folder() { return machine::current().drive_folder('C') + "/ProgramData/N"; }

std::string host_text(const std::string& name) {
  std::ifstream in(folder() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HANDLE create(const wchar_t* name, DWORD access, const std::string& text = "") {
  HANDLE file = CreateFileW((std::wstring(L"C:\\ProgramData\\N\\") + name).c_str(), access | FILE_WRITE_DATA, share_all,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file != INVALID_HANDLE_VALUE && !text.empty())
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return file;
}

// A FILE_RENAME_INFORMATION with its name in one buffer.
std::vector<std::byte> rename_info(const std::wstring& name, bool replace) {
  const std::size_t header = offsetof(FILE_RENAME_INFORMATION, FileName);
  std::vector<std::byte> buffer(header + (name.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->u.ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  std::memcpy(buffer.data() + header, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return buffer;
}

NTSTATUS rename_to(HANDLE file, const std::wstring& name, bool replace) {
  auto buffer = rename_info(name, replace);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation);
}

class NtdllFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(folder(), ec);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\N", nullptr));
  }
};

TEST_F(NtdllFile, ResolvedByNameFromNtdll) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")),
            reinterpret_cast<void*>(&NtQueryInformationFile));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")),
            reinterpret_cast<void*>(&NtSetInformationFile));
}

TEST_F(NtdllFile, NameInformationIsThePathBelowTheVolumeAndFollowsRenames) {
  HANDLE file = create(L"Name.log", DELETE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<std::byte> buffer(64 * 1024);
  IO_STATUS_BLOCK io{};
  auto name_of = [&] {
    const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.data());
    return std::wstring(reinterpret_cast<const WCHAR*>(buffer.data() + offsetof(FILE_NAME_INFORMATION, FileName)),
                        info->FileNameLength / sizeof(WCHAR));
  };
  ASSERT_EQ(NtQueryInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileNameInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(name_of(), L"\\ProgramData\\N\\Name.log");
  EXPECT_EQ(io.u.Status, STATUS_SUCCESS);

  ASSERT_EQ(rename_to(file, L"Other.log", false), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileNameInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(name_of(), L"\\ProgramData\\N\\Other.log");

  // A buffer that holds part of the name: the part, the full length, STATUS_BUFFER_OVERFLOW.
  const ULONG small = offsetof(FILE_NAME_INFORMATION, FileName) + 3 * sizeof(WCHAR);
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer.data(), small, FileNameInformation), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.data())->FileNameLength,
            std::wstring(L"\\ProgramData\\N\\Other.log").size() * sizeof(WCHAR));
  EXPECT_EQ(io.Information, small);
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer.data(), 2, FileNameInformation), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   static_cast<FILE_INFORMATION_CLASS>(8)),
            STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtQueryInformationFile(reinterpret_cast<HANDLE>(0x7ff0), &io, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), FileNameInformation),
            STATUS_INVALID_HANDLE);
  CloseHandle(file);
}

TEST_F(NtdllFile, RenameByHandle) {
  struct Case {
    const char* what;
    std::wstring name;
    bool replace;
    bool with_delete_right;
    NTSTATUS status;
    DWORD win32;
    const char* source_after;  // content of a.log after the call ("" = gone)
    const char* target_after;  // content of b.log after the call
  };
  const Case cases[] = {
      {"no replace onto an existing file", L"b.log", false, true, STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS,
       "A", "B"},
      {"replace onto an existing file", L"b.log", true, true, STATUS_SUCCESS, ERROR_SUCCESS, "", "A"},
      {"a full native path", L"\\??\\C:\\ProgramData\\N\\b.log", true, true, STATUS_SUCCESS, ERROR_SUCCESS, "", "A"},
      {"no DELETE right", L"b.log", true, false, STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED, "A", "B"},
      {"a relative path with a folder", L"sub\\b.log", true, true, STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME, "A",
       "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    HANDLE a = create(L"a.log", c.with_delete_right ? DELETE : 0, "A");
    HANDLE b = create(L"b.log", 0, "B");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    CloseHandle(b);
    SetLastError(1234);
    const NTSTATUS status = rename_to(a, c.name, c.replace);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(RtlNtStatusToDosError(status), c.win32);
    EXPECT_EQ(GetLastError(), 1234u);
    CloseHandle(a);
    EXPECT_EQ(fs::exists(folder() + "/a.log") ? host_text("a.log") : "", c.source_after);
    EXPECT_EQ(host_text("b.log"), c.target_after);
  }
}

TEST_F(NtdllFile, RenameRefusesARootDirectoryAndBadLengths) {
  HANDLE a = create(L"a.log", DELETE);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  auto buffer = rename_info(L"b.log", false);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  IO_STATUS_BLOCK io{};
  info->RootDirectory = a;
  EXPECT_EQ(NtSetInformationFile(a, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation),
            STATUS_NOT_SUPPORTED);
  info->RootDirectory = nullptr;
  info->FileNameLength = 1000;
  EXPECT_EQ(NtSetInformationFile(a, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtSetInformationFile(a, &io, buffer.data(), 4, FileRenameInformation), STATUS_INFO_LENGTH_MISMATCH);
  CloseHandle(a);
  EXPECT_TRUE(fs::exists(folder() + "/a.log"));
}

TEST_F(NtdllFile, DispositionDeletesWhenTheLastHandleCloses) {
  HANDLE file = create(L"gone.log", DELETE, "x");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFORMATION info{TRUE};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtSetInformationFile(file, &io, &info, sizeof info, FileDispositionInformation), STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(folder() + "/gone.log"));
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(folder() + "/gone.log"));

  file = create(L"kept.log", 0, "x");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const NTSTATUS status = NtSetInformationFile(file, &io, &info, sizeof info, FileDispositionInformation);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(RtlNtStatusToDosError(status), ERROR_ACCESS_DENIED);
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(folder() + "/kept.log"));
}

TEST_F(NtdllFile, BasicAndStandardInformation) {
  HANDLE file = create(L"info.bin", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, "12345");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  fs::create_hard_link(folder() + "/info.bin", folder() + "/second.bin");
  IO_STATUS_BLOCK io{};
  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
  EXPECT_EQ(standard.NumberOfLinks, 2u);
  EXPECT_FALSE(standard.Directory);

  FILE_BASIC_INFORMATION basic{};
  ASSERT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  FILE_BASIC_INFORMATION change{};
  change.LastWriteTime.QuadPart = 132000000000000000;  // 2019
  change.FileAttributes = FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(NtSetInformationFile(file, &io, &change, sizeof change, FileBasicInformation), STATUS_SUCCESS);
  ASSERT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
  EXPECT_EQ(basic.LastWriteTime.QuadPart, 132000000000000000);
  EXPECT_NE(basic.FileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic - 1, FileBasicInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  CloseHandle(file);
  SetFileAttributesW(L"C:\\ProgramData\\N\\info.bin", FILE_ATTRIBUTE_NORMAL);
}

// Append-only handles of several threads (and processes) each add whole writes at
// the end; none overwrites another.
TEST_F(NtdllFile, AppendOnlyWritesNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  HANDLE seed = create(L"append.log", 0);
  ASSERT_NE(seed, INVALID_HANDLE_VALUE);
  CloseHandle(seed);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      HANDLE file = CreateFileW(L"C:\\ProgramData\\N\\append.log", FILE_APPEND_DATA, share_all, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
      }
      CloseHandle(file);
    });
  }
  for (auto& thread : threads) thread.join();
  std::ifstream in(folder() + "/append.log");
  std::map<int, int> next;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace kvn::platform
