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
#include "platform/files/file_locks.h"
#include "platform/pipes/named_pipe.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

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
  const std::pair<const char*, void*> natives[] = {
      {"NtQueryInformationFile", reinterpret_cast<void*>(&NtQueryInformationFile)},
      {"NtSetInformationFile", reinterpret_cast<void*>(&NtSetInformationFile)},
      {"NtCreateFile", reinterpret_cast<void*>(&NtCreateFile)},
      {"NtOpenFile", reinterpret_cast<void*>(&NtOpenFile)},
      {"NtReadFile", reinterpret_cast<void*>(&NtReadFile)},
      {"NtWriteFile", reinterpret_cast<void*>(&NtWriteFile)},
      {"NtFsControlFile", reinterpret_cast<void*>(&NtFsControlFile)},
      {"NtDeviceIoControlFile", reinterpret_cast<void*>(&NtDeviceIoControlFile)},
  };
  for (const auto& [name, address] : natives)
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, name)), address) << name;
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
  EXPECT_EQ(NtQueryInformationFile(reinterpret_cast<HANDLE>(0x7ff12344), &io, buffer.data(),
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

// A read-only file can't be marked for deletion (STATUS_CANNOT_DELETE, which
// callers take as the cue to clear the attribute) unless the extended disposition
// asks to ignore the attribute.
TEST_F(NtdllFile, DispositionOfAReadOnlyFile) {
  struct Case {
    const char* what;
    FILE_INFORMATION_CLASS information_class;
    ULONG flags;  // FileDispositionInformationEx flags, or DeleteFile
    NTSTATUS status;
    bool gone;
  };
  const Case cases[] = {
      {"plain", FileDispositionInformation, TRUE, STATUS_CANNOT_DELETE, false},
      {"extended, POSIX", FileDispositionInformationEx, FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS,
       STATUS_CANNOT_DELETE, false},
      {"extended, ignoring read-only", FileDispositionInformationEx,
       FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS | FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE,
       STATUS_SUCCESS, true},
      {"extended, unknown flag", FileDispositionInformationEx, FILE_DISPOSITION_DELETE | 0x1000,
       STATUS_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    HANDLE maker = create(L"ro.log", 0, "x");
    ASSERT_NE(maker, INVALID_HANDLE_VALUE);
    CloseHandle(maker);
    ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\N\\ro.log", FILE_ATTRIBUTE_READONLY));
    HANDLE file = CreateFileW(L"C:\\ProgramData\\N\\ro.log", DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    IO_STATUS_BLOCK io{};
    FILE_DISPOSITION_INFORMATION plain{static_cast<BOOLEAN>(c.flags)};
    FILE_DISPOSITION_INFORMATION_EX extended{c.flags};
    const NTSTATUS status =
        c.information_class == FileDispositionInformation
            ? NtSetInformationFile(file, &io, &plain, sizeof plain, c.information_class)
            : NtSetInformationFile(file, &io, &extended, sizeof extended, c.information_class);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(io.u.Status, c.status);
    EXPECT_NE(GetFileAttributesW(L"C:\\ProgramData\\N\\ro.log") & FILE_ATTRIBUTE_READONLY, 0u);
    CloseHandle(file);
    EXPECT_EQ(!fs::exists(folder() + "/ro.log"), c.gone);
  }
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_CANNOT_DELETE), ERROR_ACCESS_DENIED);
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

// NtCreateFile on a name of the folder N; the status, with the handle in *out
// (closed by the caller) and the I/O status in *io.
NTSTATUS nt_create(std::wstring name, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* out,
                   IO_STATUS_BLOCK* io, ULONG file_attributes = 0) {
  if (name.rfind(L"\\", 0) != 0 && name.find(L':') == std::wstring::npos) name = L"\\??\\C:\\ProgramData\\N\\" + name;
  UNICODE_STRING text{};
  RtlInitUnicodeString(&text, name.c_str());
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  *out = nullptr;
  return NtCreateFile(out, access, &attributes, io, nullptr, file_attributes, share_all, disposition, options,
                      nullptr, 0);
}

constexpr ULONG sync_file = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
constexpr ACCESS_MASK read_write = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

TEST_F(NtdllFile, CreateFileDispositions) {
  struct Case {
    const char* what;
    bool exists;
    ULONG disposition;
    NTSTATUS status;
    ULONG_PTR information;
    const char* content_after;  // nullptr: no file
  };
  const Case cases[] = {
      {"create, new", false, FILE_CREATE, STATUS_SUCCESS, FILE_CREATED, ""},
      {"create, existing", true, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old"},
      {"open, missing", false, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {"open, existing", true, FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, "old"},
      {"open-if, new", false, FILE_OPEN_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"open-if, existing", true, FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, "old"},
      {"overwrite, existing", true, FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"overwrite, missing", false, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {"overwrite-if, existing", true, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"overwrite-if, new", false, FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_CREATED, ""},
      {"supersede, existing", true, FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {"bad disposition", true, 6, STATUS_INVALID_PARAMETER, 0, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.exists) CloseHandle(create(L"f.txt", 0, "old"));
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    io.Information = 77;
    SetLastError(1234);
    EXPECT_EQ(nt_create(L"f.txt", read_write, c.disposition, sync_file, &file, &io), c.status);
    EXPECT_EQ(io.u.Status, c.status);
    EXPECT_EQ(io.Information, c.information);
    EXPECT_EQ(GetLastError(), 1234u);
    if (NT_SUCCESS(c.status)) { EXPECT_EQ(NtClose(file), STATUS_SUCCESS); }
    EXPECT_EQ(fs::exists(folder() + "/f.txt"), c.content_after != nullptr);
    if (c.content_after) { EXPECT_EQ(host_text("f.txt"), c.content_after); }
  }
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(nt_create(L"missing\\f.txt", read_write, FILE_CREATE, sync_file, &file, &io),
            STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND);
}

// Native names are taken as they are: only the DOS devices namespace, no
// components that a Win32 path would resolve.
TEST_F(NtdllFile, CreateFileNames) {
  CloseHandle(create(L"a.txt", 0, "a"));
  struct Case {
    const wchar_t* name;
    NTSTATUS status;
  };
  const Case cases[] = {
      {L"\\??\\C:\\ProgramData\\N\\a.txt", STATUS_SUCCESS},
      {L"\\??\\c:\\programdata\\n\\A.TXT", STATUS_SUCCESS},
      {L"\\DosDevices\\C:\\ProgramData\\N\\a.txt", STATUS_SUCCESS},
      {L"\\GLOBAL??\\C:\\ProgramData\\N\\a.txt", STATUS_SUCCESS},
      {L"C:\\ProgramData\\N\\a.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {L"\\Device\\HarddiskVolume1\\ProgramData\\N\\a.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {L"\\??\\C:\\ProgramData\\N\\..\\N\\a.txt", STATUS_OBJECT_NAME_INVALID},
      {L"\\??\\C:\\ProgramData\\N\\.\\a.txt", STATUS_OBJECT_NAME_INVALID},
      {L"\\??\\C:\\ProgramData\\N\\\\a.txt", STATUS_OBJECT_NAME_INVALID},
      {L"\\??\\C:\\ProgramData/N\\a.txt", STATUS_OBJECT_NAME_INVALID},
      {L"\\??\\C:", STATUS_OBJECT_NAME_INVALID},
      {L"\\??\\UNC\\server\\share\\a.txt", STATUS_BAD_NETWORK_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(nt_create(c.name, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, sync_file, &file, &io), c.status);
    if (NT_SUCCESS(c.status)) NtClose(file);
  }
  // A name with a NUL inside it is refused, not cut at the NUL.
  std::wstring with_nul = L"\\??\\C:\\ProgramData\\N\\a.txt";
  with_nul.insert(with_nul.size() - 4, 1, L'\0');
  UNICODE_STRING text{static_cast<USHORT>(with_nul.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(with_nul.size() * sizeof(WCHAR)), with_nul.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, 0, nullptr, nullptr};
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtOpenFile(&file, GENERIC_READ | SYNCHRONIZE, &attributes, &io, share_all, sync_file),
            STATUS_OBJECT_NAME_INVALID);
}

TEST_F(NtdllFile, CreateFolderAndKindChecks) {
  HANDLE folder_handle = nullptr;
  IO_STATUS_BLOCK io{};
  constexpr ULONG as_folder = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
  ASSERT_EQ(nt_create(L"sub", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN_IF, as_folder, &folder_handle, &io,
                      FILE_ATTRIBUTE_DIRECTORY),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, FILE_CREATED);
  EXPECT_TRUE(fs::is_directory(folder() + "/sub"));
  NtClose(folder_handle);
  ASSERT_EQ(nt_create(L"sub", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN_IF, as_folder, &folder_handle, &io),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, FILE_OPENED);
  NtClose(folder_handle);
  EXPECT_EQ(nt_create(L"sub", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE, as_folder, &folder_handle, &io),
            STATUS_OBJECT_NAME_COLLISION);
  // Without FILE_NON_DIRECTORY_FILE a folder opens as a folder.
  ASSERT_EQ(nt_create(L"sub", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, &folder_handle,
                      &io),
            STATUS_SUCCESS);
  NtClose(folder_handle);

  CloseHandle(create(L"plain.txt", 0, "x"));
  struct Case {
    const char* what;
    const wchar_t* name;
    ULONG disposition;
    ULONG options;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"a file as a folder", L"plain.txt", FILE_OPEN, as_folder, STATUS_NOT_A_DIRECTORY},
      {"a file as a new folder", L"plain.txt", FILE_OPEN_IF, as_folder, STATUS_NOT_A_DIRECTORY},
      {"a folder as a file", L"sub", FILE_OPEN, sync_file, STATUS_FILE_IS_A_DIRECTORY},
      {"a folder overwritten as a file", L"sub", FILE_OVERWRITE_IF, sync_file, STATUS_FILE_IS_A_DIRECTORY},
      {"a folder overwritten", L"sub", FILE_OVERWRITE_IF, as_folder, STATUS_INVALID_PARAMETER},
      {"both kinds", L"sub", FILE_OPEN, as_folder | FILE_NON_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
      {"both synchronous options", L"plain.txt", FILE_OPEN, sync_file | FILE_SYNCHRONOUS_IO_ALERT,
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE file = nullptr;
    EXPECT_EQ(nt_create(c.name, read_write, c.disposition, c.options, &file, &io), c.status);
    if (NT_SUCCESS(io.u.Status)) NtClose(file);
  }
  HANDLE file = nullptr;
  // Synchronous I/O needs SYNCHRONIZE; delete-on-close needs DELETE.
  EXPECT_EQ(nt_create(L"plain.txt", GENERIC_READ, FILE_OPEN, sync_file, &file, &io), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(nt_create(L"plain.txt", read_write, FILE_OPEN, sync_file | FILE_DELETE_ON_CLOSE, &file, &io),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(fs::is_directory(folder() + "/sub"));
  EXPECT_EQ(host_text("plain.txt"), "x");
}

TEST_F(NtdllFile, CreateFileDeleteOnClose) {
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(nt_create(L"temp.txt", read_write | DELETE, FILE_CREATE, sync_file | FILE_DELETE_ON_CLOSE, &file, &io),
            STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(folder() + "/temp.txt"));
  NtClose(file);
  EXPECT_FALSE(fs::exists(folder() + "/temp.txt"));

  CloseHandle(create(L"ro.txt", 0, "x"));
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\N\\ro.txt", FILE_ATTRIBUTE_READONLY));
  const NTSTATUS status =
      nt_create(L"ro.txt", GENERIC_READ | SYNCHRONIZE | DELETE, FILE_OPEN, sync_file | FILE_DELETE_ON_CLOSE, &file, &io);
  EXPECT_EQ(status, STATUS_CANNOT_DELETE);
  EXPECT_EQ(RtlNtStatusToDosError(status), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(folder() + "/ro.txt"));
}

LONGLONG file_pointer(HANDLE file) {
  LARGE_INTEGER zero{}, now{};
  SetFilePointerEx(file, zero, &now, FILE_CURRENT);
  return now.QuadPart;
}

TEST_F(NtdllFile, ReadAndWriteAtOffsets) {
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(nt_create(L"io.bin", read_write, FILE_CREATE, sync_file, &file, &io), STATUS_SUCCESS);
  LARGE_INTEGER at{};
  at.QuadPart = 10;
  char text[] = "hello";
  SetLastError(1234);
  ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, text, 5, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 5u);
  EXPECT_EQ(file_pointer(file), 15);  // a synchronous handle's pointer follows the transfer
  // The file pointer: a null offset, or FILE_USE_FILE_POINTER_POSITION.
  char more[] = "!!";
  ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, more, 2, nullptr, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER end{};
  end.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  end.u.HighPart = -1;
  ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, more, 1, &end, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(host_text("io.bin"), std::string(10, '\0') + "hello!!!");

  char back[8] = {};
  at.QuadPart = 12;
  ASSERT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, back, 8, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 6u);
  EXPECT_EQ(std::string(back, 6), "llo!!!");
  LARGE_INTEGER pointer{};
  pointer.u.LowPart = FILE_USE_FILE_POINTER_POSITION;
  pointer.u.HighPart = -1;
  io.Information = 99;
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, back, 8, &pointer, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(io.u.Status, STATUS_END_OF_FILE);
  EXPECT_EQ(io.Information, 0u);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_END_OF_FILE), ERROR_HANDLE_EOF);
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, back, 0, &at, nullptr), STATUS_SUCCESS);
  at.QuadPart = -5;
  EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, back, 1, &at, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtReadFile(reinterpret_cast<HANDLE>(0x7ff12344), nullptr, nullptr, nullptr, &io, back, 1, nullptr, nullptr),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), 1234u);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(NtReadFile(event, nullptr, nullptr, nullptr, &io, back, 1, nullptr, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  NtClose(file);

  // A handle without read access, and a range another handle locked.
  HANDLE writer = nullptr, other = nullptr;
  ASSERT_EQ(nt_create(L"io.bin", GENERIC_WRITE | SYNCHRONIZE, FILE_OPEN, sync_file, &writer, &io), STATUS_SUCCESS);
  ASSERT_EQ(nt_create(L"io.bin", read_write, FILE_OPEN, sync_file, &other, &io), STATUS_SUCCESS);
  at.QuadPart = 0;
  EXPECT_EQ(NtReadFile(writer, nullptr, nullptr, nullptr, &io, back, 1, &at, nullptr), STATUS_ACCESS_DENIED);
  OVERLAPPED range{};
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  at.QuadPart = 2;
  const NTSTATUS status = NtWriteFile(writer, nullptr, nullptr, nullptr, &io, text, 1, &at, nullptr);
  EXPECT_EQ(status, STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(RtlNtStatusToDosError(status), ERROR_LOCK_VIOLATION);
  NtClose(other);
  NtClose(writer);

  // An asynchronous handle has no file pointer; its transfers signal the event.
  HANDLE async = nullptr;
  ASSERT_EQ(nt_create(L"io.bin", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &async, &io), STATUS_SUCCESS);
  EXPECT_EQ(NtReadFile(async, nullptr, nullptr, nullptr, &io, back, 1, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  at.QuadPart = 10;
  ASSERT_EQ(NtReadFile(async, event, nullptr, nullptr, &io, back, 5, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back, 5), "hello");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  auto apc = [](PVOID, PIO_STATUS_BLOCK, ULONG) {};
  EXPECT_EQ(NtReadFile(async, nullptr, apc, nullptr, &io, back, 5, &at, nullptr), STATUS_NOT_SUPPORTED);
  NtClose(async);
  CloseHandle(event);
}

// Files answer as a file system with no oplocks and as no driver's device.
TEST_F(NtdllFile, ControlRequests) {
  HANDLE file = create(L"c.bin", 0, "x");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IO_STATUS_BLOCK io{};
  std::byte buffer[64] = {};
  EXPECT_EQ(NtFsControlFile(file, event, nullptr, nullptr, &io, FSCTL_OPLOCK_BREAK_NOTIFY, nullptr, 0, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(NtFsControlFile(file, nullptr, nullptr, nullptr, &io, 0x000900A8, nullptr, 0, buffer, sizeof buffer),
            STATUS_INVALID_DEVICE_REQUEST);
  for (ULONG code : {0x9AB1005Cu, 0xB2D6016Cu, 0x002D1400u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(NtDeviceIoControlFile(file, nullptr, nullptr, nullptr, &io, code, buffer, sizeof buffer, buffer,
                                    sizeof buffer),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(io.u.Status, STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_EQ(NtDeviceIoControlFile(event, nullptr, nullptr, nullptr, &io, 0x002D1400, nullptr, 0, nullptr, 0),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(NtFsControlFile(reinterpret_cast<HANDLE>(0x7ff12344), nullptr, nullptr, nullptr, &io,
                            FSCTL_OPLOCK_BREAK_NOTIFY, nullptr, 0, nullptr, 0),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST), ERROR_INVALID_FUNCTION);
  CloseHandle(event);
  CloseHandle(file);
}

// A device name opens in the device namespace: a pipe's client end, whose
// transfers go through the same calls.
TEST_F(NtdllFile, CreateFileOpensAPipeByItsDeviceName) {
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\ntdll_native", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = nullptr;
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(nt_create(L"\\??\\pipe\\ntdll_native", read_write, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, &client, &io),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, FILE_OPENED);
  char text[] = "ping";
  ASSERT_EQ(NtWriteFile(client, nullptr, nullptr, nullptr, &io, text, 4, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);
  char back[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(server, back, sizeof back, &n, nullptr));
  EXPECT_EQ(std::string(back, n), "ping");
  NtClose(client);
  CloseHandle(server);
}

}  // namespace
}  // namespace kvn::platform
