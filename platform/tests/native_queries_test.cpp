#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/loader/ntdll_object.h"
#include "platform/processes/process_memory.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/threads/stack_limits.h"

namespace {

std::wstring type_of(HANDLE handle, NTSTATUS* status = nullptr) {
  alignas(8) unsigned char buffer[256];
  ULONG length = 0;
  const NTSTATUS result = NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length);
  if (status != nullptr) *status = result;
  if (result != STATUS_SUCCESS) return L"";
  const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  return std::wstring(info->TypeName.Buffer, info->TypeName.Length / sizeof(WCHAR));
}

TEST(NtQueryObject, NamesTheTypeOfTheObjectAHandleNames) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(type_of(event), L"Event");
  EXPECT_EQ(type_of(mutex), L"Mutant");
  EXPECT_EQ(type_of(GetCurrentProcess()), L"Process");
  NTSTATUS status = 0;
  EXPECT_EQ(type_of(reinterpret_cast<HANDLE>(0x7FFFFFF0), &status), L"");
  EXPECT_EQ(status, STATUS_INVALID_HANDLE);
  ULONG needed = 0;
  unsigned char small[8];
  EXPECT_EQ(NtQueryObject(event, ObjectTypeInformation, small, sizeof small, &needed), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(needed, sizeof(PUBLIC_OBJECT_TYPE_INFORMATION) + 6 * sizeof(WCHAR));
  EXPECT_EQ(NtQueryObject(event, ObjectBasicInformation, small, sizeof small, &needed), STATUS_INVALID_INFO_CLASS);
  CloseHandle(event);
  EXPECT_EQ(type_of(event, &status), L"");
  CloseHandle(mutex);
}

TEST(ReadProcessMemory, CopiesReadableMemoryAndFailsQuietlyElsewhere) {
  const char source[] = "crash guard";
  char target[sizeof source] = {};
  SIZE_T read = 0;
  EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), source, target, sizeof source, &read));
  EXPECT_EQ(read, sizeof source);
  EXPECT_STREQ(target, source);
  EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(0x10), target, 8, &read));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  EXPECT_EQ(read, 0u);
}

TEST(GetCurrentThreadStackLimits, EncloseTheCallersFrameOnEveryThread) {
  auto check = [] {
    int local = 0;
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const auto at = reinterpret_cast<ULONG_PTR>(&local);
    EXPECT_LT(low, at);
    EXPECT_GT(high, at);
  };
  check();
  std::thread(check).join();
}

}  // namespace
