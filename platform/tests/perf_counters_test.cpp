// What the process watcher reads: handle counts, memory counters, image names and
// process ids of /proc, disk counters of /proc/diskstats, the last sleep and wake
// times, and a thread's (absent) user interface.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "host_facts_support.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/disk_devices.h"
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"
#include "platform/perf/disk_performance.h"
#include "platform/perf/power.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"
#include "platform/ui/gui_thread_info.h"
#include "testing/child_process.h"

namespace {

// Child body for the handle count test. It opens its copies, reports and then blocks, so its
// descriptor table stands still while the parent counts it.
KVN_TEST_CHILD(descriptor_child) {
  // 40 extra descriptors that no layer handle owns.
  for (int i = 0; i < 40; ++i) dup(0);
  // Said only once the copies exist, so a parent that waits for this line can't count too early.
  kvn::testing::child_say("ready");
  // Blocks until the parent writes a line; leaving sooner would close the descriptors before they
  // are counted.
  kvn::testing::child_hear();
  return 0;
}

// The own process is measured by the change in its count, since its starting value depends on what
// ran before. The child is measured by absolute bounds.
TEST(ProcessHandleCount, CountsDescriptorsOfOthersAndLayerHandlesOfItself) {
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  std::vector<HANDLE> events;
  for (int i = 0; i < 25; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The source stays in the vector with its copies, so the closing loop below releases it exactly
  // once.
  HANDLE source = events.front();
  for (int i = 0; i < 25; ++i) {
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    events.push_back(copy);
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  // Each event may hold a descriptor of its own; duplicates never do.
  EXPECT_GE(after, before + 50);
  // Source and copies are closed alike: 25 events and 25 duplicates make 50 handles. The count
  // must then fall back exactly to its start, so a handle left behind by any step shows.
  for (HANDLE h : events) CloseHandle(h);
  DWORD closed = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &closed));
  EXPECT_EQ(closed, before);

  auto child = kvn::testing::child_process::start("descriptor_child");
  ASSERT_EQ(child.read_line(), "ready");
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  DWORD count = 0;
  ASSERT_TRUE(GetProcessHandleCount(process, &count));
  EXPECT_GE(count, 43u);  // standard descriptors and the 40 copies
  // The upper bound leaves room for pipes and inherited descriptors but rejects a wildly wrong
  // count.
  EXPECT_LT(count, 200u);
  // The child may end only now, after its count was read.
  child.write_line("go");
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(process);

  EXPECT_FALSE(GetProcessHandleCount(GetCurrentProcess(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // No call in this test returned this handle value. The count pointer is valid here, so the error
  // can only come from the handle.
  EXPECT_FALSE(GetProcessHandleCount(reinterpret_cast<HANDLE>(0x7ff12344), &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Separates committed memory from resident memory by mapping a block and never writing to it, then
// checks that the peak outlives the block.
TEST(ProcessMemoryCounters, PagefileUsageCountsUntouchedPrivateMemoryAndWorkingSetDoesNot) {
  PROCESS_MEMORY_COUNTERS before{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
  // 256 MiB, far above the 16 MiB allowed below for unrelated changes, so noise can't decide the
  // result.
  constexpr std::size_t size = 256u << 20;
  // Private and writable makes the block count as committed. Without a write no page of it becomes
  // resident, so touching it here would break the working set check.
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  PROCESS_MEMORY_COUNTERS after{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
  EXPECT_GE(after.PagefileUsage, before.PagefileUsage + size);
  // The 16 MiB are slack for pages the process touches on its own between the two readings.
  EXPECT_LT(after.WorkingSetSize, before.WorkingSetSize + (16u << 20));
  EXPECT_GE(after.PeakPagefileUsage, after.PagefileUsage);
  // A reservation without access is no commitment.
  void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  PROCESS_MEMORY_COUNTERS reserving{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &reserving, sizeof reserving));
  // Counting the inaccessible mapping would add 256 MiB and overshoot the 16 MiB of slack.
  EXPECT_LT(reserving.PagefileUsage, after.PagefileUsage + (16u << 20));
  // Both mappings go before the last reading, which must show current usage falling while the peak
  // stays at least as high as it was with the block mapped.
  munmap(reserved, size);
  munmap(block, size);
  PROCESS_MEMORY_COUNTERS freed{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &freed, sizeof freed));
  EXPECT_LT(freed.PagefileUsage, after.PagefileUsage);
  EXPECT_GE(freed.PeakPagefileUsage, after.PagefileUsage);
}

// Holds 65 threads at a known point, reads the counters while they all wait, then releases them.
// The reading is compared with one taken before the threads existed.
TEST(ProcessMemoryCounters, ThreadStacksCountByTheirTouchedPages) {
  // Idle threads with the C library's default stacks (8 MiB mapped writable each)
  // commit only what they touched, as a stack on Windows commits as it grows.
  PROCESS_MEMORY_COUNTERS before{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
  std::mutex lock;
  // One condition variable serves both directions: threads announce their start to the main
  // thread, and the main thread announces the release. Hence notify_all and a predicate on each
  // wait, since a wakeup may be meant for another waiter.
  std::condition_variable wake;
  int started = 0;
  bool release = false;
  constexpr int idle_count = 64;
  constexpr std::size_t touched = 2u << 20;
  std::vector<std::thread> threads;
  // Captures the locals by reference, which holds because every thread is joined before they go
  // out of scope.
  const auto wait_for_release = [&] {
    std::unique_lock guard(lock);
    ++started;
    wake.notify_all();
    wake.wait(guard, [&] { return release; });
  };
  for (int i = 0; i < idle_count; ++i) threads.emplace_back(wait_for_release);
  // One more thread touches 2 MiB of its stack before it waits: those pages count.
  threads.emplace_back([&] {
    // Volatile keeps the compiler from dropping writes whose values are hardly used.
    volatile char deep[touched];
    // One write per 4096-byte page is enough to make it resident: 2 MiB gives 512 writes.
    for (std::size_t at = 0; at < touched; at += 4096) deep[at] = 1;
    // Waits inside this frame, so the touched array is still live when the counters are read.
    wait_for_release();
    deep[0] = deep[touched - 1];
  });
  {
    std::unique_lock guard(lock);
    // Waits for all 65 starts, which also means the deep stack has been touched, as its thread
    // reports only after the loop.
    wake.wait(guard, [&] { return started == idle_count + 1; });
  }
  PROCESS_MEMORY_COUNTERS idle{};
  // The result is only stored here. A failing ASSERT would return at once and destroy joinable
  // threads, which ends the whole program.
  const BOOL read = K32GetProcessMemoryInfo(GetCurrentProcess(), &idle, sizeof idle);
  {
    // Set under the lock, so no thread can check the flag, miss the change and then sleep through
    // the notification.
    std::lock_guard guard(lock);
    release = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(read);
  // The limit is 1 MiB per thread, 65 MiB in all. Counting the 64 idle stacks at their full 8 MiB
  // would add 512 MiB and fail.
  EXPECT_LT(idle.PagefileUsage, before.PagefileUsage + (idle_count + 1) * (1u << 20)) << before.PagefileUsage;
  // The 1 MiB on the left forgives a drop elsewhere in the process, so at least 1 MiB of the 2 MiB
  // touched must show up as growth.
  EXPECT_GE(idle.PagefileUsage + (1u << 20), before.PagefileUsage + touched) << before.PagefileUsage;
}

TEST(ProcessImageAndIds, FullImageNameInBothFormsAndProcessIdsIncludingOwn) {
  WCHAR path[260];
  // Goes in as the buffer's capacity in characters and comes back as the path length without the
  // terminator.
  DWORD size = 260;
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size)) << GetLastError();
  EXPECT_EQ(size, std::wstring(path).size());
  // Skips the drive letter, which depends on where the test binary lies, and checks only what
  // follows it.
  EXPECT_EQ(std::wstring(path).substr(1, 2), L":\\");
  WCHAR device[260];
  DWORD device_size = 260;
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), PROCESS_NAME_NATIVE, device, &device_size));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::wstring(device).rfind(L"\\Device\\", 0), 0u);
  // The two forms differ in their root, so only the last component, with its backslash, is
  // compared.
  EXPECT_EQ(std::wstring(device).substr(std::wstring(device).rfind(L'\\')),
            std::wstring(path).substr(std::wstring(path).rfind(L'\\')));
  // Three characters can't hold even a drive root and its terminator.
  DWORD tiny = 3;
  EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  std::vector<DWORD> ids(4096);
  DWORD returned = 0;
  ASSERT_TRUE(K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned));
  // The size comes back in bytes, so it is divided to get the number of ids; the unused zero
  // entries must not be searched.
  ids.resize(returned / sizeof(DWORD));
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<DWORD>(getpid())), ids.end());
  // A full array tells the caller to ask again with more room.
  DWORD two[2];
  ASSERT_TRUE(K32EnumProcesses(two, sizeof two, &returned));
  EXPECT_EQ(returned, sizeof two);
}

