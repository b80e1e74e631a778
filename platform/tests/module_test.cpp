// Modules, symbol lookup, the system DLL tables and the native loader functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/exceptions/exception.h"
#include "platform/base/machine.h"
#include "platform/loader/module.h"
#include "platform/files/paths.h"
#include "platform/loader/ntdll.h"
#include "platform/system/system_info.h"

extern "C" {
// Listed in the test program's export list.
int kvn_platform_test_exported(int value) { return value + 1; }
// Not listed: the program must not export it.
int kvn_platform_test_not_exported(int value) { return value + 2; }
}

namespace {

namespace fs = std::filesystem;

// A system module is matched by its base name, so letter case, a missing extension or a full
// System32 path make no difference to the handle. Lookups by name and loads share that one handle.
TEST(SystemModuleTest, NamesResolveCaseInsensitivelyToTheLayersFunctions) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"NTDLL.DLL"), ntdll);
  EXPECT_EQ(GetModuleHandleW(L"ntdll"), ntdll);
  EXPECT_EQ(LoadLibraryW(L"NtDll.dll"), ntdll);
  EXPECT_EQ(LoadLibraryExW(L"C:\\Windows\\System32\\dbghelp.dll", nullptr, 0), GetModuleHandleW(L"dbghelp.dll"));
  EXPECT_NE(GetModuleHandleW(L"kernel32.dll"), ntdll);
  EXPECT_TRUE(kvn::platform::is_system_module(ntdll));
  // The handle is used again right below, so releasing a system module must report success and
  // still leave it usable.
  EXPECT_TRUE(FreeLibrary(ntdll));

  using shutdown_fn = BOOLEAN (*)();
  auto shutdown = reinterpret_cast<shutdown_fn>(GetProcAddress(ntdll, "RtlDllShutdownInProgress"));
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(shutdown(), 0);
  // The looked-up pointer must equal the directly linked function, so that callers coming by
  // either route run the same code and share its state.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter")),
            reinterpret_cast<void*>(&SetUnhandledExceptionFilter));

  // Cleared first, so that the code read below comes from this lookup and not from an earlier
  // call.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(ntdll, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Functions live only in the module that exports them.
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RtlGetVersion"), nullptr);
}

