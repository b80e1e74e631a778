// The services a crash handler relies on: debugger checks, the shell's folder
// creation (by name and by ordinal), random UUIDs, system metrics, the refused
// kernel dump, exit-time functions and the Windows form of %p.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <set>
#include <type_traits>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/ntstatus.h"
#include "platform/base/wide_printf.h"
#include "platform/files/files.h"
#include "platform/loader/module.h"
#include "platform/processes/process_exit.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/debug_control.h"
#include "platform/system/memory.h"
#include "platform/system/shell_directory.h"
#include "platform/system/system_info.h"
#include "platform/system/system_metrics.h"
#include "platform/system/uuid.h"
#include "platform/exceptions/exception.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_process;

KVN_TEST_CHILD(wait_for_parent) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

TEST(DebuggerCheckTest, TracerOfAnotherProcessIsSeen) {
  auto child = child_process::start("wait_for_parent");
  ASSERT_EQ(child.read_line(), "ready");
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  BOOL present = TRUE;
  ASSERT_TRUE(CheckRemoteDebuggerPresent(process, &present));
  EXPECT_FALSE(present);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0);
  ASSERT_TRUE(CheckRemoteDebuggerPresent(process, &present));
  EXPECT_TRUE(present);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, __WALL), child.pid());
  ASSERT_EQ(ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr), 0);
  ASSERT_TRUE(CheckRemoteDebuggerPresent(GetCurrentProcess(), &present));
  EXPECT_FALSE(present);
  EXPECT_FALSE(CheckRemoteDebuggerPresent(process, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(process);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ShellDirectoryTest, CreatesEveryMissingParentAndReportsWhatExists) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\shell", nullptr));
  HANDLE file = CreateFileW(L"C:\\shell\\file", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  struct Case {
    const wchar_t* path;
    int result;
  };
  const std::wstring too_long = L"C:\\shell\\" + std::wstring(250, L'a');
  const Case cases[] = {
      {L"C:\\shell\\a\\b\\c", ERROR_SUCCESS},
      {L"C:\\shell\\a\\b\\c", ERROR_ALREADY_EXISTS},
      {L"C:\\shell\\a\\b\\d\\", ERROR_SUCCESS},
      {L"C:\\shell\\file", ERROR_FILE_EXISTS},
      {L"C:\\shell\\file\\below", ERROR_PATH_NOT_FOUND},
      {L"relative\\path", ERROR_BAD_PATHNAME},
      {L"", ERROR_BAD_PATHNAME},
      {too_long.c_str(), ERROR_FILENAME_EXCED_RANGE},
  };
  int index = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path, nullptr), c.result) << "case " << index;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.result)) << "case " << index;
    ++index;
  }
  const DWORD attributes = GetFileAttributesW(L"C:\\shell\\a\\b\\d");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // The shell library's export 165, as callers import it.
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell, nullptr);
  using create_fn = int (*)(HWND, LPCWSTR);
  auto create = reinterpret_cast<create_fn>(GetProcAddress(shell, reinterpret_cast<LPCSTR>(165)));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(nullptr, L"C:\\shell\\by\\ordinal"), ERROR_SUCCESS);
  EXPECT_NE(GetFileAttributesW(L"C:\\shell\\by\\ordinal"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetProcAddress(shell, reinterpret_cast<LPCSTR>(166)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(UuidTest, RandomVersionFourUuidsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID uuid{};
    ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
    EXPECT_EQ(uuid.Data3 >> 12, 4);
    EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80);
    seen.insert(std::string(reinterpret_cast<const char*>(&uuid), sizeof uuid));
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
}

TEST(SystemMetricsTest, NoDisplayAndNoShutdown) {
  EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN), 0);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  ASSERT_NE(user32, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetrics")),
            reinterpret_cast<void*>(&GetSystemMetrics));
}

TEST(KernelDumpTest, LiveKernelDumpIsRefused) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  using control_fn = NTSTATUS (*)(SYSDBG_COMMAND, PVOID, ULONG, PVOID, ULONG, PULONG);
  auto control = reinterpret_cast<control_fn>(GetProcAddress(ntdll, "NtSystemDebugControl"));
  ASSERT_NE(control, nullptr);
  unsigned char record[64] = {};
  ULONG returned = 7;
  EXPECT_EQ(control(SysDbgGetLiveKernelDump, record, sizeof record, nullptr, 0, &returned), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(returned, 0u);
}

TEST(SystemCodeTest, ExportedLayerFunctionsCanNotBePatched) {
  HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  auto* target = reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "SetUnhandledExceptionFilter"));
  ASSERT_NE(target, nullptr);
  DWORD old = 0;
  EXPECT_FALSE(VirtualProtect(target, 8, PAGE_EXECUTE_READWRITE, &old));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The function is untouched.
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(nullptr);
  EXPECT_EQ(SetUnhandledExceptionFilter(previous), nullptr);
}

KVN_TEST_CHILD(onexit_order) {
  static_assert(std::is_same_v<_onexit_t, int (*)()>);
  _onexit([] { return kvn::testing::child_say("first registered"), 0; });
  std::atexit([] { kvn::testing::child_say("atexit between"); });
  if (_onexit([] { return kvn::testing::child_say("last registered"), 0; }) == nullptr) return 3;
  if (_onexit(nullptr) != nullptr) return 4;
  return 0;
}

TEST(OnExitTest, FunctionsRunAtExitInReverseOrderWithAtexit) {
  auto child = child_process::start("onexit_order");
  EXPECT_EQ(child.read_line(), "last registered");
  EXPECT_EQ(child.read_line(), "atexit between");
  EXPECT_EQ(child.read_line(), "first registered");
  EXPECT_EQ(child.wait(), 0);
}

std::wstring print(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  wchar_t buffer[128];
  const int n = _vsnwprintf(buffer, 128, format, args);
  va_end(args);
  return n < 0 ? L"<failed>" : std::wstring(buffer, static_cast<std::size_t>(n));
}

TEST(WidePrintfTest, PointersPrintAsTheWindowsRuntimeDoes) {
  EXPECT_EQ(print(L"%p", reinterpret_cast<void*>(0xABCDEF)), L"0000000000ABCDEF");
  EXPECT_EQ(print(L"%p", nullptr), L"0000000000000000");
  EXPECT_EQ(print(L"--exception_ptr %p --pid %d", reinterpret_cast<void*>(0x7FFE12345678), 42),
            L"--exception_ptr 00007FFE12345678 --pid 42");
  EXPECT_EQ(print(L"[%20p]", reinterpret_cast<void*>(0x1)), L"[    0000000000000001]");
}

}  // namespace