using DiskPerformanceTest = kvn::platform::testing::fake_host;

// Uses non-fatal checks because it returns a value: if the query fails, the caller goes on with a
// zeroed record and its own comparisons fail too.
DISK_PERFORMANCE query_performance(HANDLE disk) {
  DISK_PERFORMANCE record{};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &record, sizeof record, &returned, nullptr))
      << GetLastError();
  EXPECT_EQ(returned, sizeof record);
  return record;
}

TEST_F(DiskPerformanceTest, DriveVolumeLiesOnOneDiskWhoseCountersComeFromDiskstats) {
  host_file("/sys/block/sda/device/model", "m\n");
  host_file("/sys/block/sda/size", "2000\n");
  // The partition line must not be added to its disk: 100 reads of sda and 90 of sda1 would
  // otherwise give 190.
  host_file("/proc/diskstats",
            "   8       0 sda 100 5 4000 700 50 2 800 300 3 1200 2000 0 0 0 0\n"
            "   8       1 sda1 90 5 3600 600 40 2 700 250 0 1000 1800\n");

  const HANDLE volume = CreateFileW(L"\\\\.\\c:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  VOLUME_DISK_EXTENTS extents{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents,
                              &returned, nullptr));
  EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
  EXPECT_EQ(extents.Extents[0].DiskNumber, 0u);
  // The buffer is also too small for a performance record, yet the error names the function: a
  // volume refuses the request before its size matters.
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_DISK_PERFORMANCE, nullptr, 0, &extents, sizeof extents, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(volume);
  EXPECT_EQ(CreateFileW(L"\\\\.\\Q:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The number in this name is the disk number the volume's extent reported above.
  const HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  const DISK_PERFORMANCE first = query_performance(disk);
  // Sectors count as 512 bytes, so 4000 become 2048000. Times go from milliseconds to units of 100
  // ns, so 700 become 7000000.
  EXPECT_EQ(first.BytesRead.QuadPart, 4000 * 512);
  EXPECT_EQ(first.BytesWritten.QuadPart, 800 * 512);
  EXPECT_EQ(first.ReadTime.QuadPart, 700 * 10000);
  EXPECT_EQ(first.WriteTime.QuadPart, 300 * 10000);
  EXPECT_EQ(first.ReadCount, 100u);
  EXPECT_EQ(first.WriteCount, 50u);
  EXPECT_EQ(first.QueueDepth, 3u);
  // Idle time is the query time less the busy time, so this difference gives back the 1200 busy
  // milliseconds whatever the clock says.
  EXPECT_EQ(first.QueryTime.QuadPart - first.IdleTime.QuadPart, 1200 * 10000);

  // 500 ms more busy time between two queries: the idle time grows by the rest.
  host_file("/proc/diskstats", "   8       0 sda 100 5 4000 700 50 2 800 300 0 1700 2000\n");
  const DISK_PERFORMANCE second = query_performance(disk);
  // Comparing busy times cancels the real time that passed between the queries: 1700 - 1200 = 500.
  EXPECT_EQ((second.QueryTime.QuadPart - second.IdleTime.QuadPart) -
                (first.QueryTime.QuadPart - first.IdleTime.QuadPart),
            500 * 10000);
  // Equality is allowed, as two quick queries may read the same clock tick.
  EXPECT_GE(second.QueryTime.QuadPart, first.QueryTime.QuadPart);
  EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE_OFF, nullptr, 0, nullptr, 0, &returned, nullptr));
  DISK_PERFORMANCE small{};
  // Announces 8 bytes although the record is larger, so the size check must go by the argument.
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &small, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(disk);
}