TEST(ProgramModuleTest, GetProcAddressFindsOnlyTheExportList) {
  const HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  using fn = int (*)(int);
  auto exported = reinterpret_cast<fn>(GetProcAddress(program, "kvn_platform_test_exported"));
  ASSERT_NE(exported, nullptr);
  // 1 + 1 = 2 also tells this function from its unlisted neighbour, which would give 3.
  EXPECT_EQ(exported(1), 2);
  EXPECT_EQ(GetProcAddress(program, "kvn_platform_test_not_exported"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // The program answers to its file name, with or without the Windows extension.
  EXPECT_EQ(GetModuleHandleW(L"KVN_PLATFORM_TESTS.exe"), program);
  // Both spellings are tied to the file name of the test binary; renaming that binary means
  // changing them too.
  EXPECT_EQ(GetModuleHandleW(L"kvn_platform_tests"), program);
  // Ordinals are not names.
  EXPECT_EQ(GetProcAddress(program, reinterpret_cast<LPCSTR>(1)), nullptr);
}

TEST(ProgramModuleTest, ModuleFromAnAddress) {
  HMODULE module = nullptr;
  // An address is matched to the module that contains it, so a function missing from the export
  // list serves as well as a listed one. The unchanged-refcount flag means that no FreeLibrary is
  // owed for this call.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&kvn_platform_test_not_exported), &module));
  EXPECT_EQ(module, GetModuleHandleW(nullptr));
  // Without the unchanged-refcount flag the call takes a reference, which the FreeLibrary below
  // gives back.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&kvn_platform_test_exported), &module));
  EXPECT_TRUE(FreeLibrary(module));
  PVOID base = nullptr;
  EXPECT_EQ(RtlPcToFileHeader(reinterpret_cast<PVOID>(&kvn_platform_test_exported), &base), GetModuleHandleW(nullptr));

  struct Case {
    DWORD flags;
    // Holds either an address inside a module or a wide module name, depending on flags; hence the
    // untyped pointer and the cast at the call.
    const void* address;
    bool with_output;
    DWORD error;
  };
  int on_stack = 0;
  // The rows are, in order: two flags that contradict each other, no place for the result, a
  // readable address that lies in no module (a stack variable), and a name that matches nothing.
  // The first two are argument errors, the last two failed searches.
  const Case cases[] = {
      {GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, true,
       ERROR_INVALID_PARAMETER},
      {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<const void*>(&kvn_platform_test_exported), false,
       ERROR_INVALID_PARAMETER},
      {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &on_stack, true, ERROR_MOD_NOT_FOUND},
      {0, L"no_such_module.dll", true, ERROR_MOD_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HMODULE out = nullptr;
    EXPECT_FALSE(GetModuleHandleExW(c.flags, static_cast<LPCWSTR>(c.address), c.with_output ? &out : nullptr));
    EXPECT_EQ(GetLastError(), c.error) << "flags " << c.flags;
  }
}

// Fixture for tests that need a real shared object on the machine's C: drive. Tests call the
// helper themselves and get back the host path of the folder, while the loader calls use the
// Windows path of the same place.
class LibraryTest : public ::testing::Test {
 protected:
  // Puts the test shared object into the machine as C:\Mods\test_module.dll.
  static std::string install_module() {
    const std::string folder = kvn::platform::machine::current().drive_folder('C') + "/Mods";
    fs::create_directories(folder);
    // Several tests install the same file, so an existing copy must be overwritten; without this
    // option the copy would throw when the file is already there.
    fs::copy_file(KVN_TEST_MODULE_PATH, folder + "/test_module.dll", fs::copy_options::overwrite_existing);
    return folder;
  }
};

TEST_F(LibraryTest, LoadsAModuleByWindowsPathAndLooksOnlyInIt) {
  const std::string folder = install_module();
  // The case differs from the folder and file as installed, so the path has to be resolved without
  // regard to case. This call takes the first of the two references dropped at the end.
  const HMODULE module = LoadLibraryW(L"c:\\mods\\TEST_MODULE.DLL");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(module, GetModuleHandleW(nullptr));
  using answer_fn = int (*)();
  auto answer = reinterpret_cast<answer_fn>(GetProcAddress(module, "kvn_test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // GetProcAddress finds data as well as functions: the result is the address of the variable,
  // which is read through the pointer.
  EXPECT_EQ(*reinterpret_cast<int*>(GetProcAddress(module, "kvn_test_module_value")), 7);
  // A symbol of a dependency is not the module's own.
  EXPECT_EQ(GetProcAddress(module, "atoi"), nullptr);
  // Loading a module must not make its symbols visible through the program's own handle.
  EXPECT_EQ(GetProcAddress(GetModuleHandleW(nullptr), "kvn_test_module_answer"), nullptr);

  EXPECT_EQ(GetModuleHandleW(L"test_module.dll"), module);
  EXPECT_EQ(GetModuleHandleW(L"Test_Module"), module);
  HMODULE from_address = nullptr;
  // This lookup takes the second reference, because the unchanged-refcount flag is absent. The
  // GetModuleHandleW calls above take none.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(answer),
                                 &from_address));
  EXPECT_EQ(from_address, module);
  EXPECT_EQ(kvn::platform::module_host_path(module), fs::canonical(folder + "/test_module.dll").string());

  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  // The reported path has the case of the names on disk, not the case passed to LoadLibraryW. The
  // returned length leaves out the terminator.
  EXPECT_EQ(std::wstring(path, length), L"C:\\Mods\\test_module.dll");
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(L"ntdll.dll"), path, MAX_PATH), 29u);
  EXPECT_EQ(std::wstring(path), L"C:\\Windows\\System32\\ntdll.dll");
  char narrow[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(module, narrow, MAX_PATH), 23u);
  EXPECT_STREQ(narrow, "C:\\Mods\\test_module.dll");
  // Eight characters hold the seven of "C:\Mods" and a terminator. On truncation the result is the
  // buffer size, 8, not the 7 characters copied, and the last error tells the two cases apart.
  EXPECT_EQ(GetModuleFileNameA(module, narrow, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "C:\\Mods");

  // Two references now: the module stays until both are dropped.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(L"test_module.dll"), module);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(L"test_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // With the last reference gone the handle is stale, and releasing it once more must fail
  // cleanly.
  EXPECT_FALSE(FreeLibrary(module));
}

TEST_F(LibraryTest, FailuresGiveTheirCodes) {
  const std::string folder = install_module();
  // The file exists and begins like a Windows executable but cannot be loaded, which separates a
  // bad format from a missing file.
  std::ofstream(folder + "/not_a_module.dll") << "MZ but not really";
  struct Case {
    const wchar_t* name;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\Mods\\absent.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"absent_everywhere.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\NoFolder\\test_module.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\Mods\\not_a_module.dll", 0, ERROR_BAD_EXE_FORMAT},
      {L"C:\\Mods\\test_module.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_NOT_SUPPORTED},
      {L"", 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Neighbouring rows expect the same code, so a value left by the row before could hide a call
    // that sets none.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.name, nullptr, c.flags), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST_F(LibraryTest, BareNamesAreSearchedInTheDllDirectory) {
  install_module();
  ASSERT_TRUE(SetDllDirectoryW(L"C:\\Mods"));
  const HMODULE module = LoadLibraryW(L"test_module");
  ASSERT_NE(module, nullptr) << GetLastError();
  // Released before the directory changes, so that the later load by bare name has to search again
  // and cannot find the module still loaded.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(SetDllDirectoryW(L""));
  EXPECT_EQ(LoadLibraryW(L"test_module"), nullptr);
  EXPECT_FALSE(SetDllDirectoryW(L"C:\\NoSuchFolder"));
}

TEST(LoaderLockTest, RecursiveOwnershipAndCookies) {
  ULONG disposition = 0;
  ULONG_PTR outer = 0, inner = 0;
  ASSERT_EQ(LdrLockLoaderLock(0, &disposition, &outer), STATUS_SUCCESS);
  EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
  // The owning thread may enter again, even with try-only, and gets a second cookie of its own.
  ASSERT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &inner), STATUS_SUCCESS);
  EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
  EXPECT_TRUE(kvn::platform::loader_lock_held_by_caller());

  // Ownership belongs to a thread, so contention needs a second one. It is joined before the
  // releases below, so it runs while the lock is held, and try-only keeps it from blocking
  // forever. Failing to get the lock is still STATUS_SUCCESS; only the disposition tells, and its
  // start value of 99 shows that it was written.
  std::thread([] {
    ULONG other_disposition = 99;
    ULONG_PTR other = 0;
    EXPECT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &other_disposition, &other), STATUS_SUCCESS);
    EXPECT_EQ(other_disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED);
    EXPECT_FALSE(kvn::platform::loader_lock_held_by_caller());
  }).join();

  // Cookies must be given back innermost first. The refused release changes nothing, so both
  // cookies still work in the right order below, and a spent one is refused afterwards.
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), STATUS_INVALID_PARAMETER) << "released out of order";
  EXPECT_EQ(LdrUnlockLoaderLock(0, inner), STATUS_SUCCESS);
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), STATUS_SUCCESS);
  EXPECT_FALSE(kvn::platform::loader_lock_held_by_caller());
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), STATUS_INVALID_PARAMETER);

  const PPEB peb = RtlGetCurrentPeb();
  ASSERT_NE(peb, nullptr);
  ASSERT_NE(peb->LoaderLock, nullptr);
  EXPECT_EQ(peb->ImageBaseAddress, GetModuleHandleW(nullptr));
  // The critical section published in the PEB must be the very lock that LdrLockLoaderLock takes:
  // its state for this thread goes from free to held and back around the next pair of calls.
  auto* section = static_cast<RTL_CRITICAL_SECTION*>(peb->LoaderLock);
  EXPECT_EQ(RtlIsCriticalSectionLockedByThread(section), 0u);
  ASSERT_EQ(LdrLockLoaderLock(0, nullptr, &outer), STATUS_SUCCESS);
  EXPECT_NE(RtlIsCriticalSectionLockedByThread(section), 0u);
  EXPECT_EQ(LdrUnlockLoaderLock(0, outer), STATUS_SUCCESS);
  EXPECT_EQ(RtlIsCriticalSectionLockedByThread(section), 0u);
}

