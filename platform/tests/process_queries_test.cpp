#include "platform/processes/process_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/volumes.h"
#include "platform/processes/process_snapshot.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/system_time.h"
#include "testing/child_process.h"

namespace {

std::wstring own_image_device_path() {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  return kvn::platform::device_path_of(
      kvn::platform::path_mapper::current().to_windows(std::string(buffer, static_cast<std::size_t>(length))));
}

KVN_TEST_CHILD(snapshot_child) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

TEST(ProcessSnapshot, ListsRunningProcessesWithParentsAndNames) {
  auto child = kvn::testing::child_process::start("snapshot_child");
  ASSERT_EQ(child.read_line(), "ready");
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry) - 1;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof(entry);
  bool found_self = false;
  bool found_child = false;
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    ++count;
    if (entry.th32ProcessID == static_cast<DWORD>(getpid())) {
      found_self = true;
      EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
      EXPECT_GE(entry.cntThreads, 1u);
      EXPECT_EQ(entry.pcPriClassBase, 8);
      const std::wstring device = own_image_device_path();
      EXPECT_EQ(std::wstring(entry.szExeFile), device.substr(device.rfind(L'\\') + 1));
    }
    if (entry.th32ProcessID == static_cast<DWORD>(child.pid())) {
      found_child = true;
      EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getpid()));
    }
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_child);
  EXPECT_GT(count, 2);
  // First starts over.
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  CloseHandle(snapshot);
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessQueries, ImageAndMappedFileNamesAreDevicePaths) {
  const std::wstring expected = own_image_device_path();
  ASSERT_EQ(expected.rfind(L"\\Device\\HarddiskVolume", 0), 0u);
  wchar_t name[1024];
  EXPECT_EQ(K32GetProcessImageFileNameW(GetCurrentProcess(), name, 1024), expected.size());
  EXPECT_EQ(name, expected);
  EXPECT_EQ(K32GetProcessImageFileNameW(GetCurrentProcess(), name, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<void*>(&own_image_device_path), name, 1024),
            expected.size());
  EXPECT_EQ(name, expected);
  int on_stack = 0;
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), &on_stack, name, 1024), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(ProcessQueries, PriorityTimesAndMemory) {
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const auto value = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  EXPECT_LE(value(creation), value(now));
  EXPECT_GT(value(creation), value(now) - 3600ull * 10'000'000ull);
  EXPECT_EQ(value(exit), 0u);
  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
  EXPECT_EQ(counters.cb, sizeof counters);
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
  EXPECT_GE(counters.PagefileUsage, counters.WorkingSetSize);
  EXPECT_FALSE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, 8));
  EXPECT_EQ(GetPriorityClass(reinterpret_cast<HANDLE>(std::intptr_t{0x4444})), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessQueries, NiceValuesMapToPriorityClasses) {
  struct Case {
    int nice;
    DWORD priority_class;
    LONG base;
  };
  for (const Case& c : {Case{-20, HIGH_PRIORITY_CLASS, 13}, Case{-5, ABOVE_NORMAL_PRIORITY_CLASS, 10},
                        Case{0, NORMAL_PRIORITY_CLASS, 8}, Case{5, BELOW_NORMAL_PRIORITY_CLASS, 6},
                        Case{19, IDLE_PRIORITY_CLASS, 4}}) {
    EXPECT_EQ(kvn::platform::priority_class_for_nice(c.nice), c.priority_class) << c.nice;
    EXPECT_EQ(kvn::platform::base_priority_for_nice(c.nice), c.base) << c.nice;
  }
}

}  // namespace