// The machine file alone makes the disk exist, so opening works and only the query fails, instead
// of returning zeros that look like real counters.
TEST_F(DiskPerformanceTest, DiskWithoutAHostLineHasNoCounters) {
  machine_file("disk0.serial", "SN");
  const HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DISK_PERFORMANCE record{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_PERFORMANCE, nullptr, 0, &record, sizeof record, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(disk);
}

TEST(PowerInformation, SleepSeenWhenTheSuspendedTimeGrows) {
  // One tracker sees all rows, so each depends on those before it and their order matters.
  kvn::platform::sleep_tracker tracker;
  const struct Case {
    std::uint64_t monotonic, boottime, sleep, wake;
  } cases[] = {
      {1000, 51000, 0, 0},                  // baseline: a container's fixed offset is no sleep
      {90000, 140000, 0, 0},                // both clocks ran alike
      {95000, 145000 + 5000, 0, 0},         // under a millisecond: clock noise
      {100000, 150000 + 600000, 150000, 750000},  // a minute asleep between the looks
      {200000, 850000, 150000, 750000},     // the last sleep stays known
  };
  for (const Case& c : cases) {
    // Boot time less monotonic time is 50000 at first and 650000 in the fourth row. The growth of
    // 600000 ends at the wake time 750000, so sleep began at 150000. The 5000 of the third row
    // must not move the baseline, or sleep would come out as 155000.
    const auto times = tracker.observe(c.monotonic, c.boottime);
    EXPECT_EQ(times.sleep, c.sleep) << c.monotonic;
    EXPECT_EQ(times.wake, c.wake) << c.monotonic;
  }
}

TEST(PowerInformation, SleepAndWakeLevelsAnswerEightBytes) {
  for (POWER_INFORMATION_LEVEL level : {LastSleepTime, LastWakeTime}) {
    // A filler the call must overwrite, so that a success without an answer is noticed.
    ULONGLONG value = 0xFFFF;
    EXPECT_EQ(CallNtPowerInformation(level, nullptr, 0, &value, sizeof value), STATUS_SUCCESS);
    EXPECT_NE(value, 0xFFFFu);  // 0 on a host that hasn't slept meanwhile
    ULONG small = 0;
    EXPECT_EQ(CallNtPowerInformation(level, nullptr, 0, &small, sizeof small), STATUS_BUFFER_TOO_SMALL);
  }
  ULONGLONG value = 0;
  EXPECT_EQ(CallNtPowerInformation(16, nullptr, 0, &value, sizeof value), STATUS_NOT_SUPPORTED);
}

TEST(GuiThreadInfo, AThreadWithoutWindowsHasNoActiveWindow) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // A non-null filler, so the null read afterwards proves that the call wrote the field.
  info.hwndActive = reinterpret_cast<HWND>(1);
  ASSERT_TRUE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
  EXPECT_EQ(info.hwndActive, nullptr);
  EXPECT_EQ(info.hwndFocus, nullptr);
  info.cbSize = 8;
  EXPECT_FALSE(GetGUIThreadInfo(GetCurrentThreadId(), &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Restored so that the next failure comes from the thread id and not from the size.
  info.cbSize = sizeof info;
  EXPECT_FALSE(GetGUIThreadInfo(0x7FFFFFF0, &info));
  EXPECT_FALSE(IsHungAppWindow(nullptr));
  EXPECT_FALSE(SendMessageCallbackW(nullptr, WM_NULL, 0, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