TEST(VersionTest, RtlGetVersionGivesTheMachinesFacts) {
  OSVERSIONINFOEXW ex{};
  // The size tells RtlGetVersion which structure it was given; wProductType exists only in the
  // extended one, so the size must be set before the call.
  ex.dwOSVersionInfoSize = sizeof(ex);
  ASSERT_EQ(RtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&ex)), STATUS_SUCCESS);
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwBuildNumber, 19045u);
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  OSVERSIONINFOW bad{};
  // Twelve bytes match neither version structure, so the call is refused.
  bad.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  DWORD product = 0;
  EXPECT_TRUE(GetProductInfo(10, 0, 0, 0, &product));
  EXPECT_EQ(product, PRODUCT_PROFESSIONAL);
}

TEST(StatusTest, NtStatusMapsToWin32Codes) {
  struct Case {
    // Kept unsigned because codes such as 0xC0000034 do not fit a signed 32-bit value without
    // narrowing; the cast to NTSTATUS is made at the call.
    std::uint32_t status;
    ULONG error;
  };
  // The last two rows are not plain table entries: 0xC0070020 carries its Win32 code in the low 16
  // bits and yields 0x20, and a status with no mapping yields ERROR_MR_MID_NOT_FOUND.
  const Case cases[] = {
      {0x00000000, ERROR_SUCCESS},          {0xC0000034, ERROR_FILE_NOT_FOUND},
      {0xC000003A, ERROR_PATH_NOT_FOUND},   {0xC0000022, ERROR_ACCESS_DENIED},
      {0xC0000043, ERROR_SHARING_VIOLATION}, {0xC0000035, ERROR_ALREADY_EXISTS},
      {0xC000000D, ERROR_INVALID_PARAMETER}, {0xC0000008, ERROR_INVALID_HANDLE},
      {0x80000005, ERROR_MORE_DATA},        {0xC0070020, 0x20},
      {0xC0FFEEEE, ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.status)), c.error) << std::hex << c.status;
}

TEST(ProcessInformationTest, BasicInformationAndProtection) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  // INVALID_HANDLE_VALUE has the same value as the pseudo handle of the current process, so the
  // query is about this process.
  ASSERT_EQ(NtQueryInformationProcess(INVALID_HANDLE_VALUE, ProcessBasicInformation, &basic, sizeof(basic), &length),
            STATUS_SUCCESS);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(basic.UniqueProcessId, static_cast<ULONG_PTR>(getpid()));
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, static_cast<ULONG_PTR>(getppid()));
  EXPECT_EQ(basic.PebBaseAddress, RtlGetCurrentPeb());
  // Starts nonzero, so that the 0 expected below proves the byte was written.
  BYTE protection = 0xFF;
  ASSERT_EQ(NtQueryInformationProcess(INVALID_HANDLE_VALUE, ProcessProtectionInformation, &protection, 1, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(protection, 0);
  // 40 bytes are fewer than the 48 this class needs, so the length is refused.
  EXPECT_EQ(NtQueryInformationProcess(INVALID_HANDLE_VALUE, ProcessBasicInformation, &basic, 40, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtQueryInformationProcess(INVALID_HANDLE_VALUE, static_cast<PROCESSINFOCLASS>(7), &basic, 8, nullptr),
            STATUS_INVALID_INFO_CLASS);
}

TEST(StatusTest, InitUnicodeStringCountsBytes) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, L"abc");
  EXPECT_EQ(s.Length, 3 * sizeof(WCHAR));
  EXPECT_EQ(s.MaximumLength, 4 * sizeof(WCHAR));
  // A null source is allowed and gives an empty string without a buffer, replacing what the
  // previous call stored.
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

}  // namespace
